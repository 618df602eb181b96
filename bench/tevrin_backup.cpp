// Backup throughput: files uploaded by the simulated phone through the simulated device service, TLS
// and the transfer loop with the library's default file operations (run on the loop's thread, as the
// program's backup runs them), next to a bare TLS copy of the
// same bytes from the same phone (a service of its own, reached the same way, whose bytes are read
// from the TLS stream into a 1 MiB buffer and written into files of the same sizes), and next to the
// same backup with the loop writing each buffer itself (UploadWrites::Serial), in the same run. Two
// shapes: one file of 1 GiB, and 20,000 files of 1 KiB in 256 folders (a real backup is mostly small
// files). Both senders stream the same bytes in the same pieces from memory on a thread of their own;
// the files land in a private folder under the system's temporary folder and are removed after each
// round. Each timed copy starts from the same state of the page cache (same_start) and is timed from
// its first byte asked for to its last file closed (the connections and handshakes before are not).
//
// Counters: backup_MBps, serial_MBps and tls_copy_MBps (10^6 bytes per second of file data over all
// rounds), backup_vs_tls_copy_pct (the median over the rounds of the copy's time over the backup's,
// two runs that met the same load; the goal is at least 90 for the large file), backup_vs_serial_pct
// (the same for the serial loop's time over the backup's: at least 100 means the writing thread costs
// nothing), loop_cpu_s_per_GiB (processor seconds that the backup took on the receiving side, every
// thread of the loop together, per 2^30 bytes; beside it tls_copy_cpu_s_per_GiB, the same for the
// bare copy), sender_busy_pct (the phone's sending thread's processor time over the backup's wall
// time: well below 100, the sender waited for the loop and did not set the pace), and
// tls_loop_only_MBps: the same backup with the files' data dropped instead of written, which is what
// the connection, TLS and the loop alone can carry.
//
// Beside it, the step that makes a phone's folder a backup once its files are in (the program's
// marker: the backup's file system synced, then the marker written), after a backup of 20,000 and of
// 100,000 files of 1 KiB: marker_ms and backup_ms (the mean over the rounds) and marker_vs_backup_pct
// (the median of the marker's time over the backup's). The sync writes back whatever else the file
// system holds unwritten then, as it does in the program.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "celular/pastas.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "device_service/backup_phone.hpp"
#include "device_service/peer_socket.hpp"
#include "device_service/phone_crypto.hpp"
#include "device_service/phone_file_bytes.hpp"
#include "device_service/simulated_device_service.hpp"
#include "device_service/simulated_lockdown.hpp"
#include "once.hpp"
#include "tevrin/provider.hpp"
#include "tevrin/services/lockdown.hpp"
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
constexpr uint16_t kCopyPort = 49157;
constexpr const char* kCopyService = "zeva.bench.copy";
// What a phone puts in one block of a large file.
constexpr uint32_t kPhoneBlock = 65536;
// The pieces the bare copy's sender writes (as the simulated phone gathers its own).
constexpr size_t kSendPiece = 256u << 10;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A phone service's thread, timed: the processor seconds it spent, added up over its connections.
zeva::test::PhoneServiceHandler timed(zeva::test::PhoneServiceHandler handler, std::shared_ptr<std::atomic<double>> spent) {
  return [handler = std::move(handler), spent = std::move(spent)](zeva::test::PeerSocket& s) {
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    handler(s);
    const double used = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    double was = spent->load();
    while (!spent->compare_exchange_weak(was, was + used)) {
    }
  };
}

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

struct Timed {
  double seconds = 0;      // wall time
  double loop_cpu = 0;     // processor seconds of the receiving side
  double sender_cpu = 0;   // processor seconds of the phone's sending thread
  double marker = 0;       // wall time of the marker step after it, when one was asked for
};

// What one backup moves: `files` uploads, in the order the phone sends them, and their bytes.
struct Shape {
  std::vector<PhoneUpload> files;
  uint64_t bytes = 0;
};

