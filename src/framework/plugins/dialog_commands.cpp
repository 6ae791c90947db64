/*
 * Turns the page's dialog commands into native toolkit dialogs. serve_dialog_command first checks
 * the JSON arguments and builds FileDialogOptions or MessageDialogOptions from them, so bad input
 * is rejected before anything is shown. show_later then posts a callable to the main thread, which
 * finds the caller's window and shows the dialog modally. The reply is a path, a list of paths or
 * null for file dialogs, and a boolean for message dialogs. The helpers flag, text and wildcard
 * treat a missing or null key as its default and fail on a wrong type.
 */
#include "framework/plugins/dialog_commands.hpp"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include <memory>

#include "framework/app_core.hpp"
#include "framework/modal_dialogs.hpp"
#include "framework/webview_frame.hpp"

namespace orrery::framework::plugins {
namespace {

using json = nlohmann::json;

// A missing or null key counts as false. Any other non-boolean value, such as 0 or "true", fails
// with the key named in the message.
Result<bool> flag(const json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) {
    return false;
  }
  if (!args[key].is_boolean()) {
    return fail(std::string("invalid dialog options: ") + key + " must be true or false");
  }
  return args[key].get<bool>();
}

// A missing or null key gives empty text, which the callers read as their default: no title, no
// start path, the info kind or the ok button. A number or any other non-string fails.
Result<std::string> text(const json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) {
    return std::string();
  }
  if (!args[key].is_string()) {
    return fail(std::string("invalid dialog options: ") + key + " must be text");
  }
  return args[key].get<std::string>();
}

// [{"name": "Images", "extensions": ["png", "jpg"]}] -> "Images (*.png;*.jpg)|*.png;*.jpg"
Result<std::string> wildcard(const json& args) {
  if (!args.contains("filters") || args["filters"].is_null()) {
    return std::string();
  }
  // Each filter adds one description|pattern pair. For example,
  // [{"name":"Images","extensions":["png","jpg"]},{"name":"Text","extensions":["txt"]}] becomes
  // "Images (*.png;*.jpg)|*.png;*.jpg|Text (*.txt)|*.txt".
  const auto& filters = args["filters"];
  if (!filters.is_array()) {
    return fail("invalid dialog options: filters must be a list");
  }
  std::string out;
  for (const auto& filter : filters) {
    // value() with a null default makes a missing name or missing extensions fail the same way as
    // a wrong type does.
    if (!filter.is_object() || !filter.value("name", json()).is_string() ||
        !filter.value("extensions", json()).is_array()) {
      return fail("invalid dialog options: a filter needs a name and extensions");
    }
    std::string patterns;
    for (const auto& extension : filter["extensions"]) {
      const auto ext = extension.is_string() ? extension.get<std::string>() : std::string();
      // A non-string extension becomes empty and fails. So does one holding |, ; or /, since those
      // characters would split the toolkit's pairs or pattern lists.
      if (ext.empty() || ext.find_first_of("|;/") != std::string::npos) {
        return fail("invalid dialog options: bad filter extension");
      }
      patterns += (patterns.empty() ? "*." : ";*.") + ext;
    }
    // A filter with an empty extension list is skipped instead of failing, so it adds neither a
    // pair nor a separator.
    if (patterns.empty()) {
      continue;
    }
    const auto name = filter["name"].get<std::string>();
    // The | separator goes only between pairs. An empty result leaves the dialog on its all-files
    // default.
    out += (out.empty() ? "" : "|") + name + " (" + patterns + ")|" + patterns;
  }
  return out;
}

// JSON text is UTF-8, so converting it as UTF-8 keeps non-ASCII titles and paths intact.
wxString wx_text(const std::string& text) {
  return wxString::FromUTF8(text);
}

std::string utf8(const wxString& text) {
  return std::string(text.utf8_str());
}

