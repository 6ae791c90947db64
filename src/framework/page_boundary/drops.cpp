#include "framework/page_boundary/engine_roads.hpp"

#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include "framework/last_guard.hpp"
#include "logging.hpp"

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

// The lines of an address list that may be dropped, in the list's own line ends; `any_taken`
// tells whether one was not.
std::string droppable_lines(std::string_view text, bool& any_taken) {
  std::string kept;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    auto address = line;
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) {
      address.remove_suffix(1);
    }
    // Comments of a text/uri-list carry no address.
    if (address.empty() || address.front() == '#' || droppable(address)) {
      kept.append(line);
    } else {
      any_taken = true;
    }
  }
  return kept;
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
    if (bytes == nullptr || length <= 0) {
      return;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes),
                                static_cast<std::size_t>(length));
    bool any_taken = false;
    std::string kept;
    if (kind == "text/uri-list") {
      kept = droppable_lines(text, any_taken);
    } else if (kind == "_NETSCAPE_URL") {
      // The address, then its title.
      const auto address = text.substr(0, text.find('\n'));
      any_taken = !droppable(address);
      kept = any_taken ? std::string() : std::string(text);
    } else {
      return;
    }
    if (!any_taken) {
      return;
    }
    logging::warn(logging::target::root, "took a script or other address out of a drop");
    gtk_selection_data_set(selection, gtk_selection_data_get_data_type(selection),
                           gtk_selection_data_get_format(selection),
                           reinterpret_cast<const guchar*>(kept.data()),
                           static_cast<gint>(kept.size()));
  });
  return TRUE;
}

}  // namespace

void attach_drops(wxWebView& webview) {
  g_object_set_data(G_OBJECT(webview.GetNativeBackend()), drop_data, &webview);
  // One hook for every view: emission hooks run before any handler of the signal.
  static const gulong hook = g_signal_add_emission_hook(
      g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET), 0, on_drop_data, nullptr, nullptr);
  (void)hook;
}

}  // namespace orrery::framework
