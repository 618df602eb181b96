// Writes of uploaded files behind the transfer loop. The loop fills one buffer from the connection
// (receive and decrypt) while a thread of its own writes the buffers filled before, in the order
// they were handed over, each through the writer of its file. A small fixed set of buffers bounds
// what is held: when every buffer waits for the disk, the loop waits for one to come free. The
// buffers are made as data arrives, the first of kFirstWriteBufferBytes and each one taken after a
// buffer was filled whole twice as large, up to the full size, and the thread starts with the first
// buffer handed over (a backup whose files each fit in one buffer, written whole by finish, never
// starts it): a backup of a few small files, or a phone that claims far more than it sends, costs
// what arrived plus a small margin.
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

inline constexpr size_t kFirstWriteBufferBytes = 64u << 10;

class WriteBehind {
 public:
  // `behind` false: no thread; each buffer is written as it is handed over, on the caller's thread.
  WriteBehind(size_t buffers, size_t buffer_bytes, bool behind = true);
  // Waits for the writes handed over (their errors are dropped) and ends the thread.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The buffer to fill next, whole (it may be smaller than buffer_bytes); waits while every buffer
  // is handed over.
  std::span<uint8_t> buffer();
  // Hands the first `used` bytes of buffer() to `writer`, which must live until drain() returns.
  // The error of an earlier write, when there was one (nothing more is written then).
  Result<void, DeviceError> hand_over(BackupWriter& writer, size_t used);
  // Waits until every buffer handed over is written; the first write error, as DeviceError::local_io
  // of the writer's I/O error. Call it before a writer handed over goes away.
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
  // Not zeroed: every byte is written before it is read. Made (again, larger) when the loop takes
  // it and it is smaller than next_bytes_.
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  void run(std::stop_token stop);
  Result<void, DeviceError> failure_locked() const;

  size_t buffer_bytes_;
  size_t next_bytes_;
  std::vector<Buffer> buffers_;
  std::optional<size_t> current_;  // the buffer the loop fills; the loop's alone
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<size_t> free_;
  std::deque<Write> queue_;
  bool writing_ = false;            // the thread holds a write taken off the queue
  std::optional<IoError> error_;    // the first failed write
  bool inline_ = false;             // no thread (none asked for, or none could be made): hand_over writes at once
  NamedThread thread_;              // last: started at the first hand-over, stopped first
};

}  // namespace zeva::tevrin
