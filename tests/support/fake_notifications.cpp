// A stand-in for the desktop's notification service on a private session bus. It owns
// org.freedesktop.Notifications, appends every Notify call to a file as one JSON line (its
// arguments, the hints as an object) and, when a test calls its control method, emits
// ActionInvoked for a notification.
//
//   fake_notifications RECORD_FILE
//
// Prints "READY" once the name is owned. The control method is
// org.loomtest.FakeNotifications.InvokeAction(u id, s action_key) on the same object.

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";

// Both interfaces are registered at one object path and share one vtable, so on_method tells calls
// apart by interface and method name.
constexpr const char* introspection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.loomtest.FakeNotifications">
    <method name="InvokeAction">
      <arg type="u" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)XML";

// Reaches every method call through the registration's user data, holding the record file's path
// and the id that the next Notify gets.
struct Service {
  std::string record;
  // Ids start at 1 and grow by one per Notify, so the first notification a test sees has id 1.
  guint32 next_id = 1;
};

void record_notify(Service& service, GVariant* parameters, guint32 id) {
  const gchar* app_name = nullptr;
  guint32 replaces = 0;
  const gchar* icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  // The format matches Notify's input signature. Each & borrows a string from parameters, the
  // actions come back as an iterator that must be freed, and @a{sv} gives the hints as a new
  // reference that is released after the hint loop.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body,
                &actions, &hints, &timeout);
  nlohmann::json line{{"id", id},          {"app_name", app_name}, {"summary", summary},
                      {"body", body},      {"icon", icon},         {"replaces_id", replaces},
                      {"timeout", timeout}};
  nlohmann::json action_list = nlohmann::json::array();
  const gchar* action = nullptr;
  // Action strings are kept flat, in the order sent, so keys and labels stay paired as the caller
  // alternated them.
  while (g_variant_iter_next(actions, "&s", &action)) {
    action_list.push_back(action);
  }
  line["actions"] = action_list;
  g_variant_iter_free(actions);
  // Text hints as they are; any other value in GVariant's own notation.
  nlohmann::json hint_map = nlohmann::json::object();
  GVariantIter hint_iter;
  g_variant_iter_init(&hint_iter, hints);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // {&sv} borrows the key but gives each value as a new reference, hence the unref at the end of
  // each pass.
  while (g_variant_iter_next(&hint_iter, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      hint_map[key] = g_variant_get_string(value, nullptr);
    } else {
      // TRUE adds type annotations, so a uint32 hint of 5 is recorded as "uint32 5".
      gchar* printed = g_variant_print(value, TRUE);
      hint_map[key] = printed;
      g_free(printed);
    }
    g_variant_unref(value);
  }
  line["hints"] = hint_map;
  g_variant_unref(hints);
  // A fresh stream per call opens in append mode and closes at the end of the statement, so the
  // line is on disk before Notify's reply is sent.
  std::ofstream(service.record, std::ios::app) << line.dump() << '\n';
}

void on_method(GDBusConnection* connection, const gchar* /*sender*/, const gchar* /*path*/,
               const gchar* interface, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto& service = *static_cast<Service*>(data);
  const std::string name(method);
  // The control method is matched on its interface as well, because both interfaces live on one
  // object.
  if (std::string(interface) == "org.loomtest.FakeNotifications" && name == "InvokeAction") {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    // A null destination broadcasts ActionInvoked from the notification interface, so the program
    // reacts as if a user had clicked. The id is not checked against the ids already issued.
    g_dbus_connection_emit_signal(connection, nullptr, object_path, service_interface,
                                  "ActionInvoked", g_variant_new("(us)", id, key), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    // The id is taken before recording, so the JSON line and the reply carry the same number.
    const guint32 id = service.next_id++;
    record_notify(service, parameters, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    // The trailing nullptr ends the array that ^as reads.
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", const_cast<gchar**>(caps)));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake-notifications", "loomtest", "1.0", "1.2"));
  } else {
    // CloseNotification and any other call get an empty reply, and no NotificationClosed is
    // emitted.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Only method calls are handled; there are no property handlers.
const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {nullptr}};

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, and 1 means a bus or name failure.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_notifications RECORD_FILE\n");
    return 2;
  }
  Service service{argv[1], 1};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
  // Objects are registered before the name is claimed, so calls are served as soon as anyone can
  // find the service.
  for (int i = 0; node->interfaces[i] != nullptr; ++i) {
    if (g_dbus_connection_register_object(bus, object_path, node->interfaces[i], &vtable, &service,
                                          nullptr, &error) == 0) {
      std::fprintf(stderr, "cannot register: %s\n", error->message);
      return 1;
    }
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", service_interface, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 1;
  }
  guint32 owned = 0;
  g_variant_get(reply, "(u)", &owned);
  g_variant_unref(reply);
  // In the D-Bus standard, 1 means primary owner. With do-not-queue, any other reply means another
  // process holds the name.
  if (owned != 1) {
    std::fprintf(stderr, "the name has another owner\n");
    return 1;
  }
  // The line is flushed at once because stdout may be a fully buffered pipe, and a test waits for
  // it before it sends any calls.
  std::printf("READY\n");
  std::fflush(stdout);
  // The process ends with its bus: the connection exits the process when it closes.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
