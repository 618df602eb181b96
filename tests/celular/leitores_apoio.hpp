// Shared by the reader tests: the fixture databases are written read-write, then read back the way
// the readers meet them, read-only as untrusted files.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "peers/phone_db/bancos_do_celular.hpp"
#include "support/test_support.hpp"

namespace zeva::celular {

inline db::Database reabrir(const std::filesystem::path& arquivo) {
  auto banco = db::Database::open_read_only(arquivo);
  if (!banco) {
    ADD_FAILURE() << banco.error();
    return {};
  }
  return std::move(*banco);
}

// A file that is not a database at all.
inline std::filesystem::path arquivo_que_nao_e_banco(const test::TempDir& dir) {
  const auto p = dir / "lixo.db";
  test::write_file(p, std::string(4096, 'x'));
  return p;
}

}  // namespace zeva::celular
