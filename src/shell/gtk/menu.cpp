#include "shell/gtk/menu.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "base/ascii.h"

namespace shell::gtk {
namespace {

// Modifier names of the notation, lower case. Cmd, Command and Super all map
// to Ctrl: a Linux user presses Ctrl where a Mac user presses Command.
std::optional<GdkModifierType> modifier_named(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, GdkModifierType>, 11> kModifiers{{
      {"cmdorctrl", GDK_CONTROL_MASK},
      {"commandorcontrol", GDK_CONTROL_MASK},
      {"ctrl", GDK_CONTROL_MASK},
      {"control", GDK_CONTROL_MASK},
      {"cmd", GDK_CONTROL_MASK},
      {"command", GDK_CONTROL_MASK},
      {"super", GDK_SUPER_MASK},
      {"meta", GDK_META_MASK},
      {"alt", GDK_MOD1_MASK},
      {"option", GDK_MOD1_MASK},
      {"shift", GDK_SHIFT_MASK},
  }};
  for (const auto& [text, mask] : kModifiers) {
    if (name == text) return mask;
  }
  return std::nullopt;
}

// Key names of the notation that GDK spells differently.
guint key_named(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, guint>, 19> kKeys{{
      {"plus", GDK_KEY_plus},      {"minus", GDK_KEY_minus},         {"space", GDK_KEY_space},
      {"tab", GDK_KEY_Tab},        {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},  {"return", GDK_KEY_Return},       {"enter", GDK_KEY_Return},
      {"up", GDK_KEY_Up},          {"down", GDK_KEY_Down},           {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},    {"home", GDK_KEY_Home},           {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up}, {"pagedown", GDK_KEY_Page_Down},  {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
  }};
  for (const auto& [text, key] : kKeys) {
    if (name == text) return key;
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int number = std::stoi(name.substr(1));
    if (number >= 1 && number <= 24) return GDK_KEY_F1 + static_cast<guint>(number - 1);
  }
  return 0;
}

guint key_of(const std::string& text) {
  if (text.size() == 1) {
    // A single character: its own key, in lower case so that "R" is the R key
    // and not Shift+R.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x20 || c >= 0x7f) return 0;
    return gdk_unicode_to_keyval(static_cast<guint32>(base::ascii_lower(text[0])));
  }
  return key_named(base::ascii_lower(text));
}

// Keys that should trigger the same item: the keypad's digits and signs, and
// "+" typed as Shift+= on most layouts for the "=" zoom key.
std::vector<guint> alternates_of(guint key) {
  if (key >= GDK_KEY_0 && key <= GDK_KEY_9) return {GDK_KEY_KP_0 + (key - GDK_KEY_0)};
  switch (key) {
    case GDK_KEY_equal:
      return {GDK_KEY_plus, GDK_KEY_KP_Add};
    case GDK_KEY_plus:
      return {GDK_KEY_KP_Add};
    case GDK_KEY_minus:
      return {GDK_KEY_KP_Subtract};
    default:
      return {};
  }
}

// The keys of the top row's right end by position: the hardware key codes
// (evdev codes plus 8, as both X11 and Wayland report them) of the keys that
// carry 0, - and = on a US keyboard.
constexpr std::array<std::pair<guint16, guint>, 3> kKeysByPosition{{
    {19, GDK_KEY_0},
    {20, GDK_KEY_minus},
    {21, GDK_KEY_equal},
}};

base::Result<void> check_entries(const std::vector<MenuEntry>& entries) {
  for (const auto& entry : entries) {
    if (!entry.accelerator.empty()) {
      if (auto accelerator = parse_accelerator(entry.accelerator); !accelerator) {
        return std::unexpected(accelerator.error());
      }
    }
    if (auto nested = check_entries(entry.entries); !nested) return nested;
  }
  return {};
}

// What an item's "activate" handler needs; freed with the item.
struct ItemData {
  std::shared_ptr<const MenuActivate> activate;
  MenuEntry::Kind kind;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const ItemData*>(data);
  // Copy first: the handler may rebuild the menu and free `item`.
  const auto activate = item->activate;
  const auto kind = item->kind;
  const std::string id = item->id;
  (*activate)(kind, id);
}

void add_accelerators(GtkWidget* item, GtkAccelGroup* group, const std::string& text) {
  if (group == nullptr || text.empty()) return;
  const auto accelerator = parse_accelerator(text);
  if (!accelerator) return;  // refused earlier by check_menu
  gtk_widget_add_accelerator(item, "activate", group, accelerator->key, accelerator->modifiers,
                             GTK_ACCEL_VISIBLE);
  for (const guint key : accelerator->alternate_keys) {
    gtk_widget_add_accelerator(item, "activate", group, key, accelerator->modifiers,
                               static_cast<GtkAccelFlags>(0));
  }
}

GtkWidget* build_entry(const MenuEntry& entry, GtkAccelGroup* group,
                       const std::shared_ptr<const MenuActivate>& activate) {
  if (entry.kind == MenuEntry::Kind::separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
  if (entry.kind == MenuEntry::Kind::submenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (group != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), group);
    for (const auto& child : entry.entries) {
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_entry(child, group, activate));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    return item;
  }
  auto* data = new ItemData{activate, entry.kind, entry.id};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_item_activate), data,
      [](gpointer memory, GClosure*) { delete static_cast<ItemData*>(memory); },
      static_cast<GConnectFlags>(0));
  add_accelerators(item, group, entry.accelerator);
  gtk_widget_set_sensitive(item, entry.enabled);
  return item;
}

void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* group,
          MenuActivate activate) {
  const auto shared = std::make_shared<const MenuActivate>(std::move(activate));
  for (const auto& entry : entries) gtk_menu_shell_append(shell, build_entry(entry, group, shared));
}

}  // namespace

