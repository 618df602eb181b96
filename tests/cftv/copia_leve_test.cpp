// Light copies through the command path: a real copy of a generated MP4 that plays, its progress
// events in order, a cancel that ends the real ffmpeg at once; on the fake ffmpeg, the fallback to
// the software encoder, a copy replaced by a newer request of the same id, the deletion of finished
// copies by id, and the refusals that come before anything starts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app_de_video.hpp"
#include "cftv/copia_leve.hpp"
#include "core/log.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "midia_de_teste.hpp"

namespace zeva::cftv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::AppDeVideo;

// The result holds just the fractions the reader chose to report through its callback, so a line
// that is ignored or adds nothing new leaves no entry in it.
std::vector<double> fracoes(std::optional<double> duracao, std::initializer_list<const char*> linhas) {
  std::vector<double> out;
  LeitorDeProgresso l(duracao, [&](double f) { out.push_back(f); });
  for (const char* s : linhas) l.linha(s);
  return out;
}

TEST(CopiaLeve, ProgressLines) {
  // With 10 s of media, 2500000 µs gives 0.25. N/A is skipped, and 2509999 gives 0.2509999, less
  // than a thousandth past 0.25, so it adds no report. The padded line with its carriage return
  // still reads as 0.5. A negative time is held at 0.0 and 99 s at 1.0, after which the end line
  // does not report 1.0 a second time.
  EXPECT_EQ(fracoes(10, {"frame=1", "out_time_us=2500000", "out_time_us=N/A", "out_time_us=2509999", " out_time_us=5000000\r",
                         "progress=continue", "out_time_us=-40000", "out_time_us=99000000", "progress=end"}),
            (std::vector<double>{0.25, 0.5, 0.0, 1.0}));
  // A time just short of the end stays at 0.999 and is not rounded up. The end line is what brings
  // the 1.0.
  EXPECT_EQ(fracoes(10, {"out_time_us=9990000", "progress=end"}), (std::vector<double>{0.999, 1.0}));
  // Without a duration there is nothing to divide the time by, so the end line gives the one
  // report.
  EXPECT_EQ(fracoes(std::nullopt, {"out_time_us=2500000", "progress=end"}), (std::vector<double>{1.0}));
  // A duration of zero behaves like an unknown one. The space after "end" also shows that the
  // value is trimmed before it is compared.
  EXPECT_EQ(fracoes(0.0, {"out_time_us=1", "out_time_us=", "progress=end "}), (std::vector<double>{1.0}));
}

