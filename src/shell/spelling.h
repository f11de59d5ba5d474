// Which spelling dictionaries serve the user's languages.
// Thread rules: pure functions.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace shell {

// The locale variables as the process was given them (empty when unset).
struct LocaleVariables {
  std::string language;     // LANGUAGE: a colon-separated list of preferences
  std::string lc_all;       // LC_ALL
  std::string lc_messages;  // LC_MESSAGES
  std::string lang;         // LANG
};

// The user's languages, most preferred first, as dictionary names ("en_US",
// "de"): LANGUAGE's list, then the messages locale (LC_ALL, else LC_MESSAGES,
// else LANG), each without its encoding and modifier. The C and POSIX
// locales name no language; as the C library does, LANGUAGE is ignored when
// the messages locale is plain "C" or "POSIX" (or unset), not for "C.UTF-8".
std::vector<std::string> locale_languages(const LocaleVariables& locale);

// The installed dictionaries (names such as "en_US", "de_DE", "pt_BR") that
// serve `locale`'s languages, most preferred first, each once. A language
// with a region takes that region's dictionary, else the language's own
// ("de"), else the language's main region ("de_DE"), else its first region
// in name order; a language alone takes the same, from its own dictionary
// on. Empty when none is installed.
std::vector<std::string> spelling_languages(const LocaleVariables& locale,
                                            std::span<const std::string> installed);

}  // namespace shell
