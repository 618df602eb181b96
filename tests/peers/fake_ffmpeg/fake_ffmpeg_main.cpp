// A stand-in for ffmpeg in command-level tests: it takes any arguments, records them, and behaves as
// its control file says. It never opens a network address.
//
// Control: the file "fake-ffmpeg.conf" in the folder named by $ZEVA_FAKE_FFMPEG_DIR, else in the
// folder of argv[0] (tests run it through a link in a folder of their own). Line k is the behaviour of
// the k-th run (the last line repeats); its words run in order:
//   exit=N        end with status N (the end of the line ends with 0)
//   sleep=MS      wait that long
//   hang          wait until a signal ends the process
//   ignore_term   from now on SIGTERM does nothing
//   slow_term=MS  from now on SIGTERM ends the run only after MS (ffmpeg finishing a file)
//   stdout=N      write N bytes of a counting pattern (byte i is i % 251) to standard output
//   fmp4          write a small fragmented MP4 (ftyp, moov, moof, mdat) to standard output
//   write_output  create the file named by the last argument, holding "fake media"
//   grow          open the file named by the last argument for appending (created with "fake media"
//                 when missing), hold it open as ffmpeg holds its segment, and append a byte to it
//                 every 10 ms until a signal ends the run (a recording at work)
//   cat=NAME      copy the file NAME of the control folder to standard output (canned listings,
//                 progress lines)
//   cat_err=NAME  the same to standard error (canned descriptions of an input, error lines)
// Without a control file: "-version" prints a version line, anything else ends at once with 0.
//
// Record: each run claims the next number k (from 1) and writes "runs/k.txt" in the control folder,
// complete before any behaviour starts: its pid on the first line, then one argument per line. A run
// ended by SIGTERM adds "runs/k.term" before it exits with status 255; its handler for SIGTERM is in
// place before the record appears.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_term_marker;
volatile long g_term_ms = 0;

void on_term(int) {
  if (g_term_ms > 0) {
    timespec t{g_term_ms / 1000, (g_term_ms % 1000) * 1'000'000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
  if (!g_term_marker.empty()) {
    int fd = ::open(g_term_marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  ::_exit(255);
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void box(std::string& out, const char* type, const std::string& payload) {
  uint32_t size = static_cast<uint32_t>(8 + payload.size());
  const char be[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
  out.append(be, 4);
  out.append(type, 4);
  out += payload;
}

std::string small_fmp4() {
  std::string out;
  box(out, "ftyp", std::string("isom\0\0\2\0isomiso6mp41", 20));
  box(out, "moov", std::string(32, '\0'));
  for (int i = 0; i < 3; ++i) {
    box(out, "moof", std::string(24, static_cast<char>(i)));
    box(out, "mdat", std::string(1000, static_cast<char>('a' + i)));
  }
  return out;
}

int claim_run(const std::string& runs) {
  ::mkdir(runs.c_str(), 0755);
  for (int k = 1;; ++k) {
    std::string claim = runs + "/" + std::to_string(k) + ".claim";
    int fd = ::open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return k;
    }
    if (errno != EEXIST) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_dir = std::getenv("ZEVA_FAKE_FFMPEG_DIR");
  const std::string dir = env_dir ? env_dir : folder_of(argv[0]);
  std::ifstream conf(dir + "/fake-ffmpeg.conf");
  if (!conf) {
    if (argc > 1 && std::strcmp(argv[1], "-version") == 0) std::printf("ffmpeg version fake\n");
    return 0;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(conf, l);)
    if (!l.empty()) lines.push_back(l);

  const std::string runs = dir + "/runs";
  const int k = claim_run(runs);
  const std::string base = runs + "/" + std::to_string(k);
  if (k > 0) g_term_marker = base + ".term";
  // In place before the record appears: a test that signals the run as soon as it sees its record
  // always finds the run's own SIGTERM handler.
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  if (k > 0) {
    std::ofstream rec(base + ".part");
    rec << ::getpid() << "\n";
    for (int i = 1; i < argc; ++i) rec << argv[i] << "\n";
    rec.close();
    std::rename((base + ".part").c_str(), (base + ".txt").c_str());
  }

  const std::string line = lines.empty() ? std::string() : lines[std::min<size_t>(k > 0 ? k - 1 : 0, lines.size() - 1)];
  std::istringstream words(line);
  for (std::string w; words >> w;) {
    const auto eq = w.find('=');
    const std::string key = w.substr(0, eq);
    const long value = eq == std::string::npos ? 0 : std::strtol(w.c_str() + eq + 1, nullptr, 10);
    if (key == "exit") {
      return static_cast<int>(value);
    } else if (key == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(value));
    } else if (key == "hang") {
      for (;;) ::pause();
    } else if (key == "ignore_term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (key == "slow_term") {
      g_term_ms = value;
    } else if (key == "stdout") {
      std::string chunk(4096, '\0');
      long written = 0;
      while (written < value) {
        const long n = std::min<long>(value - written, static_cast<long>(chunk.size()));
        for (long i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = static_cast<char>((written + i) % 251);
        if (!write_all(1, chunk.data(), static_cast<size_t>(n))) return 1;
        written += n;
      }
    } else if (key == "fmp4") {
      const std::string media = small_fmp4();
      if (!write_all(1, media.data(), media.size())) return 1;
    } else if (key == "grow") {
      struct stat st {};
      const bool missing = argc < 2 || ::stat(argv[argc - 1], &st) != 0;
      const int output = argc < 2 ? -1 : ::open(argv[argc - 1], O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
      if (output >= 0 && missing) write_all(output, "fake media", 10);
      for (;;) {
        if (output >= 0) write_all(output, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (key == "write_output") {
      if (argc > 1) std::ofstream(argv[argc - 1]) << "fake media";
    } else if (key == "cat" || key == "cat_err") {
      std::ifstream in(dir + "/" + w.substr(eq + 1), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string bytes = text.str();
      if (!write_all(key == "cat" ? 1 : 2, bytes.data(), bytes.size())) return 1;
    }
  }
  return 0;
}
