#include "cloud/offline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cloud/window.h"
#include "support/fake_backend.h"

namespace {

using cloud::offline::Cause;
using Failure = shell::PageEvent::Failure;
using Kind = shell::PageEvent::Kind;
using Termination = shell::PageEvent::Termination;
using std::chrono::seconds;

constexpr const char* kOrigin = "https://studio.example:8443";

shell::PageEvent failed(std::string url, Failure failure, int status = 0) {
  return {.kind = Kind::failed, .url = std::move(url), .failure = failure, .status = status};
}

TEST(Offline, OnlyFailedLoadsOfCloudPagesThatTheProgramDidNotStopCount) {
  struct Case {
    shell::PageEvent event;
    std::optional<Cause> cause;
  };
  const std::string page = std::string(kOrigin) + "/project/7?tab=1";
  const Case cases[] = {
      {failed(page, Failure::refused), Cause::refused},
      {failed(page, Failure::unreachable), Cause::unreachable},
      {failed(page, Failure::name_not_found), Cause::name_not_found},
      {failed(page, Failure::timed_out), Cause::timed_out},
      {failed(page, Failure::other), Cause::network},
      {failed(page, Failure::tls), Cause::certificate},
      {failed(page, Failure::http_status, 502), Cause::server_error},
      {failed(page, Failure::http_status, 500), Cause::server_error},
      {failed(page, Failure::http_status, 599), Cause::server_error},
      // Pages of the studio, not an outage.
      {failed(page, Failure::http_status, 404), std::nullopt},
      {failed(page, Failure::http_status, 403), std::nullopt},
      // Stopped by the program itself: links sent elsewhere, the reserved
      // routes, downloads, a newer load.
      {failed(page, Failure::policy), std::nullopt},
      {failed(std::string(kOrigin) + "/_op/login", Failure::policy), std::nullopt},
      {failed(page, Failure::cancelled), std::nullopt},
      {failed(page, Failure::none), std::nullopt},
      // Not the cloud origin: neither another site nor the program's own page.
      {failed("https://studio.example/", Failure::refused), std::nullopt},
      {failed("https://other.example:8443/", Failure::refused), std::nullopt},
      {failed("about:blank", Failure::other), std::nullopt},
      {failed("not a url", Failure::refused), std::nullopt},
      // Events that are not failures.
      {{.kind = Kind::loaded, .url = page}, std::nullopt},
      {{.kind = Kind::shown}, std::nullopt},
      {{.kind = Kind::retry_requested}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::offline::cause_of(c.event, kOrigin), c.cause)
        << c.event.url << " failure " << static_cast<int>(c.event.failure) << " status " << c.event.status;
  }
}

TEST(Offline, RetriesBackOffToAMinuteAndCertificatesWaitAMinute) {
  std::vector<long> delays;
  for (int failures = 1; failures <= 9; ++failures) {
    delays.push_back(cloud::offline::retry_delay(Cause::refused, failures).count());
  }
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60, 60}));
  EXPECT_EQ(cloud::offline::retry_delay(Cause::server_error, 1000000), seconds(60));
  EXPECT_EQ(cloud::offline::retry_delay(Cause::certificate, 1), seconds(60));
  EXPECT_EQ(cloud::offline::retry_delay(Cause::certificate, 5), seconds(60));
}

TEST(Offline, ThePageIsSelfContainedAndSaysWhy) {
  const uint8_t icon[] = {0x89, 'P', 'N', 'G'};
  cloud::offline::Page look{.product = "Pellix <Studio>",
                            .icon = icon,
                            .cause = Cause::server_error,
                            .status = 502,
                            .retry_in = seconds(4),
                            .address = std::string(kOrigin) + "/p?a=1&b=</script><script>alert(1)</script>"};
  const std::string html = cloud::offline::page(look);
  EXPECT_NE(html.find("<h1>Pellix &lt;Studio&gt;</h1>"), std::string::npos);
  EXPECT_NE(html.find("src=\"data:image/png;base64,iVBORw==\""), std::string::npos);
  EXPECT_NE(html.find("its server has a problem (error 502)."), std::string::npos);
  EXPECT_NE(html.find("<button id=\"retry\""), std::string::npos);
  EXPECT_NE(html.find("<span id=\"count\">4</span>"), std::string::npos);
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
  // The address reaches the script as one string that cannot close it.
  EXPECT_EQ(html.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(html.find("location.replace(\"https://studio.example:8443/p?a=1&b=\\u003c/script>"),
            std::string::npos);
  // Nothing on the page is fetched: no address other than the one it goes back to.
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.find("href="), std::string::npos);

  look.cause = Cause::certificate;
  look.retry_in = seconds(60);
  const std::string certificate = cloud::offline::page(look);
  EXPECT_NE(certificate.find("security certificate is not valid"), std::string::npos);
  // No way past it, nor a button to hammer the server with.
  EXPECT_EQ(certificate.find("id=\"retry\""), std::string::npos);
}