// Replies with null on cancel, one path string for a single pick, or an array of strings when
// multiple is set. Folders are picked with wxDirDialog and files with wxFileDialog.
json show_open(wxWindow* parent, const FileDialogOptions& options) {
  if (options.directory) {
    // wxDD_DIR_MUST_EXIST stops the user from accepting a folder that does not exist.
    long style = wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST;
    if (options.multiple) {
      style |= wxDD_MULTIPLE;
    }
    wxDirDialog dialog(parent, wx_text(options.title), wx_text(options.default_path), style);
    if (show_modal(dialog) != wxID_OK) {
      return nullptr;
    }
    if (!options.multiple) {
      return utf8(dialog.GetPath());
    }
    wxArrayString paths;
    dialog.GetPaths(paths);
    json out = json::array();
    for (const auto& path : paths) {
      out.push_back(utf8(path));
    }
    return out;
  }
  long style = wxFD_OPEN | wxFD_FILE_MUST_EXIST;
  if (options.multiple) {
    style |= wxFD_MULTIPLE;
  }
  // A default path naming an existing folder starts the dialog there with no file name. Any other
  // path is split, so "/home/u/notes.txt" opens in "/home/u" with "notes.txt" filled in. An empty
  // path gives an empty folder and name.
  const wxFileName start(wx_text(options.default_path));
  const bool is_dir = wxFileName::DirExists(wx_text(options.default_path));
  // An empty wildcard falls back to the toolkit's all-files pattern.
  wxFileDialog dialog(parent, wx_text(options.title),
                      is_dir ? wx_text(options.default_path) : start.GetPath(),
                      is_dir ? wxString() : start.GetFullName(),
                      options.wildcard.empty() ? wxString(wxFileSelectorDefaultWildcardStr)
                                               : wx_text(options.wildcard),
                      style);
  if (show_modal(dialog) != wxID_OK) {
    return nullptr;
  }
  if (!options.multiple) {
    return utf8(dialog.GetPath());
  }
  wxArrayString paths;
  dialog.GetPaths(paths);
  json out = json::array();
  for (const auto& path : paths) {
    out.push_back(utf8(path));
  }
  return out;
}

// Picks the start folder and name the same way as show_open, and asks before overwriting an
// existing file. The reply is one path, or null on cancel.
json show_save(wxWindow* parent, const FileDialogOptions& options) {
  const wxFileName start(wx_text(options.default_path));
  const bool is_dir = wxFileName::DirExists(wx_text(options.default_path));
  wxFileDialog dialog(parent, wx_text(options.title),
                      is_dir ? wx_text(options.default_path) : start.GetPath(),
                      is_dir ? wxString() : start.GetFullName(),
                      options.wildcard.empty() ? wxString(wxFileSelectorDefaultWildcardStr)
                                               : wx_text(options.wildcard),
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  if (show_modal(dialog) != wxID_OK) {
    return nullptr;
  }
  return utf8(dialog.GetPath());
}

json show_message(wxWindow* parent, const MessageDialogOptions& options) {
  using Kind = MessageDialogOptions::Kind;
  using Buttons = MessageDialogOptions::Buttons;
  // Error and warning pick their own icons; any other kind gets the information icon. Likewise,
  // anything other than yes_no or ok_cancel gets a lone OK button.
  long style = options.kind == Kind::error     ? wxICON_ERROR
               : options.kind == Kind::warning ? wxICON_WARNING
                                               : wxICON_INFORMATION;
  style |= options.buttons == Buttons::yes_no      ? wxYES_NO
           : options.buttons == Buttons::ok_cancel ? wxOK | wxCANCEL
                                                   : wxOK;
  wxMessageDialog dialog(parent, wx_text(options.message), wx_text(options.title), style);
  const int answer = show_modal(dialog);
  // Only OK or Yes gives true. Cancel, No or any other answer gives false.
  return answer == wxID_OK || answer == wxID_YES;
}

// Shows the dialog on the main thread, parented to the caller's window, and replies with what
// `show` gives.
template <class Show>
void show_later(InvokeRequest& request, Show show) {
  // The responder moves into shared ownership so the reply can be given later on the main thread,
  // after this call and the request are gone.
  auto responder = std::make_shared<Responder>(std::move(request.responder));
  // Only a weak pointer to the core is captured. If the core is gone when the callable runs, it
  // returns without showing a dialog or replying.
  std::weak_ptr<AppCore> weak = request.app.core();
  request.app.post_to_main([weak, label = request.window_label, responder, show] {
    const auto core = weak.lock();
    if (!core) {
      return;
    }
    // The parent window is looked up by label when the callable runs, not when it is posted.
    wxWindow* parent = core->find_window(label);
    responder->resolve(show(parent));
  });
}

}  // namespace

