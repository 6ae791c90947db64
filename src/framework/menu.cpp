/*
 * Builds a toolkit menu bar for a window from the core's menu spec and dispatches its clicks. Each
 * item gets a fresh control id. Custom ids map to the application's item ids for menu_handler, and
 * standard ids map to the stock actions that run_standard performs on the frame and its web view.
 * set_app_menu stores the spec and rebuilds the bar on every open window.
 */
#include "framework/menu.hpp"

#include <set>

#include <wx/aboutdlg.h>
#include <wx/menu.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/webview_frame.hpp"

namespace orrery::framework {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Two items bound to one key would make the toolkit run neither, so a repeated accelerator is
// kept only on its first item.
wxString label_of(const std::string& text, const std::string& accelerator,
                  std::set<std::string>& used_accelerators) {
  // A doubled ampersand shows as a literal one instead of marking a mnemonic; the key follows a
  // tab, as in "Copy\tCtrl+C".
  std::string label = replace_all(text, "&", "&&");
  const std::string key = toolkit_accelerator(accelerator);
  // One set serves the whole bar, so a key taken in one submenu is left off an item in another.
  if (!key.empty() && used_accelerators.insert(key).second) {
    label += "\t" + key;
  }
  return wxString::FromUTF8(label);
}

// What a predefined item is here: the toolkit id of its action, its text and accelerator, or
// nothing where the platform lacks it.
struct Stock {
  int id;
  const char* text;
  const char* accelerator;
};

std::optional<Stock> stock_for(StandardItem item) {
  switch (item) {
    case StandardItem::About:
      // An empty accelerator gives an empty key, so label_of adds no key to the label.
      return Stock{wxID_ABOUT, "About", ""};
    case StandardItem::Undo:
      return Stock{wxID_UNDO, "Undo", "Ctrl+Z"};
    case StandardItem::Redo:
      return Stock{wxID_REDO, "Redo", "Ctrl+Shift+Z"};
    case StandardItem::Cut:
      return Stock{wxID_CUT, "Cut", "Ctrl+X"};
    case StandardItem::Copy:
      return Stock{wxID_COPY, "Copy", "Ctrl+C"};
    case StandardItem::Paste:
      return Stock{wxID_PASTE, "Paste", "Ctrl+V"};
    case StandardItem::SelectAll:
      return Stock{wxID_SELECTALL, "Select All", "Ctrl+A"};
    case StandardItem::ToggleFullScreen:
      // Full screen borrows the zoom-fit id; run_standard reads that id back as the full-screen
      // toggle.
      return Stock{wxID_ZOOM_FIT, "Toggle Full Screen", "F11"};
    case StandardItem::Minimize:
      return Stock{wxID_ICONIZE_FRAME, "Minimize", ""};
    case StandardItem::Maximize:
      return Stock{wxID_MAXIMIZE_FRAME, "Maximize", ""};
    case StandardItem::CloseWindow:
      return Stock{wxID_CLOSE, "Close Window", ""};
    case StandardItem::Services:
    case StandardItem::Hide:
    case StandardItem::HideOthers:
    case StandardItem::ShowAll:
      // Application services and hiding exist on macOS only.
      return std::nullopt;
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

void run_standard(WebViewFrame& frame, int id, const std::optional<AboutInfo>& about) {
  wxWebView* view = frame.webview();
  switch (id) {
    case wxID_ABOUT:
      // With no about info from any menu item, About does nothing.
      if (about) {
        wxAboutDialogInfo info;
        info.SetName(wxString::FromUTF8(about->name));
        info.SetVersion(wxString::FromUTF8(about->version));
        info.SetCopyright(wxString::FromUTF8(about->copyright));
        info.SetWebSite(wxString::FromUTF8(about->website),
                        wxString::FromUTF8(about->website_label));
        wxAboutBox(info, &frame);
      }
      break;
    case wxID_UNDO:
      view->Undo();
      break;
    case wxID_REDO:
      view->Redo();
      break;
    case wxID_CUT:
      view->Cut();
      break;
    case wxID_COPY:
      view->Copy();
      break;
    case wxID_PASTE:
      view->Paste();
      break;
    case wxID_SELECTALL:
      view->SelectAll();
      break;
    case wxID_ZOOM_FIT:
      // Toggles: a second click leaves full screen again; Maximize below toggles the same way.
      frame.ShowFullScreen(!frame.IsFullScreen());
      break;
    case wxID_ICONIZE_FRAME:
      frame.Iconize(true);
      break;
    case wxID_MAXIMIZE_FRAME:
      frame.Maximize(!frame.IsMaximized());
      break;
    case wxID_CLOSE:
      frame.Close();
      break;
    default:
      break;
  }
}

}  // namespace

std::string toolkit_accelerator(std::string_view accelerator) {
  // Maps both cross-platform modifier spellings to the toolkit's Ctrl: "CmdOrCtrl+S" becomes
  // "Ctrl+S". Any other text passes unchanged.
  std::string out = replace_all(std::string(accelerator), "CmdOrCtrl", "Ctrl");
  out = replace_all(out, "CommandOrControl", "Ctrl");
  return out;
}

void install_menu_on(AppCore& core, WebViewFrame& frame) {
  // With no spec set, the window's menu bar is left as it is.
  if (!core.menu) {
    return;
  }
  auto bar = std::make_unique<wxMenuBar>();
  std::map<int, std::string> custom_ids;
  std::map<int, int> standard_ids;
  std::set<std::string> used_accelerators;
  std::optional<AboutInfo> about;
  for (const auto& submenu : core.menu->submenus) {
    auto menu = std::make_unique<wxMenu>();
    // Starts true, so a separator at the top of a submenu or after another separator is dropped.
    bool last_was_separator = true;
    for (const auto& item : submenu.items) {
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          // Items a platform lacks can leave separators side by side; one is enough.
          if (!last_was_separator) {
            menu->AppendSeparator();
            last_was_separator = true;
          }
          break;
        case MenuItem::Kind::Custom: {
          const int id = wxWindow::NewControlId();
          custom_ids.emplace(id, item.id);
          menu->Append(id, label_of(item.text, item.accelerator, used_accelerators));
          last_was_separator = false;
          break;
        }
        case MenuItem::Kind::Standard:
          if (const auto stock = stock_for(item.standard)) {
            // An id of its own, not the stock one: the toolkit gives stock items their stock
            // accelerator besides ours (Close Window's Ctrl+W would be bound twice).
            const int id = wxWindow::NewControlId();
            standard_ids.emplace(id, stock->id);
            const std::string text = item.text.empty() ? stock->text : item.text;
            menu->Append(id, label_of(text, stock->accelerator, used_accelerators));
            if (item.about) {
              // If several standard items carry about info, the last one's info serves the whole
              // bar.
              about = item.about;
            }
            last_was_separator = false;
          }
          break;
      }
    }
    bar->Append(menu.release(), wxString::FromUTF8(submenu.title));
  }
  frame.SetMenuBar(bar.release());
  // Applied again after the bar is set, since adding a bar changes the frame's client area.
  frame.apply_content_size();
  // The handler holds only a weak pointer and does nothing once the core is gone. It captures
  // copies of the id maps and the about info, so a later rebuild of the bar does not change them.
  frame.Bind(wxEVT_MENU, [weak = core.weak_from_this(), &frame, custom_ids, standard_ids,
                          about](wxCommandEvent& event) {
    const auto app = weak.lock();
    if (!app) {
      return;
    }
    run_guarded("the menu handler", [&] {
      // Custom ids are checked first; an id found in neither map is ignored.
      if (const auto it = custom_ids.find(event.GetId()); it != custom_ids.end()) {
        if (app->menu_handler) {
          app->menu_handler(app->handle(), it->second);
        }
        return;
      }
      if (const auto it = standard_ids.find(event.GetId()); it != standard_ids.end()) {
        run_standard(frame, it->second, about);
      }
    });
  });
}

Result<void> set_app_menu(const AppHandle& app, MenuSpec menu) {
  // Menu bars are toolkit objects, so a caller off the main thread is refused before the spec is
  // touched.
  if (!app.is_main_thread()) {
    return fail("the menu is set on the main thread");
  }
  auto& core = *app.core();
  core.menu = std::move(menu);
  // Every open window gets a fresh bar built from the new spec.
  for (auto& [label, frame] : core.windows) {
    install_menu_on(core, *frame);
  }
  return {};
}

void on_menu_event(const AppHandle& app, MenuHandler handler) {
  // Replaces any earlier handler; with none set, custom items do nothing when clicked.
  app.core()->menu_handler = std::move(handler);
}

}  // namespace orrery::framework
