/*
 * Plays the phone's side of a backup: after a fixed opening exchange it walks a script step by
 * step, sending requests and file streams and recording what the host answers. The handler copies
 * the script and the Hello reply under the lock, clears the record and runs serve on the copies,
 * so later setters affect the next connection. Plist frames go straight to the socket, while file
 * streams gather in a shared buffer that has to be flushed before the phone waits for the host.
 * That buffer has no lock, so one connection at a time may use a phone. A step that returns false
 * ends the script and hangs up.
 */
#include "device_service/backup_phone.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace zeva::test {
namespace {

// Leaves new elements uninitialized on resize: the phone's outgoing bytes are written over at once,
// and zeroing them first would cost the sender a pass over every byte it sends.
template <class T>
struct Uninitialized : std::allocator<T> {
  // Names this template again, so a container that rebinds its allocator keeps the construct
  // functions below.
  template <class U>
  struct rebind {
    using other = Uninitialized<U>;
  };
  Uninitialized() = default;
  template <class U>
  Uninitialized(const Uninitialized<U>&) noexcept {}
  // Called for resize(n): without parentheses after U, a byte is default-initialized and its
  // memory left as it is.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  // push_back and insert come here with a value, which is stored as usual.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Outgoing = std::vector<uint8_t, Uninitialized<uint8_t>>;

// Most significant byte first: 258 goes out as 00 00 01 02.
void put_be32(Outgoing& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Nothing means the stream ended within the four bytes; a 0 that was really sent is a value, which
// callers treat differently.
std::optional<uint32_t> read_be32(PeerSocket& s) {
  auto b = s.read_exact(4);
  if (!b) return std::nullopt;
  return (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | (*b)[3];
}

// The phone's end: the host reads the end of the stream; what it still sends is drained so that no
// unread byte turns the end into a reset.
void hang_up(PeerSocket& s) {
  // Closing the write side comes first: a host still waiting for data would otherwise not finish,
  // and the drain below would wait for it in turn.
  s.close_write();
  while (s.read_exact(1)) {
  }
}

plist::Array array_of(std::initializer_list<plist::Value> values) { return plist::Array(values); }

}  // namespace

BackupStep BackupStep::upload(std::vector<PhoneUpload> files, std::optional<double> percent,
                              std::optional<uint64_t> announced) {
  BackupStep s;
  s.kind = Kind::Upload;
  s.uploads = std::move(files);
  s.percent = percent;
  s.announced = announced;
  return s;
}

BackupStep BackupStep::download(std::vector<std::string> names, std::optional<double> percent) {
  BackupStep s;
  s.kind = Kind::Download;
  s.downloads = std::move(names);
  s.percent = percent;
  return s;
}

// The kind is Download, not Message, so the phone reads a file stream before the status response.
// An empty array falls back to DLMessageDownloadFiles with no names.
BackupStep BackupStep::download_message(plist::Array message) {
  BackupStep s;
  s.kind = Kind::Download;
  s.message = std::move(message);
  return s;
}

BackupStep BackupStep::send(plist::Array message) {
  BackupStep s;
  s.kind = Kind::Message;
  s.message = std::move(message);
  return s;
}

BackupStep BackupStep::finish(std::optional<plist::Dictionary> status) {
  BackupStep s;
  s.kind = Kind::Finish;
  s.final_status = std::move(status);
  return s;
}

BackupStep BackupStep::disconnect() {
  BackupStep s;
  s.kind = Kind::Disconnect;
  return s;
}

// Shared by BackupPhone and its handlers, so a handler can outlive the object that made it. The
// mutex guards script, hello_reply and record.
struct BackupPhone::State {
  mutable std::mutex mu;
  BackupScript script;
  plist::Dictionary hello_reply = [] {
    plist::Dictionary d;
    d.append("MessageName", "Response");
    d.append("ErrorCode", 0);
    d.append("ProtocolVersion", 2.1);
    return d;
  }();
  BackupPhoneRecord record;
  Outgoing out;  // bytes on their way to the host

  // Keeps the first problem and drops later ones. It takes the lock itself, so a caller must not
  // hold it.
  void problem(std::string text) {
    std::lock_guard lk(mu);
    if (record.problem.empty()) record.problem = std::move(text);
  }

  // The host's answer to the request just made.
  bool read_response(PeerSocket& s) {
    auto v = s.read_plist_value_frame();
    if (!v || !v->as_array()) {
      problem("no status response");
      return false;
    }
    std::lock_guard lk(mu);
    record.responses.push_back(*v->as_array());
    return true;
  }

  // What the phone sends is gathered and written in pieces of about this size, as a phone streams.
  static constexpr size_t kWriteAt = 256u << 10;

  // The buffer is emptied even when the write fails; clear keeps its capacity for the next piece.
  bool flush(PeerSocket& s) {
    const bool ok = out.empty() || s.write_all(std::span<const uint8_t>(out.data(), out.size()));
    out.clear();
    return ok;
  }
  // True means go on. A full default block takes 4 + 1 + 65536 = 65541 bytes, so the fourth one
  // passes 262144 and triggers the write.
  bool queued(PeerSocket& s) { return out.size() < kWriteAt || flush(s); }

  // One file's header and blocks; false when the phone hung up on purpose (a cut) or the socket failed.
  bool send_file(PeerSocket& s, const PhoneUpload& f) {
    // The length goes out alone, with no path bytes behind it.
    if (f.claimed_path_length) {
      put_be32(out, *f.claimed_path_length);
      flush(s);
      return false;
    }
    put_be32(out, static_cast<uint32_t>(f.phone_path.size()));
    out.insert(out.end(), f.phone_path.begin(), f.phone_path.end());
    put_be32(out, static_cast<uint32_t>(f.name.size()));
    out.insert(out.end(), f.name.begin(), f.name.end());
    if (f.no_blocks) {
      put_be32(out, 0);
      return queued(s);
    }
    const uint64_t size = f.content.size();
    for (uint64_t sent = 0; sent < size;) {
      // At least 1, so that a block size of 0 cannot stall the loop. 2500 bytes in blocks of 1000
      // go as 1000, 1000 and 500; empty content skips the loop.
      uint64_t n = std::min<uint64_t>(std::max<uint32_t>(f.block, 1), size - sent);
      // The length counts the code byte too, so 1000 data bytes claim 1001.
      uint32_t claimed = static_cast<uint32_t>(n + 1);
      if (sent == 0 && f.claimed_block) claimed = *f.claimed_block;
      const bool cut = f.cut_after && sent + n >= *f.cut_after;
      // The claim was taken before this shortening, so the host sees a block break off: with
      // blocks of 1000 and a cut after 1500, the second claims 1001 but carries 500 data bytes.
      if (cut) n = *f.cut_after - sent;
      put_be32(out, claimed);
      out.push_back(0x0C);
      // An offset, not a pointer, because resize may move the buffer.
      const size_t at = out.size();
      out.resize(at + n);
      f.content.fill(sent, std::span<uint8_t>(out.data() + at, n));
      sent += n;
      // sent equals n just after the first block, the one that carried the false length.
      if (cut || (sent == n && f.claimed_block)) {
        flush(s);
        return false;
      }
      if (!queued(s)) return false;
    }
    // Reached when the content is empty or shorter than the cut: the connection still closes, with
    // no closing block.
    if (f.cut_after) {
      flush(s);
      return false;
    }
    if (f.failure) {
      // "Operation not permitted" has 23 characters, so its block claims 24 with the code.
      put_be32(out, static_cast<uint32_t>(f.failure->second.size() + 1));
      out.push_back(f.failure->first);
      out.insert(out.end(), f.failure->second.begin(), f.failure->second.end());
    } else if (f.end_by_zero) {
      put_be32(out, 0);
    } else {
      put_be32(out, 1);
      out.push_back(0x00);
    }
    return queued(s);
  }

  bool upload(PeerSocket& s, const BackupStep& step) {
    plist::Array m = array_of({"DLMessageUploadFiles", plist::Dictionary{}, plist::Value(step.percent.value_or(0.0))});
    if (step.announced) m.emplace_back(*step.announced);
    if (!s.write_plist_frame(plist::Value(std::move(m)), plist::Format::Binary)) return false;
    for (const PhoneUpload& f : step.uploads)
      if (!send_file(s, f)) return false;
    // A path length of 0 ends the list of files. It has to be flushed before the response is read,
    // or host and phone would wait for each other.
    put_be32(out, 0);
    return flush(s) && read_response(s);
  }

  // Sends the request, then reads files until a name length of 0: each is a name and blocks, where
  // 0x0C carries data, 0x00 ends the file and any other code ends it with an error text.
  bool download(PeerSocket& s, const BackupStep& step) {
    plist::Array names(step.downloads.begin(), step.downloads.end());
    plist::Array m = !step.message.empty() ? step.message
                                           : array_of({"DLMessageDownloadFiles", std::move(names), plist::Dictionary{},
                                                       plist::Value(step.percent.value_or(0.0))});
    if (!s.write_plist_frame(plist::Value(std::move(m)), plist::Format::Binary)) return false;
    for (;;) {
      const auto length = read_be32(s);
      if (!length) return false;
      if (*length == 0) break;
      auto name = s.read_exact(*length);
      if (!name) return false;
      PhoneDownload d;
      d.name.assign(name->begin(), name->end());
      for (;;) {
        const auto n = read_be32(s);
        auto code = s.read_exact(1);
        // A length of 0 has no room for the code and would make the subtraction below wrap around.
        if (!n || *n == 0 || !code) {
          problem("a download block without length or code");
          return false;
        }
        auto bytes = s.read_exact(*n - 1);
        if (!bytes) return false;
        if ((*code)[0] == 0x0C) {
          d.bytes.append(bytes->begin(), bytes->end());
          d.block_sizes.push_back(*n - 1);
          continue;
        }
        if ((*code)[0] != 0x00) d.failure = std::string(bytes->begin(), bytes->end());
        break;
      }
      // A file enters the record after its closing block, so one broken off midway does not
      // appear. The lock is held for this push and not while the socket is read.
      std::lock_guard lk(mu);
      record.downloads.push_back(std::move(d));
    }
    return read_response(s);
  }

  void serve(PeerSocket& s, const BackupScript& script, const plist::Dictionary& hello) {
    if (!s.write_plist_frame(plist::Value(array_of({"DLMessageVersionExchange", 300, 0})), plist::Format::Binary)) return;
    auto answer = s.read_plist_value_frame();
    if (!answer || !answer->as_array()) return problem("no answer to the version exchange");
    {
      std::lock_guard lk(mu);
      record.version_answer = *answer->as_array();
    }
    if (!s.write_plist_frame(plist::Value(array_of({"DLMessageDeviceReady"})), plist::Format::Binary)) return;
    // Takes an array with a dictionary as its second element; the message name in front is not
    // checked. The dictionary is copied out because the frame dies with the call.
    const auto process_message = [&]() -> std::optional<plist::Dictionary> {
      auto v = s.read_plist_value_frame();
      const plist::Array* a = v ? v->as_array() : nullptr;
      if (!a || a->size() < 2 || !(*a)[1].as_dictionary()) return std::nullopt;
      return *(*a)[1].as_dictionary();
    };
    auto hello_request = process_message();
    if (!hello_request) return problem("no Hello");
    {
      std::lock_guard lk(mu);
      record.hello = *hello_request;
    }
    if (!s.write_plist_frame(plist::Value(array_of({"DLMessageProcessMessage", hello})), plist::Format::Binary)) return;
    auto backup_request = process_message();
    if (!backup_request) return;  // a host that only connects stops here
    {
      std::lock_guard lk(mu);
      record.backup_request = *backup_request;
    }
    for (const BackupStep& step : script) {
      bool go_on = true;
      if (step.kind == BackupStep::Kind::Finish || step.kind == BackupStep::Kind::Disconnect) {
        // Marked before the last message goes: the host may return, and the test look, right after.
        std::lock_guard lk(mu);
        record.completed = true;
      }
      switch (step.kind) {
        case BackupStep::Kind::Upload: go_on = upload(s, step); break;
        case BackupStep::Kind::Download: go_on = download(s, step); break;
        case BackupStep::Kind::Message:
          go_on = s.write_plist_frame(plist::Value(step.message), plist::Format::Binary) && read_response(s);
          break;
        case BackupStep::Kind::Finish: {
          plist::Array m = array_of({"DLMessageProcessMessage"});
          if (step.final_status) m.emplace_back(*step.final_status);
          go_on = s.write_plist_frame(plist::Value(std::move(m)), plist::Format::Binary);
          break;
        }
        case BackupStep::Kind::Disconnect:
          go_on = s.write_plist_frame(plist::Value(array_of({"DLMessageDisconnect", "___EmptyParameterString___"})),
                                      plist::Format::Binary);
          break;
      }
      // A planned cut comes this way too, and leaves no problem text.
      if (!go_on) return hang_up(s);
    }
    hang_up(s);
  }
};

BackupPhone::BackupPhone() : state_(std::make_shared<State>()) {}
BackupPhone::~BackupPhone() = default;

void BackupPhone::set_script(BackupScript script) {
  std::lock_guard lk(state_->mu);
  state_->script = std::move(script);
}

void BackupPhone::set_hello_reply(plist::Dictionary reply) {
  std::lock_guard lk(state_->mu);
  state_->hello_reply = std::move(reply);
}

PhoneServiceHandler BackupPhone::handler() {
  return [state = state_](PeerSocket& s) {
    BackupScript script;
    plist::Dictionary hello;
    {
      std::lock_guard lk(state->mu);
      script = state->script;
      hello = state->hello_reply;
      // A second connection starts afresh, so record() then shows nothing of the first.
      state->record = BackupPhoneRecord{};
    }
    state->serve(s, script, hello);
  };
}

BackupPhoneRecord BackupPhone::record() const {
  std::lock_guard lk(state_->mu);
  return state_->record;
}

}  // namespace zeva::test
