#include "shell/gtk/gtk_runtime.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/gtk/page_inbox.hpp"

namespace zeva::shell::gtk {
namespace {

constexpr const char* kTarget = "zeva_shell::gtk";
constexpr const char* kScheme = "zeva-ipc";
constexpr const char* kHandlerName = "zeva";
// Raw blocks that a page has not fetched yet, per web view (a page whose policy forbids the fetch must
// not make them pile up).
constexpr size_t kMaxRawBlocksPerPage = 16;
// Bytes a page may send as the body of one call.
constexpr gsize kMaxCallBodyBytes = 64u << 20;

std::string random_token() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) invariant_failed("no randomness for an IPC token");
  return hex_lower(std::span<const uint8_t>(b, sizeof b));
}

// Owning wrapper for g_free'd strings.
struct GStr {
  char* p = nullptr;
  ~GStr() { g_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

std::optional<std::string> js_string(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) out = GStr{jsc_value_to_string(v)}.str();
  if (v) g_object_unref(v);
  return out;
}

std::optional<uint64_t> js_count(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<uint64_t> out;
  if (v && jsc_value_is_number(v)) {
    double d = jsc_value_to_double(v);
    if (std::isfinite(d) && d >= 0 && d <= 9007199254740991.0 && d == std::floor(d)) out = static_cast<uint64_t>(d);
  }
  if (v) g_object_unref(v);
  return out;
}

LoadError load_error_of(const GError* e) {
  if (!e) return LoadError::Other;
  if (e->domain == WEBKIT_NETWORK_ERROR) {
    if (e->code == WEBKIT_NETWORK_ERROR_CANCELLED) return LoadError::Cancelled;
    return LoadError::Network;
  }
  if (e->domain == WEBKIT_POLICY_ERROR) return LoadError::Cancelled;
  if (e->domain == G_TLS_ERROR) return LoadError::Tls;
  if (e->domain == G_IO_ERROR || e->domain == G_RESOLVER_ERROR) {
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return LoadError::Cancelled;
    return LoadError::Network;
  }
  return LoadError::Other;
}

struct State;

struct WebWin {
  State* st = nullptr;
  std::string label;
  config::WindowConfig cfg;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string invoke_key;
  std::string committed_url = "about:blank";
  uint64_t generation = 0;  // the committed document (unique in the runtime, also across windows)
  PageInbox inbox;
  WebKitScriptMessageReply* pull = nullptr;  // the page's waiting pull, if any
  JSCContext* pull_ctx = nullptr;
  std::deque<std::string> raw_tokens;        // blocks not fetched yet, oldest first
  LoadError load_error = LoadError::None;
  std::string load_error_text;
  bool tls_failed = false;
  int last_w = 0, last_h = 0, last_x = 0, last_y = 0;
};

struct RawBlock {
  std::string label;
  uint64_t generation = 0;
  GBytes* bytes = nullptr;
};

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon_path;
};

void drop_pull(WebWin& w, const char* why) {
  if (!w.pull) return;
  webkit_script_message_reply_return_error_message(w.pull, why);
  webkit_script_message_reply_unref(w.pull);
  w.pull = nullptr;
  if (w.pull_ctx) g_object_unref(w.pull_ctx);
  w.pull_ctx = nullptr;
}

struct State : std::enable_shared_from_this<State> {
  RuntimeHost* host = nullptr;
  std::thread::id ui_thread;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WebWin>> windows;  // creation order
  std::map<std::string, RawBlock> raw;            // token -> block
  std::map<std::string, Tray> trays;
  std::string tray_dir;
  uint64_t documents = 0;  // generations handed out so far
  int exit_code = 0;
  bool loop_running = false;
  bool key_mismatch_logged = false;

