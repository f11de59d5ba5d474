/*
 * Tests the update check from a list of endpoints to a PendingUpdate, and then the download of
 * such an update. A local HTTPS server serves manifests and packages and records its requests, so
 * a test can judge both the answer and what was asked. Control runs from UpdaterBuilder through
 * build() to check(), which fills in the placeholders, asks the endpoints in order and compares
 * the manifest's version with the current one. download() takes a PendingUpdate and returns a file
 * whose signature and signed version have been verified. The URL, extract path and bundle rules
 * are tested without a server.
 */
#include "update/checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>

#include "base/base64.h"
#include "https_server.h"
#include "test_util.h"
#include "update/download.h"

namespace update {
namespace {

using testing::HttpsServer;
using testing::run;
using testing::shell_quote;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Passed to the builder instead of being taken from the host, so the checks behave as on this
// platform wherever the tests run. The manifest keys looked for are darwin-aarch64-app and
// darwin-aarch64.
const PlatformWords kMac{"darwin", "aarch64", "app"};
// The version the tests treat as installed; the manifests written in SetUp() lie one step above
// it, at it and one step below it.
const char* const kCurrent = "0.2.5808";
// An address where nothing listens, for a transport failure.
const char* const kNobody = "https://127.0.0.1:1/latest.json";

base::Semver version(const char* text) {
  return base::Semver::parse(text).value();
}
base::Url url(const std::string& text) {
  return base::Url::parse(text).value();
}

// Builds a manifest with a single platform entry. Its package address has no listener and its
// signature is a mere marker, which is enough because check() copies both into the PendingUpdate
// without using them.
std::string manifest(const std::string& version, const std::string& platform_key = "darwin-aarch64") {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-05-01T12:00:00Z","platforms":{")" +
         platform_key + R"(":{"url":"https://127.0.0.1:1/p.tar.gz","signature":"c2ln"}}})";
}

// Serves the manifests that the endpoint lists refer to by path, as in /files/newer.json. The
// newer one writes its version with a leading v, which the check must accept and drop. The
// same-elsewhere one has the current version but an entry for another platform only.
class Checker : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(server_.root() / "newer.json", manifest("v0.2.5809"));
    write_text(server_.root() / "same.json", manifest(kCurrent));
    write_text(server_.root() / "older.json", manifest("0.2.5807"));
    write_text(server_.root() / "same-elsewhere.json", manifest(kCurrent, "linux-x86_64"));
    write_text(server_.root() / "invalid.json", R"({"platforms":{}})");
    write_text(server_.root() / "garbage.json", "<html>not json</html>");
  }

  // A builder that lacks only its endpoints. The server's certificate is pinned because no public
  // authority vouches for it; a test that wants another certificate, timeout or header sets it on
  // the returned builder before build().
  UpdaterBuilder builder(const char* current = kCurrent) {
    UpdaterBuilder b(version(current), "key", kMac, ExtractPath{"/opt/Pellix Studio.app", true});
    b.pinned_cert_pem(server_.cert_pem());
    return b;
  }

  base::Result<std::optional<PendingUpdate>> check(const std::vector<std::string>& endpoints) {
    std::vector<base::Url> urls;
    for (const auto& e : endpoints) urls.push_back(url(e.starts_with("https://") ? e : server_.url(e)));
    auto b = builder();
    EXPECT_TRUE(b.endpoints(urls).has_value());
    auto checker = b.build();
    EXPECT_TRUE(checker.has_value());
    return checker->check();
  }

  HttpsServer server_;
};

