#include "shell/gtk/page_inbox.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace zeva::shell::gtk {

std::string page_json(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PageInbox::add_block(Bytes bytes) {
  size_t off = block_.size();
  size_t n = bytes.size();
  if (block_.empty()) block_ = std::move(bytes);  // the common case (one raw answer): no copy
  else block_.insert(block_.end(), bytes.begin(), bytes.end());
  return fmt::format("{},{}", off, n);
}

void PageInbox::add(std::string entry) {
  text_bytes_ += entry.size();
  entries_.push_back(std::move(entry));
}

void PageInbox::add_droppable(std::string entry) {
  if (text_bytes_ + entry.size() > kMaxWaitingTextBytes) {
    ++dropped_;
    return;
  }
  add(std::move(entry));
}

namespace {

// The entry of a JSON or error answer, between `before` and `after`. An answer already written as
// text becomes the entry where it lies: however large, its bytes are not copied into another text.
std::string answer_entry(uint64_t call, IpcAnswer a, std::string_view before = {}, std::string_view after = {}) {
  if (a.kind == IpcAnswer::Kind::JsonText) {
    a.text.insert(0, fmt::format("{}[\"a\",{},0,", before, call));
    a.text += ']';
    a.text += after;
    return std::move(a.text);
  }
  if (a.kind == IpcAnswer::Kind::Error)
    return fmt::format("{}[\"a\",{},1,{}]{}", before, call, page_json(Json(a.error)), after);
  return fmt::format("{}[\"a\",{},0,{}]{}", before, call, page_json(a.json), after);
}

}  // namespace

std::string PageInbox::answer_text(uint64_t call, IpcAnswer a) { return answer_entry(call, std::move(a), "[null,", "]"); }

void PageInbox::answer(uint64_t call, IpcAnswer a) {
  if (a.kind == IpcAnswer::Kind::Raw) {
    std::string where = add_block(std::move(a.raw));
    add(fmt::format("[\"a\",{},2,{}]", call, where));
    return;
  }
  add(answer_entry(call, std::move(a)));
}

void PageInbox::push(PageMessage m) {
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, EventMessage>) {
          if (msg.handlers.empty()) return;  // nobody in this page listens
          Json ids = Json::array();
          for (uint32_t h : msg.handlers) ids.push_back(h);
          add_droppable(fmt::format("[\"e\",{},{},{}]", page_json(Json(msg.event)), page_json(msg.payload), ids.dump()));
        } else if constexpr (std::is_same_v<T, ChannelMessage>) {
          if (msg.is_raw) {
            if (block_.size() + msg.raw.size() > kMaxWaitingRawBytes) {
              ++dropped_;
              return;
            }
            add(fmt::format("[\"c\",{},2,{}]", msg.channel, add_block(std::move(msg.raw))));
          } else {
            add_droppable(fmt::format("[\"c\",{},0,{}]", msg.channel, page_json(msg.json)));
          }
        } else {
          add(fmt::format("[\"x\",{}]", msg.channel));
        }
      },
      m);
}

void PageInbox::clear() {
  entries_.clear();
  text_bytes_ = 0;
  block_.clear();
  block_.shrink_to_fit();
  dropped_ = 0;
}

PageInbox::Batch PageInbox::take() {
  Batch b;
  b.entries.swap(entries_);
  b.block.swap(block_);
  text_bytes_ = 0;
  return b;
}

std::string PageInbox::batch_text(const Batch& b, const std::string& token) {
  std::string out = "[";
  out += token.empty() ? "null" : page_json(Json(token));
  for (const auto& e : b.entries) {
    out += ',';
    out += e;
  }
  out += ']';
  return out;
}

}  // namespace zeva::shell::gtk
