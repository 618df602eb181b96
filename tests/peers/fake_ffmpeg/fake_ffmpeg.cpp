/*
 * Drives the fake through files in a temporary folder: behaviour goes in through a control file,
 * and what the runs did is read back from numbered files under "runs". Nothing is cached, so a
 * later query may see more runs than an earlier one.
 */
#include "fake_ffmpeg/fake_ffmpeg.hpp"

#include <fstream>
#include <sstream>

namespace zeva::test {

namespace fs = std::filesystem;

FakeFfmpeg::FakeFfmpeg() { fs::create_symlink(binary(), path()); }

fs::path FakeFfmpeg::binary() { return ZEVA_FAKE_FFMPEG_BINARY; }

void FakeFfmpeg::behave(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  // Written whole under another name first: a run starting now reads the old file or the new one.
  write_file(dir_ / "fake-ffmpeg.conf.new", text);
  fs::rename(dir_ / "fake-ffmpeg.conf.new", dir_ / "fake-ffmpeg.conf");
}

std::vector<FakeFfmpeg::Run> FakeFfmpeg::runs() const {
  std::vector<Run> out;
  for (int k = 1;; ++k) {
    const fs::path runs = dir_.path() / "runs";
    std::error_code ec;
    // Claims are numbered from 1 without gaps, so the first missing one ends the scan. With
    // 1.claim, 2.claim and 3.claim but no 2.txt, the result holds runs 1 and 3.
    if (!fs::exists(runs / (std::to_string(k) + ".claim"), ec)) break;
    // A run killed before it wrote its record (or still writing it) is left out.
    const fs::path rec = runs / (std::to_string(k) + ".txt");
    if (!fs::exists(rec, ec)) continue;
    std::istringstream in(read_file(rec));
    Run r;
    std::string line;
    std::getline(in, line);
    r.pid = static_cast<uint32_t>(std::stoul(line));
    while (std::getline(in, line)) r.args.push_back(line);
    r.got_term = fs::exists(runs / (std::to_string(k) + ".term"), ec);
    out.push_back(std::move(r));
  }
  return out;
}

size_t FakeFfmpeg::run_count() const { return runs().size(); }

bool FakeFfmpeg::wait_runs(size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return run_count() >= n; }, timeout);
}

bool process_running(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  // The name in parentheses may itself contain spaces or ')', so the search goes from the right:
  // "12 (a) b) S 1" gives state 'S'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace zeva::test
