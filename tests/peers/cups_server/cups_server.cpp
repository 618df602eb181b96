#include "peers/cups_server/cups_server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace zeva::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The device of every test queue: the job's bytes (argv 6, or standard input) to
// <folder>/job-<id>, and the copies asked for (argv 4) to job-<id>.copies, written first so that a
// test seeing the job file sees both.
constexpr const char* kCaptureBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "File capture for tests"'; exit 0; fi
dir="${DEVICE_URI#capture:}"
if [ $# -ge 6 ]; then cat "$6" > "$dir/.job-$1" || exit 1; else cat > "$dir/.job-$1" || exit 1; fi
echo "$4" > "$dir/job-$1.copies"
mv "$dir/.job-$1" "$dir/job-$1"
)";

// The device of the offline queue: says that the printer does not answer and waits, as a network
// backend does while its printer is off (cupsd ends it with the job or the scheduler).
constexpr const char* kOfflineBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'network offline "Unknown" "A printer that never answers, for tests"'; exit 0; fi
echo "STATE: +offline-report" >&2
echo "INFO: The printer is not responding." >&2
exec sleep 300
)";

// The format that only the single-format queue takes; no filter makes it from anything else.
constexpr const char* kOwnFormat = "application/vnd.zeva-etiqueta";

// A driver for that queue: its one filter line takes the queue's own format straight to the device.
constexpr const char* kSingleFormatPpd = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "ZEVAETQ.PPD"
*Manufacturer: "ZEVA"
*Product: "(Etiquetas)"
*ModelName: "ZEVA Etiquetas"
*ShortNickName: "ZEVA Etiquetas"
*NickName: "ZEVA Etiquetas"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/vnd.zeva-etiqueta application/vnd.zeva-etiqueta 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)ppd";

void write_text(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cups peer: cannot write " + p.string());
  }
  ::chmod(p.c_str(), mode);
}

// Who the scheduler's helpers (backends, filters) run as. As root, cupsd refuses to run them as root
// and takes lp, so the folders they write go to lp. As an ordinary user, cupsd can run them only as
// that user, as CUPS's own test scheduler does: its User and Group name the user and nothing is
// handed over.
struct HelperUser {
  uid_t uid;
  gid_t gid;
  std::string user, group;  // as cups-files.conf names them
  bool handed_over;         // the folders the helpers write are chowned to them
};
HelperUser helper_user() {
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("lp");
    const group* gr = ::getgrnam("lp");
    if (!pw || !gr) throw std::runtime_error("cups peer: the system has no lp user or group");
    return {pw->pw_uid, gr->gr_gid, "lp", "lp", true};
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // A user without a name (a container's bare uid) is given by number, which cupsd reads as such.
  const passwd* pw = ::getpwuid(uid);
  const group* gr = ::getgrgid(gid);
  return {uid, gid, pw ? pw->pw_name : std::to_string(uid), gr ? gr->gr_name : std::to_string(gid),
          false};
}

void hand_to_helpers(const fs::path& p) {
  const HelperUser h = helper_user();
  if (!h.handed_over) return;
  if (::chown(p.c_str(), h.uid, h.gid) != 0) throw std::runtime_error("cups peer: cannot chown " + p.string());
}

// The scheduler and its administration tools live in /usr/sbin, which an ordinary user's PATH
// usually lacks: PATH first, then the system folders.
std::string cups_program(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string dirs = std::string(env ? env : "") + ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  return name;
}

// Forks and execs argv with stdout and stderr to `out`; returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cups peer: cannot open " + out.string());
  // Made before the fork: the child may only make async-signal-safe calls.
  const std::string not_run = "cups peer: cannot run " + argv[0] + "\n";
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvp(a[0], a.data());
    (void)!::write(2, not_run.data(), not_run.size());
    ::_exit(127);
  }
  ::close(fd);
  if (pid < 0) throw std::runtime_error("cups peer: fork failed");
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

CupsServer::CupsServer() {
  std::string tmpl = (fs::temp_directory_path() / "zeva-cups-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cups peer: mkdtemp failed");
  dir_ = tmpl;
  // The scheduler's helpers (lp, as root) must reach the spool and the capture folders.
  ::chmod(dir_.c_str(), 0755);
  socket_ = (dir_ / "cups.sock").string();
  try {
    // A longer path would be cut short where the scheduler and its clients name the socket.
    if (socket_.size() >= sizeof(sockaddr_un::sun_path))
      throw std::runtime_error("cups peer: the socket's path " + socket_ +
                               " is too long for a Unix socket; set TMPDIR to a shorter folder");
    write_config();
    start();
  } catch (...) {
    stop();
    throw;
  }
}

CupsServer::~CupsServer() { stop(); }

void CupsServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool ended = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  dir_.clear();
}

