/*
 * Names, creates, fills and reads back the temporary files of a print. write_new builds on
 * create_new and returns a PrintFile, which owns the path and deletes the file when destroyed or
 * assigned over.
 */
#include "print/print_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"

namespace zeva::print {

std::filesystem::path caminho_temporario_de_impressao(const std::filesystem::path& folder, const Clock& clock,
                                                      std::string_view ext) {
  static std::atomic<uint64_t> counter{0};
  const auto since_epoch = clock.now_system().time_since_epoch();
  // A clock set before 1970 gives 0, not a negative number in the name.
  const int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const uint64_t n = counter.fetch_add(1);
  return folder / fmt::format("zeva_print_{}_{}.{}", ms, n, ext);
}

PrintFile& PrintFile::operator=(PrintFile&& o) noexcept {
  if (this != &o) {
    remove();
    // The source is left with an empty path, so its destructor deletes nothing.
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void PrintFile::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

Result<UniqueFd> create_new(const std::filesystem::path& path) {
  return open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

Result<PrintFile> write_new(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd = TRY(create_new(path));
  // Owned only once create_new has succeeded: a file already there under this name is left alone,
  // while a failed write or close below deletes the new one.
  PrintFile file(path);
  TRY_VOID(write_all(fd.get(), bytes));
  // release comes first so that UniqueFd does not close the descriptor again; some write errors
  // surface only at close.
  if (::close(fd.release()) != 0) return fail(last_os_error("close"));
  return file;
}

Result<Bytes> read_whole(const std::filesystem::path& path) {
  UniqueFd fd = TRY(open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW));
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error("read"));
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace zeva::print
