// The files that printing writes: in the program's private temporary folder, each created new
// (O_EXCL, never through a symbolic link), removed once the spooler has its copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

namespace zeva::print {

// `caminho_temporario_de_impressao`: "zeva_print_{unix ms}_{n}.{ext}" in `folder`, n from a
// process-wide counter, so two names made in the same millisecond differ. Creates nothing.
std::filesystem::path caminho_temporario_de_impressao(const std::filesystem::path& folder, const Clock& clock,
                                                      std::string_view ext);

// A print file that removes itself when dropped (unless released).
class PrintFile {
 public:
  PrintFile() = default;
  explicit PrintFile(std::filesystem::path p) : path_(std::move(p)) {}
  PrintFile(PrintFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrintFile& operator=(PrintFile&& o) noexcept;
  PrintFile(const PrintFile&) = delete;
  PrintFile& operator=(const PrintFile&) = delete;
  ~PrintFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now (a failure is ignored).
  void remove();

 private:
  std::filesystem::path path_;
};

// Creates `path` new (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) for writing. The error is the system's
// text ("open: File exists (os error 17)").
Result<UniqueFd> create_new(const std::filesystem::path& path);

// Creates `path` new and writes `bytes`; the file is removed again when the write fails.
Result<PrintFile> write_new(const std::filesystem::path& path, std::string_view bytes);
inline Result<PrintFile> write_new(const std::filesystem::path& path, const Bytes& bytes) {
  return write_new(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The whole file (opened without following a final symbolic link).
Result<Bytes> read_whole(const std::filesystem::path& path);

}  // namespace zeva::print
