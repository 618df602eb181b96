// Backup throughput: one large file uploaded by the simulated phone through the simulated device
// service, TLS and the transfer loop with the library's default file operations, next to a plain
// copy of the same bytes from a socket into a file, in the same run. Both senders stream the same
// bytes in the same pieces from a cheap repeating pattern, so the receiving side is what is timed;
// the files land in a private folder under the system's temporary folder and are removed after each
// round. Each timed copy starts from the same state of the page cache (same_start).
//
// Counters: backup_MBps and plain_MBps (10^6 bytes per second of file data, wall time from the
// connection to the file closed), backup_vs_plain_pct (the goal is at least 90), and
// tls_loop_only_MBps: the same backup with the file's data dropped instead of written, which is what
// the connection, TLS and the loop alone can carry.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "device_service/backup_phone.hpp"
#include "device_service/phone_crypto.hpp"
#include "device_service/phone_file_bytes.hpp"
#include "device_service/simulated_device_service.hpp"
#include "device_service/simulated_lockdown.hpp"
#include "tevrin/provider.hpp"
#include "tevrin/services/mobilebackup2.hpp"

namespace fs = std::filesystem;
using namespace zeva::tevrin;
using zeva::test::BackupPhone;
using zeva::test::BackupStep;
using zeva::test::FileBytes;
using zeva::test::PhoneUpload;

