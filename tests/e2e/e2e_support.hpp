// Helpers of the desktop tests: child processes, a virtual display, and a small loopback HTTP server
// that plays the CRM's web service.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zeva::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

inline std::optional<fs::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    fs::path p = fs::path(all.substr(start, end - start)) / name;
    if (executable(p)) return p;
    start = end + 1;
  }
  return std::nullopt;
}

// A child process started from an argument vector; killed and reaped when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdout_fd = -1) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. The child dies with the test, even when it crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(2s); }
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL after the grace time. Returns the exit status when it ended on its own.
  std::optional<int> stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + grace;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return st;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return std::nullopt;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// The CRM's web service on 127.0.0.1: GET answers the page registered for the path (404 otherwise),
// POST stores the body under the path for wait_post().
class PageServer {
 public:
  explicit PageServer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    socklen_t len = sizeof a;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void page(const std::string& path, std::string html) {
    std::lock_guard lk(mu_);
    pages_[path] = std::move(html);
  }
  // Called (on the server's thread) for every POST, after it is stored.
  // GET `path` answers 302 with this Location.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lk(mu_);
    redirects_[path] = std::move(location);
  }
  // The paths of the GET requests served so far, in order.
  std::vector<std::string> gets() {
    std::lock_guard lk(mu_);
    return gets_;
  }
  void on_post(std::function<void(const std::string& path, const std::string& body)> f) {
    std::lock_guard lk(mu_);
    on_post_ = std::move(f);
  }
  std::optional<std::string> wait_post(const std::string& path, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return posts_.count(path) > 0; })) return std::nullopt;
    return posts_[path];
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string req;
    char buf[8192];
    size_t header_end = std::string::npos, want = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
      if (header_end == std::string::npos) {
        header_end = req.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string lower = req.substr(0, header_end);
          for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
          auto at = lower.find("content-length:");
          want = header_end + 4 + (at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10));
        }
      }
      if (header_end != std::string::npos && req.size() >= want) break;
    }
    if (header_end == std::string::npos) return;
    std::string method = req.substr(0, req.find(' '));
    size_t ps = req.find(' ') + 1;
    std::string path = req.substr(ps, req.find(' ', ps) - ps);
    std::string status = "200 OK", type = "text/html; charset=utf-8", body, posted, extra;
    std::function<void(const std::string&, const std::string&)> hook;
    {
      std::lock_guard lk(mu_);
      if (method == "GET") gets_.push_back(path);
      if (method == "GET" && redirects_.count(path)) {
        status = "302 Found";
        extra = "Location: " + redirects_[path] + "\r\n";
      } else if (method == "GET" && pages_.count(path)) {
        body = pages_[path];
      } else if (method == "POST") {
        posted = req.substr(header_end + 4);
        posts_[path] = posted;
        body = "ok";
        type = "text/plain";
        hook = on_post_;
      } else {
        status = "404 Not Found";
        body = "<!doctype html><title>404</title><p>not here</p>";
      }
    }
    cv_.notify_all();
    std::string resp = "HTTP/1.1 " + status + "\r\n" + extra + "Content-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
    ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    if (hook) hook(path, posted);
  }

  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> pages_, posts_, redirects_;
  std::vector<std::string> gets_;
  std::function<void(const std::string&, const std::string&)> on_post_;
};

// Xvfb on a display number it picks itself (-displayfd), so parallel runs do not collide.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& xvfb) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    // The write end must survive exec in the child: a fresh descriptor without close-on-exec.
    int wfd = ::fcntl(p[1], F_DUPFD, 3);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    child_.emplace(std::vector<std::string>{xvfb.string(), "-displayfd", std::to_string(wfd), "-screen", "0",
                                            "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                   env);
    ::close(wfd);
    ::close(p[1]);
    std::string num;
    // A machine busy with other work may take long to start X (its keymap is compiled at start).
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(p[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      num.push_back(c);
    }
    ::close(p[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  const std::string& name() const { return display_; }

 private:
  std::optional<Child> child_;
  std::string display_;
};

// The environment of the real program under a test: every folder of its own under `home`, the test's
// display, no session bus, no leak report at exit (the web engine's processes outlive its checks).
inline std::vector<std::string> program_environment(const fs::path& home, const std::string& display) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + home.string(),
      "TMPDIR=" + home.string(),
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "DBUS_SESSION_BUS_ADDRESS=disabled:",  // no session bus here: the tray must cope without one
      "ASAN_OPTIONS=detect_leaks=0",
  };
  // The engine's process sandbox cannot start for root; only tests, never the program, turn it off.
  if (::geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  return env;
}

// One Xvfb for the whole test binary (GTK opens its display once per process).
inline const std::string& process_display() {
  static std::optional<VirtualDisplay> display;
  static std::string name;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (auto xvfb = find_in_path("Xvfb")) {
      display.emplace(*xvfb);
      name = display->name();
      if (!name.empty()) {
        ::setenv("DISPLAY", name.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // GTK's settings from memory and no shader cache of the GL library: the desktop's settings store
        // and the GL library would make their cache files in the home folder.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      }
    }
  }
  return name;
}

}  // namespace zeva::e2e