  std::mutex qmu;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  ~State() {
    for (auto& [token, b] : raw) g_bytes_unref(b.bytes);
    for (auto& [id, t] : trays) {
      if (t.indicator) g_object_unref(t.indicator);
      if (t.menu) gtk_widget_destroy(t.menu);
    }
    if (!tray_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tray_dir, ec);
    }
    if (context) g_object_unref(context);
  }

  WebWin* find(const std::string& label) const {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
  WebWin* find_view(WebKitWebView* v) const {
    for (auto& w : windows)
      if (w->view == v) return w.get();
    return nullptr;
  }

  // ---- the UI-thread queue: one FIFO drained by a GLib idle source on the default main context
  static gboolean drain(gpointer p) {
    auto* self = static_cast<std::shared_ptr<State>*>(p);
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lk((*self)->qmu);
      jobs.swap((*self)->queue);
      (*self)->drain_scheduled = false;
    }
    for (auto& j : jobs) j();
    return G_SOURCE_REMOVE;
  }
  static void free_ref(gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); }

  void post(std::function<void()> fn) {
    std::lock_guard lk(qmu);
    queue.push_back(std::move(fn));
    if (drain_scheduled) return;
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &State::drain, new std::shared_ptr<State>(shared_from_this()), &State::free_ref);
  }

  // ---- program -> page
  void forget_raw(WebWin& w) {
    for (const auto& t : w.raw_tokens) {
      auto it = raw.find(t);
      if (it == raw.end()) continue;
      g_bytes_unref(it->second.bytes);
      raw.erase(it);
    }
    w.raw_tokens.clear();
  }

  void flush(WebWin& w) {
    if (!w.pull || w.inbox.empty()) return;
    if (w.inbox.dropped() > 0)
      logf(Level::Warn, kTarget, "page of `{}` is not reading its channels: {} raw messages dropped", w.label,
           w.inbox.dropped());
    auto batch = w.inbox.take();
    std::string token;
    if (!batch.block.empty()) {
      token = random_token();
      auto* data = new Bytes(std::move(batch.block));
      GBytes* gb = g_bytes_new_with_free_func(data->data(), data->size(),
                                              [](gpointer p) { delete static_cast<Bytes*>(p); }, data);
      raw[token] = RawBlock{w.label, w.generation, gb};
      w.raw_tokens.push_back(token);
      while (w.raw_tokens.size() > kMaxRawBlocksPerPage) {
        auto it = raw.find(w.raw_tokens.front());
        if (it != raw.end()) {
          g_bytes_unref(it->second.bytes);
          raw.erase(it);
        }
        w.raw_tokens.pop_front();
      }
    }
    std::string text = PageInbox::batch_text(batch, token);
    JSCValue* v = jsc_value_new_string(w.pull_ctx, text.c_str());
    webkit_script_message_reply_return_value(w.pull, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(w.pull);
    w.pull = nullptr;
    g_object_unref(w.pull_ctx);
    w.pull_ctx = nullptr;
  }

  Responder responder_for(WebWin& w, uint64_t call) {
    std::weak_ptr<State> ws = weak_from_this();
    std::string label = w.label;
    uint64_t gen = w.generation;
    return Responder([ws, label, gen, call](IpcAnswer a) {
      auto s = ws.lock();
      if (!s) return;
      s->post([ws, label, gen, call, a = std::move(a)]() {
        auto st = ws.lock();
        if (!st) return;
        WebWin* w = st->find(label);
        if (!w || w->generation != gen) return;  // the page that asked is gone
        w->inbox.answer(call, a);
        st->flush(*w);
      });
    });
  }

  void deliver_call(WebWin& w, uint64_t call, std::string command, InvokeBody body, std::string key) {
    IncomingCall c;
    c.caller = CallerIdentity{w.label, w.label, w.committed_url};
    c.command = std::move(command);
    c.body = std::move(body);
    c.invoke_key = std::move(key);
    c.responder = responder_for(w, call);
    if (host) host->on_page_call(std::move(c));
  }

  void window_gone(WebWin* w) {
    drop_pull(*w, "web view closed");
    forget_raw(*w);
    std::string label = w->label;
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->ucm) {
      g_signal_handlers_disconnect_by_data(w->ucm, w);
      g_object_unref(w->ucm);
    }
    for (auto it = windows.begin(); it != windows.end(); ++it) {
      if (it->get() == w) {
        windows.erase(it);
        break;
      }
    }
    if (host) host->on_window_event(WindowEvent{label, WindowEventKind::Destroyed});
  }
};

// ---- signal handlers (UI thread)