// A transport failure, an error status or an invalid manifest moves the check on to the next
// endpoint, while a 204, a usable manifest or a body that is not JSON ends it. When the list runs
// out, the last recorded error is reported. A 404 records none: a refused connection followed by a
// 404 still reports the connection, and two 404s give the general message. A refused connection
// followed by an invalid manifest reports the manifest.
TEST_F(Checker, EndpointOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::optional<std::string> offered;  // the pending version; nullopt for none
    std::string error;                   // a part of the message when the check fails
  };
  // The same release without an entry for this platform is an error and not a quiet "no update",
  // so the entry is looked up even when the version is not newer.
  const Case cases[] = {
      {"newer release", {"/files/newer.json"}, "0.2.5809", ""},
      {"same release", {"/files/same.json"}, std::nullopt, ""},
      {"older release", {"/files/older.json"}, std::nullopt, ""},
      {"204 ends the check", {"/status/204", "/files/newer.json"}, std::nullopt, ""},
      {"transport failure, then a manifest", {kNobody, "/files/newer.json"}, "0.2.5809", ""},
      {"transport failure, then 404", {kNobody, "/status/404"}, std::nullopt, "Couldn't connect to server"},
      {"two 404s",
       {"/status/404", "/status/404"},
       std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"500, then a manifest", {"/status/500", "/files/newer.json"}, "0.2.5809", ""},
      {"not JSON stops at once",
       {"/files/garbage.json", "/files/newer.json"},
       std::nullopt,
       "error decoding response body"},
      {"invalid manifest, then a manifest", {"/files/invalid.json", "/files/newer.json"}, "0.2.5809", ""},
      {"invalid manifest, then 404",
       {"/files/invalid.json", "/status/404"},
       std::nullopt,
       "missing field `version`"},
      {"transport failure, then invalid",
       {kNobody, "/files/invalid.json"},
       std::nullopt,
       "missing field `version`"},
      {"same release without an entry here",
       {"/files/same-elsewhere.json"},
       std::nullopt,
       "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found"},
      {"a redirect to the manifest", {"/redirect/newer.json"}, "0.2.5809", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(c.endpoints);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      // Only a part is compared, as the full text may hold details from the transport or the JSON
      // parser.
      EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // There are two layers to tell apart: the outer result says whether the check worked, the
      // inner optional whether it found an update.
      ASSERT_EQ(result->has_value(), c.offered.has_value());
      if (c.offered) {
        EXPECT_EQ((*result)->version, *c.offered);
      }
    }
  }
}

// The version is offered without its leading v, while raw_manifest keeps the text as the server
// sent it. The timeout of 300 seconds is the default, since builder() sets none.
TEST_F(Checker, PendingUpdateCarriesTheManifestAndSettings) {
  auto result = check({"/files/newer.json"});
  ASSERT_TRUE(result.has_value() && result->has_value());
  const PendingUpdate& pending = **result;
  EXPECT_EQ(pending.current_version, kCurrent);
  EXPECT_EQ(pending.version, "0.2.5809");
  EXPECT_EQ(pending.notes, "n");
  ASSERT_TRUE(pending.date.has_value());
  EXPECT_EQ(pending.raw_manifest["version"], "v0.2.5809");
  EXPECT_EQ(pending.download_url, "https://127.0.0.1:1/p.tar.gz");
  EXPECT_EQ(pending.signature, "c2ln");
  EXPECT_EQ(pending.settings.public_key, "key");
  EXPECT_EQ(pending.settings.timeout, std::chrono::seconds(300));
  EXPECT_EQ(pending.settings.extract_path.path, "/opt/Pellix Studio.app");
}

TEST_F(Checker, SendsOneGetWithTheFixedHeadersAndFilledPlaceholders) {
  // The file is named after the last segment of the filled path, 0.2.5808, and not after the
  // version it announces.
  write_text(server_.root() / "0.2.5808", manifest("0.2.5809"));
  auto result = check({"/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}?v={{current_version}}"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/darwin/aarch64/app/0.2.5808?v=0.2.5808");
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  // The number in the agent is the running version, not the offered one.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "pellix-studio-desktop-updater/0.2.5808");
}

// A header given to the builder takes the place of a default with the same name, as Accept shows,
// and is added otherwise, as X-Channel shows.
TEST_F(Checker, ExtraHeadersGoWithEveryRequestAndMayReplaceAccept) {
  auto b = builder();
  b.header("Accept", "text/plain").header("X-Channel", "beta");
  ASSERT_TRUE(b.endpoints({url(server_.url("/files/newer.json"))}).has_value());
  ASSERT_TRUE(b.build()->check().has_value());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "text/plain");
  EXPECT_EQ(requests[0]["headers"]["X-Channel"], "beta");
}

TEST_F(Checker, AnUntrustedCertificateIsATransportFailure) {
  // Another certificate pinned: the server's own does not verify.
  HttpsServer other;
  auto b = builder();
  // A second call replaces the certificate that builder() pinned. If it added to it, the server
  // would still verify and the check would succeed.
  b.pinned_cert_pem(other.cert_pem());
  ASSERT_TRUE(b.endpoints({url(server_.url("/files/newer.json"))}).has_value());
  auto result = b.build()->check();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("SSL"), std::string::npos) << result.error().message();
}