// Every field is parsed before any error is checked. Errors are then reported in a fixed order,
// flags before texts, so {"multiple": 1, "title": 2} fails with the message about multiple.
Result<FileDialogOptions> read_file_dialog_options(const json& args) {
  if (!args.is_object()) {
    return fail("invalid dialog options: expected an object");
  }
  FileDialogOptions options;
  auto directory = flag(args, "directory");
  auto multiple = flag(args, "multiple");
  auto title = text(args, "title");
  auto default_path = text(args, "defaultPath");
  auto filters = wildcard(args);
  for (const auto* failed : {&directory, &multiple}) {
    if (!*failed) {
      return fail(failed->error());
    }
  }
  for (const auto* failed : {&title, &default_path, &filters}) {
    if (!*failed) {
      return fail(failed->error());
    }
  }
  options.directory = *directory;
  options.multiple = *multiple;
  options.title = *title;
  options.default_path = *default_path;
  options.wildcard = *filters;
  return options;
}

Result<MessageDialogOptions> read_message_dialog_options(const json& args) {
  // message is the only required field. Non-object arguments or a missing or non-string message
  // fail before the optional fields are read.
  if (!args.is_object() || !args.value("message", json()).is_string()) {
    return fail("invalid dialog options: message must be text");
  }
  MessageDialogOptions options;
  options.message = args["message"].get<std::string>();
  auto title = text(args, "title");
  auto kind = text(args, "kind");
  auto buttons = text(args, "buttons");
  for (const auto* failed : {&title, &kind, &buttons}) {
    if (!*failed) {
      return fail(failed->error());
    }
  }
  options.title = *title;
  using Kind = MessageDialogOptions::Kind;
  using Buttons = MessageDialogOptions::Buttons;
  // An empty kind (missing or null) means info. Any other unknown word fails instead of falling
  // back to info.
  if (kind->empty() || *kind == "info") {
    options.kind = Kind::info;
  } else if (*kind == "warning") {
    options.kind = Kind::warning;
  } else if (*kind == "error") {
    options.kind = Kind::error;
  } else {
    return fail("invalid dialog options: kind must be info, warning or error");
  }
  // Buttons follow the same rule: empty means ok, and an unknown word fails.
  if (buttons->empty() || *buttons == "ok") {
    options.buttons = Buttons::ok;
  } else if (*buttons == "ok_cancel") {
    options.buttons = Buttons::ok_cancel;
  } else if (*buttons == "yes_no") {
    options.buttons = Buttons::yes_no;
  } else {
    return fail("invalid dialog options: buttons must be ok, ok_cancel or yes_no");
  }
  return options;
}

// Returns true for the three dialog commands, whether the options were rejected or a dialog was
// queued. It returns false for any other command without touching the request.
bool serve_dialog_command(InvokeRequest& request) {
  const auto& command = request.command;
  if (command == "dialog.open" || command == "dialog.save") {
    auto options = read_file_dialog_options(request.args);
    if (!options) {
      request.responder.reject(options.error());
      return true;
    }
    if (command == "dialog.open") {
      // The options are copied into the callable by value because they must outlive this call.
      show_later(request,
                 [options = *options](wxWindow* parent) { return show_open(parent, options); });
    } else {
      show_later(request,
                 [options = *options](wxWindow* parent) { return show_save(parent, options); });
    }
    return true;
  }
  if (command == "dialog.message") {
    auto options = read_message_dialog_options(request.args);
    if (!options) {
      request.responder.reject(options.error());
      return true;
    }
    show_later(request,
               [options = *options](wxWindow* parent) { return show_message(parent, options); });
    return true;
  }
  return false;
}

}  // namespace orrery::framework::plugins
