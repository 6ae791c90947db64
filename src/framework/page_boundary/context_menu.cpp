#include "framework/page_boundary/engine_roads.hpp"

#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "framework/last_guard.hpp"

namespace orrery::framework {
namespace {

bool offered(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    default:
      return false;
  }
}

// Keeps the offered items of `menu` and its submenus; a separator only between items. Whether an
// item is left.
bool keep_offered(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool any = false;
  bool after_item = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator != nullptr) {
        webkit_context_menu_remove(menu, item);
      } else {
        pending_separator = item;
      }
      continue;
    }
    WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item);
    const bool keep = offered(webkit_context_menu_item_get_stock_action(item)) &&
                      (submenu == nullptr || keep_offered(submenu));
    if (!keep) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    any = true;
    after_item = true;
    pending_separator = nullptr;
  }
  if (pending_separator != nullptr) {
    webkit_context_menu_remove(menu, pending_separator);
  }
  g_list_free(items);
  return any;
}

gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* menu, GdkEvent* /*event*/,
                         WebKitHitTestResult* /*hit*/, gpointer /*data*/) {
  gboolean hidden = TRUE;
  run_guarded("the context menu", [&] { hidden = keep_offered(menu) ? FALSE : TRUE; });
  return hidden;
}

}  // namespace

void attach_context_menu(wxWebView& webview) {
  g_signal_connect(webview.GetNativeBackend(), "context-menu", G_CALLBACK(on_context_menu),
                   nullptr);
}

}  // namespace orrery::framework
