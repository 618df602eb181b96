/*
 * Decides which paths and job ids the heavy-video commands accept, and keeps the table of running
 * jobs. A path is reduced to one comparison form both when it is authorised and when it is looked
 * up, so different spellings of it meet on one key. Registering, forgetting, taking out and the
 * final shutdown all hold `trabalhos_mu`, and cancelling goes through `cancelar_trabalho`, which
 * picks the signal by the kind of job.
 */
#include "cftv/video_pesado.hpp"

#include <array>
#include <vector>

#include "core/text.hpp"

namespace zeva::cftv {
namespace {

constexpr std::array<std::string_view, 18> kExtensoesDeVideo = {
    "mp4", "m4v", "mov", "qt", "mxf", "mkv", "webm", "avi", "mts", "m2ts", "ts", "mpg", "mpeg", "wmv", "3gp", "flv", "ogv", "dv"};

bool caractere_de_id(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool id_valido(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!caractere_de_id(c)) return false;
  return true;
}

bool parece_video(std::string_view nome) {
  const size_t ponto = nome.rfind('.');
  if (ponto == std::string_view::npos) return false;
  // A name ending in "." gives an empty extension, which is not in the list; "clip.MP4" gives
  // "mp4" and passes.
  const std::string ext = ascii_lower(nome.substr(ponto + 1));
  for (auto e : kExtensoesDeVideo)
    if (ext == e) return true;
  return false;
}

std::string forma_de_comparacao(std::string_view caminho) {
  const bool absoluto = !caminho.empty() && caminho.front() == '/';
  std::vector<std::string_view> partes;
  size_t i = 0;
  // After the last component `i` becomes size + 1, which ends the loop; an empty path runs once
  // and adds nothing. "/a//b/./c" becomes "/a/b/c", while "./a" stays "./a".
  while (i <= caminho.size()) {
    size_t fim = caminho.find('/', i);
    if (fim == std::string_view::npos) fim = caminho.size();
    const auto parte = caminho.substr(i, fim - i);
    // A "." counts only as the first component of a relative path ("./a" is not "a").
    const bool ponto_inicial = parte == "." && !absoluto && partes.empty() && i == 0;
    if (!parte.empty() && (parte != "." || ponto_inicial)) partes.push_back(parte);
    i = fim + 1;
  }
  std::string out = absoluto ? "/" : "";
  for (size_t k = 0; k < partes.size(); ++k) {
    if (k) out += '/';
    out += partes[k];
  }
  return out;
}

Result<std::string> arquivo_autorizado(shell::EstadoDoVideoPesado& estado, std::string_view caminho) {
  const std::string chave = forma_de_comparacao(caminho);
  std::lock_guard lk(estado.autorizados_mu);
  if (!estado.autorizados.count(chave)) return fail(std::string(kNaoAutorizado));
  return std::string(caminho);
}

void autorizar(shell::EstadoDoVideoPesado& estado, const std::filesystem::path& caminho) {
  std::string chave = forma_de_comparacao(caminho.native());
  std::lock_guard lk(estado.autorizados_mu);
  estado.autorizados.insert(std::move(chave));
}

void registrar_trabalho(shell::EstadoDoVideoPesado& estado, const std::string& id, std::shared_ptr<Trabalho> trabalho) {
  std::lock_guard lk(estado.trabalhos_mu);
  // `no_fim` is read under the same lock that the shutdown sets it under, so a job is either
  // stored before the table is cleared or sees the flag here; none slips between.
  if (estado.no_fim) {
    cancelar_trabalho(*trabalho);
    return;
  }
  auto& lugar = estado.trabalhos[id];
  std::shared_ptr<Trabalho> anterior = std::exchange(lugar, std::move(trabalho));
  if (anterior) cancelar_trabalho(*anterior);
}

bool esquecer_trabalho(shell::EstadoDoVideoPesado& estado, const std::string& id, const Trabalho& meu,
                       const std::function<void()>& ainda_meu) {
  std::lock_guard lk(estado.trabalhos_mu);
  auto it = estado.trabalhos.find(id);
  // Identity is the object's address, not the id, since a newer job can hold the same id.
  if (it == estado.trabalhos.end() || it->second.get() != &meu) return false;
  estado.trabalhos.erase(it);
  if (ainda_meu) ainda_meu();
  return true;
}

std::shared_ptr<Trabalho> tirar_trabalho(shell::EstadoDoVideoPesado& estado, const std::string& id) {
  std::lock_guard lk(estado.trabalhos_mu);
  auto it = estado.trabalhos.find(id);
  if (it == estado.trabalhos.end()) return nullptr;
  auto t = std::move(it->second);
  estado.trabalhos.erase(it);
  return t;
}

void encerrar_trabalhos_no_fim(shell::EstadoDoVideoPesado& estado) {
  std::lock_guard lk(estado.trabalhos_mu);
  estado.no_fim = true;
  for (auto& [id, trabalho] : estado.trabalhos)
    if (trabalho) cancelar_trabalho(*trabalho);
  estado.trabalhos.clear();
}

void cancelar_trabalho(Trabalho& trabalho) {
  if (trabalho.tipo == Trabalho::Tipo::Envio) {
    trabalho.parar.request_stop();
    return;
  }
  // The flag comes first: when no child is in the slot yet, it is the only trace of the cancel.
  trabalho.cancelado.store(true);
  std::lock_guard lk(trabalho.filho_mu);
  if (trabalho.filho) (void)trabalho.filho->kill();
}

}  // namespace zeva::cftv
