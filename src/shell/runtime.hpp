// The window runtime: what the shell needs of a desktop engine (or of none).
//
// How a runtime plugs in
// ----------------------
// The shell core (App, in shell/app.hpp) owns one WindowRuntime and talks to it through this
// interface only; commands and features never see it (they use AppHandle and Window). Two runtimes
// implement it: HeadlessRuntime (shell/headless/, in process: tests and runs without a display) and
// the GTK 3 + WebKitGTK runtime (shell/gtk/).
//
//  1. App::run() calls attach(host) once, then run(on_started) on the thread that becomes the UI
//     thread. run() creates nothing by itself: inside on_started the shell creates the configured
//     windows through create_window() and runs the setup step. run() returns the exit code given to
//     exit() (or the restart code, see restart()).
//  2. Everything marked "UI thread" is only called on the UI thread (App hops there with post()).
//     post() and deliver() and exit() may be called from any thread.
//  3. Page -> program: when a web view's page sends a call, the runtime fills an IncomingCall with the
//     window label, web-view label and committed page address that IT knows for that web view (never
//     anything from the message except command, arguments and invoke key), builds the Responder whose
//     sink carries the answer back to that page, and calls host.on_page_call() on the UI thread.
//  4. Program -> page: deliver(webview, message) for events and channel messages. The runtime must keep
//     one order per web view across deliver() and the Responder sinks it built for that web view: an
//     answer given before a channel message reaches the page before it. Raw bytes (IpcAnswer::Kind::Raw,
//     ChannelMessage::is_raw) must reach the page as bytes (ArrayBuffer/Uint8Array), never base64 in
//     the program's interface; how the bytes cross into the engine is the runtime's business.
//  5. Navigation: the runtime reports each navigation of a web view's top frame through
//     host.on_page_load(), under a navigation id that it hands out (unique in the runtime): Started
//     (the address asked for), Redirected for every redirect hop (the new address), Committed when
//     the content starts to arrive (never for a load that failed before any content), and Finished
//     once (with the HTTP status and the error kind when it failed). A navigation that a newer one
//     replaces before it finished is reported Finished with LoadError::Cancelled before the newer one
//     starts. The runtime shows no error page of its own for a failed load. When a top-frame
//     navigation starts and at each of its redirects, the runtime asks host.on_navigation(); a refusal
//     stops the navigation before its content commits (the engine may have sent the request already)
//     and it finishes as Cancelled. It asks host.on_new_window() before a page opens a window.
//  6. Every web view gets, at document start and in this order, the scripts of WebviewInit::scripts
//     (the page library first, then the global API scripts, then the window's own init scripts).
//  7. Tray: one or more icons by id, with tooltip and menu; clicks come back through host.on_tray().
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "config/window_config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/ipc.hpp"