// Once a 2xx status has arrived, a broken body counts as a decoding error and not as a transport
// failure, so the good manifest at the second endpoint is not asked for. The single recorded
// request proves that.
TEST_F(Checker, ABodyCutShortAfterA2xxStatusEndsTheCheck) {
  auto b = builder();
  // Bounds the wait for the rest of the body, which would otherwise last up to the default of 300
  // seconds.
  b.timeout(std::chrono::milliseconds(1500));
  ASSERT_TRUE(
      b.endpoints({url(server_.url("/short-body")), url(server_.url("/files/newer.json"))}).has_value());
  auto result = b.build()->check();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("error decoding response body: "))
      << result.error().message();
  EXPECT_EQ(server_.requests().size(), 1u);
}

// JSON allows spaces around a value, so the padding leaves both manifests valid and size alone
// decides. The one from manifest() is 157 bytes long; with the limit less 200 spaces behind it,
// the accepted body ends 43 bytes below the limit.
TEST_F(Checker, AFeedBodyBeyondTheLimitEndsTheCheck) {
  // One byte too many, and a body that never ends: both are cut off as they
  // arrive, and the next endpoint is not asked.
  write_text(server_.root() / "big.json", std::string(kMaxFeedBody + 1, ' ') + manifest("0.2.5809"));
  write_text(server_.root() / "just.json", manifest("0.2.5809") + std::string(kMaxFeedBody - 200, ' '));
  const std::string refused = "error decoding response body: larger than 1048576 bytes";
  // The second body has no end, so the test finishes early only if the limit is applied while data
  // arrives and not after the transfer.
  for (const char* endpoint : {"/files/big.json", "/endless"}) {
    SCOPED_TRACE(endpoint);
    auto result = check({endpoint, "/files/newer.json"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), refused);
  }
  auto just = check({"/files/just.json"});
  ASSERT_TRUE(just.has_value()) << just.error().message();
  EXPECT_TRUE(just->has_value());
}

TEST_F(Checker, AStopEndsARequestTheServerNeverAnswers) {
  std::stop_source stop;
  auto b = builder();
  b.stop_token(stop.get_token());
  b.timeout(std::chrono::seconds(60));  // a stop that is not honoured fails here, with another message
  ASSERT_TRUE(b.endpoints({url(server_.url("/hang"))}).has_value());
  auto checker = b.build();
  ASSERT_TRUE(checker.has_value());
  // The check blocks until it is stopped, so it runs on a thread of its own while this one waits
  // for the server to see the request.
  auto check = std::async(std::launch::async, [&] { return checker->check(); });
  while (server_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked for only after the server has recorded the request, so the stop meets a transfer in
  // progress and not a check that has yet to begin.
  stop.request_stop();
  auto result = check.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("abort"), std::string::npos) << result.error().message();
}

// One unsuitable address makes endpoints() refuse the whole list and keep none of it: after the
// https and ftp pair, build() still reports that there are no endpoints.
TEST(UpdaterBuilder, RefusesWhatCannotWork) {
  const std::string kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";
  UpdaterBuilder b(version(kCurrent), "key", kMac, ExtractPath{"/opt/app/bin", false});
  EXPECT_EQ(b.build().error().message(), "Updater does not have any endpoints set.");
  EXPECT_EQ(b.endpoints({url("http://127.0.0.1:1/latest.json")}).error().message(), kInsecure);
  EXPECT_EQ(b.endpoints({url("https://a.test/"), url("ftp://a.test/")}).error().message(), kInsecure);
  EXPECT_EQ(b.build().error().message(), "Updater does not have any endpoints set.");
  ASSERT_TRUE(b.endpoints({url("https://a.test/latest.json")}).has_value());
  auto checker = b.build();
  ASSERT_TRUE(checker.has_value());
  EXPECT_EQ(checker->settings().extract_path.path, "/opt/app/bin");
  EXPECT_FALSE(checker->settings().extract_path.is_bundle);

  // The extract path could not be derived: building fails with that error.
  UpdaterBuilder lost(version(kCurrent), "key", kMac, base::fail("No such file or directory"));
  // Endpoints are set first so that the missing-endpoints error cannot hide the extract path
  // error, which the builder holds until build().
  ASSERT_TRUE(lost.endpoints({url("https://a.test/")}).has_value());
  EXPECT_EQ(lost.build().error().message(), "No such file or directory");
}

