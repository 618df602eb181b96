// The rules of the heavy-video commands (picked files, light copies, measuring, part uploads) over
// their managed state `EstadoDoVideoPesado`:
//   - the page never chooses a path of its own: a command opens only a path the user picked in the
//     program's dialog during this run, or a light copy the program made (`arquivo_autorizado`);
//   - the page names each job (a light copy or an upload) with an id of its own (`id_valido`), and at
//     most one job runs per id: registering a new one cancels the old one.
//
// Paths are compared as POSIX paths, component by component: repeated "/" and inner "." components
// are ignored, ".." is not resolved, links are not followed, letters keep their case. A backslash is
// an ordinary character of a file name here.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kLogVideoPesado = "zeva_crm_lib::video_pesado";
inline constexpr std::string_view kNaoAutorizado = "arquivo não autorizado: escolha-o de novo";
inline constexpr std::string_view kIdInvalido = "id inválido";
inline constexpr std::string_view kCancelado = "cancelado";

// A running job of the page. A light copy has a cancel flag and the slot of its running ffmpeg; an
// upload has a stop signal that it watches.
struct Trabalho {
  enum class Tipo { Copia, Envio };
  explicit Trabalho(Tipo t) : tipo(t) {}
  const Tipo tipo;

  // Light copy. `cancelado` is read without a lock. The slot is taken alone, or inside the registry's
  // lock when a replaced job is cancelled: registry before slot, never the other way.
  std::atomic<bool> cancelado{false};
  std::mutex filho_mu;
  std::optional<platform::Child> filho;

  // Upload.
  std::stop_source parar;
};

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_" (so an id can name a file).
bool id_valido(std::string_view id);

// True when the name has a "." and what follows the last one is, in ASCII lower case, one of the 18
// video extensions.
bool parece_video(std::string_view nome);

// The form in which two paths compare equal when they are the same path as written: components
// joined by "/", a leading "/" kept, empty and "." components dropped (a leading "." of a relative
// path kept), ".." kept as it is.
std::string forma_de_comparacao(std::string_view caminho);

// The page's path as it spelled it, when it was picked or made in this run; else kNaoAutorizado.
Result<std::string> arquivo_autorizado(shell::EstadoDoVideoPesado& estado, std::string_view caminho);
// Adds a path (a pick, or a finished light copy).
void autorizar(shell::EstadoDoVideoPesado& estado, const std::filesystem::path& caminho);

// Stores the job under the id; a job already there is replaced and cancelled (inside the lock). Once the
// program is ending the job is cancelled at once instead, and not stored.
void registrar_trabalho(shell::EstadoDoVideoPesado& estado, const std::string& id, std::shared_ptr<Trabalho> trabalho);
// Removes the entry of the id when it is this job, without cancelling it: a job that a newer one
// replaced (or that `video_pesado_encerrar` took out) leaves the id's entry alone. True when it was
// removed here; `ainda_meu` then runs inside the registry's lock, so that no newer job of the id can
// start or finish while it runs (a finished copy is put in place there).
bool esquecer_trabalho(shell::EstadoDoVideoPesado& estado, const std::string& id, const Trabalho& meu,
                       const std::function<void()>& ainda_meu = {});
// Takes out whatever job the id has (for `video_pesado_encerrar`).
std::shared_ptr<Trabalho> tirar_trabalho(shell::EstadoDoVideoPesado& estado, const std::string& id);
// A copy: flag set, then its ffmpeg killed (it stays in the slot for its owner to reap). An upload:
// its stop signal fired.
void cancelar_trabalho(Trabalho& trabalho);
// The program's end, as soon as it is asked: every job taken out and cancelled, and every job
// registered from now on cancelled as it comes. The commands then end on their own within moments
// (a copy removes its unfinished file); their finished copies stay.
void encerrar_trabalhos_no_fim(shell::EstadoDoVideoPesado& estado);

}  // namespace zeva::cftv
