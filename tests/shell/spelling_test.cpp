#include "shell/spelling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::LocaleVariables;
using Names = std::vector<std::string>;

TEST(Spelling, TheLocaleNamesTheUsersLanguagesInOrder) {
  struct Case {
    LocaleVariables locale;
    Names languages;
  };
  const Case cases[] = {
      {{.lang = "en_US.UTF-8"}, {"en_US"}},
      {{.lang = "de_DE.UTF-8@euro"}, {"de_DE"}},
      {{.lang = "sr_RS@latin"}, {"sr_RS"}},
      // LC_ALL wins over LC_MESSAGES, which wins over LANG.
      {{.lc_all = "fr_FR.UTF-8", .lc_messages = "de_DE", .lang = "en_US"}, {"fr_FR"}},
      {{.lc_messages = "de_DE", .lang = "en_US"}, {"de_DE"}},
      // LANGUAGE's preferences come first, the messages locale last.
      {{.language = "pt_BR:pt:en", .lang = "pt_BR.UTF-8"}, {"pt_BR", "pt", "en", "pt_BR"}},
      {{.language = "de::en_GB", .lang = "en_US.UTF-8"}, {"de", "en_GB", "en_US"}},
      // The C locale names no language; with plain C (or none) LANGUAGE is
      // ignored too, with C.UTF-8 it is not.
      {{.lang = "C.UTF-8"}, {}},
      {{.language = "de", .lang = "C.UTF-8"}, {"de"}},
      {{.language = "de", .lang = "C"}, {}},
      {{.language = "de", .lc_all = "POSIX", .lang = "de_DE"}, {}},
      {{}, {}},
      {{.language = "de"}, {}},
      // Tags written with a hyphen are the same names.
      {{.language = "en-GB", .lang = "en_US"}, {"en_GB", "en_US"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::locale_languages(c.locale), c.languages)
        << c.locale.language << " | " << c.locale.lc_all << " | " << c.locale.lc_messages << " | "
        << c.locale.lang;
  }
}

TEST(Spelling, EachLanguageTakesTheBestInstalledDictionary) {
  struct Case {
    LocaleVariables locale;
    Names installed;
    Names chosen;
  };
  const Names debian = {"en_US", "de_AT", "de_CH", "de_DE", "pt_BR", "pt_PT", "fr"};
  const Case cases[] = {
      {{.lang = "en_US.UTF-8"}, debian, {"en_US"}},
      // Another region of the language, when the user's own has none.
      {{.lang = "en_GB.UTF-8"}, debian, {"en_US"}},
      {{.lang = "de_LU.UTF-8"}, debian, {"de_DE"}},              // the language's main region first
      {{.lang = "de_LU.UTF-8"}, {"de_CH", "de_AT"}, {"de_AT"}},  // else the first by name
      {{.lang = "fr_CA.UTF-8"}, debian, {"fr"}},                 // the language's own dictionary
      {{.lang = "pt"}, debian, {"pt_PT"}},
      {{.lang = "pt_BR"}, debian, {"pt_BR"}},
      // Names compare without case; the installed spelling is what is used.
      {{.lang = "EN_us"}, debian, {"en_US"}},
      // Several languages, each once, in the user's order.
      {{.language = "de_CH:en", .lang = "de_CH.UTF-8"}, debian, {"de_CH", "en_US"}},
      {{.language = "nl:fr", .lang = "en_US.UTF-8"}, debian, {"fr", "en_US"}},
      // Nothing installed for the language: nothing, rather than another language.
      {{.lang = "ja_JP.UTF-8"}, debian, {}},
      {{.lang = "en_US.UTF-8"}, {}, {}},
      {{.lang = "C.UTF-8"}, debian, {}},
      // "e" is not a prefix of "en_US".
      {{.lang = "e"}, debian, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::spelling_languages(c.locale, c.installed), c.chosen)
        << c.locale.language << " | " << c.locale.lang;
  }
}

}  // namespace
