#include "shell/gtk/context_menu.h"

#include <algorithm>
#include <array>

namespace shell::gtk {
namespace {

// The engine's items that never stay. A new window of the engine's making
// would show an address of any origin inside the program; frames, images and
// media opened that way likewise. Back, Forward and Stop belong to a browser
// tab: the studio is one page, and they lead nowhere. The developer tools are
// not part of the product.
constexpr std::array kRemoved{
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
    WEBKIT_CONTEXT_MENU_ACTION_STOP,
    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
};

bool removed(WebKitContextMenuItem* item) {
  const auto action = webkit_context_menu_item_get_stock_action(item);
  return std::find(kRemoved.begin(), kRemoved.end(), action) != kRemoved.end();
}

bool is_web_link(const char* uri) {
  return uri != nullptr &&
         (g_ascii_strncasecmp(uri, "https:", 6) == 0 || g_ascii_strncasecmp(uri, "http:", 5) == 0);
}

// What the item's action needs; freed with the action.
struct OpenLink {
  OpenOutside open_outside;
  std::string url;
};

WebKitContextMenuItem* open_in_browser_item(const OpenOutside& open_outside, const char* uri) {
  GSimpleAction* action = g_simple_action_new("open-link-in-browser", nullptr);
  g_signal_connect_data(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        const auto* link = static_cast<const OpenLink*>(data);
        link->open_outside(link->url);
      }),
      new OpenLink{open_outside, uri}, [](gpointer data, GClosure*) { delete static_cast<OpenLink*>(data); },
      static_cast<GConnectFlags>(0));
  WebKitContextMenuItem* item =
      webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Open Link in _Browser", nullptr);
  g_object_unref(action);
  return item;
}

// Separators left at either end, or two in a row, once items went.
void tidy_separators(WebKitContextMenu* menu) {
  bool previous_was_separator = true;  // none at the top
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    const bool separator = webkit_context_menu_item_is_separator(item) != FALSE;
    if (separator && previous_was_separator) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    previous_was_separator = separator;
  }
  g_list_free(items);
  const guint count = webkit_context_menu_get_n_items(menu);
  if (count == 0) return;
  WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
  if (webkit_context_menu_item_is_separator(last) != FALSE) webkit_context_menu_remove(menu, last);
}

}  // namespace

void hold_to_rules(WebKitContextMenu* menu, WebKitHitTestResult* hit, const OpenOutside& open_outside) {
  const char* uri = webkit_hit_test_result_context_is_link(hit) != FALSE
                        ? webkit_hit_test_result_get_link_uri(hit)
                        : nullptr;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  gint position = 0;
  for (GList* node = items; node != nullptr; node = node->next, ++position) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    // Where the engine offered a new window for a web link, the browser is
    // offered instead, at the same place.
    if (webkit_context_menu_item_get_stock_action(item) ==
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW &&
        open_outside && is_web_link(uri)) {
      webkit_context_menu_insert(menu, open_in_browser_item(open_outside, uri), ++position);
    }
  }
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (removed(item)) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  tidy_separators(menu);
}

}  // namespace shell::gtk
