// A session bus of the test's own: a dbus-daemon listening in the test's folder that starts no
// service of the machine (no activation), so that what answers on it is what the test put there.
// It ends with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace zeva::test {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    const std::filesystem::path config = dir / "bus.conf";
    write_file(config, "<busconfig><type>session</type><listen>unix:path=" + (dir / "bus").string() +
                           "</listen><auth>EXTERNAL</auth><policy context='default'>"
                           "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
                           "<allow own='*'/></policy></busconfig>");
    const std::string config_arg = "--config-file=" + config.string();
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", config_arg.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    char buf[512];
    const ssize_t n = pid_ > 0 ? ::read(p[0], buf, sizeof buf - 1) : -1;
    ::close(p[0]);
    if (n <= 0) return;
    address_.assign(buf, size_t(n));
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace zeva::test
