#include "shell/modules/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace zeva::shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;

sockaddr_un address_for(const std::string& key, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "zeva-instance-" + sha256_hex(key).substr(0, 32);
  // Abstract namespace: a leading NUL, no file on disk.
  a.sun_path[0] = '\0';
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& key,
                                                                const std::vector<std::string>& args) {
  socklen_t len = 0;
  sockaddr_un addr = address_for(key, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(fd, 8) != 0) {
      auto e = last_os_error("listen");
      ::close(fd);
      return fail(e);
    }
    std::unique_ptr<SingleInstance> me(new SingleInstance());
    me->fd_ = fd;
    SingleInstance* self = me.get();
    me->thread_ = NamedThread("zeva-instance", [self](std::stop_token st) { self->serve(st); });
    return me;
  }
  const int bind_err = errno;
  ::close(fd);
  if (bind_err != EADDRINUSE) return fail(os_error_text("bind", bind_err));

  // Another instance holds the name: hand it our command line.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error("socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    auto e = last_os_error("connect");
    ::close(fd);
    return fail(e);
  }
  std::error_code ec;
  Json msg = Json::object();
  msg["args"] = args;
  msg["cwd"] = std::filesystem::current_path(ec).string();
  send_all(fd, json_dump(msg));
  ::close(fd);
  return std::unique_ptr<SingleInstance>();
}

SingleInstance::~SingleInstance() {
  thread_.request_stop();
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::on_second(OnSecond cb) {
  std::lock_guard lk(mu_);
  cb_ = std::move(cb);
}

void SingleInstance::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    std::string buf;
    char chunk[4096];
    for (int waited = 0; buf.size() <= kMaxMessage && waited < 20;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) { ++waited; continue; }
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(c);
    if (buf.size() > kMaxMessage) continue;
    auto j = json_parse(buf);
    if (!j || !j->is_object()) continue;
    std::vector<std::string> args;
    if (auto a = j->find("args"); a != j->end() && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) args.push_back(v.get<std::string>());
    std::string cwd;
    if (auto w = j->find("cwd"); w != j->end() && w->is_string()) cwd = w->get<std::string>();
    OnSecond cb;
    {
      std::lock_guard lk(mu_);
      cb = cb_;
    }
    if (cb) cb(std::move(args), std::move(cwd));
  }
}

}  // namespace zeva::shell
