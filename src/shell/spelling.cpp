/*
 * Turns the user's locale variables into an ordered list of installed dictionaries.
 * locale_languages reduces the variables to plain names, and spelling_languages passes each one to
 * dictionary_for, which tries ever looser matches. Names are compared without regard to ASCII
 * case, and the result carries the installed spelling.
 */
#include "shell/spelling.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/ascii.h"

namespace shell {
namespace {

// "de_DE.UTF-8@euro" -> "de_DE"; "" for a name that is no language.
std::string language_of(std::string_view locale) {
  // The cut comes before the test, so "C.UTF-8" is reduced to "C" and also gives "".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string name(locale);
  // Lets "pt-BR" match an installed "pt_BR", as same_name forgives only case.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Empty items inside the list are kept ("a::b" gives three parts), but a trailing separator adds
// none; locale_languages drops the empty ones.
std::vector<std::string> split(std::string_view list, char separator) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto end = list.find(separator);
    parts.emplace_back(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return parts;
}

std::string_view messages_locale(const LocaleVariables& locale) {
  // Pointers, because a list of strings would hold copies and the returned view would outlive
  // them. The view is valid only as long as `locale`.
  for (const std::string* value : {&locale.lc_all, &locale.lc_messages, &locale.lang}) {
    if (!value->empty()) return *value;
  }
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  return base::equals_ignoring_ascii_case(a, b);
}

// "de" -> "de_DE": the region most dictionaries of a language are made for.
std::string main_region(std::string_view language) {
  std::string name(language);
  name += '_';
  for (char c : language) name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

std::optional<std::string> find(std::span<const std::string> installed, std::string_view name) {
  auto it = std::find_if(installed.begin(), installed.end(),
                         [name](const std::string& candidate) { return same_name(candidate, name); });
  if (it == installed.end()) return std::nullopt;
  return *it;
}

// The dictionary for one language, as spelling_languages describes.
std::optional<std::string> dictionary_for(std::string_view wanted, std::span<const std::string> installed) {
  // With "de_CH" and "de_DE" installed, "de_AT" has no exact match and no "de", so it gets
  // "de_DE". With "en_GB" and "en_US", "en_ZA" fails on "en_EN" too and ends at "en_GB".
  if (auto exact = find(installed, wanted)) return exact;
  const std::string_view language = wanted.substr(0, wanted.find('_'));
  if (auto own = find(installed, language)) return own;
  if (auto main = find(installed, main_region(language))) return main;
  std::optional<std::string> first;
  for (const std::string& candidate : installed) {
    // The size test guards the index, and the underscore keeps a longer language code that merely
    // starts with the same letters from matching.
    const bool regional = candidate.size() > language.size() && candidate[language.size()] == '_' &&
                          same_name(std::string_view(candidate).substr(0, language.size()), language);
    // Keeping the smallest name makes the choice independent of the order of `installed`.
    if (regional && (!first || candidate < *first)) first = candidate;
  }
  return first;
}

}  // namespace

std::vector<std::string> locale_languages(const LocaleVariables& locale) {
  const std::string_view messages = messages_locale(locale);
  // As the C library reads it: with the plain C locale LANGUAGE is ignored;
  // C.UTF-8 names no language itself but leaves LANGUAGE its say.
  if (messages.empty() || messages == "C" || messages == "POSIX") return {};
  std::vector<std::string> languages;
  for (const std::string& preference : split(locale.language, ':')) {
    if (std::string name = language_of(preference); !name.empty()) languages.push_back(std::move(name));
  }
  if (std::string own = language_of(messages); !own.empty()) languages.push_back(std::move(own));
  return languages;
}

std::vector<std::string> spelling_languages(const LocaleVariables& locale,
                                            std::span<const std::string> installed) {
  std::vector<std::string> chosen;
  for (const std::string& language : locale_languages(locale)) {
    auto dictionary = dictionary_for(language, installed);
    // Duplicates are checked after the lookup, since different languages can share a dictionary:
    // "de_AT" and "de_DE" may both give "de_DE". The first occurrence keeps its rank.
    if (dictionary && std::find(chosen.begin(), chosen.end(), *dictionary) == chosen.end()) {
      chosen.push_back(*dictionary);
    }
  }
  return chosen;
}

}  // namespace shell
