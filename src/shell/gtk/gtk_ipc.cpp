// The IPC transport of the GTK runtime: page messages in, the ordered inbox out, raw bytes through the
// custom scheme.
#include <fmt/format.h>

#include <cmath>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/gtk/gtk_state.hpp"

namespace zeva::shell::gtk {
namespace {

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

}  // namespace

void drop_pull(WebWin& w, const char* why) {
  if (!w.pull) return;
  webkit_script_message_reply_return_error_message(w.pull, why);
  webkit_script_message_reply_unref(w.pull);
  w.pull = nullptr;
  if (w.pull_ctx) g_object_unref(w.pull_ctx);
  w.pull_ctx = nullptr;
}

// ---- program -> page
void State::forget_raw(WebWin& w) {
  for (const auto& t : w.raw_tokens) {
    auto it = raw.find(t);
    if (it == raw.end()) continue;
    g_bytes_unref(it->second.bytes);
    raw.erase(it);
  }
  w.raw_tokens.clear();
}

void State::flush(WebWin& w) {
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

Responder State::responder_for(WebWin& w, uint64_t call) {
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

void State::deliver_call(WebWin& w, uint64_t call, std::string command, InvokeBody body, std::string key) {
  IncomingCall c;
  c.caller = CallerIdentity{w.label, w.label, w.committed_url};
  c.command = std::move(command);
  c.body = std::move(body);
  c.invoke_key = std::move(key);
  c.responder = responder_for(w, call);
  if (host) host->on_page_call(std::move(c));
}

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

void GtkRuntime::deliver(const std::string& webview, PageMessage msg) {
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

}  // namespace zeva::shell::gtk
