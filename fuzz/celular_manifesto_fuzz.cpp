// Arbitrary bytes as a phone's Manifest.db, as one of its app databases and as a database's "-wal":
// every lookup and the log's frame walk must end in a value or an error text, never a crash,
// whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "celular/categorias.hpp"
#include "celular/linhas.hpp"
#include "celular/manifesto.hpp"
#include "celular/quadros_do_wal.hpp"
#include "celular/wal.hpp"
#include "fuzz_folder.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;

namespace {

const fs::path& folder() {
  static const zeva::fuzz::FuzzFolder f("zeva-fuzz-manifest-");
  return f.path();
}

void write(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& pasta = folder();
  fs::path manifesto = manifesto_da_pasta(pasta);
  write(manifesto, data, size);

  {
    std::istringstream log(std::string(reinterpret_cast<const char*>(data), size));
    (void)ler_quadros_do_wal(log);
  }
  (void)conferir_manifesto(pasta);
  for (const auto& c : categorias_do_backup()) (void)arquivos_da_categoria(pasta, c);
  (void)arquivos_do_dominio(pasta, "HomeDomain");
  (void)consolidar_wal(pasta);

  if (auto banco = abrir_banco_leitura(manifesto)) {
    auto colunas = colunas_da_tabela(*banco, "Files");
    std::string sql = "SELECT " + coluna_ou_null(colunas, "", "fileID") + ", " + coluna_ou_null(colunas, "", "domain") +
                      ", " + coluna_ou_null(colunas, "", "flags") + ", " + coluna_ou_null(colunas, "", "file") +
                      " FROM Files";
    if (auto st = banco->prepare(sql)) {
      (void)ler_linhas(*st, "os arquivos", [](const Linha& l) -> zeva::Result<int> {
        (void)l.texto_opcional(0);
        (void)l.texto(1);
        (void)l.real_opcional(2);
        (void)l.inteiro_opcional(2);
        (void)l.bytes_opcionais(3);
        return TRY(l.inteiro(2)) > 0 ? 1 : 0;
      });
    }
  }
  // The merge may have left nothing else behind; clear any folder a hostile index made us create.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pasta, ec))
    if (e.path().filename() != "Manifest.db") fs::remove_all(e.path(), ec);
  return 0;
}
