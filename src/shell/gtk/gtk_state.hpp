// Internal to the GTK runtime: the state that its files share (windows, IPC transport, tray, print).
// Everything here runs on the UI thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "shell/gtk/gtk_owned.hpp"
#include "shell/gtk/page_inbox.hpp"
#include "shell/runtime.hpp"

namespace zeva::shell::gtk {

inline constexpr const char* kTarget = "zeva_shell::gtk";
inline constexpr const char* kScheme = "zeva-ipc";
inline constexpr const char* kHandlerName = "zeva";
// The script world of the page library's relay: the only world that has the message handler.
inline constexpr const char* kWorldName = "zeva";
// Raw blocks that a page has not fetched yet, per web view (a page whose policy forbids the fetch must
// not make them pile up).
inline constexpr size_t kMaxRawBlocksPerPage = 16;
// Bytes a page may send as the body of one call.
inline constexpr gsize kMaxCallBodyBytes = 64u << 20;
// A call's arguments longer than this are read off the UI thread.
inline constexpr size_t kCallArgumentsReadInPlace = size_t{64} << 10;
// The argument text of one page's calls waiting to be read, at most (four of the largest).
inline constexpr size_t kMaxArrivingArgumentBytes = 4 * kMaxCallArgumentBytes;

// A call of the page whose arguments are read, or being read off the UI thread.
struct ArrivingCall {
  uint64_t id = 0;
  size_t bytes = 0;                          // its argument text's
  std::optional<Result<CallMessage>> read;  // once read
};

std::string random_token();

using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, Releaser<webkit_script_message_reply_unref>>;

// A message reply the runtime keeps to answer later, with the script context of its message.
struct HeldReply {
  ReplyPtr reply;
  GObj<JSCContext> ctx;
  explicit operator bool() const { return reply != nullptr; }
  // Settles the page's promise with an error.
  void refuse(const char* why);
  // Settles it with a text, or with null when text is null.
  void give(const std::string* text);
};

struct State;

// Global shortcuts grabbed on the X11 display (gtk_shortcuts.cpp)
struct ShortcutGrabs;
void free_shortcut_grabs(ShortcutGrabs* g);

// The top frame's navigation in progress, as the engine runs it: from the start it reports to its end.
// Its address is its main resource's (the engine's own record of the document request and of each
// redirect), never the view's address, which may already be that of a newer request.
struct TopNavigation {
  uint64_t id = 0;                   // 0: none in progress
  GObj<WebKitWebResource> resource;  // its main resource, once the engine names it
  std::string url;                   // its address as last reported (or as the engine decided it, before)
  bool reported = false;             // Started was reported
  bool refused = false;              // the program refused it: its document is never let commit
  bool committed = false;
};

// What the program last asked a window to load, until a document commits. The engine lets a newer
// navigation replace an older one: when the newer one is a navigation the program refuses (the page's
// own), the program's request is asked for again, so that a refused navigation never stops it.
struct ProgramAsk {
  std::string url;                  // the engine's form of the address (about:blank for a page given as text)
  std::optional<std::string> html;  // the page given as text
  uint64_t navigation = 0;          // the navigation that carries it, while it runs
  bool replaced = false;            // a newer navigation took its place before it committed
  int resumed = 0;                  // times asked for again
};

struct WebWin {
  State* st = nullptr;
  std::string label;
  config::WindowConfig cfg;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObj<WebKitUserContentManager> ucm;
  std::string invoke_key;   // the program's key, put on the calls of this web view's documents
  std::string document_key; // what the relay of the committed document must send; new per document
  std::string committed_url = "about:blank";
  uint64_t generation = 0;  // the committed document (unique in the runtime, also across windows)
  PageInbox inbox;
  std::shared_ptr<AnswerBudget> budget = std::make_shared<AnswerBudget>();  // of the committed document
  HeldReply pull;                            // the page's waiting pull, if any
  std::map<uint64_t, HeldReply> calls;       // calls whose answer may still go as their reply
  // Calls in the order they came, until the ones before them are handed on: a call whose arguments are
  // read off the UI thread holds back the calls after it.
  std::deque<std::shared_ptr<ArrivingCall>> arriving;
  size_t arriving_bytes = 0;
  std::deque<std::string> raw_tokens;        // blocks not fetched yet, oldest first
  LoadError load_error = LoadError::None;
  std::string load_error_text;
  TopNavigation nav;           // the top frame's navigation in progress
  std::string last_action_url; // the address of the engine's latest navigation decision (any frame)
  std::optional<ProgramAsk> asked;
  bool tls_failed = false;
  int last_w = 0, last_h = 0, last_x = 0, last_y = 0;
  bool fullscreen = false;  // as the window manager last reported it (or as asked, before it does)
  bool hidden_as_minimized = false;  // minimized without a window manager: hidden until unminimized
};

// A batch's bytes, as the pieces the inbox kept (never joined into one buffer).
struct RawBlock {
  std::string label;
  uint64_t generation = 0;
  std::vector<GBytesPtr> pieces;
};

struct Tray {
  GObj<AppIndicator> indicator;
  GObj<GtkWidget> menu;  // the reference build_menu took
  std::string icon_path;
  std::string double_click_item;  // first menu item standing for the double click the indicator lacks
  std::string tooltip;
};

// Settles what the page is waiting for (its pull and the replies of its calls) with an error.
void drop_waiting(WebWin& w, const char* why);

struct State : std::enable_shared_from_this<State> {
  RuntimeHost* host = nullptr;
  std::thread::id ui_thread;
  GObj<WebKitWebContext> context;
  std::vector<std::unique_ptr<WebWin>> windows;  // creation order
  std::map<std::string, RawBlock> raw;            // token -> block
  std::map<std::string, Tray> trays;
  ShortcutGrabs* shortcuts = nullptr;
  HeldTempFolder tray_folder;  // the tray's icon files; removed with the state
  bool tray_host_checked = false;  // whether a tray host was looked for (once per runtime)
  uint64_t documents = 0;  // generations handed out so far
  uint64_t navigations = 0;  // navigation ids handed out so far
  int exit_code = 0;
  bool loop_running = false;
  bool key_mismatch_logged = false;

