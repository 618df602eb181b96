// The recording commands through the real command path on the fake ffmpeg: argument reads, the
// exact argument vectors and folders of the three kinds, the HLS folder emptied at start and its
// watcher's event, the discard command's name rule, one housekeeping thread for many cameras, and the
// installation identity.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "app_de_cameras.hpp"
#include "cftv/alvo_camera.hpp"
#include "cftv/identidade.hpp"
#include "cftv/limpeza_de_gravacoes.hpp"
#include "cftv/nomes_de_gravacao.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::AppDeCameras;

const std::string kUrlDaGravacao = "rtsp://admin:a%3Ab%40c@192.168.0.20:554/stream1";

Json alvo(int64_t camera, std::string host = "192.168.0.20") {
  return {{"cameraId", camera}, {"host", std::move(host)}, {"porta", 554}, {"caminho", "/stream1"},
          {"usuario", "admin"}, {"senha", "a:b@c"}};
}

std::vector<std::string> com_comuns(std::vector<std::string> do_tipo) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", kUrlDaGravacao,
                                "-map", "0:v:0", "-c", "copy"};
  a.insert(a.end(), do_tipo.begin(), do_tipo.end());
  return a;
}
// A recording's: ffmpeg gives up on a camera that sends nothing for 10 s.
std::vector<std::string> de_gravacao(std::vector<std::string> do_tipo) {
  auto a = com_comuns(std::move(do_tipo));
  a.insert(a.begin() + 5, {"-timeout", "30000000"});
  return a;
}

class ComandosDeGravacao : public ::testing::Test {
 protected:
  ComandosDeGravacao() {
    ff_.behave({"hang"});
    AmbienteDoCftv a;
    a.limpeza = limpeza_;
    a.identidade = std::make_shared<IdentidadeDaInstalacao>();
    app_.emplace(teste::ffmpeg_em(ff_.path()), std::move(a));
  }
  fs::path dados() const { return app_->paths().roaming; }
  size_t entradas() {
    std::lock_guard lk(app_->estado().mu);
    return app_->estado().processos.size();
  }

  test::FakeFfmpeg ff_;
  std::shared_ptr<ManualClock> relogio_ = std::make_shared<ManualClock>();
  std::shared_ptr<LimpezaLocal> limpeza_ = std::make_shared<LimpezaLocal>(relogio_);
  std::optional<AppDeCameras> app_;
};

