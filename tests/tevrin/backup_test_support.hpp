// What the backup tests share: callbacks that use the library's defaults and record what the loop
// asked of them, and a backup connection over a socket pair whose other end the scripted phone plays
// on its own thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "device_service/backup_phone.hpp"
#include "device_service/peer_socket.hpp"
#include "tevrin/backup_callbacks.hpp"
#include "tevrin/services/device_link.hpp"
#include "tevrin/services/mobilebackup2.hpp"

namespace zeva::tevrin::testing {

namespace fs = std::filesystem;

struct FailedFile {
  std::string phone_path, name;
  uint8_t code = 0;
  std::string message;
};

// A file compared with its expected bytes as they arrive, instead of kept on disk: a gibibyte costs
// the test no disk.
struct CheckedInFlight {
  test::FileBytes expected;
  uint64_t seen = 0;
  bool matches = true;
  size_t largest_write = 0;
};

class CheckingWriter final : public BackupWriter {
 public:
  explicit CheckingWriter(std::shared_ptr<CheckedInFlight> check) : check_(std::move(check)) {}
  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    CheckedInFlight& c = *check_;
    c.largest_write = std::max(c.largest_write, bytes.size());
    if (c.seen + bytes.size() > c.expected.size()) {
      c.matches = false;
    } else if (c.matches) {
      want_.resize(bytes.size());
      c.expected.fill(c.seen, want_);
      c.matches = std::equal(bytes.begin(), bytes.end(), want_.begin());
    }
    c.seen += bytes.size();
    return {};
  }

 private:
  std::shared_ptr<CheckedInFlight> check_;
  std::vector<uint8_t> want_;
};

// A file whose writes fail from the `fail_at`-th on (counting from 1) with `text` and the errno
// `err`; `writes` counts the writes it was given.
struct FailingWrites {
  size_t fail_at = 1;
  std::string text = "write UDID/c: No space left on device (os error 28)";
  int err = ENOSPC;
  size_t writes = 0;
};

class FailingWriter final : public BackupWriter {
 public:
  explicit FailingWriter(std::shared_ptr<FailingWrites> f) : f_(std::move(f)) {}
  Result<void, IoError> write_all(std::span<const uint8_t>) override {
    if (++f_->writes >= f_->fail_at) return unexpected(IoError{f_->text, f_->err});
    return {};
  }

 private:
  std::shared_ptr<FailingWrites> f_;
};

// The defaults, a plain rename as the move (the folder of the destination exists), every file kept
// unless `refuse` says otherwise; calls are recorded.
class TestCallbacks final : public BackupCallbacks {
 public:
  using BackupCallbacks::BackupCallbacks;

  BackupFuture<void> move_path(const fs::path& from, const fs::path& to) override {
    moves.emplace_back(from, to);
    std::promise<BackupResult<void>> p;
    std::error_code ec;
    if (fail_move_of && from.filename() == *fail_move_of) ec = std::make_error_code(std::errc::permission_denied);
    if (!ec) fs::rename(from, to, ec);
    p.set_value(ec ? BackupResult<void>(unexpected(DeviceError::internal(ec.message()))) : BackupResult<void>());
    return p.get_future();
  }
  BackupFuture<std::unique_ptr<BackupWriter>> create_for_writing(const fs::path& path) override {
    created.push_back(path);
    if (const auto f = failing.find(path); f != failing.end()) {
      (void)BackupCallbacks::create_for_writing(path).get();
      std::promise<BackupResult<std::unique_ptr<BackupWriter>>> p;
      p.set_value(std::unique_ptr<BackupWriter>(std::make_unique<FailingWriter>(f->second)));
      return p.get_future();
    }
    const auto it = checked.find(path);
    if (it == checked.end()) return BackupCallbacks::create_for_writing(path);
    // The file is made (and stays empty); its bytes go to the check.
    auto made = BackupCallbacks::create_for_writing(path).get();
    std::promise<BackupResult<std::unique_ptr<BackupWriter>>> p;
    if (made) {
      p.set_value(std::unique_ptr<BackupWriter>(std::make_unique<CheckingWriter>(it->second)));
    } else {
      p.set_value(unexpected(made.error()));
    }
    return p.get_future();
  }
  bool accept_file(std::string_view phone_path, std::string_view) override {
    accepted.emplace_back(phone_path);
    return !refuse || !refuse(phone_path);
  }
  void file_failed(std::string_view phone_path, std::string_view name, uint8_t code, std::string_view message) override {
    failed.push_back(FailedFile{std::string(phone_path), std::string(name), code, std::string(message)});
  }
  void file_received(std::string_view name, uint32_t count) override {
    received.emplace_back(name, count);
    // How much of a checked file had reached its writer when the loop called it received.
    for (const auto& [path, check] : checked)
      if (path.filename() == fs::path(name).filename()) seen_when_received[std::string(name)] = check->seen;
  }
  void progress(const BackupProgress& report) override { reports.push_back(report); }

  std::function<bool(std::string_view)> refuse;
  std::map<fs::path, std::shared_ptr<CheckedInFlight>> checked;  // local path -> compared as it arrives
  std::map<fs::path, std::shared_ptr<FailingWrites>> failing;    // local path -> writes that fail
  std::map<std::string, uint64_t> seen_when_received;
  std::optional<std::string> fail_move_of;  // the file name whose move fails
  std::vector<std::pair<fs::path, fs::path>> moves;
  std::vector<fs::path> created;
  std::vector<std::string> accepted;
  std::vector<FailedFile> failed;
  std::vector<std::pair<std::string, uint32_t>> received;
  std::vector<BackupProgress> reports;
};

// A backup connection over a socket pair, the phone's service on a thread of its own.
class PhoneOnSocketPair {
 public:
  explicit PhoneOnSocketPair(test::BackupPhone& phone, std::optional<std::string> udid = "UDID") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    connection.emplace(DeviceConnection(std::make_unique<SocketStream>(UniqueFd(fds[0])), "zeva", std::move(udid)));
    phone_fd_ = fds[1];
    thread_ = std::thread([this, handler = phone.handler()] {
      test::PeerSocket s(phone_fd_);
      handler(s);
    });
  }
  ~PhoneOnSocketPair() {
    connection.reset();  // the phone reads the end of the stream
    thread_.join();
    ::close(phone_fd_);
  }
  // The handshake and Hello, as mobilebackup2_connect does them after connect_service.
  Result<void, DeviceError> connect() {
    TRY_VOID(dl_version_exchange(connection->connection()));
    return mobilebackup2_hello(*connection);
  }

  std::optional<MobileBackup2Connection> connection;

 private:
  int phone_fd_ = -1;
  std::thread thread_;
};

}  // namespace zeva::tevrin::testing
