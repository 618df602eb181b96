// Housekeeping of recordings: the oldest ".mp4" files of a folder's camera folders are deleted while
// all of them together pass a byte limit. The local recordings run it every 300 s on their own thread
// (`LimpezaLocal`) under the page's limit; the cloud watchers run it on the cloud folder under 20 GiB.
//
// A pass deletes nothing unless it could list and measure every file it counts: a folder that cannot
// be read, or a file whose size cannot be read, could hide recordings newer than the ones it would
// delete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace zeva::cftv {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr std::chrono::seconds kIntervaloDaLimpeza{300};

// Deletes, oldest modification first (equal times in listing order), the files named "*.mp4" (that
// exact lower-case extension) lying directly in the folder's subfolders (links to folders followed),
// until their total is at most `limite`. A file that cannot be deleted is skipped and still counts.
// Answers how many were deleted; the error is the listing's or a measurement's, and then nothing
// was deleted.
Result<uint64_t> limpar_gravacoes(const std::filesystem::path& pasta, uint64_t limite);

// Whether a name has the extension "mp4": the text after its last dot, when that dot is not its
// first character.
bool extensao_mp4(std::string_view nome);

// The housekeeping of the local recordings: the byte limit that the last recording command set, and
// the thread that holds every camera's recordings under it. The program has one for the whole process
// (`do_programa`); tests make their own with a manual clock.
class LimpezaLocal {
 public:
  explicit LimpezaLocal(std::shared_ptr<Clock> relogio);
  ~LimpezaLocal();  // stops and joins the thread
  LimpezaLocal(const LimpezaLocal&) = delete;
  LimpezaLocal& operator=(const LimpezaLocal&) = delete;

  // max(limite_gb, 1) GiB, for every camera from the next pass.
  void definir_limite(uint32_t limite_gb);
  uint64_t limite() const { return limite_.load(); }
  // Starts the thread over `pasta` at the first call (its first pass at once, then one every 300 s);
  // later calls do nothing. True for the call that started it.
  bool iniciar(const std::filesystem::path& pasta);
  // Passes run so far.
  uint64_t passes() const { return passes_.load(); }

  static LimpezaLocal& do_programa();

 private:
  std::shared_ptr<Clock> relogio_;
  std::atomic<uint64_t> limite_{0};
  std::atomic<bool> iniciada_{false};
  std::atomic<uint64_t> passes_{0};
  std::mutex mu_;
  NamedThread thread_;
};

}  // namespace zeva::cftv