// Every file of the copy folder, by name.
std::vector<std::string> arquivos(const fs::path& pasta) {
  std::vector<std::string> out;
  // With the error code, a folder that does not exist gives an empty list instead of an exception,
  // so an empty result means either no folder or no files in it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pasta, ec)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Sorting lets the tests compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CopiaLeve, ARealCopyPlaysAndItsProgressArrivesInOrder) {
  const auto& midia = teste::MidiaDeTeste::uma();
  if (!midia) GTEST_SKIP() << "no ffmpeg on this system";
  AppDeVideo app(midia->ffmpeg);
  // A copy of an earlier run is swept at the folder's first use.
  test::write_file(app.pasta_das_copias() / "velha.mp4", "x");
  // The copy command refuses a path the user has not chosen, so each test has to choose its source
  // before asking for a copy.
  ASSERT_FALSE(app.escolher(midia->mp4).is_error());

  auto r = app.chamar("video_copia_leve_gerar", {{"id", "ep1"}, {"caminho", midia->mp4.string()}});
  ASSERT_FALSE(r.is_error()) << r.error;
  const fs::path copia = app.pasta_das_copias() / "ep1.mp4";
  // The whole object is compared, so a field added to the answer fails here as much as a wrong
  // one. The size is read from the disk, which requires the file to be complete when the command
  // answers.
  EXPECT_EQ(r.json, (Json{{"caminho", copia.string()}, {"bytes", fs::file_size(copia)}, {"mime", "video/mp4"}}));
  // One check covers two rules: the leftover velha.mp4 is gone, and the copy leaves no partial or
  // temporary file beside its result.
  EXPECT_EQ(arquivos(app.pasta_das_copias()), (std::vector<std::string>{"ep1.mp4"}));

  int status = -1;
  // ffprobe is found by its bare name, unlike the ffmpeg given to the app, which comes from the
  // test media.
  const auto fluxos = Json::parse(teste::rodar("ffprobe", {"-v", "error", "-show_entries",
                                                          "stream=codec_name,width,height,pix_fmt,channels,sample_rate",
                                                          "-of", "json", copia.string()}, &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(fluxos["streams"].size(), 2u);
  EXPECT_EQ(fluxos["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(fluxos["streams"][0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(fluxos["streams"][0]["width"], 320);
  EXPECT_EQ(fluxos["streams"][0]["height"], 240);
  EXPECT_EQ(fluxos["streams"][1]["codec_name"], "aac");
  EXPECT_EQ(fluxos["streams"][1]["channels"], 2);
  // ffprobe writes the sample rate as a JSON string but the channel count as a number, hence the
  // quotes here and not above.
  EXPECT_EQ(fluxos["streams"][1]["sample_rate"], "48000");
  teste::rodar("ffmpeg", {"-v", "error", "-nostdin", "-i", copia.string(), "-f", "null", "-"}, &status);
  EXPECT_EQ(status, 0) << "the copy decodes to its end";

  const auto eventos = app.progresso();
  ASSERT_FALSE(eventos.empty());
  // Starting below zero lets a first fraction of 0 pass. Equal neighbours are accepted too, since
  // the rule is that progress does not go back within one attempt.
  double antes = -1;
  for (const auto& e : eventos) {
    EXPECT_EQ(e["id"], "ep1");
    EXPECT_EQ(e.size(), 2u);
    const double f = e["fracao"].get<double>();
    EXPECT_GE(f, antes);
    antes = f;
  }
  EXPECT_EQ(eventos.back()["fracao"], 1.0);

  // The copy is an authorised path of its own: it can be measured (and uploaded).
  auto medida = app.chamar("video_medir", {{"caminho", copia.string()}});
  EXPECT_EQ(medida.json["codecDeVideo"], "h264");
  EXPECT_TRUE(app.ambiente().codificador->valor()) << "the first copy filled the encoder choice";
}

TEST(CopiaLeve, CancelEndsTheRealFfmpegAtOnce) {
  const auto& midia = teste::MidiaDeTeste::uma();
  if (!midia) GTEST_SKIP() << "no ffmpeg on this system";
  AppDeVideo app(midia->ffmpeg);
  // Filling the cell beforehand keeps the encoder probe out of the test: obter does not call its
  // function again once a value is kept. The fake ffmpeg tests rely on this too, as a probe would
  // use up runs of their script.
  app.ambiente().codificador->obter([] { return Codificador::Libx264; });
  ASSERT_FALSE(app.escolher(midia->longo).is_error());

  // The command answers when the copy has ended, so it needs a thread of its own while this one
  // cancels it.
  auto copia = std::async(std::launch::async, [&] {
    return app.chamar("video_copia_leve_gerar", {{"id", "longa"}, {"caminho", midia->longo.string()}});
  });
  // A progress event proves that the encode itself is running. Cancelling earlier could hit the
  // measure that precedes it, and the child read below might not be the encoder.
  ASSERT_TRUE(test::wait_until([&] { return !app.progresso().empty(); })) << "the copy never reported progress";
  uint32_t pid = 0;
  {
    // The map has one mutex and each job's child another, taken in that order. The block ends
    // before the cancel command is sent, so neither is held while that command looks for the job.
    // The pid is copied out because the job leaves the map when the copy ends.
    std::lock_guard lk(app.estado().trabalhos_mu);
    auto& t = app.estado().trabalhos.at("longa");
    std::lock_guard lf(t->filho_mu);
    ASSERT_TRUE(t->filho);
    pid = t->filho->pid();
  }
  const auto inicio = std::chrono::steady_clock::now();
  auto r = app.chamar("video_pesado_encerrar", {{"id", "longa"}});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_TRUE(r.json.is_null());
  // The bounded wait comes before get(), which would otherwise block with no limit if the cancel
  // did not work.
  ASSERT_EQ(copia.wait_for(5s), std::future_status::ready);
  // The time runs from just before the cancel until the copy's own call has returned, so it
  // includes ending ffmpeg and the clean-up.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  EXPECT_FALSE(test::process_running(pid));
  // The cancelling call succeeds with null, and it is the interrupted copy's caller that receives
  // the error.
  EXPECT_EQ(copia.get().error, "cancelado");
  EXPECT_TRUE(arquivos(app.pasta_das_copias()).empty()) << "nothing of the cancelled copy is left";
  EXPECT_TRUE(app.estado().trabalhos.empty());
}

// The fake ffmpeg's runs of one copy: its measure first, then one run per attempt.
constexpr const char* kDescricao =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x':\n  Duration: 00:00:10.00, start: 0.000000, bitrate: 100 kb/s\n"
    "  Stream #0:0: Video: h264, yuv420p, 64x64\n";

TEST(CopiaLeve, AFailingHardwareEncoderFallsBackToTheSoftwareOne) {
  test::FakeFfmpeg ff;
  test::write_file(ff.folder() / "descricao.txt", kDescricao);
  test::write_file(ff.folder() / "p1.txt", "frame=1\nout_time_us=5000000\nprogress=continue\n");
  test::write_file(ff.folder() / "p2.txt", "out_time_us=2500000\nprogress=continue\nout_time_us=10000000\nprogress=end\n");
  test::write_file(ff.folder() / "erro.txt", "linha 1\nlinha 2\n\n   \nlinha 3\r\nlinha 4\n");
  // Run 1 is the measure: it prints the description on stderr and exits with 1, which does not
  // count as a failure of the copy. Run 2 is the hardware attempt, failing halfway, and run 3 the
  // software attempt, which writes the file.
  ff.behave({"cat_err=descricao.txt exit=1", "cat=p1.txt cat_err=erro.txt exit=1", "cat=p2.txt write_output"});
  AppDeVideo app(ff.path());
  app.ambiente().codificador->obter([] { return Codificador::H264Nvenc; });
  test::TempDir d;
  test::write_file(d / "ep1.mov", "filme");
  ASSERT_FALSE(app.escolher(d / "ep1.mov").is_error());

  ScopedLogCapture log;
  auto r = app.chamar("video_copia_leve_gerar", {{"id", "ep1"}, {"caminho", (d / "ep1.mov").string()}});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json["bytes"], 10) << "\"fake media\"";
  // Of the text on stderr, the last three lines that are not blank are kept, without their
  // carriage returns, and joined with bars. "linha 1" is therefore missing.
  EXPECT_TRUE(log->contains("[video-pesado] a cópia leve falhou com h264_nvenc: o ffmpeg saiu com exit code: 1: "
                            "linha 2 | linha 3 | linha 4"));
  EXPECT_TRUE(log->contains("[video-pesado] cópia leve pronta (libx264, 10 bytes)"));
  std::vector<double> fs_;
  for (const auto& e : app.progresso()) fs_.push_back(e["fracao"].get<double>());
  // The described 10 s turn 5000000 µs into 0.5 for the first attempt, then 2500000 and 10000000
  // into 0.25 and 1.0 for the second. The drop from 0.5 to 0.25 is expected, and the closing end
  // line adds no second 1.0.
  EXPECT_EQ(fs_, (std::vector<double>{0.5, 0.25, 1.0})) << "the second attempt reports from its first line again";

  const auto runs = ff.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-hide_banner", "-nostdin", "-i", (d / "ep1.mov").string()}));
  // The arguments are checked by position, so an option added before the encoder's name in the
  // command line moves these indexes.
  EXPECT_EQ(runs[1].args[17], "h264_nvenc");
  EXPECT_EQ(runs[2].args[17], "libx264");
  EXPECT_EQ(std::vector<std::string>(runs[2].args.begin() + 6, runs[2].args.begin() + 10),
            (std::vector<std::string>{"-progress", "pipe:1", "-i", (d / "ep1.mov").string()}));
  EXPECT_EQ(arquivos(app.pasta_das_copias()), (std::vector<std::string>{"ep1.mp4"}));
}

TEST(CopiaLeve, ACopyReplacedByANewerOneOfItsIdLeavesTheNewerAlone) {
  test::FakeFfmpeg ff;
  // Runs 1 and 2 are the older copy's measure and its endless encode, runs 3 and 4 the newer
  // copy's. The 300 ms of the last run keep the newer job alive while the map is inspected.
  ff.behave({"exit=1", "hang", "exit=1", "sleep=300 write_output"});
  AppDeVideo app(ff.path());
  app.ambiente().codificador->obter([] { return Codificador::Libx264; });
  test::TempDir d;
  test::write_file(d / "a.mov", "a");
  ASSERT_FALSE(app.escolher(d / "a.mov").is_error());

  auto velha = std::async(std::launch::async, [&] { return app.chamar("video_copia_leve_gerar", {{"id", "x"}, {"caminho", (d / "a.mov").string()}}); });
  // The second run must have begun before the newer request is sent. Otherwise the two copies
  // could take each other's places in the script.
  ASSERT_TRUE(ff.wait_runs(2));
  auto nova = std::async(std::launch::async, [&] { return app.chamar("video_copia_leve_gerar", {{"id", "x"}, {"caminho", (d / "a.mov").string()}}); });
  EXPECT_EQ(velha.get().error, "cancelado");
  EXPECT_FALSE(test::process_running(ff.runs()[1].pid));
  // The replaced copy's end left the newer job registered: it can still be stopped by its id.
  {
    std::lock_guard lk(app.estado().trabalhos_mu);
    EXPECT_EQ(app.estado().trabalhos.count("x"), 1u);
  }
  auto r = nova.get();
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(arquivos(app.pasta_das_copias()), (std::vector<std::string>{"x.mp4"}));
  EXPECT_EQ(test::read_file(app.pasta_das_copias() / "x.mp4"), "fake media");
}

TEST(CopiaLeve, ACopyReplacedWhileMeasuringEndsAfterTheNewerOneFinishedAndKeepsItsFile) {
  test::FakeFfmpeg ff;
  // The older copy's measure outlasts the whole newer copy (its measure, then its one attempt).
  ff.behave({"sleep=2000 exit=1", "exit=1", "write_output"});
  AppDeVideo app(ff.path());
  app.ambiente().codificador->obter([] { return Codificador::Libx264; });
  test::TempDir d;
  test::write_file(d / "a.mov", "a");
  ASSERT_FALSE(app.escolher(d / "a.mov").is_error());
  auto gerar = [&] { return app.chamar("video_copia_leve_gerar", {{"id", "x"}, {"caminho", (d / "a.mov").string()}}); };

  auto velha = std::async(std::launch::async, gerar);
  // This ensures that the older copy has taken the slow first run before the newer one starts,
  // here on the test's own thread.
  ASSERT_TRUE(ff.wait_runs(1));
  auto r = gerar();
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(velha.get().error, "cancelado");
  // The three runs are the older measure, the newer measure and the newer encode. A fourth would
  // mean that the older copy went on after its measure without noticing it had been replaced.
  EXPECT_EQ(ff.run_count(), 3u) << "the replaced copy started no encode";
  EXPECT_EQ(arquivos(app.pasta_das_copias()), (std::vector<std::string>{"x.mp4"}));
  EXPECT_EQ(test::read_file(app.pasta_das_copias() / "x.mp4"), "fake media");
  EXPECT_FALSE(app.chamar("video_medir", {{"caminho", r.json["caminho"].get<std::string>()}}).is_error())
      << "the newer copy stays authorised";
}

TEST(CopiaLeve, FinishedCopiesAreDeletedByIdAndAFailedCopyLeavesNoFile) {
  test::FakeFfmpeg ff;
  // Each copy takes two runs, a measure and an encode: a1, then b2, then b2 again with a failing
  // encode. With the software encoder already chosen there is no fallback, so that failure is
  // final.
  ff.behave({"exit=1", "write_output", "exit=1", "write_output", "exit=1", "exit=1"});
  AppDeVideo app(ff.path());
  app.ambiente().codificador->obter([] { return Codificador::Libx264; });
  test::TempDir d;
  test::write_file(d / "a.mov", "a");
  ASSERT_FALSE(app.escolher(d / "a.mov").is_error());
  auto gerar = [&](const char* id) { return app.chamar("video_copia_leve_gerar", {{"id", id}, {"caminho", (d / "a.mov").string()}}); };

  ASSERT_FALSE(gerar("a1").is_error());
  ASSERT_FALSE(gerar("b2").is_error());
  const std::string a1 = (app.pasta_das_copias() / "a1.mp4").string();
  // Ending an id that has neither a job nor a copy is a success that changes nothing.
  EXPECT_EQ(app.chamar("video_pesado_encerrar", {{"id", "nenhum"}}).json, nullptr);
  EXPECT_EQ(arquivos(app.pasta_das_copias()), (std::vector<std::string>{"a1.mp4", "b2.mp4"}));

  EXPECT_EQ(app.chamar("video_pesado_encerrar", {{"id", "a1"}}).json, nullptr);
  EXPECT_EQ(arquivos(app.pasta_das_copias()), (std::vector<std::string>{"b2.mp4"}));
  // Deleting a copy also withdraws the authorisation its path received when it was made.
  EXPECT_EQ(app.chamar("video_medir", {{"caminho", a1}}).error, "arquivo não autorizado: escolha-o de novo");
  EXPECT_EQ(app.chamar("video_pesado_encerrar", {{"id", "a 1"}}).error, "id inválido");

  // A copy that fails deletes the id's earlier copy with its own file.
  auto falha = gerar("b2");
  // The text ends after the colon because the fake run wrote nothing on stderr.
  EXPECT_EQ(falha.error, "o ffmpeg saiu com exit code: 1: ");
  EXPECT_TRUE(arquivos(app.pasta_das_copias()).empty());
}

TEST(CopiaLeve, RefusalsBeforeAnythingStarts) {
  test::FakeFfmpeg ff;
  // A run would succeed if one were started, so the errors below come from the checks themselves
  // and the run count at the end confirms it.
  ff.behave({"write_output"});
  AppDeVideo app(ff.path());
  AppDeVideo sem_ffmpeg(std::nullopt);
  test::TempDir d;
  test::write_file(d / "a.mov", "a");
  ASSERT_FALSE(app.escolher(d / "a.mov").is_error());
  ASSERT_FALSE(sem_ffmpeg.escolher(d / "a.mov").is_error());
  const std::string a = (d / "a.mov").string();

  EXPECT_EQ(app.chamar("video_copia_leve_gerar", {{"id", std::string(65, 'a')}, {"caminho", a}}).error, "id inválido");
  EXPECT_EQ(app.chamar("video_copia_leve_gerar", {{"id", "ok"}, {"caminho", (d / "b.mov").string()}}).error,
            "arquivo não autorizado: escolha-o de novo");
  // The file was chosen in this app as well, so the missing ffmpeg is the one remaining reason to
  // refuse.
  EXPECT_EQ(sem_ffmpeg.chamar("video_copia_leve_gerar", {{"id", "ok"}, {"caminho", a}}).error, "gravador_nao_preparado");
  EXPECT_EQ(app.chamar("video_copia_leve_gerar", {{"id", "ok"}}).error,
            "invalid args `caminho` for command `video_copia_leve_gerar`: command video_copia_leve_gerar missing required key caminho");
  EXPECT_EQ(ff.run_count(), 0u);
  EXPECT_TRUE(app.estado().trabalhos.empty());
}

}  // namespace
}  // namespace zeva::cftv