namespace zeva::shell {

// Exit code that makes App::run() report a restart request to its caller.
inline constexpr int kRestartExitCode = -0x5a;

struct LogicalSize { double width = 0, height = 0; };
struct LogicalPosition { double x = 0, y = 0; };

// The size a window asked for `s` really takes: held to its configured maximum, then minimum, as the
// toolkit holds it whatever size the program asks for.
inline LogicalSize within_configured_limits(LogicalSize s, const config::WindowConfig& cfg) {
  if (cfg.max_width) s.width = std::min(s.width, *cfg.max_width);
  if (cfg.max_height) s.height = std::min(s.height, *cfg.max_height);
  if (cfg.min_width) s.width = std::max(s.width, *cfg.min_width);
  if (cfg.min_height) s.height = std::max(s.height, *cfg.min_height);
  return s;
}

// What the runtime must give every new web view.
struct WebviewInit {
  std::vector<std::string> scripts;  // run at document start, in this order, in every frame's top document
  std::string invoke_key;            // handed to the page library; calls must carry it back
};

enum class LoadPhase { Started, Finished, Redirected, Committed };
// Why a navigation failed, when it did. Network is a network failure that none of the narrower kinds
// (NotResolved, CannotConnect, Timeout) describes; Http is a finished load whose status is 400 or more.
enum class LoadError { None, Network, Cancelled, Tls, Http, Other, NotResolved, CannotConnect, Timeout };

struct PageLoadEvent {
  std::string webview;  // label
  std::string url;      // committed address (for Started: the address being loaded)
  LoadPhase phase = LoadPhase::Started;
  std::optional<int> http_status;  // main-document status when the engine knows it
  LoadError error = LoadError::None;
  std::string error_text;          // the engine's description, when error != None
  uint64_t navigation = 0;         // the navigation's id: the same for all its phases
};

// A page asks to open a window (window.open, target=_blank).
struct NewWindowRequest {
  std::string opener;  // label of the web view that asked
  std::string url;
};
enum class NewWindowDecision { Deny, OpenInOpener, Allow };

// A top-frame navigation of a web view that starts, or one of its redirects.
struct NavigationRequest {
  std::string webview;  // label
  std::string url;
  bool redirect = false;
  uint64_t navigation = 0;  // the id its page-load events carry
};

struct TrayMenuItem {
  std::string id;      // reported back on click; empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};
struct TraySpec {
  std::string id;  // "zeva-tray"
  config::Icon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // A tray that cannot report double clicks (the indicator area of Linux desktops) puts an item with
  // this text first in the menu and reports its choice as a DoubleClick. Empty: no such item.
  std::string double_click_item;
};
enum class TrayEventKind { MenuItem, LeftClick, DoubleClick };
struct TrayEvent {
  std::string tray;     // tray id
  TrayEventKind kind = TrayEventKind::MenuItem;
  std::string item;     // menu item id for MenuItem
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
struct WindowEvent {
  std::string window;
  WindowEventKind kind = WindowEventKind::Destroyed;
};

// A screen as the window module reports it (physical pixels).
struct MonitorInfo {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
  // The part of the screen that windows may take (without panels and docks), physical pixels; none
  // (0 x 0) when the runtime cannot tell, and then the whole screen.
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
};

// A message box: `buttons` are the labels, the first is the default; the answer is the chosen label,
// or the empty text when the box was closed without a choice.
struct MessageDialog {
  std::string parent;  // window label, may be empty
  std::string title, message;
  std::string kind = "info";  // "info", "warning", "error"
  std::vector<std::string> buttons{"Ok"};
};
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};
// An open or save dialog. The answer is the chosen paths (one for save), or nullopt when cancelled.
struct FileDialog {
  std::string parent;
  bool save = false;
  bool directory = false, multiple = false;
  std::string title, default_path;
  std::vector<FileFilter> filters;
};
// An RGBA image (8 bits a channel, rows without padding).
struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Printing a web view's current page without a dialog.
struct PrintSettings {
  std::string printer;                                  // empty: the system's default printer
  uint32_t copies = 1;
  bool landscape = false;
  bool backgrounds = true;
  std::optional<double> page_width_mm, page_height_mm;  // both or neither
  double margin_mm = 0;                                 // all four sides, when a page size is given
  bool header_footer = false;
  // Not empty: the page is laid out once into this PDF file instead of going to a printer (printer
  // and copies are then the spooler's business).
  std::string pdf_file;
};

// The shell's side, called by the runtime on the UI thread.
class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;
  virtual void on_page_call(IncomingCall call) = 0;
  virtual void on_page_load(const PageLoadEvent& ev) = 0;
  virtual NewWindowDecision on_new_window(const NewWindowRequest& req) = 0;
  // Whether a top-frame navigation may go on (true when nobody objects).
  virtual bool on_navigation(const NavigationRequest& req) {
    (void)req;
    return true;
  }
  virtual void on_window_event(const WindowEvent& ev) = 0;
  virtual void on_tray(const TrayEvent& ev) = 0;
  // Which document of the web view the shell deems current (it counts one up at each load start and
  // when the web view goes). A channel message names the document it was sent for; the runtime drops
  // it, on the UI thread, when that is no longer the current one.
  virtual uint64_t document_of(const std::string& webview) const = 0;
};

class WindowRuntime {
 public:
  virtual ~WindowRuntime() = default;

