// Logging: one call, log(level, target, message). Level filter Info: error, warn and info are
// written, debug and trace dropped. Lines go to standard output and to one file,
//   "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message"  (UTC)
// which never grows past its size limit: when a line would take a non-empty file past the limit, and
// when the file is found at or past the limit at start, it is deleted and started afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/result.hpp"

namespace zeva {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// "[2026-12-14][18:52:31][target][INFO] message" without the newline.
std::string format_log_line(SystemTime t, Level level, std::string_view target, std::string_view message);

inline constexpr uint64_t kLogMaxBytes = 5'000'000;

struct LogRecord {
  Level level;
  std::string target;
  std::string message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called under the logger's lock with the formatted line (no newline).
  virtual void write(const LogRecord& rec, std::string_view line) = 0;
};

// The file sink with the size rule. Keeps a byte count; never stats the file per line.
class LogFileSink final : public LogSink {
 public:
  static Result<std::unique_ptr<LogFileSink>> open(const std::filesystem::path& file, uint64_t max_bytes = kLogMaxBytes);
  void write(const LogRecord& rec, std::string_view line) override;
  uint64_t size() const { return size_; }

 private:
  LogFileSink(std::filesystem::path p, UniqueFd fd, uint64_t size, uint64_t max)
      : path_(std::move(p)), fd_(std::move(fd)), size_(size), max_(max) {}
  void restart();
  std::filesystem::path path_;
  UniqueFd fd_;
  uint64_t size_;
  uint64_t max_;
};

class StdoutSink final : public LogSink {
 public:
  void write(const LogRecord& rec, std::string_view line) override;
};

// Keeps every record, for tests.
class CaptureSink final : public LogSink {
 public:
  void write(const LogRecord& rec, std::string_view line) override;
  std::vector<LogRecord> records() const;
  std::vector<std::string> lines() const;
  bool contains(std::string_view message_part) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  static Logger& instance();

  void log(Level level, std::string_view target, std::string_view message);
  bool enabled(Level level) const { return level <= Level::Info; }

  void add_sink(std::shared_ptr<LogSink> sink);
  void remove_sink(const std::shared_ptr<LogSink>& sink);
  void clear_sinks();
  void set_clock(std::shared_ptr<Clock> clock);

 private:
  Logger();
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
  std::shared_ptr<Clock> clock_;
};

inline void log(Level level, std::string_view target, std::string_view message) {
  Logger::instance().log(level, target, message);
}
template <class... A>
void logf(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!Logger::instance().enabled(level)) return;
  Logger::instance().log(level, target, fmt::format(f, std::forward<A>(a)...));
}

// A test helper: captures every record while alive.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) { Logger::instance().add_sink(sink_); }
  ~ScopedLogCapture() { Logger::instance().remove_sink(sink_); }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace zeva
