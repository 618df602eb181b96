// The modules that reach the desktop around the window: clipboard, global shortcuts, notifications.
//
// Clipboard ("plugin:clipboard-manager|..."), through the window runtime's clipboard:
//   write_text {text} -> null         read_text -> text
//   write_image {image} -> null       read_image -> image resource id (see the image module)
//   write_html {html, altText?} -> null (the plain text alternative is what Linux pastes as text)
//   clear -> null
// `image` is an image resource id, or {rgba: [bytes], width, height}.
//
// Global shortcuts ("plugin:global-shortcut|..."): key combinations for the whole desktop, grabbed on
// the X11 display (what a Wayland session does not allow to a program is refused by the runtime).
//   register {shortcuts: [accelerator], handler: channel} -> null; the channel gets
//            {shortcut, id, state: "Pressed"|"Released"} for each press and release
//   unregister {shortcuts: [accelerator]} -> null      is_registered {shortcut} -> boolean
//   register_all / unregister_all: the same for lists
// No shortcut exists until the page registers one.
//
// Notifications ("plugin:notification|..."): freedesktop notifications over the session D-Bus.
//   notify / show {options: {title, body?, icon?, id?}} -> null (show answers the notification id)
//   is_permission_granted -> true, request_permission / permission_state / check_permissions ->
//   "granted" (the desktop has no permission to ask for); cancel {notifications: [id]},
//   remove_active {notifications?: [{id}]}, get_active, get_pending -> [] (nothing is scheduled),
//   batch {notifications: [options]}; register_action_types / register_listener accept and keep
//   nothing; the channel commands answer that Linux has no notification channels.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "shell/app.hpp"

namespace zeva::shell {

class ClipboardModule final : public Module {
 public:
  std::string name() const override { return "clipboard-manager"; }
  bool handle(ModuleCall& call) override;
};

class GlobalShortcutModule final : public Module {
 public:
  std::string name() const override { return "global-shortcut"; }
  bool handle(ModuleCall& call) override;
  void stop(const AppHandle& app) override;
  std::vector<std::string> registered() const;

 private:
  Result<void> add(ModuleCall& call, const std::string& accel, Channel handler);
  mutable std::mutex mu_;
  std::set<std::string> registered_;
};

// The session bus's notification service. Blocking: call it off the UI thread.
class NotificationSender {
 public:
  virtual ~NotificationSender() = default;
  // Answers the id the service gave the notification.
  virtual Result<uint32_t> notify(const std::string& title, const std::string& body, const std::string& icon,
                                  uint32_t replaces) = 0;
  virtual Result<void> close(uint32_t id) = 0;
};
// The freedesktop service on the session bus that DBUS_SESSION_BUS_ADDRESS names.
std::shared_ptr<NotificationSender> session_bus_notifications(const std::string& app_name);

class NotificationModule final : public Module {
 public:
  explicit NotificationModule(std::shared_ptr<NotificationSender> sender = nullptr) : sender_(std::move(sender)) {}
  std::string name() const override { return "notification"; }
  Result<void> start(const AppHandle& app) override;
  bool handle(ModuleCall& call) override;

 private:
  std::shared_ptr<NotificationSender> sender_;
  std::mutex mu_;
  std::map<uint32_t, uint32_t> active_;  // the page's id (or the service's) -> the service's id
};

}  // namespace zeva::shell
