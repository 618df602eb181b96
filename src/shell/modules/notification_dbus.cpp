// Freedesktop notifications over the session D-Bus, through GIO.
#include <gio/gio.h>

#include <fmt/format.h>

#include "shell/modules/desktop_modules.hpp"

namespace zeva::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The calls below are synchronous, so a notification service that does not reply blocks the
// calling thread for up to 5 seconds.
constexpr int kTimeoutMs = 5000;

// Takes over `e` and frees it, so the caller must not use it again; the text is built first
// because it reads the message. A null error is accepted.
std::string error_text(GError* e, std::string_view what) {
  std::string t = fmt::format("notification: {}: {}", what, e && e->message ? e->message : "unknown error");
  if (e) g_error_free(e);
  return t;
}

// Connects at the first call that needs the bus and keeps that connection for later ones.
class SessionBusNotifications final : public NotificationSender {
 public:
  explicit SessionBusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  ~SessionBusNotifications() override {
    if (bus_) g_object_unref(bus_);
  }

  Result<uint32_t> notify(const std::string& title, const std::string& body, const std::string& icon,
                          uint32_t replaces) override {
    GDBusConnection* bus = TRY(connection());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* err = nullptr;
    // g_variant_new empties both builders, so neither needs clearing. By the Freedesktop protocol,
    // a `replaces` of 0 asks for a new notification and the final -1 leaves the display time to
    // the server.
    GVariant* r = g_dbus_connection_call_sync(
        bus, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), replaces, icon.c_str(), title.c_str(), body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &err);
    if (!r) return fail(error_text(err, "Notify"));
    guint32 id = 0;
    g_variant_get(r, "(u)", &id);
    g_variant_unref(r);
    return id;
  }

  Result<void> close(uint32_t id) override {
    GDBusConnection* bus = TRY(connection());
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, kService, kPath, kService, "CloseNotification",
                                              g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                                              nullptr, &err);
    if (!r) return fail(error_text(err, "CloseNotification"));
    g_variant_unref(r);
    return {};
  }

 private:
  // The pointer is borrowed: bus_ keeps the reference, so callers do not release it.
  Result<GDBusConnection*> connection() {
    std::lock_guard lk(mu_);
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return bus_;
    if (bus_) g_object_unref(bus_);
    // Cleared before the steps that can fail; otherwise an early return would leave a released
    // pointer for the destructor to release again.
    bus_ = nullptr;
    GError* err = nullptr;
    // A connection of our own (not the process's shared one), so that tests may name their own bus.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return fail(error_text(err, "no session bus"));
    // The message bus flag makes GIO send the Hello call that a bus requires before other
    // messages.
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!bus_) return fail(error_text(err, "session bus"));
    return bus_;
  }

  std::string app_name_;
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<NotificationSender> session_bus_notifications(const std::string& app_name) {
  return std::make_shared<SessionBusNotifications>(app_name);
}

}  // namespace zeva::shell
