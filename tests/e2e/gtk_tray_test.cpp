// The tray icon of the desktop runtime as a desktop's tray sees it: a private session bus (a
// dbus-daemon of the test's own) on which the test plays the StatusNotifier watcher that trays
// register with, and reads the item's properties as a tray host does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "core/log.hpp"
#include "e2e_support.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_runtime.hpp"
#include "support/private_bus.hpp"
#include "support/test_support.hpp"

namespace zeva::shell::gtk {
namespace {

using namespace std::chrono_literals;
using namespace zeva::e2e;

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// A private session bus; on it, once asked, a StatusNotifier watcher that a host stands behind.
class TrayBus {
 public:
  struct Item {
    std::string bus_name, path;
  };

  TrayBus() {
    if (bus_proc_.address().empty()) return;
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_proc_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
  }
  ~TrayBus() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }
  const std::string& address() const { return bus_proc_.address(); }

  // Takes the watcher's name and answers its calls on a thread of its own.
  bool start_watcher() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> up;
    auto f = up.get_future();
    thread_ = std::thread([this, &up] {
      g_main_context_push_thread_default(ctx_);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vt = {&TrayBus::on_call, &TrayBus::on_get, nullptr, {}};
      bool ok = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vt, this,
                                                  nullptr, nullptr) != 0;
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = ok && r;
      if (r) g_variant_unref(r);
      up.set_value(ok);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    return f.wait_for(10s) == std::future_status::ready && f.get();
  }

  std::optional<Item> item() {
    std::lock_guard lk(mu_);
    return item_;
  }

  // A property of the registered item, as a host reads it; none when it cannot be read.
  std::optional<std::string> item_text(const Item& item, const char* property) {
    GVariant* r = g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), item.path.c_str(),
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<TrayBus*>(p);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lk(self->mu_);
      // An object path on the caller's connection, or a bus name whose item sits at the usual path.
      if (service[0] == '/') self->item_ = Item{sender, service};
      else self->item_ = Item{service, "/StatusNotifierItem"};
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer p) {
    auto* self = static_cast<TrayBus*>(p);
    const std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lk(self->mu_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    if (self->item_) g_variant_builder_add(&b, "s", (self->item_->bus_name + self->item_->path).c_str());
    return g_variant_builder_end(&b);
  }

  zeva::test::TempDir dir_;
  zeva::test::PrivateBus bus_proc_{dir_.path()};
  GDBusConnection* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::optional<Item> item_;
};

constexpr std::string_view kNoHost =
    "no tray host answers on the session bus (StatusNotifier): no tray icon is shown on this desktop; "
    "starting the program again shows its window";

// A desktop whose tray comes late: until then the log says once that no tray is shown and how to reach
// the window; then the item registers, and the tooltip the host reads is the text set, an empty one
// included (the indicator library would show the application's name for it).
TEST(GtkTray, ATrayHostFoundLateAndTheTooltipItReads) {
  if (process_display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start: the desktop runtime cannot be tested here";
  TrayBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  zeva::test::TempDir dir;
  zeva::test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address()), tmp("TMPDIR", dir.path().string());
  ScopedLogCapture logs;

  std::string why;
  auto rt = make_gtk_runtime_if_display(&why, dir / "perfil");
  ASSERT_NE(rt, nullptr) << why;
  config::Context ctx = config::build_app_context({});
  ctx.config.windows.at(0).url = "about:blank";
  ctx.config.windows.at(0).visible = false;

  std::optional<TrayBus::Item> item;
  std::vector<std::optional<std::string>> titles;
  size_t warned_before_host = 0;
  std::thread worker;
  AppBuilder b;
  b.paths(AppPaths::under(dir.path(), ctx.config.identifier));
  b.setup([&](const AppHandle& app) -> Result<void> {
    TraySpec tray{"zeva-tray", config::default_window_icon(), "ZEVA CRM", {{"quit", "Sair"}}, ""};
    TRY_VOID(app.tray_create(tray, [](const TrayEvent&) {}));
    worker = std::thread([&, app] {
      auto said = [&] {
        size_t n = 0;
        for (const auto& l : logs->lines()) n += l.find(kNoHost) != std::string::npos;
        return n;
      };
      zeva::test::wait_until([&] { return said() > 0; }, 30s);
      std::this_thread::sleep_for(1s);  // said once, not once a second
      warned_before_host = said();
      if (bus.start_watcher() && zeva::test::wait_until([&] { return bus.item().has_value(); }, 30s)) {
        item = bus.item();
        for (const char* text : {"ZEVA CRM — 2 mensagens não lidas", "", "ZEVA CRM"}) {
          std::promise<void> set;
          app.run_on_ui([&] {
            (void)app.tray_set_tooltip("zeva-tray", text);
            set.set_value();
          });
          set.get_future().wait();
          titles.push_back(bus.item_text(*item, "Title"));
        }
      }
      app.exit(0);
    });
    return {};
  });
  auto app = b.build(std::move(ctx), std::move(rt));
  ASSERT_TRUE(app) << app.error();
  auto code = app->run();
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(code) << code.error();

  EXPECT_EQ(warned_before_host, 1u);
  ASSERT_TRUE(item) << "the item never registered with the watcher";
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], "ZEVA CRM — 2 mensagens não lidas");
  ASSERT_TRUE(titles[1]);
  EXPECT_EQ(titles[1]->find_first_not_of(' '), std::string::npos) << "shown: \"" << *titles[1] << "\"";
  EXPECT_EQ(titles[2], "ZEVA CRM");
}

}  // namespace
}  // namespace zeva::shell::gtk
