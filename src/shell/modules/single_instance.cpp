#include "shell/modules/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
// How long a second start looks for the first one's socket: the first may hold the lock and not
// listen yet.
constexpr auto kConnectPatience = std::chrono::seconds(3);

// A folder in which only this user can create names: ours, a real folder, writable by nobody else.
Result<void> check_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error("lstat"));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(fmt::format("{} may be written by other users", dir.string()));
  return {};
}

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof a.sun_path) return fail(fmt::format("the socket path {} is too long", s));
  std::memcpy(a.sun_path, s.data(), s.size());
  return a;
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(last_os_error("getsockopt"));
  return cred.uid;
}

Result<UniqueFd> unix_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error("socket"));
  return UniqueFd(fd);
}

// Hands args and cwd to the instance listening at `path`, after checking that it runs as this user.
Result<void> forward(const fs::path& path, const std::vector<std::string>& args) {
  sockaddr_un addr = TRY(address_of(path));
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    UniqueFd fd = TRY(unix_socket());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      uid_t uid = TRY(peer_uid(fd.get()));
      if (uid != ::geteuid())
        return fail(fmt::format("the running instance belongs to another user (uid {}): nothing was sent", uid));
      std::error_code ec;
      Json msg = Json::object();
      msg["args"] = args;
      msg["cwd"] = fs::current_path(ec).string();
      return write_all(fd.get(), json_dump(msg));
    }
    const int err = errno;
    if ((err != ECONNREFUSED && err != ENOENT) || std::chrono::steady_clock::now() >= deadline)
      return fail(os_error_text("connect", err));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<SecondStart> read_second_start(std::string_view message) {
  const Json j = TRY(json_parse(message));
  if (!j.is_object()) return fail(fmt::format("invalid type: {}, expected a map", json_describe(j)));
  SecondStart s;
  if (auto a = j.find("args"); a != j.end() && a->is_array())
    for (const auto& v : *a)
      if (v.is_string()) s.args.push_back(v.get<std::string>());
  if (auto w = j.find("cwd"); w != j.end() && w->is_string()) s.cwd = w->get<std::string>();
  return s;
}

Result<fs::path> SingleInstance::private_runtime_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && fs::path(x).is_absolute()) {
    if (check_private(x)) return fs::path(x);
  }
  // No usable runtime folder: one of ours under the system's temporary folder. Another user may have
  // made that name first; the check refuses it then.
  fs::path dir = fs::temp_directory_path() / fmt::format("zeva-runtime-{}", ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error("mkdir"));
  TRY_VOID(check_private(dir).transform_error([](std::string e) { return "no private runtime folder: " + e; }));
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& key,
                                                                const std::vector<std::string>& args) {
  const fs::path dir = TRY(private_runtime_dir());
  const std::string base = "zeva-instance-" + sha256_hex(key).substr(0, 32);
  const fs::path lock_path = dir / (base + ".lock");
  const fs::path socket_path = dir / (base + ".sock");

  UniqueFd lock = TRY(open_fd(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(last_os_error("flock"));
    // Another instance holds the name: hand it our command line.
    TRY_VOID(forward(socket_path, args));
    return std::unique_ptr<SingleInstance>();
  }

  // First instance. A socket left by a run that died goes; the lock says that no one listens on it.
  ::unlink(socket_path.c_str());
  sockaddr_un addr = TRY(address_of(socket_path));
  UniqueFd listener = TRY(unix_socket());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(last_os_error("bind"));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return fail(last_os_error("listen"));

  std::unique_ptr<SingleInstance> me(new SingleInstance());
  me->lock_ = std::move(lock);
  me->listener_ = std::move(listener);
  me->socket_path_ = socket_path;
  SingleInstance* self = me.get();
  me->thread_ = NamedThread("zeva-instance", [self](std::stop_token st) { self->serve(st); });
  return me;
}

SingleInstance::~SingleInstance() {
  thread_.request_stop();
  thread_.join();
  // The socket goes while the lock is still held, so that no new holder's socket is removed.
  if (listener_) ::unlink(socket_path_.c_str());
}

void SingleInstance::on_second(OnSecond cb) {
  std::lock_guard lk(mu_);
  cb_ = std::move(cb);
}

void SingleInstance::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listener_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    auto uid = peer_uid(c.get());
    if (!uid || *uid != ::geteuid()) continue;  // only this user's own second start is heard
    std::string buf;
    char chunk[4096];
    for (int waited = 0; buf.size() <= kMaxMessage && waited < 20;) {
      pollfd q{c.get(), POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) {
        ++waited;
        continue;
      }
      ssize_t n = ::recv(c.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    c.reset();
    if (buf.size() > kMaxMessage) continue;
    auto message = read_second_start(buf);
    if (!message) {
      // Not the reader's text: it quotes the message, whose deep links may carry sign-in tokens.
      log(Level::Warn, "zeva_crm_lib::single_instance", "a second start's message was not JSON; it was ignored");
      continue;
    }
    OnSecond cb;
    {
      std::lock_guard lk(mu_);
      cb = cb_;
    }
    if (cb) cb(std::move(message->args), std::move(message->cwd));
  }
}

}  // namespace zeva::shell