  std::mutex qmu;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  bool ended = false;     // the loop has ended: post() drops its work
  bool draining = false;  // drain() is running queued work (UI thread only)

  ~State();

  WebWin* find(const std::string& label) const;
  WebWin* find_view(WebKitWebView* v) const;

  // ---- the UI-thread queue: one FIFO drained by a GLib idle source on the default main context
  static gboolean drain(gpointer p);
  static void free_ref(gpointer p);
  void post(std::function<void()> fn);
  // Whether work for the UI thread may run at once instead of through the queue without passing
  // anything queued before it: on the UI thread, outside drain(), with nothing waiting.
  bool may_run_now();

  // ---- program -> page
  // The page's document is gone (replaced, or its web view closed): the blocks it did not fetch are
  // released, and the work that waited on its budget is dropped.
  void release_answers(WebWin& w);
  void flush(WebWin& w);
  // One answer for a call of w's current document: as the reply to the call when it is short and
  // nothing else waits for the page, else through its inbox.
  void answer(WebWin& w, ReadyAnswer a);
  Responder responder_for(WebWin& w, uint64_t call);
  void deliver_call(WebWin& w, uint64_t call, std::string command, InvokeBody body, std::string key);
  // Hands on the calls at the front of w.arriving that have been read.
  void hand_on_arrived(WebWin& w);

  void window_gone(WebWin* w);
};

// IPC transport (gtk_ipc.cpp)
gboolean on_script_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer p);
void on_scheme_request(WebKitURISchemeRequest* req, gpointer p);
// The page library (the relay in its own world, then init's scripts in the page's) and the message
// handler, in a content manager of w's own. A web view without an invoke key gets no script at all.
void install_page_scripts(WebWin& w, const WebviewInit& init);
// A new document committed: a new document key, handed to the document's relay.
void arm_page(WebWin& w);
// A document that will never get a key (a popup's): its relay refuses its calls with `why`.
void refuse_page_calls(WebKitWebView* view, const char* why);

// Printing (gtk_print.cpp)
gboolean on_print(WebKitWebView*, WebKitPrintOperation* op, gpointer);
void start_print(WebKitWebView* view, const PrintSettings& s, std::function<void(Result<void>)> done);

// Tray (gtk_tray.cpp)
Result<std::string> write_icon(State& st, const std::string& id, const config::Icon& icon);
GtkWidget* build_menu(State& st, const std::string& tray, const std::vector<TrayMenuItem>& items,
                      const std::string& double_click_item = {});


std::filesystem::path default_profile_dir();

class GtkRuntime final : public WindowRuntime {
 public:
  explicit GtkRuntime(const std::filesystem::path& profile);
  ~GtkRuntime() override;

  std::string name() const override { return "gtk"; }
  void attach(RuntimeHost* host) override { st_->host = host; }
  int run(std::function<void()> on_started) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == st_->ui_thread; }
  void post(std::function<void()> fn) override { st_->post(std::move(fn)); }
  void exit(int code) override;
  void deliver(const std::string& webview, PageMessage msg) override;

  Result<void> create_window(const config::WindowConfig& cfg, const WebviewInit& init) override;
  bool has_window(const std::string& label) const override { return st_->find(label) != nullptr; }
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
  Result<void> load_html(const std::string& label, const std::string& html) override;
  Result<void> center(const std::string& label) override;
  Result<void> set_skip_taskbar(const std::string& label, bool skip) override;
  Result<std::string> url(const std::string& label) const override;
  Result<void> eval(const std::string& label, const std::string& script) override;
  Result<void> eval_with_result(const std::string& label, const std::string& script,
                                std::function<void(Result<Json>)> done) override;
  Result<void> print(const std::string& label, const PrintSettings& settings,
                     std::function<void(Result<void>)> done) override;

  Result<void> minimize(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) const override;
  Result<bool> is_focused(const std::string& label) const override;
  Result<bool> is_always_on_top(const std::string& label) const override;
  Result<bool> is_decorated(const std::string& label) const override;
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

  Result<void> tray_remove(const std::string& tray) override;
  Result<void> tray_set_icon(const std::string& tray, const config::Icon& icon) override;
  Result<void> tray_set_visible(const std::string& tray, bool visible) override;
  Result<void> tray_create(const TraySpec& spec) override;
  Result<void> tray_set_tooltip(const std::string& tray, const std::string& text) override;
  Result<void> tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) override;

 private:
  Result<WebWin*> get(const std::string& label) const;

  std::shared_ptr<State> st_;
};

}  // namespace zeva::shell::gtk
