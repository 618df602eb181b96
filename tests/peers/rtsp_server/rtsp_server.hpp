// The test's side of the RTSP camera peer (rtsp_server_main.cpp): starts it on a free port of
// 127.0.0.1 and stops it when the object goes (the peer also dies with the test process).
//
//   zeva::test::RtspServer cam({.path = "/stream1", .auth = "digest", .user = "u", .password = "p"});
//   ASSERT_TRUE(cam.started()) << cam.error();
//   run_ffmpeg_on(cam.url("u", "p"));   // "rtsp://u:p@127.0.0.1:PORT/stream1"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace zeva::test {

class RtspServer {
 public:
  struct Options {
    std::string path = "/stream1";
    std::string auth = "none";  // "none", "basic" or "digest"
    std::string user;
    std::string password;
    std::string address = "127.0.0.1";  // an IPv4 address of the caller's loopback
    uint16_t port = 0;                   // 0: a free one (a camera that comes back keeps its own)
    int fps = 15;                        // pictures per second, a key frame every second
    // Above 1: one picture every that many seconds (each a key frame), in place of `fps`.
    int seconds_per_picture = 1;
    // Whether it sends sender reports (RTCP) between pictures.
    bool rtcp = true;
    // The picture (a videotestsrc pattern): "ball" is a few kilobytes a second; "snow", noise, fills
    // the encoder's 2 Mbit/s, so that a recording's file grows past a muxer's buffer within a second.
    std::string pattern = "ball";
  };

  explicit RtspServer(Options options);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Whether this build has the peer (gst-rtsp-server was found when it was configured).
  static bool available();

  bool started() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "rtsp://ADDRESS:PORT/path" (127.0.0.1 unless the options say otherwise), with "user:password@" when a user is given (taken as they are).
  std::string url(const std::string& user = "", const std::string& password = "") const;

  // A camera that stops sending without closing its connections, and that sends again: the whole peer
  // is stopped (SIGSTOP) and continued (SIGCONT). Its sockets stay open meanwhile; the kernel still
  // accepts connections and takes what readers send, and nothing is answered or sent.
  bool freeze();
  bool thaw();

 private:
  Options options_;
  std::optional<platform::Child> child_;
  UniqueFd stdin_;
  uint16_t port_ = 0;
  bool frozen_ = false;
  std::string error_;
};

}  // namespace zeva::test