void CupsServer::write_config() const {
  for (const char* d : {"spool", "spool/tmp", "state", "cache", "capture", "bin", "bin/backend"})
    fs::create_directories(dir_ / d);
  for (const char* d : {"spool", "spool/tmp", "capture"}) hand_to_helpers(dir_ / d);
  // The scheduler finds filters and helpers under ServerBin: the system's, plus the capture backend.
  for (const char* d : {"filter", "daemon", "driver", "monitor", "notifier", "cgi-bin"})
    if (fs::exists(fs::path("/usr/lib/cups") / d)) fs::create_symlink(fs::path("/usr/lib/cups") / d, dir_ / "bin" / d);
  write_text(dir_ / "bin/backend/capture", kCaptureBackend, 0755);
  write_text(dir_ / "bin/backend/offline", kOfflineBackend, 0755);
  // The scheduler reads further types from its ServerRoot.
  write_text(dir_ / "zeva.types", std::string(kOwnFormat) + "\n");
  write_text(dir_ / "etiqueta.ppd", kSingleFormatPpd);

  const std::string d = dir_.string();
  write_text(dir_ / "cupsd.conf", "Listen " + socket_ + "\n" +
                                      "LogLevel warn\n"
                                      "WebInterface No\n"
                                      "Browsing Off\n"
                                      "DefaultAuthType None\n"
                                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
                                      // Local clients pass every address rule: only a user rule refuses them.
                                      "<Policy sem-liberar>\n"
                                      "  <Limit Release-Job>\n    AuthType Default\n    Require user ninguem\n"
                                      "    Order deny,allow\n  </Limit>\n"
                                      "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                      "</Policy>\n");
  // The helpers' user and group; the system group that administers the scheduler (as a user, that
  // user's group). The printcap stays in the folder too, away from the system's.
  const HelperUser helpers = helper_user();
  const std::pair<const char*, std::string> files[] = {
      {"User", helpers.user},
      {"Group", helpers.group},
      {"SystemGroup", helpers.handed_over ? "root" : helpers.group},
      {"ServerRoot", d},
      {"RequestRoot", d + "/spool"},
      {"TempDir", d + "/spool/tmp"},
      {"StateDir", d + "/state"},
      {"CacheDir", d + "/cache"},
      {"ServerBin", d + "/bin"},
      {"DataDir", "/usr/share/cups"},
      {"Printcap", d + "/printcap"},
      {"AccessLog", d + "/access_log"},
      {"ErrorLog", d + "/error_log"},
      {"PageLog", d + "/page_log"},
  };
  std::string conf;
  for (const auto& [key, value] : files) conf += std::string(key) + " " + value + "\n";
  write_text(dir_ / "cups-files.conf", conf);
}

void CupsServer::start() {
  pid_ = spawn({cups_program("cupsd"), "-f", "-c", (dir_ / "cupsd.conf").string(), "-s",
                (dir_ / "cups-files.conf").string()},
               dir_ / "cupsd.out");
  bool died = false;
  wait_until([&] {
    died = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return died || socket_answers(socket_);
  }, 15s);
  if (died) pid_ = -1;
  if (!socket_answers(socket_)) {
    std::string why = read_file(dir_ / "cupsd.out");
    if (fs::exists(dir_ / "error_log")) why += read_file(dir_ / "error_log");
    throw std::runtime_error("cups peer: cupsd did not start: " + why);
  }
}

void CupsServer::run_client(const std::string& program, std::vector<std::string> args) const {
  args.insert(args.begin(), {cups_program(program), "-h", socket_});
  const fs::path out = dir_ / "client.out";
  fs::remove(out);
  if (int rc = wait_for(spawn(args, out)); rc != 0)
    throw std::runtime_error("cups peer: " + program + " failed (" + std::to_string(rc) + "): " + read_file(out));
}

void CupsServer::add_queue(const std::string& name, const std::vector<std::string>& options) {
  const fs::path capture = dir_ / "capture" / name;
  fs::create_directories(capture);
  hand_to_helpers(capture);
  std::vector<std::string> args = {"-p", name, "-v", "capture:" + capture.string(), "-E"};
  args.insert(args.end(), options.begin(), options.end());
  run_client("lpadmin", args);
}

void CupsServer::add_held_queue(const std::string& name) {
  add_queue(name, {"-o", "job-hold-until-default=indefinite"});
}

void CupsServer::add_locked_held_queue(const std::string& name) {
  add_queue(name, {"-o", "job-hold-until-default=indefinite", "-o", "printer-op-policy=sem-liberar"});
}

void CupsServer::add_single_format_queue(const std::string& name) {
  add_queue(name, {"-P", (dir_ / "etiqueta.ppd").string()});
}

void CupsServer::add_offline_queue(const std::string& name) {
  run_client("lpadmin", {"-p", name, "-v", "offline:/", "-E"});
}

void CupsServer::disable(const std::string& name) { run_client("cupsdisable", {name}); }
void CupsServer::reject(const std::string& name) { run_client("cupsreject", {name}); }
void CupsServer::set_default(const std::string& name) { run_client("lpadmin", {"-d", name}); }

std::optional<std::string> CupsServer::captured(const std::string& queue, uint32_t id,
                                                std::chrono::milliseconds timeout) const {
  const fs::path p = dir_ / "capture" / queue / ("job-" + std::to_string(id));
  if (!wait_until([&] { return fs::exists(p); }, timeout)) return std::nullopt;
  return read_file(p);
}

std::string CupsServer::copies_of(const std::string& queue, uint32_t id) const {
  std::string s = read_file(dir_ / "capture" / queue / ("job-" + std::to_string(id) + ".copies"));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> CupsServer::captured_jobs(const std::string& queue) const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir_ / "capture" / queue)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("job-", 0) == 0 && n.find('.') == std::string::npos) out.push_back(n);
  }
  // In job order: job-9 before job-10.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

}  // namespace zeva::test
