// The encoder probe: the "-encoders" listing read, the table of choices on canned listings with the
// fake ffmpeg (which candidates run a test encode, and which is kept), a test child that never ends
// killed at its time limit, the choice made once per cell, and the real ffmpeg.
#include <gtest/gtest.h>

#include <thread>

#include "cftv/codificador_da_copia.hpp"
#include "core/log.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "midia_de_teste.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;

const Receita& receita() {
  static const Receita r = *ler_receita(RECEITA_DA_COPIA_LEVE);
  return r;
}

std::string listagem(const std::vector<const char*>& nomes) {
  std::string t =
      "Encoders:\n V..... = Video\n A..... = Audio\n .F.... = Frame-level multithreading\n ------\n"
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n";
  for (const char* n : nomes) t += std::string(" V....D ") + n + "           hardware (codec h264)\n";
  return t;
}

TEST(CodificadorDaCopia, TheNamesOfAListing) {
  const auto nomes = ler_lista_de_codificadores(listagem({"h264_qsv"}) + "\n   \nsozinho\n A....D aac\tAAC\n");
  for (const char* n : {"libx264", "h264_qsv", "aac", "="}) EXPECT_TRUE(nomes.count(n)) << n;
  for (const char* n : {"sozinho", "------", "Encoders:"}) EXPECT_FALSE(nomes.count(n)) << n;
  EXPECT_FALSE(nomes.count("h264_nvenc"));
}

// Which encoder the probe keeps, and which test encodes it ran, for a listing and the outcome of each
// test run on the fake ffmpeg (its run 1 is the listing; runs 2, 3, ... the tests in order).
TEST(CodificadorDaCopia, TheChoiceOnCannedListings) {
  struct Caso {
    std::vector<const char*> listados;
    std::vector<std::string> testes;  // the behaviour of each test run
    Codificador escolhido;
    std::vector<std::string> testados;
  };
  const Caso casos[] = {
      {{}, {}, Codificador::Libx264, {}},
      {{"h264_nvenc", "h264_qsv"}, {"exit=1", "exit=0"}, Codificador::H264Qsv, {"h264_nvenc", "h264_qsv"}},
      {{"h264_amf", "h264_nvenc", "h264_qsv"}, {"exit=0"}, Codificador::H264Nvenc, {"h264_nvenc"}},
      {{"h264_amf"}, {"exit=0"}, Codificador::H264Amf, {"h264_amf"}},
      {{"h264_nvenc", "h264_qsv", "h264_amf"}, {"exit=1", "exit=8", "exit=1"}, Codificador::Libx264,
       {"h264_nvenc", "h264_qsv", "h264_amf"}},
      {{"h264_vaapi", "h264_v4l2m2m"}, {}, Codificador::Libx264, {}},
  };
  for (const auto& c : casos) {
    test::FakeFfmpeg ff;
    test::write_file(ff.folder() / "lista.txt", listagem(c.listados));
    std::vector<std::string> comportamento{"cat=lista.txt"};
    comportamento.insert(comportamento.end(), c.testes.begin(), c.testes.end());
    comportamento.push_back("exit=99");  // a run beyond the expected ones
    ff.behave(comportamento);
    ScopedLogCapture log;
    ManualClock relogio;
    EXPECT_EQ(escolher_codificador(ff.path(), receita(), relogio), c.escolhido);

    const auto runs = ff.runs();
    ASSERT_EQ(runs.size(), 1 + c.testados.size());
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-hide_banner", "-nostdin", "-encoders"}));
    for (size_t i = 0; i < c.testados.size(); ++i) {
      const auto& a = runs[1 + i].args;
      ASSERT_GT(a.size(), 14u);
      EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 12),
                (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                          "color=c=black:s=256x256:r=25:d=1", "-frames:v", "5", "-vf", "format=yuv420p"}));
      EXPECT_EQ(a[13], c.testados[i]) << "the encoder's own list follows";
      EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()), (std::vector<std::string>{"-f", "null", "-"}));
    }
    EXPECT_TRUE(log->contains(std::string("[video-pesado] codificador da cópia leve: ") +
                              std::string(nome_do_codificador(c.escolhido))));
  }
}

TEST(CodificadorDaCopia, ATestThatNeverEndsIsKilledAtItsLimitAndTheNextIsTried) {
  test::FakeFfmpeg ff;
  test::write_file(ff.folder() / "lista.txt", listagem({"h264_nvenc", "h264_qsv"}));
  ff.behave({"cat=lista.txt", "hang", "exit=0"});
  ManualClock relogio;
  std::optional<Codificador> escolhido;
  std::thread sonda([&] { escolhido = escolher_codificador(ff.path(), receita(), relogio); });
  ASSERT_TRUE(ff.wait_runs(2));
  const uint32_t pendurado = ff.runs()[1].pid;
  relogio.advance(19s);
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(test::process_running(pendurado)) << "killed before its limit";
  EXPECT_EQ(ff.run_count(), 2u);
  relogio.advance(1s);
  sonda.join();
  EXPECT_EQ(escolhido, Codificador::H264Qsv);
  EXPECT_FALSE(test::process_running(pendurado));
}

TEST(CodificadorDaCopia, NoListingNoListNoTest) {
  ManualClock relogio;
  EXPECT_EQ(escolher_codificador("/nao/ha/ffmpeg", receita(), relogio), Codificador::Libx264);
  // A candidate without a list in the recipe is never run.
  test::FakeFfmpeg ff;
  ff.behave({"exit=0"});
  Receita sem = receita();
  sem.codificadores.erase("h264_qsv");
  EXPECT_FALSE(testar_codificador(ff.path(), sem, Codificador::H264Qsv, relogio));
  EXPECT_EQ(ff.run_count(), 0u);
}

TEST(CodificadorDaCopia, TheCellIsFilledOnceEvenByCallersThatArriveTogether) {
  CodificadorEscolhido cell;
  EXPECT_FALSE(cell.valor());
  std::atomic<int> chamadas{0};
  std::vector<std::thread> ts;
  std::vector<Codificador> vistos(4);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      vistos[i] = cell.obter([&] {
        ++chamadas;
        std::this_thread::sleep_for(20ms);
        return Codificador::H264Amf;
      });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(chamadas.load(), 1);
  for (auto v : vistos) EXPECT_EQ(v, Codificador::H264Amf);
  EXPECT_EQ(cell.obter([] { return Codificador::Libx264; }), Codificador::H264Amf);
}

TEST(CodificadorDaCopia, TheRealFfmpeg) {
  const auto& midia = teste::MidiaDeTeste::uma();
  if (!midia) GTEST_SKIP() << "no ffmpeg on this system";
  const auto nomes = ler_lista_de_codificadores(teste::rodar(midia->ffmpeg.string(), {"-hide_banner", "-nostdin", "-encoders"}));
  EXPECT_TRUE(nomes.count("libx264"));
  RealClock relogio;
  EXPECT_TRUE(testar_codificador(midia->ffmpeg, receita(), Codificador::Libx264, relogio)) << "the software encoder works";
  // A hardware encoder is chosen only when ffmpeg lists it and its test passed on this machine (this
  // one has none that works: the choice is then the software encoder).
  const Codificador c = escolher_codificador(midia->ffmpeg, receita(), relogio);
  if (c != Codificador::Libx264) {
    EXPECT_TRUE(nomes.count(std::string(nome_do_codificador(c))));
  }
}

}  // namespace
}  // namespace zeva::cftv