gboolean on_script_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  State* st = w->st;
  if (!jsc_value_is_object(v)) {
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return TRUE;
  }
  auto key = js_string(v, "k").value_or("");
  auto type = js_string(v, "t").value_or("");
  if (type == "p") {
    if (key != w->invoke_key) {
      if (!st->key_mismatch_logged) log(Level::Warn, kTarget, "a page pulled its inbox with the wrong invoke key");
      st->key_mismatch_logged = true;
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    drop_pull(*w, "replaced by a newer pull");
    w->pull = webkit_script_message_reply_ref(reply);
    w->pull_ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(v)));
    st->flush(*w);
    return TRUE;
  }
  if (type == "i") {
    auto id = js_count(v, "i");
    auto cmd = js_string(v, "c");
    auto args = js_string(v, "j");
    JSCValue* undef = jsc_value_new_undefined(jsc_value_get_context(v));
    webkit_script_message_reply_return_value(reply, undef);
    g_object_unref(undef);
    if (!id || !cmd || !args) return TRUE;
    Json body = Json::parse(*args, nullptr, false);
    if (body.is_discarded()) {
      // Not what the page library sends; answer so that the caller's promise does not hang.
      w->inbox.answer(*id, IpcAnswer::err("invalid IPC message: arguments are not JSON"));
      st->flush(*w);
      return TRUE;
    }
    st->deliver_call(*w, *id, std::move(*cmd), InvokeBody::from_json(std::move(body)), std::move(key));
    return TRUE;
  }
  webkit_script_message_reply_return_error_message(reply, "unknown message");
  return TRUE;
}

// Answers a request of our scheme with a body (possibly empty), never cached.
void finish_with(WebKitURISchemeRequest* req, int status, GInputStream* body, gint64 size, const char* content_type) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, size);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  if (content_type) webkit_uri_scheme_response_set_content_type(resp, content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void finish_empty(WebKitURISchemeRequest* req, int status) {
  GInputStream* s = g_memory_input_stream_new();
  finish_with(req, status, s, 0, nullptr);
  g_object_unref(s);
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer p) {
  auto* st = static_cast<State*>(p);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  WebWin* w = view ? st->find_view(view) : nullptr;
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  if (!w) return finish_empty(req, 404);

  if (starts_with(path, "/raw/")) {
    auto it = st->raw.find(path.substr(5));
    if (it == st->raw.end() || it->second.label != w->label || it->second.generation != w->generation)
      return finish_empty(req, 404);
    GBytes* bytes = it->second.bytes;
    std::string token = it->first;
    st->raw.erase(it);
    std::erase(w->raw_tokens, token);
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    finish_with(req, 200, s, static_cast<gint64>(g_bytes_get_size(bytes)), "application/octet-stream");
    g_object_unref(s);
    g_bytes_unref(bytes);
    return;
  }

  if (starts_with(path, "/invoke/")) {
    // /invoke/<key>/<call>/<command, percent-encoded>
    std::string rest = path.substr(8);
    auto s1 = rest.find('/');
    auto s2 = s1 == std::string::npos ? std::string::npos : rest.find('/', s1 + 1);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (s2 == std::string::npos || !method || std::string_view(method) != "POST") return finish_empty(req, 400);
    std::string key = rest.substr(0, s1);
    std::string call_text = rest.substr(s1 + 1, s2 - s1 - 1);
    GStr cmd{g_uri_unescape_string(rest.substr(s2 + 1).c_str(), nullptr)};
    uint64_t call = 0;
    if (call_text.empty() || call_text.size() > 15 || !cmd.p) return finish_empty(req, 400);
    for (char c : call_text) {
      if (c < '0' || c > '9') return finish_empty(req, 400);
      call = call * 10 + static_cast<uint64_t>(c - '0');
    }
    Bytes body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
      uint8_t buf[65536];
      for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        if (body.size() + static_cast<size_t>(n) > kMaxCallBodyBytes) {
          g_object_unref(in);
          return finish_empty(req, 413);
        }
        body.insert(body.end(), buf, buf + n);
      }
      g_object_unref(in);
    }
    st->deliver_call(*w, call, cmd.str(), InvokeBody::from_bytes(std::move(body)), std::move(key));
    return finish_empty(req, 204);
  }
  finish_empty(req, 404);
}