// One file of `size` bytes (a repeating pattern, as cheap at 1 GiB as at 1 KiB), or `count` files of
// `size` bytes each under 256 two-digit folders, as a backup's Snapshot holds them.
Shape shape_of(size_t count, uint64_t size) {
  Shape s;
  const FileBytes large = FileBytes::cycle(3, size);
  for (size_t i = 0; i < count; ++i) {
    PhoneUpload f;
    if (count == 1) {
      f.phone_path = "/var/mobile/Media/DCIM/100APPLE/IMG_0001.MOV";
      f.name = std::string(kUdid) + "/Snapshot/ab/ab0123456789";
      f.content = large;
    } else {
      const std::string id = fmt::format("{:02x}{:038x}", i % 256, i);
      f.phone_path = fmt::format("/var/mobile/Library/Files/{}.dat", i);
      f.name = fmt::format("{}/Snapshot/{}/{}", kUdid, id.substr(0, 2), id);
      std::string bytes(static_cast<size_t>(size), '\0');
      large.fill(i * 131, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
      f.content = FileBytes::of(std::move(bytes));
    }
    f.block = kPhoneBlock;
    s.bytes += size;
    s.files.push_back(std::move(f));
  }
  return s;
}

// A phone with the backup service and the bare copy's service, both under TLS, behind a simulated
// device service on a Unix socket, and a computer it trusts.
struct Phone {
  fs::path dir = *zeva::make_private_dir(fs::temp_directory_path(), "zeva-bench-backup-");
  std::unique_ptr<zeva::test::SimulatedDeviceService> service;
  std::unique_ptr<zeva::test::SimulatedLockdown> lockdown;
  BackupPhone backup_phone;
  std::shared_ptr<std::atomic<double>> sender_cpu = std::make_shared<std::atomic<double>>(0.0);
  const Shape* copy_shape = nullptr;  // what the bare copy's service sends next
  std::optional<UsbmuxdProvider> provider;

  Phone() {
    service = zeva::test::SimulatedDeviceService::start_unix(dir / "usbmuxd");
    if (!service) std::abort();
    lockdown = std::make_unique<zeva::test::SimulatedLockdown>(kUdid);
    lockdown->add_service(std::string(kMobileBackup2Service), kBackupPort, true, timed(backup_phone.handler(), sender_cpu));
    lockdown->add_service(kCopyService, kCopyPort, true, timed([this](zeva::test::PeerSocket& s) { send_copy(s); }, sender_cpu));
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

  // The bare copy's phone side: the files' contents one after another, gathered into pieces of
  // kSendPiece, then the end of the stream.
  void send_copy(zeva::test::PeerSocket& s) {
    std::vector<uint8_t> piece(kSendPiece);
    size_t used = 0;
    for (const PhoneUpload& f : copy_shape->files) {
      for (uint64_t at = 0; at < f.content.size();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size() - used, f.content.size() - at));
        f.content.fill(at, std::span<uint8_t>(piece.data() + used, n));
        used += n;
        at += n;
        if (used == piece.size()) {
          if (!s.write_all(std::span<const uint8_t>(piece.data(), used))) return;
          used = 0;
        }
      }
    }
    if (used > 0 && !s.write_all(std::span<const uint8_t>(piece.data(), used))) return;
    s.close_write();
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

  // One backup of the shape's files, timed from the Backup request to the loop's end, and with `mark`
  // the marker step after it, timed on its own; nothing when it failed or a file is not as sent.
  std::optional<Timed> backup(const Shape& shape, UploadWrites writes, bool keep = true, bool mark = false) {
    backup_phone.set_script({BackupStep::upload(shape.files, 90.0, shape.bytes), BackupStep::finish(std::nullopt)});
    const fs::path root = dir / "backup";
    std::optional<MobileBackup2Connection> connection;
    if (auto c = mobilebackup2_connect(*provider)) connection.emplace(std::move(*c));
    if (!connection) return std::nullopt;
    KeepAll callbacks;  // the file steps on the loop's own thread, as the program's backup runs them
    callbacks.keep = keep;
    const double sender0 = sender_cpu->load();
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    auto done = mobilebackup2_backup(*connection, root, kUdid, std::nullopt, callbacks, writes);
    Timed t;
    t.seconds = seconds_since(t0);
    const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    connection.reset();  // the phone's thread ends and adds up its time
    for (int i = 0; i < 1000 && sender_cpu->load() == sender0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.sender_cpu = sender_cpu->load() - sender0;
    t.loop_cpu = cpu - t.sender_cpu;
    bool whole = static_cast<bool>(done);
    for (const PhoneUpload* f : {&shape.files.front(), &shape.files.back()}) {
      std::error_code ec;
      whole = whole && fs::file_size(root / f->name, ec) == (keep ? f->content.size() : 0);
    }
    if (whole && mark) {
      const auto m0 = Clock::now();
      whole = static_cast<bool>(zeva::celular::marcar_backup_completo(root / kUdid));
      t.marker = seconds_since(m0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!whole) return std::nullopt;
    return t;
  }

  // The same bytes from the same phone over TLS, each file's read into one 1 MiB buffer and written
  // into its own file whenever the buffer is full and at the file's end; timed from after the
  // handshake to the last file closed.
  std::optional<Timed> tls_copy(const Shape& shape) {
    copy_shape = &shape;
    std::optional<DeviceConnection> connection;
    if (auto c = connect_service(*provider, kCopyService)) connection.emplace(std::move(*c));
    if (!connection || !connection->has_stream()) return std::nullopt;
    const fs::path target = dir / "copy";
    const double sender0 = sender_cpu->load();
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    std::vector<uint8_t> buffer(1u << 20);
    std::set<fs::path> folders;
    bool ok = true;
    for (size_t i = 0; ok && i < shape.files.size(); ++i) {
      const PhoneUpload& f = shape.files[i];
      const fs::path file = target / f.name;
      if (folders.insert(file.parent_path()).second) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
      }
      zeva::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ok = static_cast<bool>(out);
      const uint64_t size = f.content.size();
      uint64_t copied = 0;
      // The phone ends its stream without a TLS close, as a phone's services do: the copy reads the
      // bytes it knows are coming.
      for (size_t used = 0; ok && copied < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size() - used, size - copied - used));
        auto r = connection->stream()->read_some(std::span<uint8_t>(buffer.data() + used, want));
        ok = r && *r > 0;
        if (ok) used += *r;
        if (ok && (used == buffer.size() || copied + used == size)) {
          ok = ::write(out.get(), buffer.data(), used) == static_cast<ssize_t>(used);
          copied += used;
          used = 0;
        }
      }
    }
    Timed t;
    t.seconds = seconds_since(t0);
    const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    connection.reset();
    for (int i = 0; i < 1000 && sender_cpu->load() == sender0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.sender_cpu = sender_cpu->load() - sender0;
    t.loop_cpu = cpu - t.sender_cpu;
    std::error_code ec;
    fs::remove_all(target, ec);
    if (!ok) return std::nullopt;
    return t;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

Phone& the_phone() {
  static Phone phone;
  return phone;
}

void BM_BackupNextToTlsCopy(benchmark::State& state) {
  Phone& phone = the_phone();
  const Shape shape = shape_of(static_cast<size_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  const uint64_t size = shape.bytes;
  double backup_seconds = 0, serial_seconds = 0, copy_seconds = 0, dropped_seconds = 0, loop_cpu = 0, copy_cpu = 0,
         sender_cpu = 0;
  std::vector<double> to_copy, to_serial;  // of each round, whose runs met the same load
  size_t round = 0;
  for (auto _ : state) {
    // The three take turns at going first, so that none always meets another's leftovers.
    std::optional<Timed> copy, backup, serial;
    for (size_t k = 0; k < 3; ++k) {
      phone.same_start(size);
      switch ((round + k) % 3) {
        case 0: copy = phone.tls_copy(shape); break;
        case 1: backup = phone.backup(shape, UploadWrites::Behind); break;
        default: serial = phone.backup(shape, UploadWrites::Serial); break;
      }
    }
    ++round;
    const auto dropped = phone.backup(shape, UploadWrites::Behind, false);
    if (!copy || !backup || !serial || !dropped) {
      state.SkipWithError("a copy failed");
      return;
    }
    to_copy.push_back(copy->seconds / backup->seconds);
    to_serial.push_back(serial->seconds / backup->seconds);
    backup_seconds += backup->seconds;
    serial_seconds += serial->seconds;
    copy_seconds += copy->seconds;
    dropped_seconds += dropped->seconds;
    loop_cpu += backup->loop_cpu;
    copy_cpu += copy->loop_cpu;
    sender_cpu += backup->sender_cpu;
    state.SetIterationTime(backup->seconds);
  }
  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["backup_MBps"] = bytes / backup_seconds / 1e6;
  state.counters["serial_MBps"] = bytes / serial_seconds / 1e6;
  state.counters["tls_copy_MBps"] = bytes / copy_seconds / 1e6;
  state.counters["backup_vs_tls_copy_pct"] = 100.0 * median(to_copy);
  state.counters["backup_vs_serial_pct"] = 100.0 * median(to_serial);
  state.counters["loop_cpu_s_per_GiB"] = loop_cpu / (bytes / kGiB);
  state.counters["tls_copy_cpu_s_per_GiB"] = copy_cpu / (bytes / kGiB);
  state.counters["sender_busy_pct"] = 100.0 * sender_cpu / backup_seconds;
  state.counters["tls_loop_only_MBps"] = bytes / dropped_seconds / 1e6;
}
// Several rounds whatever the command line asks (but one in a run of every benchmark once): one round of each says little on a busy machine
// (the small files' rounds vary more, and take more).
BENCHMARK(BM_BackupNextToTlsCopy)
    ->ArgNames({"files", "bytes"})
    ->Args({20000, 1024})
    ->MinTime(zeva::bench::min_time(15.0))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// A run of every benchmark once shows only that the large file still goes through: 16 MiB then.
BENCHMARK(BM_BackupNextToTlsCopy)
    ->ArgNames({"files", "bytes"})
    ->Args({1, zeva::bench::once() ? int64_t{16} << 20 : int64_t{1} << 30})
    ->MinTime(zeva::bench::min_time(6.0))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MarkerAfterBackup(benchmark::State& state) {
  Phone& phone = the_phone();
  const Shape shape = shape_of(static_cast<size_t>(state.range(0)), 1024);
  double backup_seconds = 0, marker_seconds = 0;
  std::vector<double> to_backup;
  for (auto _ : state) {
    phone.same_start(shape.bytes);
    const auto t = phone.backup(shape, UploadWrites::Behind, true, true);
    if (!t) return state.SkipWithError("the backup or its marker failed");
    backup_seconds += t->seconds;
    marker_seconds += t->marker;
    to_backup.push_back(t->marker / t->seconds);
    state.SetIterationTime(t->marker);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["backup_ms"] = 1e3 * backup_seconds / rounds;
  state.counters["marker_ms"] = 1e3 * marker_seconds / rounds;
  state.counters["marker_vs_backup_pct"] = 100.0 * median(to_backup);
}
// A run of every benchmark once backs up 200 files.
BENCHMARK(BM_MarkerAfterBackup)
    ->ArgName("files")
    ->Arg(zeva::bench::once() ? 200 : 20000)
    ->Arg(100000)
    ->Iterations(zeva::bench::iterations(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
