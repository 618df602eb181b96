// The IPC transport of the GTK runtime: page messages in (only from the relay's script world, with the
// committed document's key), answers as message replies or through the ordered inbox, raw bytes
// through the custom scheme.
#include <fmt/format.h>

#include <cmath>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "shell/gtk/gtk_state.hpp"
#include "zeva_page_relay_script.hpp"

namespace zeva::shell::gtk {
namespace {

// Answers a request of our scheme with a body (possibly empty), never cached.
void finish_with(WebKitURISchemeRequest* req, int status, GInputStream* body, gint64 size, const char* content_type) {
  GObj<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(body, size));
  webkit_uri_scheme_response_set_status(resp.get(), status, nullptr);
  if (content_type) webkit_uri_scheme_response_set_content_type(resp.get(), content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

void finish_empty(WebKitURISchemeRequest* req, int status) {
  GObj<GInputStream> s(g_memory_input_stream_new());
  finish_with(req, status, s.get(), 0, nullptr);
}

HeldReply hold(JSCValue* v, WebKitScriptMessageReply* reply) {
  return HeldReply{ReplyPtr(webkit_script_message_reply_ref(reply)), g_ref(jsc_value_get_context(v))};
}

// The document a channel message was sent for (0 for other messages).
uint64_t document_of(const PageMessage& m) {
  if (auto* c = std::get_if<ChannelMessage>(&m)) return c->document;
  if (auto* e = std::get_if<ChannelEnd>(&m)) return e->document;
  return 0;
}

void log_key_mismatch(State& st) {
  // Never the key itself: only that a mismatch happened.
  if (!st.key_mismatch_logged) log(Level::Warn, kTarget, "a page message came with the wrong document key");
  st.key_mismatch_logged = true;
}

}  // namespace

void HeldReply::refuse(const char* why) {
  if (!reply) return;
  webkit_script_message_reply_return_error_message(reply.get(), why);
  reply.reset();
  ctx.reset();
}

void HeldReply::give(const std::string* text) {
  if (!reply) return;
  GObj<JSCValue> v(text ? jsc_value_new_string(ctx.get(), text->c_str()) : jsc_value_new_null(ctx.get()));
  webkit_script_message_reply_return_value(reply.get(), v.get());
  reply.reset();
  ctx.reset();
}

void drop_waiting(WebWin& w, const char* why) {
  w.pull.refuse(why);
  for (auto& [call, r] : w.calls) r.refuse(why);
  w.calls.clear();
  w.arriving.clear();
  w.arriving_bytes = 0;
}

// ---- program -> page
void State::release_answers(WebWin& w) {
  for (const auto& t : w.raw_tokens) raw.erase(t);
  w.raw_tokens.clear();
  std::exchange(w.budget, std::make_shared<AnswerBudget>())->close();
}

void State::flush(WebWin& w) {
  if (!w.pull || w.inbox.empty()) return;
  if (w.inbox.dropped() > 0)
    logf(Level::Warn, kTarget, "page of `{}` is not reading its channels: {} messages dropped", w.label,
         w.inbox.dropped());
  auto batch = w.inbox.take();
  std::string token;
  if (!batch.block.empty()) {
    token = random_token();
    RawBlock block{w.label, w.generation, {}};
    for (auto& piece : batch.block) {
      auto* owned = new BlockPiece(std::move(piece));
      block.pieces.emplace_back(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                           [](gpointer p) { delete static_cast<BlockPiece*>(p); }, owned));
    }
    raw[token] = std::move(block);
    w.raw_tokens.push_back(token);
    while (w.raw_tokens.size() > kMaxRawBlocksPerPage) {
      raw.erase(w.raw_tokens.front());
      w.raw_tokens.pop_front();
    }
  }
  std::string text = PageInbox::batch_text(batch, token);
  w.pull.give(&text);
}

void State::answer(WebWin& w, ReadyAnswer a) {
  auto it = w.calls.find(a.call);
  if (it != w.calls.end()) {
    HeldReply r = std::move(it->second);
    w.calls.erase(it);
    // Nothing waits before it: the reply is the quickest way, and keeps the page's one order (the
    // page handles replies and batches in the order they arrive). Raw bytes cannot ride in a reply,
    // and a long answer goes in the block, so that this thread never copies it into a script value.
    if (w.inbox.empty()) {
      if (auto text = PageInbox::reply_text(a)) {
        r.give(&*text);
        return;
      }
    }
    r.give(nullptr);
  }
  w.inbox.answer(std::move(a));
  flush(w);
}

Responder State::responder_for(WebWin& w, uint64_t call) {
  std::weak_ptr<State> ws = weak_from_this();
  std::string label = w.label;
  uint64_t gen = w.generation;
  std::weak_ptr<AnswerBudget> budget = w.budget;
  return Responder([ws, label, gen, call, budget](IpcAnswer a) {
    auto s = ws.lock();
    if (!s) return;
    // The answer's text is written here, on the thread that answers (a pool's, for a command that ran
    // off the UI thread): the UI thread only moves it on.
    ReadyAnswer ready = PageInbox::ready(call, std::move(a));
    if (auto b = budget.lock()) ready.held = AnswerBudget::hold(b, ready.bytes());
    auto job = [ws, label, gen, a = std::move(ready)]() mutable {
      auto st = ws.lock();
      if (!st) return;
      WebWin* w = st->find(label);
      if (!w || w->generation != gen) return;  // the page that asked is gone
      st->answer(*w, std::move(a));
    };
    // A command that answers inside the call (on the UI thread, nothing queued before it) needs no
    // trip through the queue.
    if (s->may_run_now()) job();
    else s->post(std::move(job));
  }, budget);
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

void State::hand_on_arrived(WebWin& w) {
  while (!w.arriving.empty() && w.arriving.front()->read) {
    std::shared_ptr<ArrivingCall> c = std::move(w.arriving.front());
    w.arriving.pop_front();
    w.arriving_bytes -= c->bytes;
    if (!*c->read) {
      if (auto held = w.calls.find(c->id); held != w.calls.end()) {
        held->second.refuse(c->read->error().c_str());
        w.calls.erase(held);
      }
      continue;
    }
    deliver_call(w, c->id, std::move((*c->read)->command), std::move((*c->read)->body), w.invoke_key);
  }
}

namespace {

// One thread reads the large arguments of every page, one after the other: a page's large calls wait
// for each other, never the UI thread.
ThreadPool& argument_reader() {
  static ThreadPool pool("zeva-call-args", 0, 1);
  return pool;
}

// Reads a call's arguments: in place when they are short and no call of the page waits before it,
// else off the UI thread, the call then handed on after those before it.
void read_call(State& st, WebWin& w, uint64_t id, std::string_view text) {
  auto c = std::make_shared<ArrivingCall>();
  c->id = id;
  c->bytes = text.size();
  if (text.size() <= kCallArgumentsReadInPlace) {
    c->read = parse_call_message(text);
  } else {
    argument_reader().post([ws = st.weak_from_this(), label = w.label, gen = w.generation, c, text = std::string(text)] {
      auto read = parse_call_message(text);
      auto s = ws.lock();
      if (!s) return;
      s->post([ws, label, gen, c, read = std::move(read)]() mutable {
        auto st = ws.lock();
        WebWin* w = st ? st->find(label) : nullptr;
        if (!w || w->generation != gen) return;  // the page that called is gone
        c->read = std::move(read);
        st->hand_on_arrived(*w);
      });
    });
  }
  w.arriving.push_back(std::move(c));
  w.arriving_bytes += text.size();
  st.hand_on_arrived(w);
}

}  // namespace

// The relay's message is one text: the document's key, then "p" (a pull) or "i<call>:<JSON [command,
// arguments]>" (a call).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer p) {
  auto* w = static_cast<WebWin*>(p);
  State* st = w->st;
  if (!jsc_value_is_string(v)) {
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return TRUE;
  }
  std::string text = GStr(jsc_value_to_string(v)).str();
  // The relay of the committed document holds its key; a popup's relay (it shares this handler) and a
  // document that is gone do not.
  const std::string& key = w->document_key;
  if (key.empty() || text.size() <= key.size() || text.compare(0, key.size(), key) != 0) {
    log_key_mismatch(*st);
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  std::string_view rest = std::string_view(text).substr(key.size() + 1);
  char type = text[key.size()];
  if (type == 'p' && rest.empty()) {
    w->pull.refuse("replaced by a newer pull");
    w->pull = hold(v, reply);
    st->flush(*w);
    return TRUE;
  }
  if (type == 'i') {
    size_t colon = rest.find(':');
    uint64_t id = 0;
    bool ok = colon != std::string_view::npos && colon > 0 && colon <= 15;
    for (size_t i = 0; ok && i < colon; ++i) {
      ok = rest[i] >= '0' && rest[i] <= '9';
      id = id * 10 + static_cast<uint64_t>(rest[i] - '0');
    }
    if (!ok || id == 0) {
      webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
      return TRUE;
    }
    // [command, arguments]; one over the cap is refused by its size (the reader answers so without
    // reading it), and so is one that would take the page's calls waiting to be read past theirs.
    const std::string_view message = rest.substr(colon + 1);
    if (message.size() > kMaxCallArgumentBytes) {
      webkit_script_message_reply_return_error_message(reply, parse_call_message(message).error().c_str());
      return TRUE;
    }
    if (w->arriving_bytes + message.size() > kMaxArrivingArgumentBytes) {
      const std::string refused = fmt::format("invalid IPC message: the calls waiting to be read already hold {} MiB",
                                              kMaxArrivingArgumentBytes >> 20);
      webkit_script_message_reply_return_error_message(reply, refused.c_str());
      return TRUE;
    }
    if (auto old = w->calls.find(id); old != w->calls.end()) old->second.refuse("call number reused");
    w->calls[id] = hold(v, reply);
    read_call(*st, *w, id, message);
    return TRUE;
  }
  webkit_script_message_reply_return_error_message(reply, "unknown message");
  return TRUE;
}

namespace {

void serve_raw(State& st, WebWin& w, WebKitURISchemeRequest* req, const std::string& token) {
  auto it = st.raw.find(token);
  if (it == st.raw.end() || it->second.label != w.label || it->second.generation != w.generation)
    return finish_empty(req, 404);
  RawBlock block = std::move(it->second);
  st.raw.erase(it);
  std::erase(w.raw_tokens, token);
  // One stream over the pieces, each read where it lies.
  GObj<GInputStream> s(g_memory_input_stream_new());
  gint64 size = 0;
  for (const auto& piece : block.pieces) {
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(s.get()), piece.get());
    size += static_cast<gint64>(g_bytes_get_size(piece.get()));
  }
  finish_with(req, 200, s.get(), size, "application/octet-stream");
}

// /invoke/<document key>/<call>/<command, percent-encoded>, the arguments' bytes as the body.
void serve_bytes_call(State& st, WebWin& w, WebKitURISchemeRequest* req, const std::string& rest) {
  auto s1 = rest.find('/');
  auto s2 = s1 == std::string::npos ? std::string::npos : rest.find('/', s1 + 1);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (s2 == std::string::npos || !method || std::string_view(method) != "POST") return finish_empty(req, 400);
  std::string key = rest.substr(0, s1);
  if (w.document_key.empty() || key != w.document_key) {
    log_key_mismatch(st);
    return finish_empty(req, 403);
  }
  std::string call_text = rest.substr(s1 + 1, s2 - s1 - 1);
  GStr cmd(g_uri_unescape_string(rest.substr(s2 + 1).c_str(), nullptr));
  uint64_t call = 0;
  if (call_text.empty() || call_text.size() > 15 || !cmd) return finish_empty(req, 400);
  for (char c : call_text) {
    if (c < '0' || c > '9') return finish_empty(req, 400);
    call = call * 10 + static_cast<uint64_t>(c - '0');
  }
  Bytes body;
  if (GObj<GInputStream> in{webkit_uri_scheme_request_get_http_body(req)}) {
    uint8_t buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(in.get(), buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      if (body.size() + static_cast<size_t>(n) > kMaxCallBodyBytes) return finish_empty(req, 413);
      body.insert(body.end(), buf, buf + n);
    }
  }
  st.deliver_call(w, call, cmd.str(), InvokeBody::from_bytes(std::move(body)), w.invoke_key);
  finish_empty(req, 204);
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* req, gpointer p) {
  auto* st = static_cast<State*>(p);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  WebWin* w = view ? st->find_view(view) : nullptr;
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::string path = raw_path ? raw_path : "";
  if (!w) return finish_empty(req, 404);
  if (starts_with(path, "/raw/")) return serve_raw(*st, *w, req, path.substr(5));
  if (starts_with(path, "/invoke/")) return serve_bytes_call(*st, *w, req, path.substr(8));
  finish_empty(req, 404);
}

namespace {

// A script for the top frame at document start, in the named world (nullptr: the page's own).
void add_script(WebKitUserContentManager* ucm, std::string_view source, const char* world) {
  std::string text(source);
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>> us(
      world ? webkit_user_script_new_for_world(text.c_str(), frames, when, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, when, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, us.get());
}

}  // namespace

void install_page_scripts(WebWin& w, const WebviewInit& init) {
  w.ucm = GObj<WebKitUserContentManager>(webkit_user_content_manager_new());
  if (w.invoke_key.empty()) return;
  // Top frame only, both of them: frames get neither the page library nor a way to the handler, which
  // exists in the relay's world alone.
  add_script(w.ucm.get(), page::kPageRelayScript, kWorldName);
  for (const auto& s : init.scripts) add_script(w.ucm.get(), s, nullptr);
  g_signal_connect(w.ucm.get(), "script-message-with-reply-received::zeva", G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm.get(), kHandlerName, kWorldName);
}

// A key for this document only, handed to the relay in its own world: page scripts never see it, and
// once the next document commits it opens nothing.
void arm_page(WebWin& w) {
  if (w.invoke_key.empty()) return;
  w.document_key = random_token();
  std::string script = fmt::format(
      "(function (k) {{ if (window.__zevaArm) window.__zevaArm(k); else window.__zevaKey = k; }})({});",
      page_json(Json(w.document_key)));
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), kWorldName, nullptr, nullptr,
                                      nullptr, nullptr);
}

void refuse_page_calls(WebKitWebView* view, const char* why) {
  std::string script = fmt::format(
      "(function (w) {{ if (window.__zevaDeny) window.__zevaDeny(w); else window.__zevaDenied = w; }})({});",
      page_json(Json(why)));
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), kWorldName, nullptr, nullptr, nullptr,
                                      nullptr);
}

void GtkRuntime::deliver(const std::string& webview, PageMessage msg) {
  std::weak_ptr<State> ws = st_;
  st_->post([ws, webview, msg = std::move(msg)]() mutable {
    auto st = ws.lock();
    if (!st) return;
    WebWin* w = st->find(webview);
    if (!w) return;
    // A channel belongs to the document that opened it: what was sent for an older one is dropped
    // here, so it can never reach a channel of the same number in the page that replaced it.
    if (uint64_t doc = document_of(msg); doc != 0 && st->host && st->host->document_of(webview) != doc) return;
    w->inbox.push(std::move(msg));
    st->flush(*w);
  });
}

}  // namespace zeva::shell::gtk
