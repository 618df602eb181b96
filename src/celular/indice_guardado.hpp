// What the backup's index answered, kept in memory between commands. Reading a large Manifest.db
// again for every command costs far more than the command's own work, so each answer built from it
// (an app's file map, a category's fileIDs) is kept per backup folder under the index's identity on
// disk and served again only while that identity holds. A write to the index changes the identity;
// taking or releasing a phone's backup reservation (a backup, the removal of the phone's data)
// drops everything kept for that phone, so nothing survives a rewrite of the folder. The folder
// lookup runs before the kept answers are consulted: a folder it refuses is never served from here.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zeva::celular {

// One file as it lies on disk: where (device, inode), how big, when its data and metadata last
// changed (nanoseconds), and its first 100 bytes. An SQLite header counts every committed write
// transaction there, which catches a rewrite that the file system's coarse clock would not show.
struct IdentidadeDoArquivo {
  bool existe = false;
  dev_t dispositivo = 0;
  ino_t inode = 0;
  off_t tamanho = 0;
  int64_t modificado_ns = 0;
  int64_t alterado_ns = 0;
  std::array<uint8_t, 100> cabecalho{};
  bool operator==(const IdentidadeDoArquivo&) const = default;
};

// The index and its write-ahead log, which SQLite reads with it.
struct IdentidadeDoManifesto {
  IdentidadeDoArquivo banco;
  IdentidadeDoArquivo wal;
  bool operator==(const IdentidadeDoManifesto&) const = default;
};

// Nothing when the folder's Manifest.db is missing or is not a regular file (the caller then asks
// SQLite, which gives its own error). Never blocks on a special file.
std::optional<IdentidadeDoManifesto> identidade_do_manifesto(const std::filesystem::path& pasta);

// The answers of one kind, each under (folder, key) and the index's identity when it was read. At
// most `limite` are kept; the least recently used goes first. Two callers asking for the same answer
// at once share one reading. A reading that fails, or that `fazer` marks as not to be kept (a step
// that failed midway), is handed to its callers and not kept.
template <class V>
class IndiceGuardado {
 public:
  struct Lido {
    V valor;
    bool guardar = true;
  };
  using Fazer = std::function<Result<Lido>()>;
  using Valor = std::shared_ptr<const V>;

  explicit IndiceGuardado(size_t limite) : limite_(limite) {}

  Result<Valor> obter(const std::filesystem::path& pasta, std::string_view chave, const Fazer& fazer);
  // Drops what is kept for folders whose last component is `udid`.
  void esquecer(std::string_view udid);
  size_t tamanho() const;

 private:
  using Futuro = std::shared_future<Result<Valor>>;
  struct Entrada {
    std::filesystem::path pasta;
    std::string chave;
    IdentidadeDoManifesto identidade;
    Futuro valor;
    uint64_t uso = 0;
  };

  static Result<Valor> ler(const Fazer& fazer, bool& guardar);
  void retirar(const std::shared_ptr<Entrada>& e);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entrada>> entradas_;
  uint64_t usos_ = 0;
  size_t limite_;
};

template <class V>
Result<typename IndiceGuardado<V>::Valor> IndiceGuardado<V>::ler(const Fazer& fazer, bool& guardar) {
  Result<Lido> lido = [&]() -> Result<Lido> {
    try {
      return fazer();
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail(std::string("the backup index could not be read"));
    }
  }();
  if (!lido) return fail(std::move(lido).error());
  guardar = lido->guardar;
  return Valor(std::make_shared<const V>(std::move(lido->valor)));
}

template <class V>
Result<typename IndiceGuardado<V>::Valor> IndiceGuardado<V>::obter(const std::filesystem::path& pasta,
                                                                    std::string_view chave, const Fazer& fazer) {
  const auto identidade = identidade_do_manifesto(pasta);
  bool guardar = false;
  if (!identidade) return ler(fazer, guardar);

  std::promise<Result<Valor>> prometido;
  std::shared_ptr<Entrada> minha;
  Futuro futuro;
  {
    std::lock_guard lock(mu_);
    for (auto it = entradas_.begin(); it != entradas_.end(); ++it) {
      Entrada& e = **it;
      if (e.pasta.native() != pasta.native() || e.chave != chave) continue;
      if (e.identidade == *identidade) {
        e.uso = ++usos_;
        futuro = e.valor;
      } else {
        entradas_.erase(it);  // the index changed: its old answer is never served again
      }
      break;
    }
    if (!futuro.valid()) {
      minha = std::make_shared<Entrada>(Entrada{pasta, std::string(chave), *identidade,
                                                prometido.get_future().share(), ++usos_});
      futuro = minha->valor;
      entradas_.push_back(minha);
      while (entradas_.size() > limite_) {
        auto mais_antiga = std::min_element(entradas_.begin(), entradas_.end(),
                                            [](const auto& a, const auto& b) { return a->uso < b->uso; });
        entradas_.erase(mais_antiga);
      }
    }
  }
  if (!minha) return futuro.get();

  Result<Valor> valor = ler(fazer, guardar);
  if (!valor || !guardar) retirar(minha);
  prometido.set_value(valor);
  return valor;
}

template <class V>
void IndiceGuardado<V>::retirar(const std::shared_ptr<Entrada>& e) {
  std::lock_guard lock(mu_);
  std::erase(entradas_, e);
}

template <class V>
void IndiceGuardado<V>::esquecer(std::string_view udid) {
  std::lock_guard lock(mu_);
  std::erase_if(entradas_, [&](const auto& e) { return e->pasta.filename().native() == udid; });
}

template <class V>
size_t IndiceGuardado<V>::tamanho() const {
  std::lock_guard lock(mu_);
  return entradas_.size();
}

}  // namespace zeva::celular
