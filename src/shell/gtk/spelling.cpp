#include "shell/gtk/spelling.h"

#include <filesystem>
#include <string>
#include <vector>

#include "shell/gtk/gobject.h"
#include "shell/spelling.h"

#if defined(PELLIX_TEST_HOOKS)
#include <nlohmann/json.hpp>

#include "base/report.h"
#endif

namespace shell::gtk {
namespace {

std::string variable(const char* name) {
  const char* value = g_getenv(name);
  return value != nullptr ? value : "";
}

// The folders the engine's spelling library reads hunspell dictionaries
// from: the user's own, then the system's data folders.
std::vector<std::filesystem::path> dictionary_folders() {
  std::vector<std::filesystem::path> folders{std::filesystem::path(g_get_user_config_dir()) / "enchant" /
                                             "hunspell"};
  for (const char* const* data = g_get_system_data_dirs(); *data != nullptr; ++data) {
    const std::filesystem::path root(*data);
    folders.push_back(root / "hunspell");
    folders.push_back(root / "myspell");
    folders.push_back(root / "myspell" / "dicts");
  }
  return folders;
}

// A dictionary is a word list (.dic) with its rules (.aff) beside it.
std::vector<std::string> installed_dictionaries() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& folder : dictionary_folders()) {
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      const auto& path = entry->path();
      if (path.extension() != ".dic") continue;
      auto rules = path;
      rules.replace_extension(".aff");
      if (!std::filesystem::exists(rules, error)) continue;
      const std::string name = path.stem().string();
      if (name.starts_with("hyph_") || name.starts_with("th_")) continue;  // hyphenation, thesaurus
      names.push_back(name);
    }
    error.clear();
  }
  return names;
}

}  // namespace

void enable_spelling(WebKitWebContext* context) {
  const LocaleVariables locale{.language = variable("LANGUAGE"),
                               .lc_all = variable("LC_ALL"),
                               .lc_messages = variable("LC_MESSAGES"),
                               .lang = variable("LANG")};
  const auto installed = installed_dictionaries();
  const auto languages = spelling_languages(locale, installed);
  if (languages.empty()) return;
  std::vector<const char*> list;
  for (const auto& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, list.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

namespace {

constexpr const char* kSpellingWait = "pellix-spelling-wait";
constexpr guint kSpellingAtLatestSeconds = 3;

gboolean enable_spelling_now(gpointer data) {
  auto* context = static_cast<WebKitWebContext*>(data);
  // The source ends with this call: the context must not remove it again.
  g_object_steal_data(G_OBJECT(context), kSpellingWait);
  enable_spelling(context);
  return G_SOURCE_REMOVE;
}

// `source` is what spelling now waits for; it goes with the context (which
// does not wait for it), and replaces what it waited for before.
void wait_for(WebKitWebContext* context, guint source) {
  g_object_set_data_full(
      G_OBJECT(context), kSpellingWait, GUINT_TO_POINTER(source),
      +[](gpointer id) { g_source_remove(GPOINTER_TO_UINT(id)); });
}

}  // namespace

void enable_spelling_after_first_load(WebKitWebContext* context) {
  wait_for(context, g_timeout_add_seconds(kSpellingAtLatestSeconds, enable_spelling_now, context));
}

void spelling_page_loaded(WebKitWebContext* context) {
  if (g_object_get_data(G_OBJECT(context), kSpellingWait) == nullptr) return;
  // After what the load still has to draw.
  wait_for(context, g_idle_add_full(G_PRIORITY_LOW, enable_spelling_now, context, nullptr));
}

#if defined(PELLIX_TEST_HOOKS)
void report_context_menus(WebKitWebView* view) {
  const char* wanted = g_getenv("PELLIX_TEST_CONTEXT_MENU");
  if (wanted == nullptr || *wanted == '\0') return;
  auto on_menu = +[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
    nlohmann::json items = nlohmann::json::array();
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
      auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
      if (webkit_context_menu_item_is_separator(entry) != FALSE) continue;
      const GEnumValue* action = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(entry));
      GAction* gaction = webkit_context_menu_item_get_gaction(entry);
      // The item's text (a spelling guess is the word itself) is held only
      // by its older action object.
      const char* label = nullptr;
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (GtkAction* old = webkit_context_menu_item_get_action(entry); old != nullptr) {
        label = gtk_action_get_label(old);
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      items.push_back(
          {{"action", action != nullptr ? action->value_nick : "?"},
           {"label", label != nullptr ? label : (gaction != nullptr ? g_action_get_name(gaction) : "")}});
    }
    g_type_class_unref(actions);
    base::report("context_menu", nlohmann::json{{"items", items}}.dump());
    return FALSE;
  };
  g_signal_connect_after(view, "context-menu", G_CALLBACK(on_menu), nullptr);
}
#endif

}  // namespace shell::gtk
