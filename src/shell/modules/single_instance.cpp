#include "shell/modules/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
// A second start writes its whole message at once, right after it connects. A sender that is slower
// is dropped at this deadline; senders are served side by side, so a slow one holds back no other.
constexpr auto kSenderDeadline = std::chrono::seconds(2);
// Senders heard at the same time; past this the oldest is dropped to make room.
constexpr size_t kMaxSenders = 16;
// How long a second start looks for the first one's socket: the first may hold the lock and not
// listen yet.
constexpr auto kConnectPatience = std::chrono::seconds(3);

// A socket's address. Its path may be longer than an address holds (a deep home folder without
// $XDG_RUNTIME_DIR): the socket is then named through a descriptor of its folder, as
// "/proc/self/fd/<n>/<name>", which the kernel resolves to the same file. `folder` stays open as long
// as the address is used.
struct SocketAddress {
  sockaddr_un addr{};
  UniqueFd folder;
};

Result<SocketAddress> address_of(const fs::path& path) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string s = path.native();
  if (s.size() >= sizeof a.addr.sun_path) {
    a.folder = TRY(open_fd(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    s = fmt::format("/proc/self/fd/{}/{}", a.folder.get(), path.filename().native());
    if (s.size() >= sizeof a.addr.sun_path) return fail(fmt::format("the socket path {} is too long", path.native()));
  }
  std::memcpy(a.addr.sun_path, s.data(), s.size());
  return a;
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(last_os_error("getsockopt"));
  return cred.uid;
}

Result<UniqueFd> unix_socket(int flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return fail(last_os_error("socket"));
  return UniqueFd(fd);
}

// Hands args and cwd to the instance listening at `path`, after checking that it runs as this user.
Result<void> forward(const fs::path& path, const std::vector<std::string>& args) {
  const SocketAddress address = TRY(address_of(path));
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    UniqueFd fd = TRY(unix_socket());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), sizeof address.addr) == 0) {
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

// The files' name: the start of the key's SHA-256. Through libsodium: OpenSSL's first use loads its
// configuration and providers, which a start without a network request has no other need for.
std::string instance_name(const std::string& key) {
  if (sodium_init() < 0) invariant_failed("sodium_init failed");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return "zeva-instance-" + hex_lower(std::span<const uint8_t>(digest, 16));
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

Result<fs::path> SingleInstance::private_runtime_dir() { return user_runtime_folder(); }

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& key,
                                                                const std::vector<std::string>& args) {
  const fs::path dir = TRY(private_runtime_dir());
  const std::string base = instance_name(key);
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
  const SocketAddress address = TRY(address_of(socket_path));
  UniqueFd listener = TRY(unix_socket(SOCK_NONBLOCK));  // its thread takes every waiting sender, then polls
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.addr), sizeof address.addr) != 0)
    return fail(last_os_error("bind"));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return fail(last_os_error("listen"));

  // Wakes the listener's thread at once when the instance ends.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(last_os_error("eventfd"));

  std::unique_ptr<SingleInstance> me(new SingleInstance());
  me->wake_ = std::move(wake);
  me->lock_ = std::move(lock);
  me->listener_ = std::move(listener);
  me->socket_path_ = socket_path;
  SingleInstance* self = me.get();
  me->thread_ = NamedThread("zeva-instance", [self](std::stop_token st) { self->serve(st); });
  return me;
}

SingleInstance::~SingleInstance() {
  thread_.request_stop();
  if (wake_) (void)::eventfd_write(wake_.get(), 1);
  thread_.join();
  // The socket goes while the lock is still held, so that no new holder's socket is removed.
  if (listener_) ::unlink(socket_path_.c_str());
}

void SingleInstance::on_second(OnSecond cb) {
  std::lock_guard lk(mu_);
  cb_ = std::move(cb);
}

void SingleInstance::heard(std::string_view message) {
  auto start = read_second_start(message);
  if (!start) {
    // Not the reader's text: it quotes the message, whose deep links may carry sign-in tokens.
    log(Level::Warn, "zeva_crm_lib::single_instance", "a second start's message was not JSON; it was ignored");
    return;
  }
  OnSecond cb;
  {
    std::lock_guard lk(mu_);
    cb = cb_;
  }
  if (cb) cb(std::move(start->args), std::move(start->cwd));
}

namespace {

// One second start being heard: its message ends where it closes its end.
struct Sender {
  UniqueFd fd;
  std::string message;
  std::chrono::steady_clock::time_point deadline;
};

enum class Read { More, Ended, Dropped };

// Takes what the sender has written so far, without waiting.
Read read_available(Sender& s) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(s.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      s.message.append(chunk, static_cast<size_t>(n));
      if (s.message.size() > kMaxMessage) return Read::Dropped;
      continue;
    }
    if (n == 0) return Read::Ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Dropped;
  }
}

}  // namespace

void SingleInstance::serve(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  std::deque<Sender> senders;
  std::vector<pollfd> fds;
  while (!st.stop_requested()) {
    fds.assign({{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
    for (const auto& s : senders) fds.push_back({s.fd.get(), POLLIN, 0});
    int timeout = -1;
    if (!senders.empty()) {
      auto first = std::min_element(senders.begin(), senders.end(),
                                    [](const Sender& a, const Sender& b) { return a.deadline < b.deadline; });
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log(Level::Error, "zeva_crm_lib", fmt::format("single instance: {}", last_os_error("poll")));
      return;
    }
    if (fds[0].revents) return;  // the instance ends

    // Senders first (their descriptors are at the same places in fds as in senders), then new ones.
    const auto now = Clock::now();
    std::deque<Sender> still;
    for (size_t i = 0; i < senders.size(); ++i) {
      Sender& s = senders[i];
      Read r = fds[i + 2].revents ? read_available(s) : Read::More;
      if (r == Read::Ended) {
        s.fd.reset();
        heard(s.message);
      } else if (r == Read::More && now < s.deadline) {
        still.push_back(std::move(s));
      }
    }
    senders = std::move(still);

    if (!(fds[1].revents & POLLIN)) continue;
    for (;;) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) break;  // EAGAIN: none waiting any more (or a failure that the next round sees again)
      auto uid = peer_uid(c.get());
      if (!uid || *uid != ::geteuid()) continue;  // only this user's own second start is heard
      if (senders.size() >= kMaxSenders) senders.pop_front();
      senders.push_back({std::move(c), {}, Clock::now() + kSenderDeadline});
    }
  }
}

}  // namespace zeva::shell
