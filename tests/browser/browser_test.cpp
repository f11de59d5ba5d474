#include "browser/browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellix/settings.h"
#include "support/fake_launchers.h"

namespace {

const std::string kSupport = pellix::settings::support_mail;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

TEST(MailLink, AcceptsOnlyTheSupportAddressWithSubjectAndBody) {
  struct Case {
    std::string link;
    bool accepted;
  };
  const Case cases[] = {
      {"mailto:" + kSupport, true},
      {"mailto:" + kSupport + "?", true},
      {"mailto:" + kSupport + "?subject=Help&body=It%20broke", true},
      {"mailto:" + kSupport + "?body=b&subject=s&body=c&subject=t", true},
      {"mailto:" + kSupport + "?subject=a&&body=b", true},
      {"mailto:" + kSupport + "?sub%6Aect=encoded+name", true},
      {"mailto:" + kSupport + "?subject=x#fragment", true},
      {"MAILTO:" + kSupport + "?subject=caps", true},
      {"mailto:" + kSupport + "?subject=s&cc=other@example.com", false},
      {"mailto:" + kSupport + "?bcc=other@example.com&subject=s", false},
      {"mailto:" + kSupport + "?Subject=s", false},
      {"mailto:" + kSupport + "?=s", false},
      {"mailto:" + kSupport + "?to=other@example.com", false},
      {"mailto:" + upper(kSupport), false},
      {"mailto:" + kSupport + ",other@example.com", false},
      {"mailto:%20" + kSupport, false},
      {"mailto:other@example.com?subject=s", false},
      {"mailto:", false},
      {"https://example.com/" + kSupport, false},
      {"mailbox:" + kSupport, false},
  };
  for (const auto& c : cases) {
    auto url = base::Url::parse(c.link);
    ASSERT_TRUE(url.has_value()) << c.link;
    EXPECT_EQ(browser::mail_link(*url), c.accepted) << c.link;
  }
}

TEST(Open, SendsLowerCaseMailtoToTheMailLauncherAndEverythingElseToTheBrowser) {
  struct Case {
    std::string address;
    std::string launched;
    bool ok;
  };
  const Case cases[] = {
      {"mailto:" + kSupport + "?subject=a", "mail mailto:" + kSupport + "?subject=a", true},
      {"mailto:", "mail mailto:", true},
      {"MAILTO:" + kSupport, "browser MAILTO:" + kSupport, false},
      {"mailto", "browser mailto", false},
      {"https://example.com/a?b", "browser https://example.com/a?b", false},
  };
  for (const auto& c : cases) {
    fake_launchers::clear();
    fake_launchers::fail_browser("browser said no");
    auto result = browser::open(c.address);
    EXPECT_EQ(result.has_value(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(result.error().message(), "browser said no") << c.address;
    }
    EXPECT_EQ(fake_launchers::launched(), std::vector<std::string>{c.launched}) << c.address;
  }
}

}  // namespace
