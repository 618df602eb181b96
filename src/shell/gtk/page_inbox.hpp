// Everything the program sends to one page, in one order: answers to its calls, channel messages,
// channel ends and events. The page pulls the inbox as batches (see the transport notes in
// shell/page/zeva_page.js); a batch is a JSON text plus, when raw bytes are part of it, one block of
// bytes that the page fetches separately.
//
// Not thread-safe: the runtime uses it on the UI thread only. An answer is made ready for it
// (ready(): its JSON text written) where the answer is given, so that the UI thread only moves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "shell/ipc.hpp"

namespace zeva::shell::gtk {

// A piece of a batch's block, owned once and handed on without a copy: the bytes of a raw answer or
// message, or the JSON text of a long answer. A block is its pieces in order; they are never joined.
// A piece of an answer keeps the answer's place in its page's budget (IpcAnswer::held) until the piece
// goes: the page fetched the block, or it was dropped.
class BlockPiece {
 public:
  explicit BlockPiece(Bytes b) : v_(std::move(b)) {}
  explicit BlockPiece(std::string s) : v_(std::move(s)) {}
  const uint8_t* data() const;
  size_t size() const;
  void hold(std::shared_ptr<void> held) { held_ = std::move(held); }

 private:
  std::variant<Bytes, std::string> v_;
  std::shared_ptr<void> held_;
};

// An answer made ready for the page: the entry of a short one, or the piece of the block that holds
// a raw answer or the JSON text of a long one.
struct ReadyAnswer {
  uint64_t call = 0;
  std::string entry;                // ["a",call,0,value] or ["a",call,1,text]; empty when in `piece`
  std::optional<BlockPiece> piece;  // the bytes of a raw answer, or the JSON text of a long one
  bool json_text = false;           // `piece` holds JSON text
  std::shared_ptr<void> held;       // the answer's place in its page's budget, kept by the piece
  size_t bytes() const { return piece ? piece->size() : entry.size(); }
};

class PageInbox {
 public:
  // A page that stopped pulling must not make the program grow without bound: channel messages and
  // events beyond these many waiting bytes are dropped (raw bytes and JSON text counted apart).
  // Answers are never dropped.
  static constexpr size_t kMaxWaitingRawBytes = 64u << 20;
  static constexpr size_t kMaxWaitingTextBytes = 16u << 20;
  // An answer whose JSON text is longer than this travels in the block, as bytes the page decodes
  // itself: the UI thread never copies it into a batch text or a script value.
  static constexpr size_t kMaxInlineAnswerBytes = 64u << 10;

  // Writes the answer's JSON text (the work a long answer takes): call it where the answer is given.
  static ReadyAnswer ready(uint64_t call, IpcAnswer a);
  void answer(ReadyAnswer a);
  void answer(uint64_t call, IpcAnswer a) { answer(ready(call, std::move(a))); }
  void push(PageMessage m);
  // The batch text of one short answer on its own (what a call's reply carries); nothing for an
  // answer that travels in the block.
  static std::optional<std::string> reply_text(const ReadyAnswer& a);
  static std::string answer_text(uint64_t call, const IpcAnswer& a) { return *reply_text(ready(call, a)); }
  // A new document replaced the page: what waited for the old one is dropped.
  void clear();

  bool empty() const { return entries_.empty(); }
  size_t waiting_raw_bytes() const { return block_bytes_; }
  size_t waiting_text_bytes() const { return text_bytes_; }
  // Messages dropped because of the cap since the last clear().
  uint64_t dropped() const { return dropped_; }

  struct Batch {
    std::vector<std::string> entries;  // each a JSON array text
    std::vector<BlockPiece> block;     // the bytes the entries point into, in order
  };
  // Takes everything waiting.
  Batch take();
  // The JSON text the page receives: [token or null, entry, ...]. An empty token means no block.
  static std::string batch_text(const Batch& b, const std::string& token);

 private:
  // Adds a piece to the block and returns "off,len".
  std::string add_block(BlockPiece piece);
  void add(std::string entry);
  // Adds a channel message or event unless the waiting text would pass its cap.
  void add_droppable(std::string entry);

  std::vector<std::string> entries_;
  std::vector<std::shared_ptr<void>> entry_holds_;  // short answers' places in the budget, until taken
  size_t text_bytes_ = 0;
  std::vector<BlockPiece> block_;
  size_t block_bytes_ = 0;
  uint64_t dropped_ = 0;
};

// JSON text of a value for the page: never throws; ill-formed UTF-8 in strings becomes U+FFFD.
std::string page_json(const Json& v);

}  // namespace zeva::shell::gtk
