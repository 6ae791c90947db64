/*
 * Shows desktop notifications through the freedesktop Notifications service on the D-Bus session
 * bus, using GIO. connect_notification_service returns a BusNotifications, which on first use
 * starts a thread that opens its own bus connection, subscribes to the service's signals and runs
 * a private main loop, handing the connection back through a shared future. Notify and
 * availability checks are synchronous calls made from the caller's thread on that connection,
 * while ActionInvoked and NotificationClosed signals arrive on the bus thread and go to the
 * listeners. BusThread is shared between the owner and the thread, so it lasts until both have let
 * it go.
 */
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/notifications.hpp"

namespace orrery::platform {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
// Each synchronous bus call waits at most this many milliseconds; connect_wait separately bounds
// how long connection() waits for the thread to report.
constexpr gint call_timeout_ms = 5000;
constexpr auto connect_wait = std::chrono::seconds(5);

// Takes the error over, frees it and returns its message; a null error yields "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// What the bus thread uses; it lives as long as the thread, which may outlast its owner.
struct BusThread {
  NotificationService::Listeners listeners;
  // Each BusThread has its own context and loop, released in the destructor once the thread no
  // longer uses them.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::promise<GDBusConnection*> connected_promise;
  // A shared_future lets every call to connection() read the same result; a plain future could be
  // read only once.
  std::shared_future<GDBusConnection*> connected = connected_promise.get_future().share();

  explicit BusThread(NotificationService::Listeners from) : listeners(std::move(from)) {}
  ~BusThread() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;
};

void on_signal(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
               const gchar* /*interface*/, const gchar* signal, GVariant* parameters,
               gpointer data) {
  // Runs on the bus thread, so listeners are called there and not on the thread that sent the
  // notification.
  const auto& listeners = static_cast<BusThread*>(data)->listeners;
  if (g_strcmp0(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // The type was checked first so this layout matches; "&s" borrows the action string from
    // parameters, valid only during this call.
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (listeners.on_action) {
      listeners.on_action(id, action);
    }
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    // The close reason is read but only the id is passed on.
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (listeners.on_closed) {
      listeners.on_closed(id);
    }
  }
}

// The session bus's address; never an autolaunched bus, which would outlive the program.
std::string session_bus_address() {
  // Looks at DBUS_SESSION_BUS_ADDRESS first, then at a "bus" socket in XDG_RUNTIME_DIR; an empty
  // result means no connection is attempted.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    return {};
  }
  const auto socket = std::filesystem::path(runtime) / "bus";
  std::error_code ec;
  return std::filesystem::is_socket(socket, ec) ? "unix:path=" + socket.string() : std::string();
}

GDBusConnection* open_bus() {
  const auto address = session_bus_address();
  if (address.empty()) {
    return nullptr;
  }
  GError* error = nullptr;
  // These flags make the connection authenticate as a client and register with the message bus,
  // which it must do before calling other names on it.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // Otherwise the process would exit when the bus closes this connection.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Connects, subscribes to the service's signals and runs the loop that receives them.
void run_bus_thread(const std::shared_ptr<BusThread>& shared) {
  // Making the private context the thread default ties the subscription's callbacks to it, so they
  // run inside this thread's loop.
  g_main_context_push_thread_default(shared->context);
  GDBusConnection* bus = open_bus();
  guint subscription = 0;
  if (bus != nullptr) {
    subscription = g_dbus_connection_signal_subscribe(
        bus, service_name, service_name, nullptr, service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, shared.get(), nullptr);
  }
  // Set even when bus is null, so waiters learn at once that there is no bus instead of timing
  // out; the subscription is already in place by now.
  shared->connected_promise.set_value(bus);
  // Runs until the destructor quits it; cleanup of the subscription and connection happens
  // afterwards on this same thread.
  g_main_loop_run(shared->loop);
  if (bus != nullptr) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(shared->context);
}

// Talks to the bus over a connection of its own (a shared one ends the process when the bus
// goes away).
class BusNotifications final : public NotificationService {
 public:
  explicit BusNotifications(Listeners listeners)
      : m_shared(std::make_shared<BusThread>(std::move(listeners))) {}

  // A thread that is not joinable was never started, because connection() was never called.
  ~BusNotifications() override {
    if (!m_thread.joinable()) {
      return;
    }
    // The loop may not have started yet: quit it from inside its own context.
    g_main_context_invoke(
        m_shared->context,
        [](gpointer loop) -> gboolean {
          // Runs inside the bus thread's context, so the quit takes effect even if it is queued
          // before g_main_loop_run starts.
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        m_shared->loop);
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // The last owner let go inside a listener: the thread ends once the listener returns.
      m_thread.detach();
    } else {
      // Joining waits until the subscription is removed and the connection is closed.
      m_thread.join();
    }
  }

  BusNotifications(const BusNotifications&) = delete;
  BusNotifications& operator=(const BusNotifications&) = delete;
  // A service counts as available if its name has an owner now or if the bus could start it on
  // demand; any failed call counts as unavailable.
  bool available() override {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
      return false;
    }
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", service_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (owned == nullptr) {
      g_clear_error(&error);
      return false;
    }
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    return has_owner != FALSE || activatable(bus);
  }

  Result<std::uint32_t> notify(const Message& message) override {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
      return fail("notifications: no session bus");
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The actions array alternates key and label; clicking the notification sends the "default"
    // key back in ActionInvoked.
    if (message.clickable) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!message.desktop_entry.empty()) {
      g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                            g_variant_new_string(message.desktop_entry.c_str()));
    }
    GError* error = nullptr;
    // The arguments are app name, replaced id 0 (a new notification), icon, summary, body,
    // actions, hints and an expiry of -1, which leaves the timeout to the server.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service_name, service_path, service_name, "Notify",
        g_variant_new("(susssasa{sv}i)", message.app_name.c_str(), 0u, message.app_icon.c_str(),
                      message.title.c_str(), message.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (reply == nullptr) {
      return fail("notifications: " + take_error(error));
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // This id is the one that later ActionInvoked and NotificationClosed signals carry to the
    // listeners.
    return static_cast<std::uint32_t>(id);
  }

 private:
  static bool activatable(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, &error);
    if (names == nullptr) {
      g_clear_error(&error);
      return false;
    }
    bool found = false;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    // Every name is walked so the iterator is drained; found stays true once set.
    while (g_variant_iter_next(iter, "&s", &name)) {
      found = found || g_strcmp0(name, service_name) == 0;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
  }

  // Connects on first use, so a program that never shows a notification never touches the bus.
  GDBusConnection* connection() {
    // call_once starts a single thread however many calls arrive; the lambda holds its own copy of
    // m_shared, keeping BusThread alive while the thread runs.
    std::call_once(m_started, [this] {
      m_thread = std::thread([shared = m_shared] { run_bus_thread(shared); });
    });
    // After a timeout this call returns null, but a later call may still succeed once the thread
    // reports.
    if (m_shared->connected.wait_for(connect_wait) != std::future_status::ready) {
      return nullptr;
    }
    return m_shared->connected.get();
  }

  // Shared with the bus thread, whose copy keeps the context, loop and listeners valid after a
  // detach.
  std::shared_ptr<BusThread> m_shared;
  std::once_flag m_started;
  std::thread m_thread;
};

}  // namespace

std::unique_ptr<NotificationService> connect_notification_service(
    NotificationService::Listeners listeners) {
  return std::make_unique<BusNotifications>(std::move(listeners));
}

}  // namespace orrery::platform