// Retries driven through its handler with a clock the test moves.
struct RetriesFixture : ::testing::Test {
  cloud::offline::Retries::Clock::time_point now{};
  std::vector<std::string> loads;
  cloud::offline::Retries retries{kOrigin,
                                  {.product = "Pellix Studio"},
                                  [this](const std::string& address) { loads.push_back(address); },
                                  [this] { return now; }};

  std::optional<std::string> fail(const std::string& path, Failure failure, int status = 0) {
    return retries.on_page(failed(std::string(kOrigin) + path, failure, status));
  }
  static std::string retry_in(const std::string& html) {
    const std::string key = "data-retry-in=\"";
    const auto at = html.find(key) + key.size();
    return html.substr(at, html.find('"', at) - at);
  }
};

TEST_F(RetriesFixture, FailuresInARowWaitLongerAndALoadedPageStartsAgain) {
  EXPECT_EQ(retry_in(*fail("/a", Failure::refused)), "2");
  EXPECT_EQ(retry_in(*fail("/a", Failure::refused)), "4");
  EXPECT_EQ(retry_in(*fail("/a", Failure::http_status, 503)), "8");
  EXPECT_EQ(retries.failures(), 3);
  // The program's own page loading is not the studio coming back.
  retries.on_page({.kind = Kind::loaded, .url = "about:blank"});
  EXPECT_EQ(retry_in(*fail("/a", Failure::refused)), "16");
  retries.on_page({.kind = Kind::loaded, .url = std::string(kOrigin) + "/a"});
  EXPECT_EQ(retries.failures(), 0);
  EXPECT_EQ(retry_in(*fail("/a", Failure::refused)), "2");
  // A load the program stopped changes nothing.
  EXPECT_FALSE(fail("/_op/login", Failure::policy).has_value());
  EXPECT_EQ(retries.failures(), 1);
}

TEST_F(RetriesFixture, NetworkBackShowingTheWindowAndReloadingTryTheFailedAddressAtOnce) {
  retries.on_page({.kind = Kind::shown});
  retries.on_page({.kind = Kind::network_back});
  retries.on_page({.kind = Kind::retry_requested});
  EXPECT_TRUE(loads.empty()) << "nothing failed, nothing to try";

  ASSERT_TRUE(fail("/deep/page?x=1#h", Failure::unreachable));
  retries.on_page({.kind = Kind::network_back});
  now += seconds(1);
  retries.on_page({.kind = Kind::shown});
  now += seconds(1);
  retries.on_page({.kind = Kind::retry_requested});
  const std::string failed = std::string(kOrigin) + "/deep/page?x=1#h";
  EXPECT_EQ(loads, (std::vector<std::string>{failed, failed, failed}));

  loads.clear();
  retries.on_page({.kind = Kind::loaded, .url = std::string(kOrigin) + "/deep/page?x=1"});
  retries.on_page({.kind = Kind::network_back});
  EXPECT_TRUE(loads.empty()) << "the studio is back";
}

TEST_F(RetriesFixture, AnUntrustedCertificateIsTriedAtMostOnceAMinuteUnlessTheUserAsks) {
  ASSERT_TRUE(fail("/", Failure::tls));
  for (int i = 0; i < 5; ++i) {
    now += seconds(10);
    retries.on_page({.kind = Kind::network_back});
    retries.on_page({.kind = Kind::shown});
  }
  EXPECT_TRUE(loads.empty()) << "50 s after the failure";
  now += seconds(10);
  retries.on_page({.kind = Kind::shown});
  retries.on_page({.kind = Kind::network_back});
  EXPECT_EQ(loads.size(), 1u) << "a minute after the failure, once";
  EXPECT_EQ(retry_in(*fail("/", Failure::tls)), "60");
  // View → Reload is the user asking: at once, each time.
  now += seconds(1);
  retries.on_page({.kind = Kind::retry_requested});
  retries.on_page({.kind = Kind::retry_requested});
  EXPECT_EQ(loads.size(), 3u);
}

