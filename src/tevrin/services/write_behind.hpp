// Writes of uploaded files behind the transfer loop. The loop fills one buffer from the connection
// (receive and decrypt) while a thread of its own writes the buffers filled before, in the order
// they were handed over, each through the writer of its file. A small fixed set of buffers bounds
// what is held: when every buffer waits for the disk, the loop waits for one to come free.
//
// Errors keep their place: the first failed write stops every later write, and the loop hears of it
// when it next hands a buffer over or ends its file (drain, finish), before it reports the file
// received or opens the next one. Only one thread (the loop's) calls the methods.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "tevrin/backup_callbacks.hpp"
#include "tevrin/device_error.hpp"

namespace zeva::tevrin {

class WriteBehind {
 public:
  // `behind` false: no thread; each buffer is written as it is handed over, on the caller's thread.
  WriteBehind(size_t buffers, size_t buffer_bytes, bool behind = true);
  // Waits for the writes handed over (their errors are dropped) and ends the thread.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The buffer to fill next, whole; waits while every buffer is handed over.
  std::span<uint8_t> buffer();
  // Hands the first `used` bytes of buffer() to `writer`, which must live until drain() returns.
  // The error of an earlier write, when there was one (nothing more is written then).
  Result<void, DeviceError> hand_over(BackupWriter& writer, size_t used);
  // Waits until every buffer handed over is written; the first write error, as InternalError with
  // the I/O error's text. Call it before a writer handed over goes away.
  Result<void, DeviceError> drain();
  // The end of a file: drain(), then the first `used` bytes of buffer() written through `writer`
  // (none: nothing is written) on the calling thread, unless a write failed before. The loop waits
  // for the file's writes at its end anyway, so its last buffer gains nothing from the thread, and a
  // file that fits in one buffer (most files of a backup) never waits on the thread at all. The
  // buffer stays the one to fill next.
  Result<void, DeviceError> finish(BackupWriter* writer, size_t used);

 private:
  struct Write {
    BackupWriter* writer;
    size_t buffer;
    size_t used;
  };
  // The thread starts with the first buffer handed over: a backup of small files, each written
  // whole at its end (finish), never needs it.
  void start_thread();
  void run(std::stop_token stop);
  Result<void, DeviceError> failure_locked() const;

  size_t buffer_bytes_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;  // not zeroed: every byte is written before it is read
  std::optional<size_t> current_;  // the buffer the loop fills; the loop's alone
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<size_t> free_;
  std::deque<Write> queue_;
  bool writing_ = false;            // the thread holds a write taken off the queue
  std::optional<IoError> error_;    // the first failed write
  bool inline_ = false;             // no thread (none asked for, or none could be made): hand_over writes at once
  bool started_ = false;            // the loop's alone
  NamedThread thread_;              // last: started once the rest exists, stopped first
};

}  // namespace zeva::tevrin
