// Another program's drag source for the drop tests: a window titled "drag source" whose whole
// area drags the address list given on the command line (one address per argument) as
// text/uri-list, _NETSCAPE_URL and text/plain, as file managers and browsers offer them.

#include <gtk/gtk.h>

#include <string>

namespace {

std::string addresses;

void on_drag_data_get(GtkWidget* /*widget*/, GdkDragContext* /*context*/, GtkSelectionData* data,
                      guint info, guint /*time*/, gpointer /*unused*/) {
  std::string text;
  if (info == 0) {
    text = addresses;
  } else {
    text = addresses.substr(0, addresses.find('\r'));
    if (info == 1) {
      text += "\ndropped";
    }
  }
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    addresses += std::string(argv[i]) + "\r\n";
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, 0},
      {const_cast<gchar*>("_NETSCAPE_URL"), 0, 1},
      {const_cast<gchar*>("text/plain"), 0, 2},
  };
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, G_N_ELEMENTS(targets),
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