  // Short name and major version, e.g. "headless" / "gtk" (get_platform_info names it).
  virtual std::string name() const = 0;

  // ---- set-up and loop (UI thread = the thread that calls run)
  virtual void attach(RuntimeHost* host) = 0;
  // Runs the event loop on the calling thread; calls on_started once, from inside the loop, before
  // anything else queued. Returns the code passed to exit().
  virtual int run(std::function<void()> on_started) = 0;

  // ---- any thread
  virtual bool is_ui_thread() const = 0;
  // Queues fn to run on the UI thread, in FIFO order. Never runs it inline.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the loop: run() returns code once the queued work before this call has run.
  virtual void exit(int code) = 0;
  // Pushes a message to one web view's page (see point 4 above). Messages for a web view that no
  // longer exists are dropped.
  virtual void deliver(const std::string& webview, PageMessage msg) = 0;

  // ---- windows and web views (UI thread). A window created here holds one web view of the same
  // label. Errors are texts for the caller ("window `x` not found", the engine's text).
  virtual Result<void> create_window(const config::WindowConfig& cfg, const WebviewInit& init) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;  // in creation order
  virtual Result<void> close_window(const std::string& label) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) const = 0;
  virtual Result<void> set_decorations(const std::string& label, bool on) = 0;
  virtual Result<void> set_always_on_top(const std::string& label, bool on) = 0;
  virtual Result<void> set_maximized(const std::string& label, bool on) = 0;
  virtual Result<bool> is_maximized(const std::string& label) const = 0;
  virtual Result<void> set_fullscreen(const std::string& label, bool on) = 0;
  virtual Result<bool> is_fullscreen(const std::string& label) const = 0;
  virtual Result<void> set_size(const std::string& label, LogicalSize s) = 0;
  virtual Result<LogicalSize> size(const std::string& label) const = 0;
  virtual Result<void> set_position(const std::string& label, LogicalPosition p) = 0;
  virtual Result<LogicalPosition> position(const std::string& label) const = 0;
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  // The committed address of the web view's page.
  virtual Result<std::string> url(const std::string& label) const = 0;
  // Runs a script in the page, without waiting for it.
  virtual Result<void> eval(const std::string& label, const std::string& script) = 0;
  // Runs a script and hands its value (as JSON) or the engine's error text to done, later, on the UI
  // thread. The immediate error is for a missing web view.
  virtual Result<void> eval_with_result(const std::string& label, const std::string& script,
                                        std::function<void(Result<Json>)> done) = 0;

  // Prints the web view's current page without a dialog; done(outcome) runs later on the UI thread.
  // The immediate error is for a missing web view or a runtime that cannot print.
  virtual Result<void> print(const std::string& label, const PrintSettings& s, std::function<void(Result<void>)> done) {
    (void)label;
    (void)s;
    (void)done;
    return fail("printing is not available in this runtime");
  }

  // Replaces the web view's page with a document made from an HTML text; the page has no address of
  // its own (about:blank). The immediate error is for a missing web view or a runtime that cannot.
  virtual Result<void> load_html(const std::string& label, const std::string& html) {
    (void)label;
    (void)html;
    return fail("loading HTML is not available in this runtime");
  }

  // Moves the window to the centre of its monitor's work area.
  virtual Result<void> center(const std::string& label) {
    (void)label;
    return fail("center is not available in this runtime");
  }
  // Keeps the window out of the taskbar (and the window switcher) or puts it back.
  virtual Result<void> set_skip_taskbar(const std::string& label, bool skip) {
    (void)label;
    (void)skip;
    return fail("set_skip_taskbar is not available in this runtime");
  }