TEST_F(RetriesFixture, TheProgramsOwnNavigationClearsThePendingRetry) {
  // The offline page shows; a sign-in delivers its code to the window and
  // then shows it. The retry that showing the window would start must not
  // replace the page carrying the code.
  ASSERT_TRUE(fail("/", Failure::refused));
  const std::string code = std::string(kOrigin) + "/_op/app-signin?code=c0de";
  retries.on_page({.kind = Kind::navigating, .url = code});
  retries.on_page({.kind = Kind::shown});
  retries.on_page({.kind = Kind::network_back});
  EXPECT_TRUE(loads.empty());
  // Should that load fail, its own failure shows the page, for that address.
  ASSERT_TRUE(retries.on_page(failed(code, Failure::refused)));
  retries.on_page({.kind = Kind::retry_requested});
  EXPECT_EQ(loads, (std::vector<std::string>{code}));
}

TEST_F(RetriesFixture, ARestartedNetworkProcessRetriesAFailureShownAtOnce) {
  retries.on_page({.kind = Kind::engine_restarted});
  EXPECT_TRUE(loads.empty()) << "nothing showing";
  ASSERT_TRUE(fail("/p", Failure::tls));
  retries.on_page({.kind = Kind::engine_restarted});
  EXPECT_EQ(loads, (std::vector<std::string>{std::string(kOrigin) + "/p"}));
}

TEST_F(RetriesFixture, RestartsOfTheNetworkProcessKeepTheCertificatePace) {
  ASSERT_TRUE(fail("/p", Failure::tls));
  const std::string failed = std::string(kOrigin) + "/p";
  // The first restart may have taken the pinned certificate with it: at once.
  retries.on_page({.kind = Kind::engine_restarted});
  EXPECT_EQ(loads.size(), 1u);
  // A process that keeps ending does not get around the once-a-minute pace.
  for (int i = 0; i < 5; ++i) {
    now += seconds(10);
    ASSERT_TRUE(fail("/p", Failure::tls));
    retries.on_page({.kind = Kind::engine_restarted});
  }
  EXPECT_EQ(loads.size(), 1u) << "50 s after the first restart";
  now += seconds(10);
  retries.on_page({.kind = Kind::engine_restarted});
  EXPECT_EQ(loads, (std::vector<std::string>{failed, failed}));
  // Other failures have no pace: each restart tries them.
  ASSERT_TRUE(fail("/q", Failure::refused));
  retries.on_page({.kind = Kind::engine_restarted});
  retries.on_page({.kind = Kind::engine_restarted});
  EXPECT_EQ(loads.size(), 4u);
}

TEST_F(RetriesFixture, AStoppedNetworkProcessShowsTheOwnPageUntilTheUserAsks) {
  const std::string studio = std::string(kOrigin) + "/project/7";
  for (const auto& [shown, stands_for] : std::vector<std::pair<std::string, std::string>>{
           {studio, studio},
           {"about:blank", studio},
           {"https://elsewhere.example/", std::string(kOrigin) + "/"}}) {
    SCOPED_TRACE(shown);
    loads.clear();
    if (shown == "about:blank") {
      ASSERT_TRUE(fail("/project/7", Failure::refused));
    }
    auto html = retries.on_page({.kind = Kind::engine_stopped, .url = shown});
    ASSERT_TRUE(html.has_value());
    EXPECT_NE(html->find("The studio stopped unexpectedly."), std::string::npos);
    EXPECT_NE(html->find(">Reload</button>"), std::string::npos);
    EXPECT_EQ(html->find("id=\"count\""), std::string::npos) << "no countdown";
    EXPECT_NE(html->find("location.replace(\"" + stands_for + "\")"), std::string::npos);
    // Nothing by itself.
    now += seconds(61);
    retries.on_page({.kind = Kind::network_back});
    retries.on_page({.kind = Kind::engine_restarted});
    EXPECT_TRUE(loads.empty());
    // The user asks.
    retries.on_page({.kind = Kind::retry_requested});
    EXPECT_EQ(loads, (std::vector<std::string>{stands_for}));
    retries.on_page({.kind = Kind::loaded, .url = stands_for});
  }
}

