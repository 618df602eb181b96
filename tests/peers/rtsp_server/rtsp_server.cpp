/*
 * Runs the camera peer as a child process and learns its port from the first line it prints. The
 * failures the constructor checks for leave port_ at 0 and a reason in error_. stdin_ is held open
 * for the object's whole life, because the peer takes the end of its input as the order to quit.
 * In a build without the peer there is no child, so freeze and thaw return false.
 */
#include "rtsp_server/rtsp_server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace zeva::test {

bool RtspServer::available() {
#ifdef ZEVA_RTSP_PEER_BINARY
  return true;
#else
  return false;
#endif
}

RtspServer::RtspServer(Options options) : options_(std::move(options)) {
#ifndef ZEVA_RTSP_PEER_BINARY
  error_ = "this build has no RTSP peer (gst-rtsp-server was not found)";
#else
  platform::Command c;
  c.program = ZEVA_RTSP_PEER_BINARY;
  c.args = {"--path",  options_.path,  "--auth", options_.auth, "--address", options_.address,
            "--port",  std::to_string(options_.port), "--fps", std::to_string(options_.fps),
            "--seconds-per-picture", std::to_string(options_.seconds_per_picture), "--rtcp", options_.rtcp ? "on" : "off",
            "--pattern", options_.pattern};
  if (!options_.user.empty()) c.args.insert(c.args.end(), {"--user", options_.user, "--password", options_.password});
  c.in = platform::Stdio::Pipe;
  c.out = platform::Stdio::Pipe;
  c.err = platform::Stdio::Null;
  auto child = platform::spawn(c);
  if (!child) {
    error_ = "the RTSP peer did not start: " + child.error();
    return;
  }
  stdin_ = child->take_stdin();
  UniqueFd out = child->take_stdout();
  // Stored before the port is known, so that the destructor also ends a peer that fails one of the
  // checks below.
  child_.emplace(std::move(child).value());

  // "port N\n", within a watchdog.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A read may bring only part of the line. The deadline is fixed before the loop, so the 20
  // seconds cover all the reads together.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "the RTSP peer did not say its port in time";
      return;
    }
    char buf[64];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) {
      error_ = "the RTSP peer ended before it listened";
      return;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("port ", 0) != 0) {
    error_ = "the RTSP peer said: " + line;
    return;
  }
  // Skips the five characters of "port "; stoi stops at the line break, so "port 8554\n" gives
  // 8554.
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
#endif
}

RtspServer::~RtspServer() {
  // A stopped process cannot notice that its input closed, so it has to run again first.
  if (frozen_) thaw();
  stdin_.reset();  // the peer ends when its input closes
  // A wait that fails counts as a peer still running, and both end in terminate.
  if (child_ && !child_->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) (void)child_->terminate(std::chrono::seconds(2));
}

std::string RtspServer::url(const std::string& user, const std::string& password) const {
  std::string auth = user.empty() ? "" : user + ":" + password + "@";
  return "rtsp://" + auth + options_.address + ":" + std::to_string(port_) + options_.path;
}

bool RtspServer::freeze() {
  if (!child_ || !child_->send_signal(SIGSTOP)) return false;
  frozen_ = true;
  return true;
}

bool RtspServer::thaw() {
  if (!child_ || !child_->send_signal(SIGCONT)) return false;
  frozen_ = false;
  return true;
}

}  // namespace zeva::test
