// The update module's HTTP GET against a local HTTPS server: the rules the
// checker and the download rely on, whatever client carries the request.
#include <gtest/gtest.h>

#include "https_server.h"
#include "update/http.h"

namespace update {
namespace {

using testing::HttpsServer;

HttpOptions pinned_to(const HttpsServer& server) {
  HttpOptions options;
  options.user_agent = "pellix-test";
  options.pinned_cert_pem = server.cert_pem();
  options.timeout = std::chrono::seconds(20);
  return options;
}

TEST(HttpGet, FollowsRedirectsOnlyToHttpsAndOnlyTenTimes) {
  HttpsServer server;
  testing::write_text(server.root() / "a.json", "{}");
  const auto options = pinned_to(server);

  auto followed = http_get(server.url("/redirect-to?" + server.url("/files/a.json")), options, "*/*");
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(std::string(followed->body.bytes().begin(), followed->body.bytes().end()), "{}");

  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/a.json";
  auto downgraded = http_get(server.url("/redirect-to?" + plain), options, "*/*");
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_EQ(downgraded.error().message(), "Redirect to a non-https address refused: " + plain);

  // Eleven hops to the file: one too many.
  std::string target = server.url("/files/a.json");
  for (int i = 0; i < 11; ++i) target = server.url("/redirect-to?" + target);
  auto looped = http_get(target, options, "*/*");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message(), "Maximum (10) redirects followed");
}

TEST(HttpGet, ThePinnedCertificateStillNeedsItsHostName) {
  HttpsServer server;
  testing::write_text(server.root() / "a.json", "{}");
  // The certificate names 127.0.0.1 only.
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/files/a.json";
  auto refused = http_get(by_name, pinned_to(server), "*/*");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("SSL peer certificate was not OK: "))
      << refused.error().message();

  // Without the pin the system's authorities decide, and none signed it.
  HttpOptions unpinned = pinned_to(server);
  unpinned.pinned_cert_pem.clear();
  auto unknown = http_get(server.url("/files/a.json"), unpinned, "*/*");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("SSL peer certificate was not OK: "))
      << unknown.error().message();
}

TEST(HttpGet, TheTimeOutCoversTheWholeRequest) {
  HttpsServer server;
  HttpOptions options = pinned_to(server);
  options.timeout = std::chrono::milliseconds(800);
  const auto started = std::chrono::steady_clock::now();
  auto hung = http_get(server.url("/hang"), options, "*/*");
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "Timeout was reached");
  // Ends at the deadline, not at some per-read limit of the client.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(HttpGet, ARefusalReturnsAtItsStatusLineAndItsBodyIsNotRead) {
  HttpsServer server;
  HttpOptions options = pinned_to(server);
  options.timeout = std::chrono::seconds(60);
  for (const long status : {404L, 500L, 403L}) {
    SCOPED_TRACE(status);
    const auto started = std::chrono::steady_clock::now();
    // The body never ends: only its status may be waited for.
    auto refused = http_get(server.url("/endless/" + std::to_string(status)), options, "*/*");
    ASSERT_TRUE(refused.has_value()) << refused.error().message();
    EXPECT_EQ(refused->status, status);
    EXPECT_FALSE(refused->body_error.has_value()) << refused->body_error->message();
    EXPECT_EQ(refused->body.size(), 0u);
    // Well before the time-out that reading the body would end at.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST(HttpGet, OnlyHttpAndHttpsAreRequested) {
  HttpOptions options;
  for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    auto refused = http_get(url, options, "*/*");
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().message(), "Unsupported protocol: " + url);
  }
}

}  // namespace
}  // namespace update
