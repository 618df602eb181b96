// Internal: the application's shared state behind AppHandle, and the IPC router. Runtimes and
// features do not include this header.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <typeindex>
#include <unordered_map>

#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/scope.hpp"

namespace zeva::shell {

// Who listens for which event. A listener is named by the id its page chose (unique within that
// page), so the same id both comes back with each event and unlistens.
class EventListeners {
 public:
  void add(const std::string& webview, const std::string& event, uint32_t handler);
  bool remove(const std::string& webview, const std::string& event, uint32_t handler);
  void remove_webview(const std::string& webview);
  // For each web view that listens: its page handler ids for the event.
  std::map<std::string, std::vector<uint32_t>> targets(std::string_view event, const std::string* only_webview) const;

 private:
  mutable std::mutex mu_;
  std::set<std::tuple<std::string, std::string, uint32_t>> set_;  // web view, event, handler
};

class AppCore final : public RuntimeHost, public std::enable_shared_from_this<AppCore> {
 public:
  config::Context ctx;
  AppPaths paths;
  ScopeFolders folders;
  std::shared_ptr<zeva::Runtime> pools;
  std::vector<std::string> args;
  std::unique_ptr<WindowRuntime> rt;
  std::vector<std::shared_ptr<Module>> modules;  // registration order
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke;
  SetupStep setup;
  PageLoadHook page_load;
  NewWindowHook new_window;
  std::unique_ptr<Authority> authority;
  std::string invoke_key;
  std::vector<std::string> base_scripts;  // page library + global API scripts
  EventListeners listeners;

  // Which document each web view shows: counts up when a new document starts loading and when the
  // web view is destroyed. A channel belongs to the document that created it; once that document is
  // gone its sends fail, so whoever streams on it learns that the page closed it.
  uint64_t document_of(const std::string& webview) const override;
  void next_document(const std::string& webview);

  std::mutex tray_mu;
  std::map<std::string, std::function<void(const TrayEvent&)>> tray_handlers;

  std::mutex store_mu;
  std::map<std::string, std::shared_ptr<SettingsStore>> stores;

  // The program that restart_into() named, for the caller of App::run().
  std::mutex restart_mu;
  std::optional<std::filesystem::path> restart_program;

  // The end of the program: asked once. The first ask notes the moment and runs the hook.
  EndHook end_hook;
  void ask_end();
  std::chrono::steady_clock::time_point end_asked() const;

  // Per-window subscriptions (AppHandle::subscribe_*), in subscription order.
  struct PageLoadSubscription {
    SubscriptionId id;
    std::string label;
    PageLoadHook hook;
  };
  struct NewWindowSubscription {
    SubscriptionId id;
    std::string label;
    NewWindowHook hook;
  };
  struct NavigationSubscription {
    SubscriptionId id;
    std::string label;
    NavigationHook hook;
  };
  SubscriptionId subscribe_page_load(const std::string& label, PageLoadHook hook);
  SubscriptionId subscribe_new_window(const std::string& label, NewWindowHook hook);
  SubscriptionId subscribe_navigation(const std::string& label, NavigationHook hook);
  void unsubscribe(SubscriptionId id);
  void unsubscribe_window(const std::string& label);
  void clear_subscriptions();

 private:
  std::once_flag end_once_;
  mutable std::mutex end_mu_;
  std::chrono::steady_clock::time_point end_asked_;

  mutable std::mutex documents_mu_;
  std::map<std::string, uint64_t, std::less<>> documents_;

  std::mutex subs_mu_;
  SubscriptionId next_subscription_ = 0;
  std::vector<PageLoadSubscription> page_load_subs_;
  std::vector<NewWindowSubscription> new_window_subs_;
  std::vector<NavigationSubscription> navigation_subs_;

 public:

  AppHandle handle() { return AppHandle(shared_from_this()); }
  Module* module(std::string_view name) const;
  WebviewInit init_for(const std::vector<std::string>& extra) const;
  // Emits to the listeners of one web view, or of all when webview is null.
  void emit_event(std::string_view event, const Json& payload, const std::string* webview);

  // RuntimeHost
  void on_page_call(IncomingCall call) override;
  void on_page_load(const PageLoadEvent& ev) override;
  NewWindowDecision on_new_window(const NewWindowRequest& req) override;
  bool on_navigation(const NavigationRequest& req) override;
  void on_window_event(const WindowEvent& ev) override;
  void on_tray(const TrayEvent& ev) override;
};

// Runs op on the UI thread with the runtime and flattens the two layers of result.
template <class T, class Op>
Result<T> on_ui(const std::shared_ptr<AppCore>& core, Op&& op) {
  if (!core) return fail("the application has ended");
  AppHandle h(core);
  auto r = h.run_on_ui_wait([&core, &op]() -> Result<T> { return op(*core->rt); });
  if (!r) return unexpected(std::move(r).error());
  return std::move(r).value();
}

}  // namespace zeva::shell