// Hands the run's invoke key to the page library of the document that just committed in one of our
// web views. Popups that the engine creates share the opener's scripts but never get this call.
void arm_page(WebWin& w) {
  std::string script = fmt::format("window.__ZEVA__ && window.__ZEVA__.__arm && window.__ZEVA__.__arm({});",
                                   page_json(Json(w.invoke_key)));
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  State* st = w->st;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  switch (ev) {
    case WEBKIT_LOAD_STARTED: {
      w->load_error = LoadError::None;
      w->load_error_text.clear();
      w->tls_failed = false;
      if (st->host) st->host->on_page_load(PageLoadEvent{w->label, url, LoadPhase::Started, std::nullopt, LoadError::None, {}});
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      // A new document: what waited for the old one can no longer reach it.
      w->committed_url = url;
      // Unique across windows: an answer for a closed window's page never reaches a new window that
      // took the same label.
      w->generation = ++st->documents;
      w->inbox.clear();
      drop_pull(*w, "page replaced");
      st->forget_raw(*w);
      arm_page(*w);
      break;
    case WEBKIT_LOAD_FINISHED: {
      PageLoadEvent e{w->label, url, LoadPhase::Finished, std::nullopt, w->load_error, w->load_error_text};
      if (e.error == LoadError::None) {
        WebKitWebResource* res = webkit_web_view_get_main_resource(view);
        WebKitURIResponse* resp = res ? webkit_web_resource_get_response(res) : nullptr;
        guint status = resp ? webkit_uri_response_get_status_code(resp) : 0;
        if (status > 0) e.http_status = static_cast<int>(status);
        if (status >= 400) {
          e.error = LoadError::Http;
          e.error_text = fmt::format("HTTP {}", status);
        }
      }
      if (st->host) st->host->on_page_load(e);
      break;
    }
    default:
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  w->load_error = w->tls_failed ? LoadError::Tls : load_error_of(error);
  w->load_error_text = error && error->message ? error->message : "load failed";
  // No engine error page: the program shows its own pages (the offline page of the main window).
  return TRUE;
}

gboolean on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  w->tls_failed = true;
  w->load_error = LoadError::Tls;
  w->load_error_text = "TLS certificate not trusted";
  return FALSE;
}

// Kiosk printing: a page's window.print() goes to the printer without a dialog.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* op, gpointer) {
  webkit_print_operation_print(op);
  return TRUE;
}

void on_popup_ready(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_show_all(top);
}
void on_popup_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  State* st = w->st;
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string url = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  NewWindowDecision d = st->host ? st->host->on_new_window(NewWindowRequest{w->label, url}) : NewWindowDecision::Deny;
  if (d == NewWindowDecision::OpenInOpener) {
    if (!url.empty()) webkit_web_view_load_uri(view, url.c_str());
    return nullptr;
  }
  if (d != NewWindowDecision::Allow) return nullptr;
  // A popup (a sign-in page) keeps its opener relation, and with it the opener's scripts and message
  // handler (the engine shares them between related views). It is never armed with the invoke key
  // (arm_page), so its page cannot call the program as the opener.
  auto* popup = GTK_WIDGET(webkit_web_view_new_with_related_view(view));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 600, 700);
  gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(w->window));
  gtk_container_add(GTK_CONTAINER(win), popup);
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
  g_signal_connect(popup, "close", G_CALLBACK(on_popup_close), nullptr);
  return popup;
}

void on_view_close(WebKitWebView*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->window) gtk_widget_destroy(w->window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->st->host) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::CloseRequested});
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  g_signal_handlers_disconnect_by_data(w->window, w);
  w->window = nullptr;
  w->st->window_gone(w);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->st->host) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Focused});
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  if (w->st->host) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Unfocused});
  return FALSE;
}
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  bool moved = e->x != w->last_x || e->y != w->last_y;
  bool resized = e->width != w->last_w || e->height != w->last_h;
  w->last_x = e->x, w->last_y = e->y, w->last_w = e->width, w->last_h = e->height;
  if (w->st->host && moved) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Moved});
  if (w->st->host && resized) w->st->host->on_window_event(WindowEvent{w->label, WindowEventKind::Resized});
  return FALSE;
}

struct EvalJob {
  std::weak_ptr<State> st;
  std::function<void(Result<Json>)> done;
};

void on_eval_done(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(p));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (!v) {
    std::string text = err && err->message ? err->message : "script failed";
    if (err) g_error_free(err);
    job->done(fail(std::move(text)));
    return;
  }
  Json out = nullptr;
  if (!jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
    GStr j{jsc_value_to_json(v, 0)};
    if (j.p) {
      out = Json::parse(j.p, nullptr, false);
      if (out.is_discarded()) out = nullptr;
    }
  }
  g_object_unref(v);
  job->done(std::move(out));
}

