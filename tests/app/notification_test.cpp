// Notifications reach a notification service over a real session bus: a private dbus-daemon started by
// the test, with the test's own service owning org.freedesktop.Notifications on it.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "running_app.hpp"
#include "support/private_bus.hpp"

namespace zeva {
namespace {

using test::RunningApp;

// GDBus checks incoming calls against this description before it hands them on: a method missing
// here, or arguments of other types, get an error reply and do not reach on_call. The types listed
// must therefore match the format strings that on_call unpacks.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// A private session bus and a notification service on it.
class NotificationPeer {
 public:
  struct Seen {
    std::string app, summary, body;
    uint32_t replaces = 0;
  };

  // The service runs on a thread with a main context of its own. The constructor waits up to 10
  // seconds for that thread to report whether the connection, the object and the name are in
  // place, and ok() gives the result.
  NotificationPeer() {
    // Without a bus no thread or loop is made. The members stay null, which the destructor checks
    // for, and ok() stays false, so the test is skipped.
    if (bus_proc_.address().empty()) return;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> up;
    auto f = up.get_future();
    thread_ = std::thread([this, &up] {
      // GDBus delivers an object's calls in the context that was the thread's default when the
      // object was registered. The push must come before the registration, or on_call would not
      // run from this loop.
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          bus_proc_.address().c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      bool ok = bus_ != nullptr;
      if (ok) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vt = {&NotificationPeer::on_call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that finds the name
        // also finds the object. Passing this as user data is how the static on_call reaches the
        // instance.
        ok = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vt, this,
                                               nullptr, nullptr) != 0;
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ok = ok && r;
        if (r) g_variant_unref(r);
      }
      if (err) g_error_free(err);
      // Must come before the loop runs, because g_main_loop_run blocks until the destructor quits
      // it and the constructor would wait in vain.
      up.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      if (bus_) g_object_unref(bus_);
      g_main_context_pop_thread_default(ctx_);
    });
    // get() is reached only when the future is ready, so a timeout gives false instead of
    // blocking.
    ok_ = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get();
  }
  // The quit lets the thread leave its loop, and without it the join would not return. The loop
  // and the context are released only after the join, because the thread uses both until its end.
  ~NotificationPeer() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return bus_proc_.address(); }
  // Returns a copy made under the lock, since on_call adds entries from the service's thread.
  std::vector<Seen> notified() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<uint32_t> closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<NotificationPeer*>(p);
    std::lock_guard lk(self->mu_);
    if (std::string_view(method) == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The & formats lend pointers into params instead of copying, and the strings are copied
      // when Seen is built below. The null pointers skip the actions, the hints and the timeout.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
      self->seen_.push_back({app, summary, body, replaces});
      // The id is computed after the entry is added, so the first notification gets 101 and the
      // second 102.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", guint32(100 + self->seen_.size())));
    } else {
      guint32 id = 0;
      // Only CloseNotification can get here, as the description declares no other method besides
      // Notify.
      g_variant_get(params, "(u)", &id);
      self->closed_.push_back(id);
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  // Declared before bus_proc_, which is built from its path. Members are destroyed in reverse
  // order, so the folder outlives the bus.
  test::TempDir dir_;
  test::PrivateBus bus_proc_{dir_.path()};
  bool ok_ = false;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<uint32_t> closed_;
};

TEST(Notifications, OverTheSessionBus) {
  NotificationPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "dbus-daemon could not start a private bus (scripts/setup installs dbus-daemon)";
  // Set before the application is built, so that it finds the private bus and not the desktop's
  // own.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", peer.address());
  RunningApp r;
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", test::production_page("/"));
  auto a = r.call("main", "plugin:notification|notify", Json{{"options", Json{{"title", "Nova mensagem"}, {"body", "Ana: oi"}}}});
  ASSERT_FALSE(a.is_error()) << a.error;
  auto b = r.call("main", "plugin:notification|show", Json{{"options", Json{{"id", 7}, {"title", "Chamada"}}}});
  ASSERT_FALSE(b.is_error()) << b.error;
  // The page gets back the id it chose, not the one the service gave.
  EXPECT_EQ(b.json, 7);
  auto seen = peer.notified();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].app, "ZEVA CRM");
  EXPECT_EQ(seen[0].summary, "Nova mensagem");
  EXPECT_EQ(seen[0].body, "Ana: oi");
  EXPECT_EQ(r.call("main", "plugin:notification|get_active").json.size(), 2u);
  ASSERT_FALSE(r.call("main", "plugin:notification|cancel", Json{{"notifications", {7}}}).is_error());
  EXPECT_EQ(peer.closed(), std::vector<uint32_t>{102});  // the service's own id for the page's 7
  // Ill-formed options are refused before anything reaches the bus.
  EXPECT_TRUE(r.call("main", "plugin:notification|notify", Json{{"options", "x"}}).is_error());
  EXPECT_EQ(peer.notified().size(), 2u);
}

// Needs no dbus-daemon, so it is never skipped: the address names a socket that does not exist,
// and connecting to it fails.
TEST(Notifications, WithoutASessionBusTheErrorSaysSo) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zeva-bus");
  RunningApp r;
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", test::production_page("/"));
  auto a = r.call("main", "plugin:notification|notify", Json{{"options", Json{{"title", "x"}}}});
  ASSERT_TRUE(a.is_error());
  // Only the prefix is fixed, because the rest describes why the connection failed.
  EXPECT_EQ(a.error.rfind("notification: session bus: ", 0), 0u) << a.error;
}

}  // namespace
}  // namespace zeva
