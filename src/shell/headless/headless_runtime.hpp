// A window runtime without a display: windows and web views are records in memory, the event loop is
// a queue on the thread that calls run(). The program uses it where no display is present; tests use
// it to act as the page: invoke commands from a window with a page address, receive the one answer,
// read events and channel messages in the order a page would get them, and play the engine's
// navigation, new-window and tray events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "shell/runtime.hpp"

namespace zeva::shell {

class HeadlessRuntime : public WindowRuntime {
 public:
  struct Options {
    // Keep what each page receives (tests). Off in the program, where nobody reads it.
    bool record = true;
    // The screens the runtime reports, the first one primary. By default one full-HD screen whose
    // bottom 40 pixels a panel takes, so that a window's place can be held to its work area.
    std::vector<MonitorInfo> monitors{{"headless", 0, 0, 1920, 1080, 1, 0, 0, 1920, 1040}};
    // The bytes of answers a page may hold not yet taken before its long work waits (AnswerBudget).
    size_t answer_budget_bytes = AnswerBudget::kMaxHeldBytes;
  };
  // One thing that reached a page, in the page's order.
  struct Answer {
    uint64_t call = 0;  // sequence number of the call (1, 2, ... per runtime)
    IpcAnswer answer;
  };
  using Delivery = std::variant<Answer, EventMessage, ChannelMessage, ChannelEnd>;

  struct WindowState {
    config::WindowConfig config;
    std::string url;
    bool visible = false, focused = false, minimized = false, decorations = true, always_on_top = false;
    bool maximized = false, fullscreen = false, skip_taskbar = false;
    int centered = 0;                      // how many times center() ran
    LogicalSize size;
    LogicalPosition position;
    std::vector<std::string> init_scripts;
    std::vector<std::string> evaluated;
    std::vector<std::string> navigations;  // every address passed to navigate()
    std::string html;                      // the last document given to load_html()
    std::vector<PrintSettings> prints;     // every print asked for
    std::string title;
    int drags = 0;                          // start_dragging calls
  };

  HeadlessRuntime();
  explicit HeadlessRuntime(Options opt);
  ~HeadlessRuntime() override;

  // ---- WindowRuntime
  std::string name() const override { return "headless"; }
  void attach(RuntimeHost* host) override { host_ = host; }
  int run(std::function<void()> on_started) override;
  bool is_ui_thread() const override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  void deliver(const std::string& webview, PageMessage msg) override;
  Result<void> create_window(const config::WindowConfig& cfg, const WebviewInit& init) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> close_window(const std::string& label) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> set_focus(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) const override;
  Result<void> set_decorations(const std::string& label, bool on) override;
  Result<void> set_always_on_top(const std::string& label, bool on) override;
  Result<void> set_maximized(const std::string& label, bool on) override;
  Result<bool> is_maximized(const std::string& label) const override;
  Result<void> set_fullscreen(const std::string& label, bool on) override;
  Result<bool> is_fullscreen(const std::string& label) const override;
  Result<void> set_size(const std::string& label, LogicalSize s) override;
  Result<LogicalSize> size(const std::string& label) const override;
  Result<void> set_position(const std::string& label, LogicalPosition p) override;
  Result<LogicalPosition> position(const std::string& label) const override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<std::string> url(const std::string& label) const override;
  Result<void> eval(const std::string& label, const std::string& script) override;
  Result<void> eval_with_result(const std::string& label, const std::string& script,
                                std::function<void(Result<Json>)> done) override;
  Result<void> load_html(const std::string& label, const std::string& html) override;
  Result<void> center(const std::string& label) override;
  Result<void> set_skip_taskbar(const std::string& label, bool skip) override;
  Result<void> print(const std::string& label, const PrintSettings& s, std::function<void(Result<void>)> done) override;
  Result<void> minimize(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) const override;
  Result<bool> is_focused(const std::string& label) const override;
  Result<bool> is_always_on_top(const std::string& label) const override;
  Result<bool> is_decorated(const std::string& label) const override;
  Result<void> tray_remove(const std::string& tray) override;
  Result<void> tray_set_icon(const std::string& tray, const config::Icon& icon) override;
  Result<void> tray_set_visible(const std::string& tray, bool visible) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> set_title(const std::string& label, const std::string& title) override;
  Result<std::string> title(const std::string& label) const override;
  Result<std::vector<MonitorInfo>> monitors() const override;
  Result<LogicalPosition> cursor_position() const override;
  Result<double> scale_factor(const std::string& label) const override;
  Result<void> clipboard_write_text(const std::string& text) override;
  Result<std::string> clipboard_read_text() override;
  Result<void> clipboard_write_image(const RgbaImage& image) override;
  Result<RgbaImage> clipboard_read_image() override;
  Result<void> clipboard_clear() override;
  Result<void> show_message_dialog(const MessageDialog& d, std::function<void(std::string)> done) override;
  Result<void> show_file_dialog(const FileDialog& d, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Result<void> register_shortcut(const std::string& accelerator, std::function<void(bool pressed)> fired) override;
  Result<void> unregister_shortcut(const std::string& accelerator) override;
  Result<void> tray_create(const TraySpec& spec) override;
  Result<void> tray_set_tooltip(const std::string& tray, const std::string& text) override;
  Result<void> tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) override;

