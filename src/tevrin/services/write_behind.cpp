#include "tevrin/services/write_behind.hpp"

#include <algorithm>
#include <system_error>

namespace zeva::tevrin {

WriteBehind::WriteBehind(size_t buffers, size_t buffer_bytes, bool behind)
    : buffer_bytes_(buffer_bytes), next_bytes_(std::min(buffer_bytes, kFirstWriteBufferBytes)), buffers_(buffers) {
  for (size_t i = 0; i < buffers; ++i) free_.push_back(i);
  inline_ = !behind;
}

WriteBehind::~WriteBehind() { (void)drain(); }

std::span<uint8_t> WriteBehind::buffer() {
  if (!current_) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !free_.empty(); });
      current_ = free_.back();
      free_.pop_back();
    }
    // A free buffer is the loop's alone: the thread touches only those handed over.
    Buffer& b = buffers_[*current_];
    if (b.size < next_bytes_) {
      b.bytes = std::make_unique_for_overwrite<uint8_t[]>(next_bytes_);
      b.size = next_bytes_;
    }
  }
  const Buffer& b = buffers_[*current_];
  return std::span<uint8_t>(b.bytes.get(), b.size);
}

Result<void, DeviceError> WriteBehind::hand_over(BackupWriter& writer, size_t used) {
  if (!current_ || used == 0) {
    std::lock_guard lock(mu_);
    return failure_locked();
  }
  const Write w{&writer, *current_, used};
  current_.reset();
  // A buffer filled whole: the data comes in bulk, the next buffer made may be larger.
  if (used == buffers_[w.buffer].size) next_bytes_ = std::min(buffer_bytes_, next_bytes_ * 2);
  std::lock_guard lock(mu_);
  if (!inline_ && !thread_.joinable()) {
    try {
      thread_ = NamedThread("backup-writes", [this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      inline_ = true;  // the loop writes each buffer itself, as it hands it over
    }
  }
  if (inline_) {
    if (!error_)
      if (auto r = writer.write_all(std::span<const uint8_t>(buffers_[w.buffer].bytes.get(), w.used)); !r) error_ = r.error();
    free_.push_back(w.buffer);
  } else {
    queue_.push_back(w);
    changed_.notify_all();
  }
  return failure_locked();
}

Result<void, DeviceError> WriteBehind::drain() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
  return failure_locked();
}

Result<void, DeviceError> WriteBehind::finish(BackupWriter* writer, size_t used) {
  TRY_VOID(drain());
  if (!writer || !current_ || used == 0) return {};
  // The thread is idle and only this thread hands it work: the write needs no lock.
  auto written = writer->write_all(std::span<const uint8_t>(buffers_[*current_].bytes.get(), used));
  std::lock_guard lock(mu_);
  if (!written && !error_) error_ = std::move(written).error();
  return failure_locked();
}

Result<void, DeviceError> WriteBehind::failure_locked() const {
  if (error_) return unexpected(DeviceError::local_io(*error_));
  return {};
}

void WriteBehind::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;  // stopped with nothing to write
    const Write w = queue_.front();
    queue_.pop_front();
    writing_ = true;
    const bool after_failure = error_.has_value();
    lock.unlock();
    Result<void, IoError> written;
    if (!after_failure) written = w.writer->write_all(std::span<const uint8_t>(buffers_[w.buffer].bytes.get(), w.used));
    lock.lock();
    writing_ = false;
    if (!written && !error_) error_ = std::move(written).error();
    free_.push_back(w.buffer);
    changed_.notify_all();
  }
}

}  // namespace zeva::tevrin
