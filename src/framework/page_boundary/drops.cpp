#include "framework/page_boundary/engine_roads.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "framework/app_core.hpp"
#include "framework/last_guard.hpp"
#include "framework/page_boundary/road_watch.hpp"

namespace orrery::framework {
namespace {

constexpr const char* drop_data = "orrery-drops-checked";

// Whether a dropped address may reach the engine, which loads a dropped address no page took
// into the frame it fell on, and runs a script address there without asking anyone.
bool droppable(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string scheme(address.substr(0, colon));
  for (auto& c : scheme) {
    c = static_cast<char>(g_ascii_tolower(c));
  }
  return scheme == "http" || scheme == "https" || scheme == "file";
}

// Blanks out, in place, every address of `text` (one per line; for a URL drop, the first line) that
// may not be dropped, and tells whether there was one. Blanks keep the data's length: the buffer
// is the caller's, which frees it after the signal, so it may be written but never replaced.
bool blank_refused(char* text, std::size_t size, bool first_line_only) {
  bool any = false;
  std::size_t line = 0;
  while (line < size) {
    std::size_t end = line;
    while (end < size && text[end] != '\n' && text[end] != '\r') {
      ++end;
    }
    const std::string_view address(text + line, end - line);
    // Comments of a text/uri-list carry no address.
    if (!address.empty() && address.front() != '#' && !droppable(address)) {
      std::fill(text + line, text + end, ' ');
      any = true;
    }
    if (first_line_only) {
      break;
    }
    line = end + 1;
  }
  return any;
}

// Runs before every handler of the drop, the engine's included.
gboolean on_drop_data(GSignalInvocationHint* /*hint*/, guint count, const GValue* values,
                      gpointer /*data*/) {
  run_guarded("the drop guard", [&] {
    if (count < 5) {
      return;
    }
    GObject* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (widget == nullptr || g_object_get_data(widget, drop_data) == nullptr) {
      return;
    }
    auto* selection = static_cast<GtkSelectionData*>(g_value_get_boxed(&values[4]));
    if (selection == nullptr) {
      return;
    }
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
    const std::string kind(target == nullptr ? "" : target);
    g_free(target);
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(selection, &length);
    if (bytes == nullptr || length <= 0 || (kind != "text/uri-list" && kind != "_NETSCAPE_URL")) {
      return;
    }
    // The address, then its title, for a URL drop.
    auto* text = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    if (!blank_refused(text, static_cast<std::size_t>(length), kind == "_NETSCAPE_URL")) {
      return;
    }
    static_cast<RoadWatch*>(g_object_get_data(widget, drop_data))
        ->refuse("drop", "a script or other address in a drop", "a drop");
  });
  return TRUE;
}

}  // namespace

void attach_drops(AppCore& core, wxWebView& webview, const std::string& label) {
  watch_roads(core, G_OBJECT(webview.GetNativeBackend()), drop_data, label);
  // One hook for every view: emission hooks run before any handler of the signal.
  static const gulong hook = g_signal_add_emission_hook(
      g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET), 0, on_drop_data, nullptr, nullptr);
  (void)hook;
}

}  // namespace orrery::framework