// The plus of a version's build part becomes %2B in the path as well as in the query, where a bare
// plus is often read as a space. A placeholder that is not known stays in place, and its braces
// come out percent-encoded.
TEST(RequestUrl, FillsPlaceholdersInOrder) {
  struct Case {
    const char* endpoint;
    const char* version;
    PlatformWords words;
    const char* expected;
  };
  const PlatformWords linux_words{"linux", "x86_64", "bundle"};
  const Case cases[] = {
      {"https://a.test/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}", "0.2.5808", kMac,
       "https://a.test/darwin/aarch64/0.2.5808?v=0.2.5808"},
      {"https://a.test/u/{{target}}-{{arch}}-{{bundle_type}}?v={{current_version}}", "1.4.0+build5",
       linux_words, "https://a.test/u/linux-x86_64-bundle?v=1.4.0%2Bbuild5"},
      {"https://a.test/{{current_version}}", "1.4.0-rc.1+b", kMac, "https://a.test/1.4.0-rc.1%2Bb"},
      {"https://a.test/latest.json", "1.0.0", kMac, "https://a.test/latest.json"},
      {"https://a.test/{{unknown}}", "1.0.0", kMac, "https://a.test/%7B%7Bunknown%7D%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto result = request_url(url(c.endpoint), version(c.version), c.words);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->href(), c.expected);
  }
}

TEST(RequestUrl, PercentEncodesControlsPlusAndNonAscii) {
  EXPECT_EQ(percent_encode_version("1.4.0+build5"), "1.4.0%2Bbuild5");
  // The length of 10 is given because the text ends in a NUL byte, which a plain C string would
  // lose. The space, the tilde and the percent sign pass unchanged, so the end of the result is a
  // literal percent sign followed by %00 for the NUL.
  EXPECT_EQ(percent_encode_version(std::string("a\x01\x1f \x7f\xc3\xa9~%\0", 10)), "a%01%1F %7F%C3%A9~%%00");
}

// The macOS rule goes two levels up from the executable's folder when that folder lies in
// Contents/MacOS: /x/Contents/MacOS/sub gives /x/Contents. A relative Contents/MacOS has nothing
// left two levels up, so it fails. The Linux rule takes the parent of bin when the marker file is
// there. Otherwise both give the executable's own folder and say it is no bundle, and a bare file
// name fails because it has no folder.
TEST(ExtractPath, EachPlatformsRuleDerivesItFromTheExecutable) {
  TempDir dir;
  // The marker that makes Bundle a bundle for the Linux rule. The Contents tree below gets none,
  // so its bin folder is not taken for part of a bundle.
  write_text(dir / "Bundle/share/pellix-studio/bundle", "");
  write_text(dir / "Bundle/bin/pellix-studio", "");
  write_text(dir / "Contents/MacOS/bin/pellix-studio", "");
  using Rule = base::Result<ExtractPath> (*)(const std::filesystem::path&);
  struct Case {
    const char* rule_name;
    Rule rule;
    std::filesystem::path executable;
    std::optional<std::filesystem::path> path;  // nullopt: fails
    bool is_bundle;
  };
  const Case cases[] = {
      {"macos", macos_extract_path_for, "/Applications/Pellix Studio.app/Contents/MacOS/Pellix Studio",
       "/Applications/Pellix Studio.app", true},
      {"macos", macos_extract_path_for, "/x/Contents/MacOS/sub/exe", "/x/Contents", true},
      {"macos", macos_extract_path_for, "Contents/MacOS/exe", std::nullopt, false},
      {"macos", macos_extract_path_for, dir / "Bundle/bin/pellix-studio", dir / "Bundle/bin", false},
      {"macos", macos_extract_path_for, "pellix-studio", std::nullopt, false},
      {"linux", linux_extract_path_for, dir / "Bundle/bin/pellix-studio", dir / "Bundle", true},
      {"linux", linux_extract_path_for, dir / "Bundle/share/pellix-studio", dir / "Bundle/share", false},
      {"linux", linux_extract_path_for, "/usr/bin/pellix-studio", "/usr/bin", false},
      // The macOS rule never decides on Linux: without the marker, no bundle.
      {"linux", linux_extract_path_for, "/Applications/Pellix Studio.app/Contents/MacOS/Pellix Studio",
       "/Applications/Pellix Studio.app/Contents/MacOS", false},
      {"linux", linux_extract_path_for, dir / "Contents/MacOS/bin/pellix-studio", dir / "Contents/MacOS/bin",
       false},
      {"linux", linux_extract_path_for, "pellix-studio", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule_name) + " " + c.executable.string());
    auto result = c.rule(c.executable);
    if (!c.path) {
      ASSERT_FALSE(result.has_value());
      // The failing cases share this message, whichever rule was used.
      EXPECT_EQ(result.error().message(), "Failed to determine updater package extract path.");
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->path, *c.path);
    EXPECT_EQ(result->is_bundle, c.is_bundle);
  }
}