  // ---- acting as the engine and the page (any thread but the UI thread)
  // Waits until run() has called on_started (the setup step has run). False on timeout.
  bool wait_started(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a call from the page of `webview` with the address that web view has now; the future gets
  // the one answer. The invoke key is the right one unless `key` says otherwise.
  std::future<IpcAnswer> invoke(const std::string& webview, std::string command, InvokeBody body,
                                std::optional<std::string> key = std::nullopt);
  std::future<IpcAnswer> invoke(const std::string& webview, std::string command, Json args = Json::object()) {
    return invoke(webview, std::move(command), InvokeBody::from_json(std::move(args)));
  }
  // Commits a page load in a web view: the address becomes its URL, then Started, Committed and
  // Finished are reported under a new navigation id (a failed load reports Started and Finished with
  // the error). Waits until the UI thread handled it.
  void play_navigation(const std::string& webview, const std::string& url, std::optional<int> status = 200,
                       LoadError error = LoadError::None);
  // One phase of a navigation, for tests that need the steps apart: Started hands out a new id (the
  // one returned; `navigation` is ignored), the other phases report under `navigation`. Committed
  // makes the address the web view's URL. A Started or Redirected that the program refuses
  // (host.on_navigation) is followed at once by Finished with LoadError::Cancelled, as an engine
  // that stops it would report; later phases of that navigation are not reported (an engine has none
  // to report). Waits until the UI thread handled it.
  uint64_t play_load(const std::string& webview, LoadPhase phase, const std::string& url, uint64_t navigation = 0,
                     std::optional<int> status = std::nullopt, LoadError error = LoadError::None);
  NewWindowDecision play_new_window(const std::string& opener, const std::string& url);
  void play_tray(const TrayEvent& ev);
  // Runs fn on the UI thread and waits.
  void run_on_ui(std::function<void()> fn);

  // What reached a page so far (recording on), and a wait for at least n items.
  std::vector<Delivery> deliveries(const std::string& webview) const;
  // The answer budget of the web view's document (null for no such web view). An answer counts
  // against it until the page (the caller of invoke) drops it; what `record` keeps does not count.
  // Like a real page's relay, a caller takes answers as they come: one that waits for a particular
  // long answer while holding others may wait for ever, as that answer waits for room.
  std::shared_ptr<AnswerBudget> answer_budget(const std::string& webview) const;
  // What reached the page since the last take, which the runtime then forgets (a page that runs for
  // hours reads its messages as they come instead of keeping them all).
  std::vector<Delivery> take_deliveries(const std::string& webview);
  bool wait_deliveries(const std::string& webview, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<WindowState> window_state(const std::string& label) const;
  std::optional<TraySpec> tray(const std::string& id) const;
  const std::string& invoke_key_seen() const { return invoke_key_; }
  // Answers of eval_with_result (default: null for every script).
  void set_script_evaluator(std::function<Result<Json>(const std::string& label, const std::string& script)> f);
  // Scripted dialogs: the answer of each box (default: its first button) and of each file dialog
  // (default: cancelled), given later on the UI thread. Every dialog shown is kept.
  void set_message_answerer(std::function<std::string(const MessageDialog&)> f);
  void set_file_answerer(std::function<std::optional<std::vector<std::string>>(const FileDialog&)> f);
  std::vector<MessageDialog> message_dialogs() const;
  std::vector<FileDialog> file_dialogs() const;
  // Presses (and releases) a registered global shortcut; false when none is registered so.
  bool play_shortcut(const std::string& accelerator);
  std::vector<std::string> shortcuts() const;
  // Outcomes of print(), reported later on the UI thread (default: printing is not available).
  void set_printer(std::function<Result<void>(const std::string& label, const PrintSettings& s)> f);

 private:
  void push(std::function<void()> fn);
  Options opt_;
  RuntimeHost* host_ = nullptr;
  std::thread::id ui_thread_;
  std::atomic<bool> ui_set_{false};

  mutable std::mutex mu_;  // queue, exit state, windows, deliveries, trays
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool started_ = false;
  bool ended_ = false;
  std::map<std::string, WindowState> windows_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<Delivery>> deliveries_;
  std::map<std::string, TraySpec> trays_;
  std::map<std::string, std::shared_ptr<AnswerBudget>> budgets_;  // per web view, new with each document
  std::string invoke_key_;
  uint64_t next_call_ = 0;
  uint64_t next_navigation_ = 0;
  std::set<uint64_t> stopped_;  // navigations that the program refused
  std::function<Result<Json>(const std::string&, const std::string&)> evaluator_;
  std::function<Result<void>(const std::string&, const PrintSettings&)> printer_;
  std::optional<std::string> clip_text_;
  std::optional<RgbaImage> clip_image_;
  std::function<std::string(const MessageDialog&)> message_answerer_;
  std::function<std::optional<std::vector<std::string>>(const FileDialog&)> file_answerer_;
  std::vector<MessageDialog> messages_;
  std::vector<FileDialog> files_;
  std::map<std::string, std::function<void(bool)>> shortcuts_;
};

}  // namespace zeva::shell