// The tray icon image as a PNG file (the indicator takes icons by file name).
Result<std::string> write_icon(State& st, const std::string& id, const config::Icon& icon) {
  if (st.tray_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zeva-tray-XXXXXX").string();
    if (!g_mkdtemp(tmpl.data())) return fail("tray icon folder: cannot create");
    st.tray_dir = tmpl;
  }
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4)
    return fail("tray icon: malformed image");
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                           int(icon.height), int(icon.width * 4), nullptr, nullptr);
  // A fresh file name per image: the indicator caches icons by name.
  std::string path = fmt::format("{}/{}-{}.png", st.tray_dir, id, random_token().substr(0, 8));
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string text = err ? err->message : "unknown";
    if (err) g_error_free(err);
    return fail("tray icon: " + text);
  }
  return path;
}

struct MenuItemTag {
  State* st;
  std::string tray, item;
};

void on_menu_item(GtkMenuItem*, gpointer p) {
  auto* tag = static_cast<MenuItemTag*>(p);
  if (tag->st->host) tag->st->host->on_tray(TrayEvent{tag->tray, TrayEventKind::MenuItem, tag->item});
}

GtkWidget* build_menu(State& st, const std::string& tray, const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : items) {
    GtkWidget* mi = nullptr;
    if (it.separator || it.id.empty()) {
      mi = gtk_separator_menu_item_new();
    } else {
      mi = gtk_menu_item_new_with_label(it.text.c_str());
      gtk_widget_set_sensitive(mi, it.enabled);
      auto* tag = new MenuItemTag{&st, tray, it.id};
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_item), tag,
                            [](gpointer d, GClosure*) { delete static_cast<MenuItemTag*>(d); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  return menu;
}

// One print job without a dialog: its outcome goes to done once, when the engine reports the end.
struct PrintJob {
  std::function<void(Result<void>)> done;
  std::optional<std::string> error;
};

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer p) {
  auto* job = static_cast<PrintJob*>(p);
  job->error = error && error->message ? error->message : "print failed";
}

void on_print_finished(WebKitPrintOperation* op, gpointer p) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(p));
  g_signal_handlers_disconnect_by_data(op, p);
  auto done = std::move(job->done);
  Result<void> outcome = job->error ? Result<void>(fail(*job->error)) : Result<void>();
  g_object_unref(op);
  if (done) done(std::move(outcome));
}

void start_print(WebKitWebView* view, const PrintSettings& s, std::function<void(Result<void>)> done) {
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  GtkPrintSettings* ps = gtk_print_settings_new();
  if (!s.printer.empty()) gtk_print_settings_set_printer(ps, s.printer.c_str());
  gtk_print_settings_set_n_copies(ps, int(std::max<uint32_t>(1, s.copies)));
  GtkPageOrientation orientation = s.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT;
  gtk_print_settings_set_orientation(ps, orientation);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_orientation(setup, orientation);
  if (s.page_width_mm && s.page_height_mm && *s.page_width_mm > 0 && *s.page_height_mm > 0) {
    GtkPaperSize* paper = gtk_paper_size_new_custom("zeva-page", "zeva-page", *s.page_width_mm, *s.page_height_mm, GTK_UNIT_MM);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_print_settings_set_paper_size(ps, paper);
    gtk_paper_size_free(paper);
    double m = std::max(0.0, s.margin_mm);
    gtk_page_setup_set_top_margin(setup, m, GTK_UNIT_MM);
    gtk_page_setup_set_bottom_margin(setup, m, GTK_UNIT_MM);
    gtk_page_setup_set_left_margin(setup, m, GTK_UNIT_MM);
    gtk_page_setup_set_right_margin(setup, m, GTK_UNIT_MM);
  }
  // Backgrounds are a setting of the view; the engine prints no header or footer of its own, so
  // header_footer has nothing to switch here.
  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), s.backgrounds);
  webkit_print_operation_set_print_settings(op, ps);
  webkit_print_operation_set_page_setup(op, setup);
  g_object_unref(ps);
  g_object_unref(setup);
  auto* job = new PrintJob{std::move(done), std::nullopt};
  g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(op, "finished", G_CALLBACK(on_print_finished), job);
  webkit_print_operation_print(op);
}

