// The installation identity on a temporary application folder: a file that holds one is kept as it
// is, one that does not is replaced through a rename (one that is no file at all is set aside first), the process remembers its answer, concurrent
// first calls agree, and a folder that cannot be made is the system's text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app_de_cameras.hpp"
#include "cftv/identidade.hpp"
#include "shell/modules/stored_file.hpp"
#include "support/bad_stored_files.hpp"
#include "support/test_support.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool nova(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

TEST(Identidade, AFileWithAnIdentifierIsKeptAndAnyOtherIsReplaced) {
  const std::string quarenta(40, 'k');
  struct Caso {
    std::string conteudo;
    bool mantida;
  };
  const Caso casos[] = {
      {" \t" + quarenta + "\r\n\u00a0", true},
      {std::string(32, 'x'), true},
      {std::string(31, 'x'), false},
      {"  " + std::string(31, 'x') + "\n", false},
      {std::string(40, 'x') + "\xff\xfe", false},  // not UTF-8
      {"", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.conteudo);
    test::TempDir dir;
    test::write_file(dir.path() / "cftv-instalacao", c.conteudo);
    IdentidadeDaInstalacao identidade;
    auto r = identidade.obter(dir.path());
    ASSERT_TRUE(r) << r.error();
    if (c.mantida) {
      EXPECT_EQ(*r, std::string(trim_ws(c.conteudo)));
      EXPECT_EQ(ler(dir.path() / "cftv-instalacao"), c.conteudo) << "unchanged on disk";
    } else {
      EXPECT_TRUE(nova(*r)) << *r;
      EXPECT_EQ(ler(dir.path() / "cftv-instalacao"), *r) << "written without a line end";
    }
    // Nothing but the file is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// What is no identifier file at all (larger than a record may be, a sparse 64 GiB file, a FIFO, a
// folder) is set aside, read no further and waited on never, and a new identifier takes its place.
TEST(Identidade, WhatIsNoFileIsSetAsideAndANewIdentifierTakesItsPlace) {
  for (const auto& bad : test::bad_stored_files(shell::kStoredRecordCap, /*json=*/false)) {
    SCOPED_TRACE(bad.what);
    test::TempDir dir;
    auto watchdog = bad.make(dir.path() / "cftv-instalacao");
    IdentidadeDaInstalacao identidade;
    auto r = identidade.obter(dir.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(nova(*r)) << *r;
    EXPECT_EQ(ler(dir.path() / "cftv-instalacao"), *r);
    if (watchdog) {
      EXPECT_FALSE(watchdog->fired()) << "the reader waited on the FIFO";
    }
    const auto aside = test::names_starting(dir.path(), "cftv-instalacao.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(bad.is_it(aside[0]));
  }
}

TEST(Identidade, TheProcessRemembersItsAnswerAndConcurrentFirstCallsAgree) {
  test::TempDir dir;
  const fs::path dados = dir.path() / "sem" / "pasta";
  IdentidadeDaInstalacao identidade;
  std::vector<std::string> respostas(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < respostas.size(); ++i)
    ts.emplace_back([&, i] { respostas[i] = identidade.obter(dados).value_or("erro"); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(nova(respostas[0]));
  EXPECT_EQ(std::set<std::string>(respostas.begin(), respostas.end()).size(), 1u);
  EXPECT_EQ(ler(dados / "cftv-instalacao"), respostas[0]);

  fs::remove(dados / "cftv-instalacao");
  EXPECT_EQ(identidade.obter(dados).value_or(""), respostas[0]) << "remembered, not read again";
  EXPECT_FALSE(fs::exists(dados / "cftv-instalacao"));

  // A new process (a new cell) after the deletion makes another.
  IdentidadeDaInstalacao depois;
  auto outra = depois.obter(dados);
  ASSERT_TRUE(outra);
  EXPECT_NE(*outra, respostas[0]);
  // New identifiers differ from each other.
  EXPECT_NE(nova_identidade(), nova_identidade());
}

TEST(Identidade, AFolderThatCannotBeMadeIsTheSystemsTextAndNothingIsRemembered) {
  test::TempDir dir;
  test::write_file(dir.path() / "arquivo", "");
  IdentidadeDaInstalacao identidade;
  auto r = identidade.obter(dir.path() / "arquivo" / "dados");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  auto depois = identidade.obter(dir.path() / "dados");
  ASSERT_TRUE(depois) << depois.error();
  EXPECT_TRUE(nova(*depois));
}

TEST(Identidade, TheCommandAnswersTheSameText) {
  AmbienteDoCftv a;
  a.identidade = std::make_shared<IdentidadeDaInstalacao>();
  teste::AppDeCameras app(teste::ffmpeg_em("/nao/existe/ffmpeg"), std::move(a));
  auto r1 = app.chamar("cftv_pc_identidade");
  ASSERT_FALSE(r1.is_error()) << r1.error;
  EXPECT_TRUE(nova(r1.json.get<std::string>()));
  EXPECT_EQ(app.chamar("cftv_pc_identidade").json, r1.json);
  EXPECT_EQ(ler(app.paths().roaming / "cftv-instalacao"), r1.json.get<std::string>());
}

}  // namespace
}  // namespace zeva::cftv