TEST_F(ComandosDeGravacao, ArgumentsAreReadBeforeAnythingStarts) {
  struct Caso {
    std::string comando;
    Json args;
    std::string erro;
  };
  // The argument reader's own reasons follow these words; they are its business.
  const auto invalido = [](const char* cmd, const char* chave, const char*) {
    return fmt::format("invalid args `{}` for command `{}`: ", chave, cmd);
  };
  const Caso casos[] = {
      {"cftv_pc_gravar", {{"alvo", alvo(1)}, {"limiteGb", 1.5}}, invalido("cftv_pc_gravar", "limiteGb", "invalid type: floating point `1.5`, expected u32")},
      {"cftv_pc_gravar", {{"alvo", alvo(1)}, {"limiteGb", -1}}, invalido("cftv_pc_gravar", "limiteGb", "invalid value: integer `-1`, expected u32")},
      {"cftv_pc_gravar", {{"alvo", alvo(1)}, {"limiteGb", 4294967296}}, invalido("cftv_pc_gravar", "limiteGb", "invalid value: integer `4294967296`, expected u32")},
      {"cftv_pc_gravar", {{"alvo", alvo(1)}, {"limiteGb", "2"}}, invalido("cftv_pc_gravar", "limiteGb", "invalid type: string \"2\", expected u32")},
      {"cftv_pc_gravar_nuvem", {{"alvo", alvo(1)}, {"segundos", "60"}}, invalido("cftv_pc_gravar_nuvem", "segundos", "invalid type: string \"60\", expected u32")},
      {"cftv_pc_gravar_nuvem", {{"alvo", alvo(1)}, {"segundos", 60.5}}, invalido("cftv_pc_gravar_nuvem", "segundos", "invalid type: floating point `60.5`, expected u32")},
      {"cftv_pc_gravar", {{"alvo", alvo(1, "127.0.0.1")}, {"limiteGb", 1}}, std::string(kHostForaDaRede)},
      {"cftv_pc_hls", {{"alvo", alvo(1, "8.8.8.8")}}, std::string(kHostForaDaRede)},
      {"cftv_pc_descartar_gravacao", {{"cameraId", 1}, {"arquivo", "../cam-2/1734567890-000000003.mp4"}}, "arquivo inválido"},
      {"cftv_pc_descartar_gravacao", {{"cameraId", 1}, {"arquivo", "1734567890-000000003.MP4"}}, "arquivo inválido"},
  };
  for (const auto& c : casos) {
    auto r = app_->chamar(c.comando, c.args);
    ASSERT_TRUE(r.is_error()) << c.comando << " " << c.args.dump();
    EXPECT_EQ(r.error.substr(0, c.erro.size()), c.erro) << r.error;
  }
  EXPECT_EQ(ff_.run_count(), 0u);
  EXPECT_EQ(entradas(), 0u);
  EXPECT_EQ(limpeza_->limite(), 0u) << "a refused call sets no limit";

  AppDeCameras sem_ffmpeg(teste::ffmpeg_em("/nao/existe/ffmpeg"));
  for (const char* cmd : {"cftv_pc_gravar", "cftv_pc_gravar_nuvem", "cftv_pc_hls"})
    EXPECT_EQ(sem_ffmpeg.chamar(cmd, {{"alvo", alvo(1)}, {"limiteGb", 1}}).error, "gravador_nao_preparado") << cmd;
  std::lock_guard lk(sem_ffmpeg.estado().mu);
  EXPECT_TRUE(sem_ffmpeg.estado().processos.empty());
}

TEST_F(ComandosDeGravacao, EachKindStartsWithItsOwnArgumentsInItsOwnFolder) {
  auto local = app_->chamar("cftv_pc_gravar", {{"alvo", alvo(7)}, {"limiteGb", 3}});
  ASSERT_FALSE(local.is_error()) << local.error;
  const fs::path pasta_local = dados() / "cftv" / "cam-7";
  EXPECT_EQ(local.json, pasta_local.string());
  EXPECT_TRUE(fs::is_directory(pasta_local));
  EXPECT_EQ(limpeza_->limite(), 3 * kGiB);

  ASSERT_FALSE(app_->chamar("cftv_pc_gravar_nuvem", {{"alvo", alvo(7)}, {"segundos", 60}}).is_error());
  ASSERT_FALSE(app_->chamar("cftv_pc_gravar_nuvem", {{"alvo", alvo(8)}, {"segundos", nullptr}}).is_error());
  ASSERT_FALSE(app_->chamar("cftv_pc_gravar_nuvem", {{"alvo", alvo(9)}}).is_error());
  ASSERT_TRUE(ff_.wait_runs(4));
  // The children record themselves in the order they run: each is found by its output folder.
  std::map<fs::path, std::vector<std::string>> por_pasta;
  for (const auto& r : ff_.runs()) por_pasta[fs::path(r.args.back()).parent_path()] = r.args;
  EXPECT_EQ(por_pasta[pasta_local],
            de_gravacao({"-f", "segment", "-segment_time", "300", "-segment_format", "mp4", "-segment_format_options",
                         "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1", "-strftime", "1",
                         "-reset_timestamps", "1", (pasta_local / "%Y%m%d-%H%M%S.mp4").string()}));
  // The cloud names begin with the start time: ten digits that the test cannot know to the second.
  auto nuvem = [&](const char* segundos, int camera) {
    const fs::path pasta = dados() / "cftv-nuvem" / ("cam-" + std::to_string(camera));
    auto a = por_pasta[pasta];
    ASSERT_GE(a.size(), 1u);
    const std::string saida = a.back();
    a.pop_back();
    EXPECT_EQ(a, de_gravacao({"-f", "segment", "-segment_time", segundos, "-segment_format", "mp4",
                              "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1",
                              "-reset_timestamps", "1"}));
    EXPECT_TRUE(nome_de_gravacao_valido(fs::path(saida).filename().string().replace(11, 4, "000000000"))) << saida;
    EXPECT_TRUE(fs::is_directory(pasta));
  };
  nuvem("60", 7);
  nuvem("300", 8);
  nuvem("300", 9);
  EXPECT_EQ(entradas(), 4u);

  // Another camera with a lower limit: one limit for all, one housekeeping thread for all.
  for (int camera = 10; camera < 19; ++camera)
    ASSERT_FALSE(app_->chamar("cftv_pc_gravar", {{"alvo", alvo(camera)}, {"limiteGb", camera == 18 ? 0 : 2}}).is_error());
  EXPECT_EQ(limpeza_->limite(), kGiB);
  EXPECT_TRUE(test::wait_until([&] { return limpeza_->passes() == 1 && relogio_->sleepers() == 1; }));
}

