// A FIFO that a test offers where a file is expected, and the watchdog that keeps a wrong open of it
// from hanging the test: past its deadline it opens the FIFO from both ends over and over, which
// releases whoever waits in open(2) on it (as reader or as writer), so that the test fails instead.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zeva::test {

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path fifo, std::chrono::milliseconds deadline = std::chrono::seconds(8))
      : fifo_(std::move(fifo)) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_.string());
    thread_ = std::thread([this, deadline] {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, deadline, [&] { return stop_; })) return;
      fired_ = true;
      while (!cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return stop_; })) {
        int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  ~FifoWatchdog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  const std::filesystem::path& path() const { return fifo_; }
  // True once the deadline passed: something waited on the FIFO for that long.
  bool fired() const { return fired_; }

 private:
  std::filesystem::path fifo_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace zeva::test