// The checks run in order: the top folder, then the marker, then the executable. The macOS tree
// lacks both files the rule wants and is reported for the marker, while the tree without execute
// permission has the marker and so gets as far as the program.
TEST(BundleTree, TheLinuxRuleSaysWhatIsMissing) {
  TempDir dir;
  auto make = [&](const std::string& name, const std::vector<std::string>& files) {
    for (const auto& file : files) write_text(dir / name / file, "");
    return dir / name;
  };
  const fs::path linux_bundle = make("linux", {"share/pellix-studio/bundle", "bin/pellix-studio"});
  // The empty file must be given execute permission here, as the no-exec tree differs from this
  // one in that alone.
  fs::permissions(linux_bundle / "bin/pellix-studio", fs::perms(0755));
  const fs::path no_exec = make("no-exec", {"share/pellix-studio/bundle", "bin/pellix-studio"});
  // The marker lies one folder too deep, as it would after unpacking an archive whose names begin
  // with a dot folder; the rule does not search for it.
  const fs::path deeper = make("deeper", {"Pellix Studio/share/pellix-studio/bundle"});
  const fs::path mac_bundle = make("mac", {"Contents/Info.plist", "Contents/MacOS/Pellix Studio"});
  fs::permissions(mac_bundle / "Contents/MacOS/Pellix Studio", fs::perms(0755));
  const std::string missing = "the package is not a bundle for this system: it has no ";
  using Rule = base::Result<void> (*)(const std::filesystem::path&);
  const std::vector<std::tuple<Rule, fs::path, std::string>> cases = {
      {linux_bundle_tree, linux_bundle, ""},
      {linux_bundle_tree, no_exec, missing + "executable bin/pellix-studio"},
      {linux_bundle_tree, deeper, missing + "share/pellix-studio/bundle"},
      {linux_bundle_tree, mac_bundle, missing + "share/pellix-studio/bundle"},
      {linux_bundle_tree, dir / "absent", missing + "folder at its top"},
  };
  for (const auto& [rule, root, message] : cases) {
    SCOPED_TRACE(root.string());
    auto result = rule(root);
    // An empty expected message stands for success.
    EXPECT_EQ(result.has_value() ? "" : result.error().message(), message);
  }
}