namespace {

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
constexpr uint16_t kBackupPort = 49156;
// What a phone puts in one block of a large file.
constexpr uint32_t kPhoneBlock = 65536;
// The pieces the phone side writes (as the simulated phone gathers them).
constexpr size_t kSendPiece = 256u << 10;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Keeps every file (or drops every file's data): the defaults for the disk, a rename as the move.
class KeepAll final : public BackupCallbacks {
 public:
  using BackupCallbacks::BackupCallbacks;
  BackupFuture<void> move_path(const fs::path& from, const fs::path& to) override {
    std::promise<BackupResult<void>> p;
    std::error_code ec;
    fs::rename(from, to, ec);
    p.set_value(ec ? BackupResult<void>(zeva::unexpected(DeviceError::internal(ec.message()))) : BackupResult<void>());
    return p.get_future();
  }
  bool accept_file(std::string_view, std::string_view) override { return keep; }
  void file_failed(std::string_view, std::string_view, uint8_t, std::string_view) override {}
  void progress(const BackupProgress&) override {}

  bool keep = true;  // false: the file's data is read and dropped (the file stays empty)
};

// A phone with the backup service under TLS behind a simulated device service on a Unix socket, and
// a computer it trusts.
struct Phone {
  fs::path dir = *zeva::make_private_dir(fs::temp_directory_path(), "zeva-bench-backup-");
  std::unique_ptr<zeva::test::SimulatedDeviceService> service;
  std::unique_ptr<zeva::test::SimulatedLockdown> lockdown;
  BackupPhone backup_phone;
  std::optional<UsbmuxdProvider> provider;
  zeva::ThreadPool pool{"bench-backup", 1, 8};

  Phone() {
    service = zeva::test::SimulatedDeviceService::start_unix(dir / "usbmuxd");
    if (!service) std::abort();
    lockdown = std::make_unique<zeva::test::SimulatedLockdown>(kUdid);
    lockdown->add_service(std::string(kMobileBackup2Service), kBackupPort, true, backup_phone.handler());
    zeva::test::SimulatedPhone phone;
    phone.udid = kUdid;
    phone.device_id = 7;
    lockdown->install(phone);
    service->attach(phone);
    const zeva::test::TestPairing pairing = zeva::test::make_test_pairing(lockdown->key());
    lockdown->trust(pairing);
    service->set_pair_record(kUdid, pairing.record_bytes());
    auto endpoint = UsbmuxdEndpoint::parse(service->endpoint_text());
    if (!endpoint) std::abort();
    UsbmuxdDeviceRecord record;
    record.udid = kUdid;
    record.device_id = 7;
    provider.emplace(provider_for_device(record, *endpoint, "zeva"));
  }
  ~Phone() {
    service.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Writes `size` bytes into a file and removes it. Run before every timed copy: on a virtual machine
  // a page the guest has not touched lately costs far more to write than one just given back, and
  // without this the copy that follows a removal measures that instead of itself.
  void same_start(uint64_t size) {
    const fs::path warm = dir / "warm";
    const int fd = ::open(warm.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<uint8_t> zeros(1u << 20);
    for (uint64_t at = 0; at < size; at += zeros.size())
      if (::write(fd, zeros.data(), zeros.size()) < 0) break;
    ::close(fd);
    ::unlink(warm.c_str());
  }

  // One backup of one file; the seconds it took, or nothing when it failed.
  std::optional<double> backup(const FileBytes& content, bool keep = true) {
    PhoneUpload f;
    f.phone_path = "/var/mobile/Media/DCIM/100APPLE/IMG_0001.MOV";
    f.name = std::string(kUdid) + "/Snapshot/ab/ab0123456789";
    f.content = content;
    f.block = kPhoneBlock;
    backup_phone.set_script({BackupStep::upload({f}, 90.0, content.size()), BackupStep::finish(std::nullopt)});
    const fs::path root = dir / "backup";
    const auto t0 = Clock::now();
    auto connection = mobilebackup2_connect(*provider);
    if (!connection) return std::nullopt;
    KeepAll callbacks(&pool);
    callbacks.keep = keep;
    auto done = mobilebackup2_backup(*connection, root, kUdid, std::nullopt, callbacks);
    const double took = seconds_since(t0);
    std::error_code ec;
    const bool whole = done && fs::file_size(root / f.name, ec) == (keep ? content.size() : 0);
    fs::remove_all(root, ec);
    if (!whole) return std::nullopt;
    return took;
  }

  // The same bytes sent in the same pieces over a Unix socket and written into a file through one
  // 1 MiB buffer; the seconds it took.
  std::optional<double> plain_copy(const FileBytes& content) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    zeva::UniqueFd reading(fds[0]);
    zeva::UniqueFd sending(fds[1]);
    const fs::path target = dir / "plain";
    const auto t0 = Clock::now();
    std::thread sender([&] {
      std::vector<uint8_t> piece(kSendPiece);
      for (uint64_t at = 0; at < content.size();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), content.size() - at));
        content.fill(at, std::span<uint8_t>(piece.data(), n));
        for (size_t off = 0; off < n;) {
          const ssize_t w = ::send(sending.get(), piece.data() + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
        at += n;
      }
      ::shutdown(sending.get(), SHUT_WR);
    });
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<uint8_t> buffer(1u << 20);
    uint64_t copied = 0;
    bool ok = out >= 0;
    for (size_t used = 0; ok;) {
      const ssize_t r = ::read(reading.get(), buffer.data() + used, buffer.size() - used);
      if (r < 0) ok = false;
      if (r > 0) used += static_cast<size_t>(r);
      if (ok && (used == buffer.size() || r == 0) && used > 0) {
        ok = ::write(out, buffer.data(), used) == static_cast<ssize_t>(used);
        copied += used;
        used = 0;
      }
      if (r == 0) break;
    }
    if (out >= 0) ::close(out);
    const double took = seconds_since(t0);
    reading.reset();
    sender.join();
    std::error_code ec;
    fs::remove(target, ec);
    if (!ok || copied != content.size()) return std::nullopt;
    return took;
  }
};

void BM_BackupNextToPlainCopy(benchmark::State& state) {
  static Phone phone;
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  const FileBytes content = FileBytes::cycle(3, size);
  double backup_seconds = 0, plain_seconds = 0, dropped_seconds = 0;
  for (auto _ : state) {
    phone.same_start(size);
    const auto backup = phone.backup(content);
    phone.same_start(size);
    const auto plain = phone.plain_copy(content);
    const auto dropped = phone.backup(content, false);
    if (!plain || !backup || !dropped) {
      state.SkipWithError("a copy failed");
      return;
    }
    plain_seconds += *plain;
    backup_seconds += *backup;
    dropped_seconds += *dropped;
    state.SetIterationTime(*backup);
  }
  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["backup_MBps"] = bytes / backup_seconds / 1e6;
  state.counters["plain_MBps"] = bytes / plain_seconds / 1e6;
  state.counters["backup_vs_plain_pct"] = 100.0 * plain_seconds / backup_seconds;
  state.counters["tls_loop_only_MBps"] = bytes / dropped_seconds / 1e6;
}
BENCHMARK(BM_BackupNextToPlainCopy)->Arg(int64_t{256} << 20)->Arg(int64_t{1} << 30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
