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
  // Raw channel bytes beyond this many waiting bytes are dropped (a page that stopped pulling must not
  // make the program grow without bound). Answers are never dropped.
  static constexpr size_t kMaxWaitingRawBytes = 64u << 20;

  void answer(uint64_t call, const IpcAnswer& a);
  void push(const PageMessage& m);
  // A new document replaced the page: what waited for the old one is dropped.
  void clear();

  bool empty() const { return entries_.empty(); }
  size_t waiting_raw_bytes() const { return block_.size(); }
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
  std::string add_block(const Bytes& bytes);

  std::vector<std::string> entries_;
  Bytes block_;
  uint64_t dropped_ = 0;
};

// JSON text of a value for the page: never throws; ill-formed UTF-8 in strings becomes U+FFFD.
std::string page_json(const Json& v);

}  // namespace zeva::shell::gtk