// Adds a signed package to the manifests of the base fixture. The minisign program must be
// installed, as the keys and the signature are made anew for each test.
class Download : public Checker {
 protected:
  // A package signed by the minisign tool, served at /files/package.tar.gz.
  void SetUp() override {
    // GoogleTest calls only the overriding SetUp(), so the base one has to be called by hand to
    // write its manifests.
    Checker::SetUp();
    const auto& root = server_.root();
    write_text(root / "package.tar.gz", std::string(200'000, 'p'));
    // The -W option makes a key without a password, so the signing below does not stop to ask for
    // one.
    run("minisign -G -W -f -p " + shell_quote((keys_ / "k.pub").string()) + " -s " +
        shell_quote((keys_ / "k.key").string()) + " >/dev/null");
    // The trusted comment given with -t is covered by the signature, and download() compares the
    // version in it with the one announced.
    run("minisign -S -s " + shell_quote((keys_ / "k.key").string()) + " -m " +
        shell_quote((root / "package.tar.gz").string()) + " -x " + shell_quote((keys_ / "p.sig").string()) +
        " -t version:0.2.5809 >/dev/null");
  }

  // Fills in by hand what check() would have produced, so a download can be tested alone. The key
  // and signature files are base64-encoded whole, comment lines included, which is the form
  // download() expects. The version equals the signed one; a test that wants a mismatch overwrites
  // it.
  PendingUpdate pending(const std::string& path) {
    auto to_b64 = [](const std::string& text) {
      return base::base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    PendingUpdate p;
    p.version = "0.2.5809";
    p.download_url = server_.url(path);
    p.signature = to_b64(testing::read_text(keys_ / "p.sig"));
    p.settings.current_version = version(kCurrent);
    p.settings.public_key = to_b64(testing::read_text(keys_ / "k.pub"));
    p.settings.pinned_cert_pem = server_.cert_pem();
    return p;
  }

  // Also serves as the folder downloads are made in. SetUp() leaves exactly three files here, the
  // two keys and the signature, so a fourth would be a leftover of the download.
  TempDir keys_;
};

TEST_F(Download, ReturnsVerifiedBytes) {
  size_t received = 0;
  std::optional<uint64_t> total;
  bool finished = false;
  // The first hook gets the size of each chunk, not a running total, so the sum must come to
  // 200000; the announced total is optional because a server need not state a length.
  DownloadHooks hooks{[&](size_t chunk, std::optional<uint64_t> announced) {
                        received += chunk;
                        total = announced;
                      },
                      [&] { finished = true; }};
  auto bytes = download(pending("/files/package.tar.gz"), keys_.path(), hooks);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ASSERT_EQ(bytes->size(), 200'000u);
  std::string held(200'000, '\0');
  EXPECT_EQ(bytes->read_at(held.data(), held.size(), 0), 200'000);
  EXPECT_EQ(held, std::string(200'000, 'p'));
  // The file has no name: nothing is left in the folder it was made in.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys_.path()), {}), 3);
  EXPECT_EQ(received, 200'000u);
  EXPECT_EQ(total, 200'000u);
  EXPECT_TRUE(finished);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "pellix-studio-desktop-updater/0.2.5808");
}

// The tampered file has the same length as the signed one, so only the signature can tell them
// apart. The case with version 0.2.5810 uses the good package: its signature holds, and it is
// refused because the signed comment says 0.2.5809.
TEST_F(Download, FailuresCarryTheirMessages) {
  write_text(server_.root() / "tampered.tar.gz", std::string(200'000, 'q'));
  struct Case {
    const char* path;
    std::string version;
    std::string message;
    // The default lets the other cases leave the limit out; the first sets it one byte below the
    // package's 200000.
    uint64_t limit = kMaxPackageBytes;
  };
  const Case cases[] = {
      // Announced as larger than the limit: refused before a byte is read.
      {"/files/package.tar.gz", "0.2.5809", "the package is larger than 199999 bytes", 199'999},
      {"/status/404", "0.2.5809", "`Download request failed with status: 404 Not Found`"},
      {"/status/599", "0.2.5809", "`Download request failed with status: 599 <unknown status code>`"},
      // A refusal whose body never ends is reported at its status line.
      {"/endless/404", "0.2.5809", "`Download request failed with status: 404 Not Found`"},
      {"/files/tampered.tar.gz", "0.2.5809", "The signature verification failed"},
      {"/files/package.tar.gz", "0.2.5810",
       "The update was signed for version 0.2.5809 but the update endpoint announced version 0.2.5810. The "
       "endpoint response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = pending(c.path);
    p.version = c.version;
    size_t received = 0;
    DownloadHooks hooks{[&](size_t chunk, std::optional<uint64_t>) { received += chunk; }, nullptr};
    auto bytes = download(p, keys_.path(), hooks, c.limit);
    ASSERT_FALSE(bytes.has_value());
    // Only the case with a lowered limit must end before a chunk is reported. The tampered
    // package, for one, has to arrive in full before its signature can be judged.
    if (c.limit < kMaxPackageBytes) {
      EXPECT_EQ(received, 0u);
    }
    EXPECT_EQ(bytes.error().message(), c.message);
  }
}

}  // namespace
}  // namespace update