// The web view profile (cookies, storage, cache): the local application-data folder + "webview",
// found as AppPaths::for_user finds that folder.
std::filesystem::path default_profile_dir() {
  std::filesystem::path data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
    data = x;
  } else {
    const char* h = std::getenv("HOME");
    data = std::filesystem::path(h && *h ? h : "/tmp") / ".local" / "share";
  }
  return data / std::string(config::kIdentifier) / "webview";
}

class GtkRuntime final : public WindowRuntime {
 public:
  explicit GtkRuntime(const std::filesystem::path& profile) : st_(std::make_shared<State>()) {
    st_->ui_thread = std::this_thread::get_id();
    std::string data = profile.string();
    std::string cache = (profile / "cache").string();
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
    st_->context = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(st_->context, kScheme, on_scheme_request, st_.get(), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(st_->context);
    // Secure: reachable from https pages without mixed-content blocking; CORS-enabled: fetch() works.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  }

  ~GtkRuntime() override {
    // The host may already be half destroyed (it owns this runtime): nothing is reported from here.
    st_->host = nullptr;
    // Windows first: their signal handlers point into the state.
    while (!st_->windows.empty()) {
      WebWin* w = st_->windows.back().get();
      if (w->window) gtk_widget_destroy(w->window);
      else st_->window_gone(w);
    }
    // Let the engine finish tearing the views down before the state goes.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  std::string name() const override { return "gtk"; }
  void attach(RuntimeHost* host) override { st_->host = host; }

  int run(std::function<void()> on_started) override {
    st_->ui_thread = std::this_thread::get_id();
    // Runs before anything queued earlier: the setup creates the windows that those jobs may need.
    {
      std::lock_guard lk(st_->qmu);
      st_->queue.push_front([on_started = std::move(on_started)] {
        if (on_started) on_started();
      });
      if (!st_->drain_scheduled) {
        st_->drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &State::drain, new std::shared_ptr<State>(st_), &State::free_ref);
      }
    }
    st_->loop_running = true;
    gtk_main();
    st_->loop_running = false;
    return st_->exit_code;
  }

  bool is_ui_thread() const override { return std::this_thread::get_id() == st_->ui_thread; }
  void post(std::function<void()> fn) override { st_->post(std::move(fn)); }

  void exit(int code) override {
    std::weak_ptr<State> ws = st_;
    st_->post([ws, code] {
      auto st = ws.lock();
      if (!st) return;
      st->exit_code = code;
      if (st->loop_running && gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void deliver(const std::string& webview, PageMessage msg) override {
    std::weak_ptr<State> ws = st_;
    st_->post([ws, webview, msg = std::move(msg)] {
      auto st = ws.lock();
      if (!st) return;
      WebWin* w = st->find(webview);
      if (!w) return;
      w->inbox.push(msg);
      st->flush(*w);
    });
  }

  Result<void> create_window(const config::WindowConfig& cfg, const WebviewInit& init) override {
    if (st_->find(cfg.label)) return fail(fmt::format("a window with label `{}` already exists", cfg.label));
    auto w = std::make_unique<WebWin>();
    w->st = st_.get();
    w->label = cfg.label;
    w->cfg = cfg;
    w->invoke_key = init.invoke_key;

    w->ucm = webkit_user_content_manager_new();
    for (const auto& s : init.scripts) {
      WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->ucm, us);
      webkit_user_script_unref(us);
    }
    g_signal_connect(w->ucm, "script-message-with-reply-received::zeva", G_CALLBACK(on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    if (cfg.user_agent) webkit_settings_set_user_agent(settings, cfg.user_agent->c_str());
    // The browser switches the program asks for: media without a user gesture, printing without a
    // dialog (the print handler below). Shared array buffers have no switch in this engine.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Diagnostics: the pages' console on standard output.
    if (const char* c = std::getenv("ZEVA_WEBVIEW_CONSOLE"); c && std::string_view(c) == "1")
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st_->context, "user-content-manager",
                                              w->ucm, "settings", settings, "is-ephemeral",
                                              cfg.incognito ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    w->view = view;
    if (cfg.background_color) {
      GdkRGBA c{cfg.background_color->r / 255.0, cfg.background_color->g / 255.0, cfg.background_color->b / 255.0,
                cfg.background_color->a / 255.0};
      webkit_web_view_set_background_color(view, &c);
    }

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), int(std::lround(cfg.width)), int(std::lround(cfg.height)));
    if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
      GdkGeometry g{};
      int mask = 0;
      if (cfg.min_width || cfg.min_height) {
        g.min_width = int(std::lround(cfg.min_width.value_or(1)));
        g.min_height = int(std::lround(cfg.min_height.value_or(1)));
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (cfg.max_width || cfg.max_height) {
        g.max_width = int(std::lround(cfg.max_width.value_or(G_MAXSHORT)));
        g.max_height = int(std::lround(cfg.max_height.value_or(G_MAXSHORT)));
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GdkWindowHints(mask));
    }
    gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
    gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
    // A window that cannot be resized takes its content's requested size, not the default size.
    if (!cfg.resizable)
      gtk_widget_set_size_request(GTK_WIDGET(view), int(std::lround(cfg.width)), int(std::lround(cfg.height)));
    gtk_window_set_deletable(GTK_WINDOW(win), cfg.closable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), cfg.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(win), cfg.always_on_top);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), cfg.focus);
    if (cfg.x && cfg.y) gtk_window_move(GTK_WINDOW(win), int(std::lround(*cfg.x)), int(std::lround(*cfg.y)));
    else if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(win));
    if (cfg.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
    if (cfg.background_color) {
      // The window shows this colour until the page paints.
      GtkCssProvider* css = gtk_css_provider_new();
      std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", cfg.background_color->r,
                                     cfg.background_color->g, cfg.background_color->b, cfg.background_color->a / 255.0);
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    WebWin* raw = w.get();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), raw);
    g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), raw);
    g_signal_connect(view, "print", G_CALLBACK(on_print), raw);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), raw);
    st_->windows.push_back(std::move(w));

    // Realized even while hidden, so that the page loads and runs before the first show.
    gtk_widget_realize(win);
    if (cfg.visible) {
      gtk_widget_show(win);
      if (cfg.x && cfg.y) gtk_window_move(GTK_WINDOW(win), int(std::lround(*cfg.x)), int(std::lround(*cfg.y)));
    }
    std::string url = cfg.url.empty() ? "about:blank" : cfg.url;
    webkit_web_view_load_uri(view, url.c_str());
    return {};
  }

  bool has_window(const std::string& label) const override { return st_->find(label) != nullptr; }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (auto& w : st_->windows) out.push_back(w->label);
    return out;
  }

  Result<void> close_window(const std::string& label) override {
    WebWin* w = TRY(get(label));
    if (w->window) gtk_widget_destroy(w->window);
    return {};
  }
  Result<void> show(const std::string& label) override {
    WebWin* w = TRY(get(label));
    gtk_widget_show(w->window);
    if (w->cfg.x && w->cfg.y && w->last_w == 0) gtk_window_move(GTK_WINDOW(w->window), int(*w->cfg.x), int(*w->cfg.y));
    return {};
  }
  Result<void> hide(const std::string& label) override {
    WebWin* w = TRY(get(label));
    gtk_widget_hide(w->window);
    return {};
  }
  Result<void> set_focus(const std::string& label) override {
    WebWin* w = TRY(get(label));
    // Focus never shows a hidden window (present() would map it).
    if (gtk_widget_get_visible(w->window)) gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  }
  Result<void> unminimize(const std::string& label) override {
    WebWin* w = TRY(get(label));
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }
  Result<bool> is_visible(const std::string& label) const override {
    WebWin* w = TRY(get(label));
    return gtk_widget_get_visible(w->window) ? true : false;
  }
  Result<void> set_decorations(const std::string& label, bool on) override {
    WebWin* w = TRY(get(label));
    gtk_window_set_decorated(GTK_WINDOW(w->window), on);
    return {};
  }
  Result<void> set_always_on_top(const std::string& label, bool on) override {
    WebWin* w = TRY(get(label));
    gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    return {};
  }
  Result<void> set_size(const std::string& label, LogicalSize s) override {
    WebWin* w = TRY(get(label));
    if (!(s.width > 0 && s.height > 0)) return fail("window size must be positive");
    int wd = int(std::lround(s.width)), ht = int(std::lround(s.height));
    if (!gtk_window_get_resizable(GTK_WINDOW(w->window))) gtk_widget_set_size_request(GTK_WIDGET(w->view), wd, ht);
    gtk_window_resize(GTK_WINDOW(w->window), wd, ht);
    return {};
  }
  Result<LogicalSize> size(const std::string& label) const override {
    WebWin* w = TRY(get(label));
    int wd = 0, ht = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &wd, &ht);
    return LogicalSize{double(wd), double(ht)};
  }
  Result<void> set_position(const std::string& label, LogicalPosition p) override {
    WebWin* w = TRY(get(label));
    // Remembered, so that a hidden window shown later lands there too.
    w->cfg.x = p.x;
    w->cfg.y = p.y;
    gtk_window_move(GTK_WINDOW(w->window), int(std::lround(p.x)), int(std::lround(p.y)));
    return {};
  }
  Result<LogicalPosition> position(const std::string& label) const override {
    WebWin* w = TRY(get(label));
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    return LogicalPosition{double(x), double(y)};
  }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    WebWin* w = TRY(get(label));
    if (url.empty()) return fail("empty address");
    webkit_web_view_load_uri(w->view, url.c_str());
    return {};
  }
  Result<std::string> url(const std::string& label) const override {
    WebWin* w = TRY(get(label));
    return w->committed_url;
  }
  Result<void> eval(const std::string& label, const std::string& script) override {
    WebWin* w = TRY(get(label));
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  }
  Result<void> eval_with_result(const std::string& label, const std::string& script,
                                std::function<void(Result<Json>)> done) override {
    WebWin* w = TRY(get(label));
    auto* job = new EvalJob{st_, std::move(done)};
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        on_eval_done, job);
    return {};
  }

  Result<void> load_html(const std::string& label, const std::string& html) override {
    WebWin* w = TRY(get(label));
    webkit_web_view_load_html(w->view, html.c_str(), nullptr);
    return {};
  }

  Result<void> print(const std::string& label, const PrintSettings& settings,
                     std::function<void(Result<void>)> done) override {
    WebWin* w = TRY(get(label));
    start_print(w->view, settings, std::move(done));
    return {};
  }

  Result<void> tray_create(const TraySpec& spec) override {
    if (st_->trays.count(spec.id)) return fail(fmt::format("tray `{}` already exists", spec.id));
    std::string icon = TRY(write_icon(*st_, spec.id, spec.icon));
    AppIndicator* ind = app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return fail("tray: the indicator could not be created");
    app_indicator_set_icon_full(ind, icon.c_str(), spec.tooltip.c_str());
    // The indicator has no tooltip; its title is what the desktop shows in its place.
    app_indicator_set_title(ind, spec.tooltip.c_str());
    GtkWidget* menu = build_menu(*st_, spec.id, spec.menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    st_->trays[spec.id] = Tray{ind, menu, icon};
    return {};
  }
  Result<void> tray_set_tooltip(const std::string& tray, const std::string& text) override {
    auto it = st_->trays.find(tray);
    if (it == st_->trays.end()) return fail(fmt::format("tray `{}` not found", tray));
    app_indicator_set_title(it->second.indicator, text.c_str());
    app_indicator_set_icon_full(it->second.indicator, it->second.icon_path.c_str(), text.c_str());
    return {};
  }
  Result<void> tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) override {
    auto it = st_->trays.find(tray);
    if (it == st_->trays.end()) return fail(fmt::format("tray `{}` not found", tray));
    GtkWidget* m = build_menu(*st_, tray, menu);
    app_indicator_set_menu(it->second.indicator, GTK_MENU(m));
    if (it->second.menu) g_object_unref(it->second.menu);
    it->second.menu = m;
    return {};
  }

 private:
  Result<WebWin*> get(const std::string& label) const {
    WebWin* w = st_->find(label);
    if (!w || !w->window) return fail(fmt::format("window `{}` not found", label));
    return w;
  }

  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<WindowRuntime> make_gtk_runtime_if_display(std::string* why, const std::filesystem::path& profile) {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) {
    if (why) *why = "no display ($DISPLAY and $WAYLAND_DISPLAY are unset)";
    return nullptr;
  }
  static bool initialised = false;
  if (!initialised) {
    if (!gtk_init_check(nullptr, nullptr)) {
      if (why) *why = "GTK could not open the display";
      return nullptr;
    }
    initialised = true;
  }
  return std::make_unique<GtkRuntime>(profile.empty() ? default_profile_dir() : profile);
}

}  // namespace zeva::shell::gtk
