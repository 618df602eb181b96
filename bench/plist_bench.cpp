// Binary property-list decode and encode throughput on a 1 MB manifest-like dictionary (the shape of
// a backup's Manifest.plist / Info.plist: applications with identifiers, paths and dates, and a file
// list with domains, relative paths, sizes and digests). When $ZEVA_PLIST_BENCH_FILE names a file
// (scripts/bench names one in the build folder), the bytes are also written there, so that
// bench/plist_python.py can time Python's plistlib on the same bytes; without it nothing is written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "plist/plist.hpp"

namespace {

using namespace zeva::plist;

// Grows the file list until its encoded form reaches target_bytes, then moves the list into the
// top dictionary and returns it. The values come from the loop indices, with no clock or random
// source, so two runs build the same tree.
Value manifest_like(size_t target_bytes) {
  Dictionary apps;
  for (int i = 0; i < 200; ++i) {
    Dictionary a;
    a.append("CFBundleIdentifier", fmt::format("com.example.app{}", i));
    a.append("ContainerContentClass", "Data/Application");
    a.append("Path", fmt::format("/private/var/containers/Bundle/Application/{:08X}-0000-4000-8000-{:012X}/App.app", i * 7919, i));
    // 9, 13 and 31 share no factor, so the triple repeats only after 3627 applications and the 200
    // versions here all differ.
    a.append("CFBundleVersion", fmt::format("{}.{}.{}", i % 9, i % 13, i % 31));
    apps.append(fmt::format("com.example.app{}", i), std::move(a));
  }
  static const char* kDomains[] = {"HomeDomain", "MediaDomain", "AppDomain-com.example.app1",
                                   "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "CameraRollDomain"};
  Array files;
  Dictionary top;
  top.append("BackupKeyBag", Data{std::vector<uint8_t>(2048, 0x5A)});
  top.append("Lockdown", Dictionary());
  top.append("Applications", std::move(apps));
  top.append("Date", Date{7.3e8});
  top.append("IsEncrypted", false);
  top.append("Version", "10.0");
  top.append("Files", Array());
  for (uint64_t i = 0;; ++i) {
    Dictionary f;
    f.append("Domain", kDomains[i % 5]);
    f.append("RelativePath", fmt::format("Library/Data/{:04}/file-{}.sqlite", i % 500, i));
    f.append("Flags", static_cast<int64_t>(1 + i % 2));
    f.append("Size", Integer::from_unsigned(i * 4096 + 17));
    f.append("LastModified", Date{6e8 + static_cast<double>(i)});
    std::vector<uint8_t> digest(20);
    // The digest depends on i modulo 256: for i = 1 it runs 31, 38, 45 up to 164, and file 256 has
    // the same digest as file 0.
    for (size_t k = 0; k < digest.size(); ++k) digest[k] = static_cast<uint8_t>((i * 31 + k * 7) & 0xFF);
    f.append("Digest", Data{std::move(digest)});
    files.push_back(std::move(f));
    // Measuring means encoding the whole tree, so it is done once per 256 files, and the result
    // may pass the target by up to one such batch.
    if (i % 256 == 255) {
      // The probe takes copies, because top and files must stay usable if the size is still too
      // small.
      Dictionary probe = top;
      probe.set("Files", files);
      if (write_binary(Value(probe))->size() >= target_bytes) {
        top.set("Files", std::move(files));
        return Value(std::move(top));
      }
    }
  }
}

// value is declared before bytes because bytes is encoded from it during construction.
struct Fixture {
  Value value;
  std::vector<uint8_t> bytes;
  Fixture() : value(manifest_like(1u << 20)), bytes(*write_binary(value)) {
    const char* path = std::getenv("ZEVA_PLIST_BENCH_FILE");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
};

// Built on the first call, which each benchmark makes before its timed loop; later calls share the
// same tree and bytes.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// bytes is the input or output size of one iteration. The MB/s counter uses decimal megabytes:
// 1,050,000 bytes in 2 ms shows as 525.
void report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_BinaryDecode(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // The decoded tree is also destroyed inside the loop, so freeing it is part of the measured
    // time.
    auto v = read_binary(f.bytes);
    benchmark::DoNotOptimize(v);
  }
  report(state, f.bytes.size());
}
BENCHMARK(BM_BinaryDecode)->Unit(benchmark::kMillisecond);

void BM_BinaryEncode(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto b = write_binary(f.value);
    benchmark::DoNotOptimize(b);
  }
  report(state, f.bytes.size());
}
BENCHMARK(BM_BinaryEncode)->Unit(benchmark::kMillisecond);

void BM_XmlDecode(benchmark::State& state) {
  const auto& f = fixture();
  const std::string xml = *write_xml(f.value);
  // The span borrows the text of xml, which therefore has to live until the loop ends.
  const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
  for (auto _ : state) {
    auto v = read_xml(in);
    benchmark::DoNotOptimize(v);
  }
  report(state, xml.size());
}
BENCHMARK(BM_XmlDecode)->Unit(benchmark::kMillisecond);

}  // namespace
