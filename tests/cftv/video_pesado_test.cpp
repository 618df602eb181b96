// The rules of the heavy-video state: job ids, video names, which spellings of a picked path are the
// same path, and the job registry (a new job of an id cancels the old one, and the old one's end
// leaves the new one's entry alone).
#include <gtest/gtest.h>

#include "cftv/video_pesado.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"

namespace zeva::cftv {
namespace {

TEST(VideoPesado, JobIds) {
  const std::string de64(64, 'a');
  for (const char* id : {"a", "ep1", "A-b_9", de64.c_str()}) EXPECT_TRUE(id_valido(id)) << id;
  for (const std::string& id : {std::string(), de64 + "a", std::string("a b"), std::string("é"), std::string("a.mp4"),
                               std::string("../x"), std::string("a/b")})
    EXPECT_FALSE(id_valido(id)) << id;
}

TEST(VideoPesado, NamesThatLookLikeVideos) {
  for (const char* n : {"Filme.MKV", "clip.m2ts", ".mp4", "a.b.webm", "x.Dv"}) EXPECT_TRUE(parece_video(n)) << n;
  for (const char* n : {"video.", "notas.txt", "arquivo.tar.gz", "video", "mp4"}) EXPECT_FALSE(parece_video(n)) << n;
}

TEST(VideoPesado, APickedPathIsAcceptedInEverySpellingOfTheSamePathOnly) {
  shell::EstadoDoVideoPesado estado;
  autorizar(estado, "/home/ana/Videos/Aula.mp4");
  for (const char* mesmo : {"/home/ana/Videos/Aula.mp4", "/home//ana/Videos/Aula.mp4", "/home/ana/./Videos/Aula.mp4",
                            "//home/ana/Videos/./Aula.mp4"}) {
    auto r = arquivo_autorizado(estado, mesmo);
    ASSERT_TRUE(r) << mesmo;
    EXPECT_EQ(*r, mesmo) << "the page's own spelling is what is opened";
  }
  // Letters keep their case, ".." is not resolved, and a backslash is part of a name, not a separator.
  for (const char* outro : {"/home/ana/videos/aula.mp4", "/home/ana/Videos/../Videos/Aula.mp4", "\\home\\ana\\Videos\\Aula.mp4",
                            "home/ana/Videos/Aula.mp4", "/home/ana/Videos/Aula.mp4.", ""}) {
    auto r = arquivo_autorizado(estado, outro);
    ASSERT_FALSE(r) << outro;
    EXPECT_EQ(r.error(), "arquivo não autorizado: escolha-o de novo");
  }
  EXPECT_EQ(forma_de_comparacao("./a//b/."), "./a/b");
  EXPECT_EQ(forma_de_comparacao("a/./b/"), "a/b");
}

TEST(VideoPesado, ANewJobOfAnIdCancelsTheOldOneWhoseEndLeavesTheNewEntryAlone) {
  shell::EstadoDoVideoPesado estado;
  test::FakeFfmpeg ff;
  ff.behave({"hang"});
  auto copia = std::make_shared<Trabalho>(Trabalho::Tipo::Copia);
  platform::Command cmd;
  cmd.program = ff.path();
  auto filho = platform::spawn(cmd);
  ASSERT_TRUE(filho) << filho.error();
  const uint32_t pid = filho->pid();
  copia->filho.emplace(std::move(filho).value());
  registrar_trabalho(estado, "x", copia);

  auto envio = std::make_shared<Trabalho>(Trabalho::Tipo::Envio);
  registrar_trabalho(estado, "x", envio);
  EXPECT_TRUE(copia->cancelado.load());
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(pid); }));
  EXPECT_FALSE(envio->parar.stop_requested());

  // The replaced copy ends: the id still names the upload.
  bool rodou = false;
  EXPECT_FALSE(esquecer_trabalho(estado, "x", *copia, [&] { rodou = true; }));
  EXPECT_FALSE(rodou);
  EXPECT_EQ(estado.trabalhos.at("x"), envio);

  // Taking the upload out and cancelling it fires its stop signal.
  auto tirado = tirar_trabalho(estado, "x");
  ASSERT_EQ(tirado, envio);
  cancelar_trabalho(*tirado);
  EXPECT_TRUE(envio->parar.stop_requested());
  EXPECT_TRUE(estado.trabalhos.empty());
  EXPECT_FALSE(esquecer_trabalho(estado, "x", *envio));
}

}  // namespace
}  // namespace zeva::cftv
