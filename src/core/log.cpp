/*
 * Formats log messages and hands them to the registered sinks: standard output, a size-limited
 * file, or memory. Logger::log filters by level, then under one mutex builds the record and one
 * formatted line and passes both to each sink in turn. The file sink has no lock of its own and
 * relies on that mutex; the capture sink has one, because its readers don't go through the logger.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/fd.hpp"

namespace zeva {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_log_line(SystemTime t, Level level, std::string_view target, std::string_view message) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

Result<std::unique_ptr<LogFileSink>> LogFileSink::open(const std::filesystem::path& file, uint64_t max_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("create_dir_all: {} (os error {})", ec.message(), ec.value()));
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= max_bytes) {
    ::unlink(file.c_str());  // a file at or past the limit found at start is started afresh
  }
  UniqueFd fd = TRY(open_fd(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
  uint64_t size = 0;
  // O_APPEND continues an existing file, so the count starts from its present length.
  if (::fstat(fd.get(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  return std::unique_ptr<LogFileSink>(new LogFileSink(file, std::move(fd), size, max_bytes));
}

void LogFileSink::restart() {
  fd_.reset();
  ::unlink(path_.c_str());
  // If this open fails, fd_ stays empty and write drops its lines.
  auto fd = open_fd(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  fd_ = fd ? std::move(fd).value() : UniqueFd();
  size_ = 0;
}

void LogFileSink::write(const LogRecord&, std::string_view line) {
  const uint64_t n = line.size() + 1;
  // The newline counts too: with a limit of 100 and 90 bytes written, a 9-character line still
  // fits and a 10-character one restarts the file. An empty file takes a line of any length, since
  // restarting would gain nothing.
  if (size_ > 0 && size_ + n > max_) restart();
  if (!fd_) return;
  std::string buf;
  buf.reserve(n);
  buf.append(line);
  buf.push_back('\n');
  if (write_all(fd_.get(), buf)) size_ += n;
}

void StdoutSink::write(const LogRecord&, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void CaptureSink::write(const LogRecord& rec, std::string_view line) {
  std::lock_guard lk(mu_);
  records_.push_back(rec);
  lines_.emplace_back(line);
}
std::vector<LogRecord> CaptureSink::records() const {
  std::lock_guard lk(mu_);
  return records_;
}
std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}
// Searches the messages only, not targets or formatted lines.
bool CaptureSink::contains(std::string_view part) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_)
    if (r.message.find(part) != std::string::npos) return true;
  return false;
}
void CaptureSink::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
  lines_.clear();
}

Logger& Logger::instance() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

Logger::Logger() : clock_(Clock::real()) {}

void Logger::log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // Held while the sinks write, so all of them see lines in the same order. A sink must not log
  // from its write: the mutex is not recursive.
  std::lock_guard lk(mu_);
  if (sinks_.empty()) return;
  LogRecord rec{level, std::string(target), std::string(message)};
  const std::string line = format_log_line(clock_->now_system(), level, target, message);
  for (auto& s : sinks_) s->write(rec, line);
}

void Logger::add_sink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lk(mu_);
  sinks_.push_back(std::move(sink));
}
void Logger::remove_sink(const std::shared_ptr<LogSink>& sink) {
  // Waits for a log call in progress, so once this returns the logger no longer writes to the
  // sink.
  std::lock_guard lk(mu_);
  std::erase(sinks_, sink);
}
void Logger::clear_sinks() {
  std::lock_guard lk(mu_);
  sinks_.clear();
}
void Logger::set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lk(mu_);
  // A null clock brings back the real one, so log can use clock_ unchecked.
  clock_ = clock ? std::move(clock) : Clock::real();
}

}  // namespace zeva