TEST_F(ComandosDeGravacao, TheHlsViewStartsOnAnEmptiedFolderAndItsWatcherTellsThePage) {
  app_->ouvir("cftv-hls-arquivo", 1);
  const fs::path pasta = dados() / "cftv-hls" / "cam-3";
  test::write_file(pasta / "seg41.ts", "de uma vez anterior");
  ff_.behave({"write_output hang"});  // writes the playlist, the last argument
  ASSERT_FALSE(app_->chamar("cftv_pc_hls", {{"alvo", alvo(3)}}).is_error());
  ASSERT_TRUE(ff_.wait_runs(1));
  EXPECT_EQ(ff_.runs()[0].args,
            com_comuns({"-f", "hls", "-hls_time", "2", "-hls_list_size", "6", "-hls_flags",
                        "delete_segments+omit_endlist+temp_file+independent_segments", "-hls_segment_filename",
                        (pasta / "seg%d.ts").string(), (pasta / "index.m3u8").string()}));
  EXPECT_FALSE(fs::exists(pasta / "seg41.ts")) << "the folder starts empty";
  ASSERT_TRUE(test::wait_until([&] { return !app_->eventos("cftv-hls-arquivo").empty(); }));
  EXPECT_EQ(app_->eventos("cftv-hls-arquivo")[0], Json::parse(R"({"cameraId":3,"arquivo":"index.m3u8"})"));

  std::shared_ptr<ProcessoDaCamera> p;
  {
    std::lock_guard lk(app_->estado().mu);
    p = app_->estado().processos.at("3:hls");
  }
  ASSERT_FALSE(app_->chamar("cftv_pc_parar", {{"cameraId", 3}, {"tipo", "hls"}}).is_error());
  EXPECT_TRUE(test::wait_until([&] { return p->threads == 0; })) << "the watcher ends with its view";
}

TEST_F(ComandosDeGravacao, DiscardDeletesOnlyANamedSegmentOfThatCamera) {
  const fs::path cam = dados() / "cftv-nuvem" / "cam-5";
  test::write_file(cam / "1734567890-000000003.mp4", "x");
  test::write_file(cam / "1734567890-000000004.mp4", "x");
  auto r = app_->chamar("cftv_pc_descartar_gravacao", {{"cameraId", 5}, {"arquivo", "1734567890-000000003.mp4"}});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_TRUE(r.json.is_null());
  EXPECT_FALSE(fs::exists(cam / "1734567890-000000003.mp4"));
  EXPECT_TRUE(fs::exists(cam / "1734567890-000000004.mp4"));
  EXPECT_TRUE(app_->chamar("cftv_pc_descartar_gravacao", {{"cameraId", 5}, {"arquivo", "1734567890-000000003.mp4"}}).json.is_null());
  EXPECT_TRUE(app_->chamar("cftv_pc_descartar_gravacao", {{"cameraId", 6}, {"arquivo", "1734567890-000000004.mp4"}}).json.is_null());
  EXPECT_TRUE(fs::exists(cam / "1734567890-000000004.mp4"));
}

}  // namespace
}  // namespace zeva::cftv
