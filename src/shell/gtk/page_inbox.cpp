/*
 * Gathers what waits for one page, in order of arrival, and hands it over in batches. Answers
 * enter through ready() and answer(), channel messages and events through push(), and each becomes
 * one JSON array text in entries_. Raw bytes and long answers go to block_ instead, and their
 * entry names them by offset and length. take() moves both lists out together, so the offsets in a
 * batch fit its own block, and batch_text() joins the entries behind the token.
 */
#include "shell/gtk/page_inbox.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace zeva::shell::gtk {

std::string page_json(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const uint8_t* BlockPiece::data() const {
  if (auto* b = std::get_if<Bytes>(&v_)) return b->data();
  return reinterpret_cast<const uint8_t*>(std::get<std::string>(v_).data());
}

size_t BlockPiece::size() const {
  return std::visit([](const auto& v) { return v.size(); }, v_);
}

std::string PageInbox::add_block(BlockPiece piece) {
  // The offset is the count of bytes already waiting: after a first piece of 10 bytes, one of 5
  // yields "10,5". block_bytes_ must go back to zero whenever block_ is emptied, or the next
  // batch's offsets would be wrong.
  size_t off = block_bytes_;
  size_t n = piece.size();
  block_bytes_ += n;
  block_.push_back(std::move(piece));
  return fmt::format("{},{}", off, n);
}

void PageInbox::add(std::string entry) {
  text_bytes_ += entry.size();
  entries_.push_back(std::move(entry));
}

void PageInbox::add_droppable(std::string entry) {
  // An entry that fills the cap exactly is still taken. add() itself checks no cap, which is how
  // answers and channel ends get through.
  if (text_bytes_ + entry.size() > kMaxWaitingTextBytes) {
    ++dropped_;
    return;
  }
  add(std::move(entry));
}

ReadyAnswer PageInbox::ready(uint64_t call, IpcAnswer a) {
  ReadyAnswer r;
  r.call = call;
  if (a.kind == IpcAnswer::Kind::Raw) {
    r.piece.emplace(std::move(a.raw));
    return r;
  }
  if (a.kind == IpcAnswer::Kind::Error) {
    r.entry = fmt::format("[\"a\",{},1,{}]", call, page_json(Json(a.error)));
    return r;
  }
  // An answer already written as text (a long list) is taken as it is; its bytes are not copied.
  std::string text = a.kind == IpcAnswer::Kind::JsonText ? std::move(a.text) : page_json(a.json);
  // A text of exactly 65536 bytes still goes inline; one byte more and it becomes a piece.
  if (text.size() > kMaxInlineAnswerBytes) {
    r.piece.emplace(std::move(text));
    r.json_text = true;
    return r;
  }
  r.entry = fmt::format("[\"a\",{},0,{}]", call, text);
  return r;
}

std::optional<std::string> PageInbox::reply_text(const ReadyAnswer& a) {
  if (a.piece) return std::nullopt;
  return "[null," + a.entry + "]";
}

void PageInbox::answer(ReadyAnswer a) {
  if (!a.piece) {
    entry_holds_.push_back(std::move(a.held));
    return add(std::move(a.entry));
  }
  a.piece->hold(std::move(a.held));
  // The third field tells the page how to read the rest: 0 a value inline, 1 an error text, 2 raw
  // bytes in the block, 3 JSON text in the block.
  const int form = a.json_text ? 3 : 2;
  std::string where = add_block(std::move(*a.piece));
  add(fmt::format("[\"a\",{},{},{}]", a.call, form, where));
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
            // Checked before add_block(), since bytes in the block need an entry that names them.
            // That entry goes through add(), so the text cap cannot drop it and leave its bytes
            // behind.
            if (block_bytes_ + msg.raw.size() > kMaxWaitingRawBytes) {
              ++dropped_;
              return;
            }
            add(fmt::format("[\"c\",{},2,{}]", msg.channel, add_block(BlockPiece(std::move(msg.raw)))));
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
  entry_holds_.clear();
  text_bytes_ = 0;
  block_.clear();
  block_bytes_ = 0;
  dropped_ = 0;
}

PageInbox::Batch PageInbox::take() {
  Batch b;
  b.entries.swap(entries_);
  b.block.swap(block_);
  entry_holds_.clear();  // the batch's text goes to the page now; its block's pieces keep theirs
  // Offsets of the next batch start at zero again. dropped_ is left alone and goes on counting
  // until clear().
  block_bytes_ = 0;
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