TEST_F(RetriesFixture, AnEndedPageComesBackOnceThenTheOwnPageWaitsForTheUser) {
  const std::string studio = std::string(kOrigin) + "/project/7";
  auto ended = [&](const std::string& url, Termination why = Termination::crashed) {
    return retries.on_page({.kind = Kind::terminated, .url = url, .termination = why});
  };
  // The first end loads again what the window showed.
  EXPECT_FALSE(ended(studio).has_value());
  EXPECT_EQ(loads, (std::vector<std::string>{studio}));
  // Again within the minute: the program's own page, and no load.
  now += seconds(20);
  auto html = ended(studio, Termination::memory_limit);
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(loads.size(), 1u);
  EXPECT_NE(html->find("The studio stopped unexpectedly."), std::string::npos);
  EXPECT_NE(html->find(">Reload</button>"), std::string::npos);
  EXPECT_EQ(html->find("id=\"count\""), std::string::npos) << "no countdown";
  EXPECT_NE(html->find("location.replace(\"https://studio.example:8443/project/7\")"), std::string::npos);
  // Nothing by itself: neither waiting nor the network brings it back.
  now += seconds(30);
  retries.on_page({.kind = Kind::network_back});
  retries.on_page({.kind = Kind::engine_restarted});
  EXPECT_EQ(loads.size(), 1u);
  // Its own process ending shows it again, for the page it stands for.
  now += seconds(1);
  EXPECT_TRUE(ended("about:blank").has_value()) << "within a minute of the last end";
  // Showing the window again tries the studio.
  retries.on_page({.kind = Kind::shown});
  EXPECT_EQ(loads, (std::vector<std::string>{studio, studio}));
  // A page that keeps ending: a handful of own pages, then the window waits.
  int own_pages = 0;
  for (int i = 0; i < 10; ++i) {
    now += seconds(1);
    if (ended("about:blank")) ++own_pages;
  }
  EXPECT_EQ(own_pages, 5);
  EXPECT_EQ(loads.size(), 2u);
  // The user asks: at once.
  retries.on_page({.kind = Kind::retry_requested});
  EXPECT_EQ(loads, (std::vector<std::string>{studio, studio, studio}));
  // Long after the last end, an end brings the page back by itself again.
  now += seconds(61);
  EXPECT_FALSE(ended(studio).has_value());
  EXPECT_EQ(loads.size(), 4u);
  // The program's own ending of the process is left to the program.
  now += seconds(61);
  EXPECT_FALSE(ended(studio, Termination::by_program).has_value());
  EXPECT_EQ(loads.size(), 4u);
}

TEST_F(RetriesFixture, AnEndWhileTheOfflinePageShowsBringsBackTheStudiosAddress) {
  ASSERT_TRUE(fail("/deep?x=1", Failure::refused));
  EXPECT_FALSE(retries.on_page({.kind = Kind::terminated, .url = "about:blank"}).has_value());
  EXPECT_EQ(loads, (std::vector<std::string>{std::string(kOrigin) + "/deep?x=1"}));
  // A window that never showed a page of the studio comes back on its root.
  loads.clear();
  cloud::offline::Retries fresh{
      kOrigin, {}, [this](const std::string& a) { loads.push_back(a); }, [this] { return now; }};
  EXPECT_FALSE(fresh.on_page({.kind = Kind::terminated, .url = ""}).has_value());
  EXPECT_EQ(loads, (std::vector<std::string>{std::string(kOrigin) + "/"}));
}

TEST(OfflineWindow, AFailedLoadShowsAPageWithoutThePageCommands) {
  shell::Context context;
  shell::Manifest manifest{"app", {{"allow-app-updated", "", {"app_updated"}, {}}}, {}};
  for (const char* name : {"allow-notice-permission", "allow-notice-show", "allow-app-restart"}) {
    manifest.permissions.push_back({name, "", {}, {}});
  }
  context.manifests = {manifest};
  context.product_name = "Pellix Studio";
  context.icon_png = {0x89, 'P', 'N', 'G'};
  shell::Builder builder;
  bool handled = false;
  builder.invoke_handler([&](const shell::Invocation& call) {
    handled = true;
    call.resolve(true);
    return true;
  });
  auto test = fake::start(builder, context);
  ASSERT_TRUE(cloud::window::open(test.app, kOrigin).has_value());
  auto& window = test.backend->windows()["studio"];
  ASSERT_TRUE(window.spec.on_page);

  auto html = window.spec.on_page(failed(std::string(kOrigin) + "/", Failure::refused));
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<h1>Pellix Studio</h1>"), std::string::npos);
  EXPECT_NE(html->find("data:image/png;base64,iVBORw=="), std::string::npos);

  // The page has no address of its own: a call from it, through the bridge
  // that stamps the calling document's address, is refused before any
  // command runs.
  auto host = shell::make_host(test.app);
  std::optional<std::pair<bool, shell::Json>> answer;
  for (const char* address : {"about:blank", "about:srcdoc"}) {
    answer.reset();
    host->on_invoke("studio", address, "app_updated", shell::Json::object(),
                    [&](bool ok, shell::Json value) { answer.emplace(ok, std::move(value)); });
    ASSERT_TRUE(answer.has_value()) << address;
    EXPECT_FALSE(answer->first) << address;
    EXPECT_FALSE(handled) << address;
  }
  // The same call from the studio's own page is answered.
  host->on_invoke("studio", std::string(kOrigin) + "/", "app_updated", shell::Json::object(),
                  [&](bool ok, shell::Json value) { answer.emplace(ok, std::move(value)); });
  EXPECT_TRUE(handled);
}

}  // namespace