base::Result<Accelerator> parse_accelerator(const std::string& text) {
  // The key is what follows the last "+", except that a trailing "++" (or a
  // lone "+") names the plus key itself.
  std::string rest = text;
  std::string key_text;
  if (rest.ends_with("++") || rest == "+") {
    key_text = "+";
    rest.resize(rest.size() - 1);
  } else {
    const auto plus = rest.rfind('+');
    key_text = plus == std::string::npos ? rest : rest.substr(plus + 1);
    rest = plus == std::string::npos ? std::string() : rest.substr(0, plus + 1);
  }
  Accelerator accelerator;
  accelerator.key = key_of(key_text);
  if (accelerator.key == 0) return base::fail("menu_accelerator_invalid");
  // `rest` is now "" or "Mod+Mod+".
  int modifiers = 0;
  size_t start = 0;
  while (start < rest.size()) {
    const auto plus = rest.find('+', start);
    if (plus == std::string::npos) return base::fail("menu_accelerator_invalid");
    const auto modifier = modifier_named(base::ascii_lower(rest.substr(start, plus - start)));
    if (!modifier) return base::fail("menu_accelerator_invalid");
    modifiers |= *modifier;
    start = plus + 1;
  }
  accelerator.modifiers = static_cast<GdkModifierType>(modifiers);
  accelerator.alternate_keys = alternates_of(accelerator.key);
  return accelerator;
}

bool activate_key_by_position(GtkWindow* window, GtkAccelGroup* accelerators, const GdkEventKey* event) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return false;
  guint by_position = 0;
  for (const auto& [code, key] : kKeysByPosition) {
    if (event->hardware_keycode == code) by_position = key;
  }
  if (by_position == 0) return false;
  // What the layout puts on the key comes first: when an item answers that
  // (Ctrl+= where "=" is on that key, Ctrl+0 on a layout with digits there),
  // GTK's own handling carries it out.
  guint answering = 0;
  gtk_accel_group_query(accelerators, gdk_keyval_to_lower(event->keyval), GDK_CONTROL_MASK, &answering);
  if (answering > 0) return false;
  return gtk_accel_groups_activate(G_OBJECT(window), by_position, GDK_CONTROL_MASK) != FALSE;
}

base::Result<void> check_menu(const Menu& menu) {
  return check_entries(menu.entries);
}

GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators, MenuActivate activate) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(bar), menu.entries, accelerators, std::move(activate));
  return bar;
}

GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators,
                      MenuActivate activate) {
  GtkWidget* menu = gtk_menu_new();
  if (accelerators != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  fill(GTK_MENU_SHELL(menu), entries, accelerators, std::move(activate));
  return menu;
}

Menu default_application_menu() {
  using E = MenuEntry;
  return Menu{{
      E::submenu("File", {E::predefined("print", "Print…", "CmdOrCtrl+P"), E::separator(),
                          E::predefined("close-window", "Close Window", "CmdOrCtrl+W"), E::separator(),
                          E::predefined("quit", "Quit", "CmdOrCtrl+Q")}),
      E::submenu(
          "Edit",
          {E::predefined("undo", "Undo", "CmdOrCtrl+Z"), E::predefined("redo", "Redo", "CmdOrCtrl+Shift+Z"),
           E::separator(), E::predefined("cut", "Cut", "CmdOrCtrl+X"),
           E::predefined("copy", "Copy", "CmdOrCtrl+C"), E::predefined("paste", "Paste", "CmdOrCtrl+V"),
           E::separator(), E::predefined("select-all", "Select All", "CmdOrCtrl+A"), E::separator(),
           E::predefined("find", "Find…", "CmdOrCtrl+F"), E::predefined("find-next", "Find Next", "F3"),
           E::predefined("find-previous", "Find Previous", "Shift+F3")}),
      E::submenu("View", {E::predefined("fullscreen", "Toggle Full Screen", "F11")}),
      E::submenu("Window", {E::predefined("minimize", "Minimize", "CmdOrCtrl+M")}),
  }};
}

}  // namespace shell::gtk
