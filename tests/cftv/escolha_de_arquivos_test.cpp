// `video_escolher_arquivo` through the command path, the dialog answered by a script: the record of a
// picked file, a pick that authorises the path, the picks that authorise nothing, and the program's
// default while the shell has no open-file dialog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "app_de_video.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using teste::AppDeVideo;

TEST(EscolhaDeArquivos, APickedFileIsDescribedAndAuthorised) {
  AppDeVideo app(std::nullopt);
  test::TempDir d;
  const fs::path arquivo = d / "Aula.MKV";
  test::write_file(arquivo, "12345");
  const timespec tempos[2] = {{1, 500'000'000}, {1, 500'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, arquivo.c_str(), tempos, 0), 0);
  const std::string caminho = arquivo.string();
  EXPECT_EQ(app.chamar("video_medir", {{"caminho", caminho}}).error, "arquivo não autorizado: escolha-o de novo");

  auto r = app.escolher(arquivo);
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json.dump(), Json({{"caminho", caminho}, {"nome", "Aula.MKV"}, {"bytes", 5}, {"modificadoEm", 1500},
                                 {"pareceVideo", true}})
                               .dump());
  EXPECT_EQ(app.escolha().pedidos(), (std::vector<std::string>{"main: Escolher o arquivo da versão"}));
  EXPECT_FALSE(app.chamar("video_medir", {{"caminho", caminho}}).is_error());

  // It stays authorised after the file is gone; the operations then fail on their own.
  fs::remove(arquivo);
  auto depois = app.chamar("video_medir", {{"caminho", caminho}});
  EXPECT_FALSE(depois.is_error()) << depois.error;
}

TEST(EscolhaDeArquivos, PicksThatAuthoriseNothing) {
  AppDeVideo app(std::nullopt);
  test::TempDir d;
  fs::create_directory(d / "pasta");
  test::write_file(d / "antes.txt", "x");
  ASSERT_EQ(::chmod((d / "antes.txt").c_str(), 0644), 0);

  app.escolha().responder(std::vector<fs::path>{});
  auto nada = app.chamar("video_escolher_arquivo");
  ASSERT_FALSE(nada.is_error()) << nada.error;
  EXPECT_TRUE(nada.json.is_null());

  app.escolha().responder(fail("a escolha não é um arquivo local"));
  EXPECT_EQ(app.chamar("video_escolher_arquivo").error, "a escolha não é um arquivo local");
  EXPECT_EQ(app.escolher(d / "pasta").error, "escolha um arquivo");
  EXPECT_EQ(app.escolher(d / "sumiu.mp4").error, "o arquivo não abriu: No such file or directory (os error 2)");
  for (const char* p : {"pasta", "sumiu.mp4"})
    EXPECT_EQ(app.chamar("video_medir", {{"caminho", (d / p).string()}}).error, "arquivo não autorizado: escolha-o de novo");
  EXPECT_TRUE(app.estado().autorizados.empty());

  auto texto = app.escolher(d / "antes.txt");
  ASSERT_FALSE(texto.is_error());
  EXPECT_EQ(texto.json["pareceVideo"], false);
}

TEST(EscolhaDeArquivos, TheProgramsDefaultSaysTheDialogIsNotAvailable) {
  AppDeVideo app(std::nullopt);
  app.ambiente().escolha = nullptr;
  EXPECT_EQ(app.chamar("video_escolher_arquivo").error, "o diálogo de escolher arquivos não está disponível");
}

}  // namespace
}  // namespace zeva::cftv
