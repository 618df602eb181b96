// What travels between a page and the program: the call as the runtime hands it over, the one answer
// it gets, and the messages the program pushes to a page (answers, events, channel messages).
//
// The caller's identity (window label, web-view label, committed page address) is filled in by the
// runtime from its own web-view state. Nothing the page writes into a message can change it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace zeva::shell {

// Who called: known to the runtime, never read from the message.
struct CallerIdentity {
  std::string window;   // label of the window that holds the web view
  std::string webview;  // label of the web view (equal to the window label for window web views)
  std::string url;      // the page's committed address ("about:blank" before any navigation)
};

// One answer to one call: a JSON value, a JSON value already written as text (what the page gets as
// a JSON answer; the transports splice the text in as it is, never parse or rebuild it), raw bytes
// (never converted to JSON), or an error text (the page's promise is rejected with it as a JSON
// string).
struct IpcAnswer {
  enum class Kind { Json, Raw, Error, JsonText };
  Kind kind = Kind::Json;
  Json json;         // Kind::Json
  Bytes raw;         // Kind::Raw
  std::string error; // Kind::Error
  std::string text;  // Kind::JsonText
  // Counts the answer's bytes against its page's budget (AnswerBudget::hold) until the last copy of it
  // goes: the page took the answer, or it was dropped. Copies that the page never gets (a test's
  // record) leave it out.
  std::shared_ptr<void> held;

  static IpcAnswer ok(Json j) { IpcAnswer a; a.json = std::move(j); return a; }
  static IpcAnswer json_text(JsonText t) { IpcAnswer a; a.kind = Kind::JsonText; a.text = std::move(t.text); return a; }
  static IpcAnswer bytes(Bytes b) { IpcAnswer a; a.kind = Kind::Raw; a.raw = std::move(b); return a; }
  static IpcAnswer err(std::string e) { IpcAnswer a; a.kind = Kind::Error; a.error = std::move(e); return a; }
  bool is_error() const { return kind == Kind::Error; }
  // The bytes the answer carries as raw bytes or text (a JSON tree is counted once it is written).
  size_t bytes() const { return raw.size() + error.size() + text.size(); }
};

// The bytes of one page's answers made and not yet taken by it, and the long work of that page that
// waits for them to be taken. One per document: the runtime makes a new one when a document commits
// and closes the old one, so that what waited for a page that is gone goes with it.
//
// Long work asks admit() when it is about to start (on a heavy worker, holding nothing yet). It starts
// while the answers held, plus what admitted work not yet finished said it would make, leave room for
// its own answer, or when the page holds nothing at all (one answer larger than the budget still
// goes, alone). Otherwise its `retry` is kept, and handed back (to queue the work again, behind what
// came meanwhile) once answers are taken. So the page's answers in flight stay within the budget,
// plus at most what the heavy workers make of work that could not tell its size before it ran.
class AnswerBudget {
 public:
  static constexpr size_t kMaxHeldBytes = 512u << 20;

  explicit AnswerBudget(size_t max_bytes = kMaxHeldBytes) : max_(max_bytes) {}
  ~AnswerBudget() { close(); }
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Counts `bytes` until the last copy of the hold goes. The hold keeps the budget alive.
  static std::shared_ptr<void> hold(const std::shared_ptr<AnswerBudget>& budget, size_t bytes);
  // True: the work starts now, and calls done(bytes) when it answered. False: `retry` is kept (or, on
  // a closed budget, dropped) and the work must not run. `bytes` is what its answer will hold (0: not
  // known before it runs).
  bool admit(size_t bytes, std::function<void()> retry);
  void done(size_t bytes);
  // The document is gone: kept work is dropped, and whatever asks later is refused.
  void close();

  // The bytes of answers made and not yet taken; the work kept waiting for room.
  size_t held_bytes() const;
  size_t waiting() const;
  size_t max_bytes() const { return max_; }

 private:
  void release(size_t held, size_t reserved);
  const size_t max_;
  mutable std::mutex mu_;
  size_t held_ = 0, reserved_ = 0;
  bool closed_ = false;
  std::deque<std::function<void()>> waiting_;
};

// Takes exactly one answer for a call; usable from any thread; cheap to copy (copies share the one
// answer). If every copy is dropped without an answer, the call is answered with an error so that
// the page's promise never hangs.
class Responder {
 public:
  using Sink = std::function<void(IpcAnswer)>;
  Responder() = default;
  // `budget`: the budget of the page's document, for long work that makes the answer (none: no wait).
  explicit Responder(Sink sink, std::weak_ptr<AnswerBudget> budget = {});

  // The first answer wins; later ones are ignored (and return false).
  bool answer(IpcAnswer a) const;
  bool answered() const;
  // Drops the call without any answer (a call that must not be answered, e.g. a wrong invoke key).
  void abandon() const;
  explicit operator bool() const { return static_cast<bool>(state_); }
  std::weak_ptr<AnswerBudget> budget() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A call from a page, as the runtime delivers it to the router (on the UI thread).
struct IncomingCall {
  CallerIdentity caller;
  std::string command;     // as the page sent it: "get_app_version" or "plugin:<module>|<command>"
  InvokeBody body;         // JSON (normally an object) or raw bytes
  std::string invoke_key;  // the key the page script was given; a mismatch drops the call
  Responder responder;     // delivers the one answer back to this page
};

// Messages the program pushes to one web view. The runtime delivers them in the order they were
// handed to WindowRuntime::deliver for that web view (answers and channel messages share one order,
// so a channel message sent after a call's answer never overtakes it).
struct EventMessage {
  std::string event;              // "zeva:celular:aparelho", ...
  Json payload;
  std::vector<uint32_t> handlers; // the page's listener ids for this event in this web view
};
struct ChannelMessage {
  uint32_t channel = 0;  // the number the page gave the channel ("__CHANNEL__:<n>")
  uint64_t document = 0; // the document that opened the channel (RuntimeHost::document_of); 0: unchecked
  uint64_t index = 0;    // 0, 1, 2, ... per channel, in sending order
  bool is_raw = false;
  Json json;             // when !is_raw
  Bytes raw;             // when is_raw (e.g. live video chunks of up to 64 KiB)
};
struct ChannelEnd {      // the last holder dropped the channel; no message follows
  uint32_t channel = 0;
  uint64_t count = 0;    // messages sent in all
  uint64_t document = 0; // as in ChannelMessage
};
using PageMessage = std::variant<EventMessage, ChannelMessage, ChannelEnd>;

}  // namespace zeva::shell
