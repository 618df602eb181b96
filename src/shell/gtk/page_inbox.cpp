#include "shell/gtk/page_inbox.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace zeva::shell::gtk {

std::string page_json(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PageInbox::add_block(const Bytes& bytes) {
  size_t off = block_.size();
  block_.insert(block_.end(), bytes.begin(), bytes.end());
  return fmt::format("{},{}", off, bytes.size());
}

void PageInbox::answer(uint64_t call, const IpcAnswer& a) {
  switch (a.kind) {
    case IpcAnswer::Kind::Json:
      entries_.push_back(fmt::format("[\"a\",{},0,{}]", call, page_json(a.json)));
      break;
    case IpcAnswer::Kind::Error:
      entries_.push_back(fmt::format("[\"a\",{},1,{}]", call, page_json(Json(a.error))));
      break;
    case IpcAnswer::Kind::Raw:
      entries_.push_back(fmt::format("[\"a\",{},2,{}]", call, add_block(a.raw)));
      break;
  }
}

void PageInbox::push(const PageMessage& m) {
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, EventMessage>) {
          if (msg.handlers.empty()) return;  // nobody in this page listens
          Json ids = Json::array();
          for (uint32_t h : msg.handlers) ids.push_back(h);
          entries_.push_back(fmt::format("[\"e\",{},{},{}]", page_json(Json(msg.event)), page_json(msg.payload),
                                         ids.dump()));
        } else if constexpr (std::is_same_v<T, ChannelMessage>) {
          if (msg.is_raw) {
            if (block_.size() + msg.raw.size() > kMaxWaitingRawBytes) {
              ++dropped_;
              return;
            }
            entries_.push_back(fmt::format("[\"c\",{},2,{}]", msg.channel, add_block(msg.raw)));
          } else {
            entries_.push_back(fmt::format("[\"c\",{},0,{}]", msg.channel, page_json(msg.json)));
          }
        } else {
          entries_.push_back(fmt::format("[\"x\",{}]", msg.channel));
        }
      },
      m);
}

void PageInbox::clear() {
  entries_.clear();
  block_.clear();
  block_.shrink_to_fit();
  dropped_ = 0;
}

PageInbox::Batch PageInbox::take() {
  Batch b;
  b.entries.swap(entries_);
  b.block.swap(block_);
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
