/*
 * Keeps camera children in a map under "id:tipo" keys and ends them through
 * platform::end_in_background. To end one, its entry's stop is requested first, then the child is
 * moved out under the entry's lock and handed over with a grace period. Code that needs both locks
 * takes estado.mu before the entry's mu; the opposite order could deadlock.
 */
#include "cftv/processos_das_cameras.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zeva::cftv {

const TipoDeFilho* tipo_de_filho(std::string_view nome) {
  // The loop variable must stay a reference: the returned pointer leads into the table, and a copy
  // would be gone on return.
  for (const auto& t : kTiposDeFilho)
    if (t.nome == nome) return &t;
  return nullptr;
}

ProcessoDaCamera::~ProcessoDaCamera() {
  // Covers an entry dropped with its child still inside; after an explicit stop the slot is empty
  // and nothing happens here.
  if (filho) platform::end_in_background(std::move(*filho), graca);
}

std::string chave_de_camera(int64_t camera_id, std::string_view tipo) { return fmt::format("{}:{}", camera_id, tipo); }

std::optional<std::pair<int64_t, std::string>> ler_chave_de_camera(std::string_view chave) {
  const size_t dois_pontos = chave.find(':');
  if (dois_pontos == std::string_view::npos) return std::nullopt;
  std::string_view id = chave.substr(0, dois_pontos);
  // from_chars reads a '-' but not a '+'; a '+' followed by another sign is no number.
  if (!id.empty() && id[0] == '+') {
    id.remove_prefix(1);
    if (!id.empty() && (id[0] == '-' || id[0] == '+')) return std::nullopt;
  }
  int64_t v = 0;
  auto [fim, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  // The number must fill all the text before the first colon: "+7:a" reads as 7, while "12x:a",
  // ":a" and a value beyond int64_t are refused. The kind after the colon is not checked.
  if (id.empty() || ec != std::errc() || fim != id.data() + id.size()) return std::nullopt;
  return std::make_pair(v, std::string(chave.substr(dois_pontos + 1)));
}

std::shared_ptr<ProcessoDaCamera> novo_processo(platform::Child filho, const TipoDeFilho& tipo) {
  auto p = std::make_shared<ProcessoDaCamera>(tipo.graca);
  p->filho.emplace(std::move(filho));
  return p;
}

namespace {

// Sets the entry's stop and takes its child out of the slot.
std::optional<platform::Child> retirar_filho(ProcessoDaCamera& processo) {
  // The flag goes first: a supervisor that takes the child lock after this sees it and stores nothing.
  processo.parar.request_stop();
  // Swapping with an empty optional really empties the slot, where a plain move would leave it
  // engaged with a moved-from child. A second stop then finds nothing to end.
  std::optional<platform::Child> filho;
  std::lock_guard lk(processo.mu);
  filho.swap(processo.filho);
  return filho;
}

}  // namespace

void encerrar_processo(ProcessoDaCamera& processo) {
  if (auto filho = retirar_filho(processo)) platform::end_in_background(std::move(*filho), processo.graca);
}

void guardar_processo(shell::EstadoCftv& estado, const std::string& chave, std::shared_ptr<ProcessoDaCamera> processo) {
  std::lock_guard lk(estado.mu);
  auto& lugar = estado.processos[chave];
  // A new key yields a null pointer, hence the first test. The second keeps an entry that is
  // stored again under its own key from being stopped.
  if (lugar && lugar != processo) encerrar_processo(*lugar);
  lugar = std::move(processo);
}

Result<void> cftv_parar(shell::EstadoCftv& estado, int64_t camera_id, std::string_view tipo) {
  if (!tipo_de_filho(tipo)) return fail("tipo inválido");
  std::lock_guard lk(estado.mu);
  auto it = estado.processos.find(chave_de_camera(camera_id, tipo));
  if (it == estado.processos.end()) return {};
  // The pointer is moved out before erase destroys the map's copy, so the entry outlives its
  // removal. A key that is absent counts as success.
  auto processo = std::move(it->second);
  estado.processos.erase(it);
  if (processo) encerrar_processo(*processo);
  return {};
}

void encerrar_todos_os_processos(shell::EstadoCftv& estado) {
  std::lock_guard lk(estado.mu);
  for (auto& [chave, processo] : estado.processos)
    if (processo) encerrar_processo(*processo);
  estado.processos.clear();
}

void pedir_fim_das_cameras(shell::EstadoCftv& estado) {
  std::lock_guard lk(estado.mu);
  for (auto& [chave, processo] : estado.processos) {
    if (!processo) continue;
    // Taken out directly because encerrar_processo would apply the entry's own grace. With the
    // slot empty, the destructor run by clear() cannot apply it either.
    auto filho = retirar_filho(*processo);
    if (!filho) continue;
    // The kinds without a grace write nothing that an end could spoil: they go at once, as on a stop.
    // A recording gets the end's whole wait, whatever its own grace.
    const auto graca = processo->graca.count() > 0 ? kEsperaNoFimDoPrograma : std::chrono::milliseconds{0};
    platform::end_in_background(std::move(*filho), graca);
  }
  estado.processos.clear();
}

void esperar_fim_das_cameras(std::chrono::steady_clock::time_point ate) {
  // Rounds up so that a remainder under a millisecond still waits 1 ms; a deadline already past
  // becomes 0 below.
  const auto falta = std::chrono::ceil<std::chrono::milliseconds>(ate - std::chrono::steady_clock::now());
  platform::end_together({}, std::max(falta, std::chrono::milliseconds{0}));
}

std::vector<ProcessoDeCamera> processos_das_cameras(shell::EstadoCftv& estado) {
  std::vector<ProcessoDeCamera> out;
  std::lock_guard lk(estado.mu);
  for (const auto& [chave, processo] : estado.processos) {
    auto lida = ler_chave_de_camera(chave);
    if (!lida || !processo) continue;
    std::lock_guard lf(processo->mu);
    // A reaped child's pid may already belong to another process, and an entry marked reiniciando
    // is left out of the list too.
    if (processo->filho && !processo->filho->reaped() && !processo->reiniciando)
      out.push_back(ProcessoDeCamera{lida->first, processo->filho->pid(), std::move(lida->second)});
  }
  return out;
}

// Runs fazer with both locks held, so the child cannot be taken out of its slot meanwhile. False
// means either that no child matched or that fazer itself answered false.
bool com_filho_de_camera(shell::EstadoCftv& estado, uint32_t pid, const std::function<bool(platform::Child&)>& fazer) {
  std::lock_guard lk(estado.mu);
  for (const auto& [chave, processo] : estado.processos) {
    if (!processo) continue;
    std::lock_guard lf(processo->mu);
    if (processo->filho && !processo->filho->reaped() && processo->filho->pid() == pid) return fazer(*processo->filho);
  }
  return false;
}

}  // namespace zeva::cftv