  // ---- window controls of the page's window module (UI thread). The defaults are for a runtime that
  // cannot do the operation: the error names it.
  virtual Result<void> minimize(const std::string& label) { (void)label; return unsupported("minimize"); }
  virtual Result<bool> is_minimized(const std::string& label) const { (void)label; return unsupported("is_minimized"); }
  virtual Result<bool> is_focused(const std::string& label) const { (void)label; return unsupported("is_focused"); }
  virtual Result<bool> is_always_on_top(const std::string& label) const { (void)label; return unsupported("is_always_on_top"); }
  virtual Result<bool> is_decorated(const std::string& label) const { (void)label; return unsupported("is_decorated"); }
  // Moves the window with the pointer while the button that is down stays down (a frameless window's
  // title bar drawn by the page).
  virtual Result<void> start_dragging(const std::string& label) { (void)label; return unsupported("start_dragging"); }
  virtual Result<void> set_title(const std::string& label, const std::string& title) {
    (void)label;
    (void)title;
    return unsupported("set_title");
  }
  virtual Result<std::string> title(const std::string& label) const { (void)label; return unsupported("title"); }
  // The screens; the first is the primary one.
  virtual Result<std::vector<MonitorInfo>> monitors() const { return unsupported("available_monitors"); }
  virtual Result<LogicalPosition> cursor_position() const { return unsupported("cursor_position"); }
  virtual Result<double> scale_factor(const std::string& label) const { (void)label; return unsupported("scale_factor"); }

  // ---- desktop services (UI thread): clipboard, dialogs, global shortcuts
  virtual Result<void> clipboard_write_text(const std::string& text) { (void)text; return unsupported("write_text"); }
  virtual Result<std::string> clipboard_read_text() { return unsupported("read_text"); }
  virtual Result<void> clipboard_write_image(const RgbaImage& image) { (void)image; return unsupported("write_image"); }
  virtual Result<RgbaImage> clipboard_read_image() { return unsupported("read_image"); }
  virtual Result<void> clipboard_clear() { return unsupported("clear"); }
  // The box stays up while the loop runs; done(label) comes later on the UI thread.
  virtual Result<void> show_message_dialog(const MessageDialog& d, std::function<void(std::string)> done) {
    (void)d;
    (void)done;
    return unsupported("message");
  }
  virtual Result<void> show_file_dialog(const FileDialog& d,
                                        std::function<void(std::optional<std::vector<std::string>>)> done) {
    (void)d;
    (void)done;
    return unsupported(d.save ? "save" : "open");
  }
  // A key combination for the whole desktop ("Ctrl+Shift+K"); fired(pressed) on the UI thread.
  virtual Result<void> register_shortcut(const std::string& accelerator, std::function<void(bool pressed)> fired) {
    (void)accelerator;
    (void)fired;
    return unsupported("register");
  }
  virtual Result<void> unregister_shortcut(const std::string& accelerator) { (void)accelerator; return unsupported("unregister"); }

  // Trays made at run time (the page's tray module).
  virtual Result<void> tray_remove(const std::string& tray) { (void)tray; return unsupported("remove_by_id"); }
  virtual Result<void> tray_set_icon(const std::string& tray, const config::Icon& icon) {
    (void)tray;
    (void)icon;
    return unsupported("set_icon");
  }
  virtual Result<void> tray_set_visible(const std::string& tray, bool visible) {
    (void)tray;
    (void)visible;
    return unsupported("set_visible");
  }

  // The error of an operation that this runtime cannot do.
  static Unexpected<std::string> unsupported(std::string_view op) {
    std::string text = "`";
    text.append(op).append("` is not available in this window runtime");
    return fail(std::move(text));
  }

  // ---- tray (UI thread)
  virtual Result<void> tray_create(const TraySpec& spec) = 0;
  virtual Result<void> tray_set_tooltip(const std::string& tray, const std::string& text) = 0;
  virtual Result<void> tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) = 0;
};

}  // namespace zeva::shell
