// libFuzzer target: what a phone's backup service may send. The first byte picks what reads the
// rest of the input (answers are written to nowhere): DeviceLink messages one after another, the
// handshake and Hello, process messages, or a whole backup transfer loop, whose file streams and
// requests are served by callbacks that keep everything in memory (nothing touches the disk).
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>

#include "tevrin/backup_callbacks.hpp"
#include "tevrin/services/backup_loop.hpp"
#include "tevrin/services/device_link.hpp"
#include "tevrin/services/mobilebackup2.hpp"
#include "tevrin_memory_stream.hpp"

using namespace zeva::tevrin;
namespace fs = std::filesystem;

namespace {

// Each file the phone asks for: one full block and a short one.
constexpr size_t kServedFile = 33000;

template <class T>
BackupFuture<T> ready(BackupResult<T> value) {
  std::promise<BackupResult<T>> p;
  p.set_value(std::move(value));
  return p.get_future();
}

std::future<bool> ready_bool(bool value) {
  std::promise<bool> p;
  p.set_value(value);
  return p.get_future();
}

class CountingReader final : public BackupReader {
 public:
  explicit CountingReader(size_t size) : left_(size) {}
  zeva::Result<size_t, IoError> read(std::span<uint8_t> buffer) override {
    const size_t n = std::min(buffer.size(), left_);
    std::fill_n(buffer.data(), n, uint8_t{0x5A});
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

class NullWriter final : public BackupWriter {
 public:
  zeva::Result<void, IoError> write_all(std::span<const uint8_t>) override { return {}; }
};

// Every operation answers at once without touching the file system; which ones fail depends on the
// path's last name, so that the loop's failure answers run too.
class MemoryCallbacks final : public BackupCallbacks {
 public:
  static bool fails(const fs::path& p) { return p.filename().string().find('!') != std::string::npos; }

  uint64_t free_disk_space(const fs::path&) override { return uint64_t{1} << 40; }
  BackupFuture<std::unique_ptr<BackupReader>> open_for_reading(const fs::path& p) override {
    if (fails(p)) return ready<std::unique_ptr<BackupReader>>(zeva::unexpected(DeviceError(DeviceError::Kind::NotFound)));
    return ready<std::unique_ptr<BackupReader>>(std::unique_ptr<BackupReader>(std::make_unique<CountingReader>(kServedFile)));
  }
  BackupFuture<std::unique_ptr<BackupWriter>> create_for_writing(const fs::path& p) override {
    if (fails(p)) return ready<std::unique_ptr<BackupWriter>>(zeva::unexpected(DeviceError::internal("refused")));
    return ready<std::unique_ptr<BackupWriter>>(std::unique_ptr<BackupWriter>(std::make_unique<NullWriter>()));
  }
  BackupFuture<void> create_dir_all(const fs::path& p) override { return result(p); }
  BackupFuture<void> remove_path(const fs::path& p) override { return result(p); }
  BackupFuture<void> move_path(const fs::path& from, const fs::path&) override { return result(from); }
  BackupFuture<void> copy_path(const fs::path& from, const fs::path&) override { return result(from); }
  std::future<bool> path_exists(const fs::path& p) override { return ready_bool(!fails(p)); }
  std::future<bool> path_is_dir(const fs::path&) override { return ready_bool(false); }
  BackupFuture<std::vector<BackupDirEntry>> list_dir(const fs::path& p) override {
    if (fails(p)) return ready<std::vector<BackupDirEntry>>(zeva::unexpected(DeviceError::internal("refused")));
    std::vector<BackupDirEntry> entries(2);
    entries[0].name = "Manifest.db";
    entries[0].size = 4096;
    entries[0].modified = std::chrono::system_clock::time_point{};
    entries[0].is_file = true;
    entries[1].name = "00";
    entries[1].is_dir = true;
    return ready<std::vector<BackupDirEntry>>(std::move(entries));
  }
  bool accept_file(std::string_view phone_path, std::string_view) override { return phone_path.size() % 2 == 0; }
  void file_failed(std::string_view, std::string_view, uint8_t, std::string_view) override {}
  void progress(const BackupProgress&) override {}

 private:
  static BackupFuture<void> result(const fs::path& p) {
    if (fails(p)) return ready<void>(zeva::unexpected(DeviceError::internal("refused")));
    return ready<void>({});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  MobileBackup2Connection backup(
      DeviceConnection(std::make_unique<fuzzing::MemoryStream>(data + 1, size - 1), "zeva", "UDID"));
  DeviceConnection& connection = backup.connection();
  switch (mode) {
    case 0:
      for (int i = 0; i < 16; ++i) {
        auto r = dl_read_message(connection);
        if (!r && r.error().kind() == DeviceError::Kind::Socket) break;
      }
      break;
    case 1:
      if (dl_version_exchange(connection)) (void)mobilebackup2_hello(backup);
      break;
    case 2:
      for (int i = 0; i < 16; ++i) {
        auto r = dl_receive_process_message(connection, i % 2 ? "" : "Response");
        if (!r && r.error().kind() == DeviceError::Kind::Socket) break;
      }
      break;
    case 3: {
      MemoryCallbacks callbacks;
      callbacks.confine_to("/nonexistent/backup/UDID");
      (void)backup_dl_loop(backup, "/nonexistent/backup", "/nonexistent/backup/UDID", callbacks);
      break;
    }
  }
  return 0;
}
