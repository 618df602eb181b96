// Everything the program sends to one page, in one order: answers to its calls, channel messages,
// channel ends and events. The page pulls the inbox as batches (see the transport notes in
// shell/page/zeva_page.js); a batch is a JSON text plus, when raw bytes are part of it, one block of
// bytes that the page fetches separately.
//
// Not thread-safe: the runtime uses it on the UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "shell/ipc.hpp"

namespace zeva::shell::gtk {

class PageInbox {
 public:
  // A page that stopped pulling must not make the program grow without bound: channel messages and
  // events beyond these many waiting bytes are dropped (raw bytes and JSON text counted apart).
  // Answers are never dropped.
  static constexpr size_t kMaxWaitingRawBytes = 64u << 20;
  static constexpr size_t kMaxWaitingTextBytes = 16u << 20;

  void answer(uint64_t call, IpcAnswer a);
  void push(PageMessage m);
  // The batch text of one JSON or error answer on its own (what a call's reply carries).
  static std::string answer_text(uint64_t call, IpcAnswer a);
  // A new document replaced the page: what waited for the old one is dropped.
  void clear();

  bool empty() const { return entries_.empty(); }
  size_t waiting_raw_bytes() const { return block_.size(); }
  size_t waiting_text_bytes() const { return text_bytes_; }
  // Messages dropped because of the cap since the last clear().
  uint64_t dropped() const { return dropped_; }

  struct Batch {
    std::vector<std::string> entries;  // each a JSON array text
    Bytes block;                       // raw bytes the entries point into
  };
  // Takes everything waiting.
  Batch take();
  // The JSON text the page receives: [token or null, entry, ...]. An empty token means no block.
  static std::string batch_text(const Batch& b, const std::string& token);

 private:
  // Adds bytes to the block and returns "off,len".
  std::string add_block(Bytes bytes);
  void add(std::string entry);
  // Adds a channel message or event unless the waiting text would pass its cap.
  void add_droppable(std::string entry);

  std::vector<std::string> entries_;
  size_t text_bytes_ = 0;
  Bytes block_;
  uint64_t dropped_ = 0;
};

// JSON text of a value for the page: never throws; ill-formed UTF-8 in strings becomes U+FFFD.
std::string page_json(const Json& v);

}  // namespace zeva::shell::gtk
