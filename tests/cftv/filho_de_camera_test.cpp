// Camera children on the fake ffmpeg: the exact argument vectors, the registry's keys, replacement and
// stop, the recording supervisor's restarts (back-off on an injected clock, and a stop that lands
// while it restarts), a recording that reads as restarting from its child's end until a later child
// writes, and the watch of what ffmpeg writes on explicit instants.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "cftv/ao_vivo.hpp"
#include "cftv/filho_de_camera.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "core/log.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "support/test_support.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;
using test::FakeFfmpeg;

const std::string kUrlDoFilho = "rtsp://admin:p%3Ass@192.168.0.20:554/Streaming/Channels/101";

std::vector<std::string> comuns() {
  return {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", kUrlDoFilho, "-map", "0:v:0", "-c", "copy"};
}
// A recording's: ffmpeg gives up on a camera that sends nothing for 10 s.
std::vector<std::string> de_gravacao() {
  return {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout", "30000000",
          "-i",           kUrlDoFilho, "-map", "0:v:0",          "-c",  "copy"};
}

// The supervisor's clock. On its own it moves only through pauses of a second or more (the back-off),
// which it notes and passes at once; its 500 ms looks at the child take a millisecond of real time and
// no time of this clock, so a run lasts, for the supervisor, only what the test adds with advance().
// Told otherwise, it is a plain ManualClock whose sleepers wait for advance().
class RelogioQueAnota final : public Clock {
 public:
  explicit RelogioQueAnota(bool sozinho = true) : sozinho_(sozinho) {}
  SystemTime now_system() const override { return base_.now_system(); }
  SteadyTime now_steady() const override { return base_.now_steady(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d >= 1s) {
      std::lock_guard lk(mu_);
      pausas_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    if (!sozinho_) return base_.sleep_for(d, stop);
    if (d >= 1s) base_.advance(d);
    else std::this_thread::sleep_for(1ms);
    return !stop.stop_requested();
  }
  void advance(std::chrono::nanoseconds d) { base_.advance(d); }
  std::vector<long> pausas() const {
    std::lock_guard lk(mu_);
    return pausas_;
  }

 private:
  const bool sozinho_;
  ManualClock base_;
  mutable std::mutex mu_;
  std::vector<long> pausas_;
};

class FilhoDeCamera : public ::testing::Test {
 protected:
  void TearDown() override {
    encerrar_todos_os_processos(estado_);
    for (auto& p : vistos_) EXPECT_TRUE(test::wait_until([&] { return p->threads == 0; })) << "a thread did not end";
  }

  FonteDoFfmpeg fonte() {
    return [p = ff_.path()]() -> std::optional<std::filesystem::path> { return p; };
  }

  // A supervised local recording of camera 7, started as its command will start it; its output is
  // watched when a folder is given.
  std::shared_ptr<ProcessoDaCamera> gravar(std::shared_ptr<Clock> relogio, std::function<void()> antes_de_guardar = {},
                                           const std::filesystem::path& pasta = {}, std::function<void()> de_volta = {}) {
    const std::vector<std::string> do_tipo = {
        "-f", "segment", ((pasta.empty() ? std::filesystem::path("/gravacoes/cam-7") : pasta) / "gravacao.mp4").string()};
    auto filho = iniciar_ffmpeg_de_gravacao(fonte(), kUrlDoFilho, do_tipo);
    EXPECT_TRUE(filho) << filho.error();
    auto p = novo_processo(std::move(filho).value(), *tipo_de_filho("gravar"));
    iniciar_vigia_de_gravacao(VigiaDeGravacao{"vigia_gravacao_local", kUrlDoFilho, [do_tipo] { return do_tipo; }, fonte(), p,
                                              std::move(relogio), std::move(antes_de_guardar), pasta,
                                              pasta.empty() ? std::chrono::seconds(0) : limite_sem_crescer(300s),
                                              "7:gravar", std::move(de_volta)});
    guardar_processo(estado_, chave_de_camera(7, "gravar"), p);
    vistos_.push_back(p);
    return p;
  }

  FakeFfmpeg ff_;
  shell::EstadoCftv estado_;
  std::vector<std::shared_ptr<ProcessoDaCamera>> vistos_;
};

TEST_F(FilhoDeCamera, EveryKindStartsWithTheCommonArgumentsThenItsOwn) {
  ff_.behave({"exit=0"});
  auto gravar = iniciar_ffmpeg_de_gravacao(fonte(), kUrlDoFilho, std::vector<std::string>{"-f", "segment", "saida.mp4"});
  ASSERT_TRUE(gravar) << gravar.error();
  ASSERT_TRUE(gravar->wait());
  ASSERT_TRUE(ff_.wait_runs(1));
  ASSERT_TRUE(iniciar_ao_vivo(estado_, fonte(), 7, kUrlDoFilho, shell::Channel()));
  ASSERT_TRUE(ff_.wait_runs(2));

  auto esperado_gravar = de_gravacao();
  esperado_gravar.insert(esperado_gravar.end(), {"-f", "segment", "saida.mp4"});
  auto esperado_vivo = comuns();
  esperado_vivo.insert(esperado_vivo.end(), {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                                              "-frag_duration", "500000", "pipe:1"});
  EXPECT_EQ(ff_.runs()[0].args, esperado_gravar);
  EXPECT_EQ(ff_.runs()[1].args, esperado_vivo);

  // Without an executable, or with one that cannot start.
  EXPECT_EQ(iniciar_ffmpeg_de_camera([] { return std::optional<std::filesystem::path>(); }, kUrlDoFilho, {}).error(),
            "gravador_nao_preparado");
  EXPECT_EQ(iniciar_ffmpeg_de_camera([] { return std::optional<std::filesystem::path>("/nao/existe/ffmpeg"); }, kUrlDoFilho, {})
                .error(),
            "ffmpeg não iniciou: No such file or directory (os error 2)");
}

TEST_F(FilhoDeCamera, OneEntryPerCameraAndKindAndStopsEndTheirChildren) {
  ff_.behave({"hang"});
  auto iniciar = [&](int64_t camera, std::string_view tipo) {
    auto filho = iniciar_ffmpeg_de_camera(fonte(), kUrlDoFilho, {});
    EXPECT_TRUE(filho);
    const uint32_t pid = filho->pid();
    guardar_processo(estado_, chave_de_camera(camera, tipo), novo_processo(std::move(filho).value(), *tipo_de_filho(tipo)));
    return pid;
  };
  // Each child has recorded itself before the next start.
  const uint32_t vivo1 = iniciar(7, "vivo");
  ASSERT_TRUE(ff_.wait_runs(1));
  const uint32_t vivo2 = iniciar(7, "vivo");  // replaces the first
  ASSERT_TRUE(ff_.wait_runs(2));
  const uint32_t gravar = iniciar(-5, "gravar");
  ASSERT_TRUE(ff_.wait_runs(3));
  const uint32_t nuvem = iniciar(7, "nuvem");
  ASSERT_TRUE(ff_.wait_runs(4));

  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(vivo1); })) << "the replaced child runs on";
  auto lista = processos_das_cameras(estado_);
  ASSERT_EQ(lista.size(), 3u);
  std::map<std::string, std::pair<int64_t, uint32_t>> por_tipo;
  for (const auto& p : lista) por_tipo[p.tipo] = {p.camera_id, p.pid};
  EXPECT_EQ(por_tipo["vivo"], std::make_pair(int64_t{7}, vivo2));
  EXPECT_EQ(por_tipo["gravar"], std::make_pair(int64_t{-5}, gravar));
  EXPECT_EQ(por_tipo["nuvem"], std::make_pair(int64_t{7}, nuvem));
  {
    std::lock_guard lk(estado_.mu);
    EXPECT_EQ(estado_.processos.count("-5:gravar"), 1u);
    EXPECT_EQ(estado_.processos.count("7:vivo"), 1u);
  }

  for (const char* tipo : {"VIVO", "Gravar", "video", "", "vivo "}) EXPECT_EQ(cftv_parar(estado_, 7, tipo).error(), "tipo inválido");
  EXPECT_TRUE(cftv_parar(estado_, 99, "hls"));  // nothing there: no error
  EXPECT_EQ(processos_das_cameras(estado_).size(), 3u);

  ASSERT_TRUE(cftv_parar(estado_, -5, "gravar"));
  ASSERT_TRUE(cftv_parar(estado_, 7, "vivo"));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(gravar) && !test::process_running(vivo2); }));
  ASSERT_EQ(processos_das_cameras(estado_).size(), 1u);
  // A recording is asked to end first (ffmpeg then closes its file); a live view is killed.
  const auto runs = ff_.runs();
  EXPECT_TRUE(runs[2].got_term);
  EXPECT_FALSE(runs[1].got_term);
  EXPECT_FALSE(runs[0].got_term);
}

TEST_F(FilhoDeCamera, ARecordingIsRestartedAfterGrowingPausesThatALongRunResets) {
  // Three runs that end at once, a long one, then short ones again.
  ff_.behave({"exit=1", "exit=1", "exit=1", "hang", "exit=1"});
  auto relogio = std::make_shared<RelogioQueAnota>();
  auto p = gravar(relogio);

  ASSERT_TRUE(ff_.wait_runs(4));
  // The fourth run lasts more than 300 s of the supervisor's clock, then dies.
  relogio->advance(301s);
  ASSERT_EQ(::kill(static_cast<pid_t>(ff_.runs()[3].pid), SIGKILL), 0);

  ASSERT_TRUE(ff_.wait_runs(12));
  ASSERT_TRUE(cftv_parar(estado_, 7, "gravar"));
  EXPECT_TRUE(test::wait_until([&] { return p->threads == 0; }));
  const size_t depois_de_parar = ff_.run_count();

  const auto pausas = relogio->pausas();
  const std::vector<long> esperadas = {2, 4, 8, 2, 4, 8, 16, 32, 60, 60, 60};
  ASSERT_GE(pausas.size(), esperadas.size());
  EXPECT_EQ(std::vector<long>(pausas.begin(), pausas.begin() + static_cast<long>(esperadas.size())), esperadas);
  // Every restart runs the same command.
  for (const auto& r : ff_.runs()) EXPECT_EQ(r.args, ff_.runs()[0].args);
  EXPECT_EQ(ff_.run_count(), depois_de_parar) << "restarted after the stop";
  EXPECT_EQ(espera_antes_de_reiniciar(1000), 60s);
  EXPECT_EQ(espera_antes_de_reiniciar(std::numeric_limits<uint32_t>::max()), 60s);
}

TEST_F(FilhoDeCamera, AStopDuringARestartNeverLeavesAChildRunning) {
  ff_.behave({"exit=1", "hang"});
  auto relogio = std::make_shared<RelogioQueAnota>();
  std::shared_ptr<ProcessoDaCamera> p;
  int chamadas = 0;
  // The stop lands after the supervisor's last look at the flag and before it stores its new child.
  p = gravar(relogio, [&] {
    ++chamadas;
    ASSERT_TRUE(ff_.wait_runs(2));  // the new child runs
    ASSERT_TRUE(cftv_parar(estado_, 7, "gravar"));
  });
  ASSERT_TRUE(ff_.wait_runs(2));
  EXPECT_TRUE(test::wait_until([&] { return p->threads == 0; })) << "the supervisor did not end";
  EXPECT_EQ(chamadas, 1);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(ff_.runs()[1].pid); }))
      << "the child started during the stop still runs";
  std::lock_guard lk(p->mu);
  EXPECT_FALSE(p->filho.has_value());
  EXPECT_EQ(ff_.run_count(), 2u);
}

TEST_F(FilhoDeCamera, AStopEndsTheSupervisorWhetherTheChildRunsOrItWaitsToRestart) {
  // A running child: ended by the stop (asked first), never restarted.
  ff_.behave({"hang"});
  auto p = gravar(std::make_shared<ManualClock>());
  ASSERT_TRUE(ff_.wait_runs(1));
  ASSERT_TRUE(cftv_parar(estado_, 7, "gravar"));
  EXPECT_TRUE(test::wait_until([&] { return p->threads == 0; }));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(ff_.runs()[0].pid); }));
  EXPECT_TRUE(ff_.runs()[0].got_term);

  // A supervisor in its 2 s pause on a clock that moves only when told: the stop wakes it.
  ff_.behave({"exit=1"});
  auto relogio = std::make_shared<RelogioQueAnota>(false);
  auto q = gravar(relogio);
  ASSERT_TRUE(test::wait_until([&] {
    if (!relogio->pausas().empty()) return true;
    relogio->advance(kOlharOFilho);  // until it has seen its child end
    return false;
  }));
  ASSERT_TRUE(cftv_parar(estado_, 7, "gravar"));
  EXPECT_TRUE(test::wait_until([&] { return q->threads == 0; }));
  EXPECT_EQ(ff_.run_count(), 2u);
  EXPECT_EQ(relogio->pausas(), std::vector<long>{2});
}

TEST_F(FilhoDeCamera, ARecordingReadsAsRestartingFromItsChildsEndUntilALaterChildWrites) {
  // A child at work; one that writes nothing and does not act on SIGTERM (ffmpeg waiting on a silent
  // camera); one at work again.
  ff_.behave({"grow", "ignore_term hang", "grow"});
  test::TempDir dir;
  const auto pasta = dir / "cam-7";
  std::filesystem::create_directories(pasta);
  auto relogio = std::make_shared<RelogioQueAnota>();
  std::atomic<int> de_volta{0};
  ScopedLogCapture log;
  auto p = gravar(relogio, {}, pasta, [&] { ++de_volta; });
  auto listada = [&] { return processos_das_cameras(estado_).size() == 1; };
  // The entry's child while it has not been waited for (its own run record may come later).
  auto no_lugar = [&]() -> std::optional<uint32_t> {
    std::lock_guard lk(p->mu);
    if (!p->filho || p->filho->reaped()) return std::nullopt;
    return p->filho->pid();
  };

  // The first child reads as recording from its start.
  ASSERT_TRUE(ff_.wait_runs(1));
  EXPECT_TRUE(listada());

  // It ends without being asked (the camera went away): from then on the entry is restarting, also
  // while the next child runs without writing, until the watch ends that child at its bound (SIGTERM,
  // then SIGKILL after the grace) and a third one starts.
  ASSERT_EQ(::kill(static_cast<pid_t>(ff_.runs()[0].pid), SIGKILL), 0);
  ASSERT_TRUE(ff_.wait_runs(2));
  const std::set<uint32_t> parados = {ff_.runs()[0].pid, ff_.runs()[1].pid};
  bool listada_parada = false;
  // The clock moves until the supervisor pauses after the second child's end, and then stands still,
  // so that the third child has all of its bound.
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& c : processos_das_cameras(estado_)) listada_parada = listada_parada || parados.count(c.pid) > 0;
    if (relogio->pausas().size() >= 2) return true;
    relogio->advance(kMedirAGravacao);
    std::this_thread::sleep_for(2ms);
    return false;
  }, 60s)) << "the silent child was not ended";
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& c : processos_das_cameras(estado_)) listada_parada = listada_parada || parados.count(c.pid) > 0;
    auto pid = no_lugar();
    return pid && !parados.count(*pid);  // the third child
  }));
  EXPECT_FALSE(listada_parada) << "a child that writes nothing read as recording";
  ASSERT_TRUE(ff_.wait_runs(3));
  EXPECT_FALSE(ff_.runs()[1].got_term) << "it ignores SIGTERM, so it was killed";

  // The third child writes (the clock stands still until it does, so that the watch gives it all its
  // bound): the entry is a recording again.
  const auto tamanho = [&] { return std::filesystem::file_size(pasta / "gravacao.mp4"); };
  const auto antes = tamanho();
  ASSERT_TRUE(test::wait_until([&] { return tamanho() > antes; })) << "the third child writes nothing";
  ASSERT_TRUE(test::wait_until([&] {
    if (listada()) return true;
    relogio->advance(kMedirAGravacao);
    std::this_thread::sleep_for(2ms);
    return false;
  }, 30s)) << "the recording did not read as recording again";
  EXPECT_EQ(processos_das_cameras(estado_)[0].pid, ff_.runs()[2].pid);
  // The governor is called back once, just after the entry changed.
  EXPECT_TRUE(test::wait_until([&] { return de_volta == 1; }));

  // One line when it began to restart, however many children it took, and one when it records again.
  const std::map<std::string, int> esperadas = {
      {"[cftv] 7:gravar: ffmpeg terminou (signal: 9 (SIGKILL)); a gravação recomeça", 1},
      {"[cftv] 7:gravar: nada gravado há ", 1},
      {"[cftv] 7:gravar: ffmpeg não terminou após SIGTERM; SIGKILL", 1},
      {"[cftv] 7:gravar: gravando de novo", 1}};
  std::map<std::string, int> linhas;
  test::wait_until([&] {
    linhas.clear();
    for (const auto& r : log->records()) {
      if (r.target != "zeva_crm_lib::filho_de_camera") continue;
      for (const auto& [inicio, n] : esperadas)
        if (r.message.rfind(inicio, 0) == 0) ++linhas[inicio];
    }
    return linhas == esperadas;
  });
  EXPECT_EQ(linhas, esperadas);
  EXPECT_EQ(de_volta, 1);
}

// The test's own process stands for ffmpeg: what it holds open in the folder is the output.
TEST(GuardaDaGravacao, WatchesTheFilesFfmpegHoldsInTheFolderNotTheFolder) {
  using Passo = GuardaDaGravacao::Passo;
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto pasta = dir / "cam 7 %d";
  fs::create_directories(pasta);
  test::write_file(pasta / "antigo.mp4", "ja estava");
  auto abrir = [](const fs::path& arquivo) {
    return UniqueFd(::open(arquivo.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644));
  };
  auto escrever = [](const UniqueFd& f) { ASSERT_EQ(::write(f.get(), "x", 1), 1); };
  const SteadyTime t0{};
  auto em = [&](int s) { return t0 + std::chrono::seconds(s); };
  EXPECT_EQ(limite_sem_crescer(300s), 360s);  // a local recording
  EXPECT_EQ(limite_sem_crescer(60s), 120s);   // a cloud recording of one-minute segments
  GuardaDaGravacao guarda(pasta, 60s);
  ASSERT_TRUE(guarda.vigia());

  // The first look learns what the child holds; growth counts from the look that saw it (the output
  // is measured every 5 s).
  UniqueFd a = abrir(pasta / "a.mp4");
  guarda.novo_filho(t0, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(guarda.olhar(em(0), 5s), Passo::Nada);
  escrever(a);
  EXPECT_EQ(guarda.olhar(em(3), 5s), Passo::Nada);  // not measured yet
  EXPECT_EQ(guarda.olhar(em(5), 5s), Passo::Cresceu);
  // Files it does not hold are not its progress, whatever happens to them; nor is a file it holds
  // outside the folder.
  UniqueFd fora = abrir(dir / "fora.mp4");
  for (int s = 6; s < 65; ++s) {
    if (s == 10) test::write_file(pasta / "antigo.mp4", "mudou de tamanho");
    if (s == 20) test::write_file(pasta / "novo.mp4", "novo");
    if (s == 30) fs::remove(pasta / "antigo.mp4");
    if (s % 5 == 0) escrever(fora);
    ASSERT_EQ(guarda.olhar(em(s), 5s), Passo::Nada) << s;
  }
  EXPECT_EQ(guarda.olhar(em(65), 5s), Passo::Terminar);
  EXPECT_EQ(guarda.parada_ha(em(65)), 60s);
  EXPECT_EQ(guarda.olhar(em(69), 5s), Passo::Nada);
  EXPECT_EQ(guarda.olhar(em(70), 5s), Passo::Matar);
  EXPECT_EQ(guarda.olhar(em(500), 5s), Passo::Nada);

  // A new child has the bound from its start. A file that it did not hold at the last look is growth
  // (ffmpeg opens its first file once its camera's picture arrived, and a new one for each segment),
  // and so is a held file that changes its size, also once deleted.
  a.reset();
  guarda.novo_filho(em(1000), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(guarda.olhar(em(1000), 5s), Passo::Nada);
  EXPECT_EQ(guarda.olhar(em(1005), 5s), Passo::Nada);  // nothing held, nothing grows
  UniqueFd b = abrir(pasta / "b.mp4");
  EXPECT_EQ(guarda.olhar(em(1010), 5s), Passo::Cresceu);
  UniqueFd c = abrir(pasta / "c.mp4");
  b.reset();
  EXPECT_EQ(guarda.olhar(em(1015), 5s), Passo::Cresceu);
  fs::remove(pasta / "c.mp4");
  escrever(c);
  EXPECT_EQ(guarda.olhar(em(1020), 5s), Passo::Cresceu);
  for (int s = 1021; s < 1080; ++s) ASSERT_EQ(guarda.olhar(em(s), 5s), Passo::Nada) << s;
  EXPECT_EQ(guarda.olhar(em(1080), 5s), Passo::Terminar);

  // The folder named through a link is the same folder.
  fs::create_directory_symlink(pasta, dir / "atalho");
  GuardaDaGravacao pelo_atalho(dir / "atalho", 60s);
  pelo_atalho.novo_filho(t0, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(pelo_atalho.olhar(em(0), 5s), Passo::Nada);
  escrever(c);
  EXPECT_EQ(pelo_atalho.olhar(em(5), 5s), Passo::Cresceu);

  // Without a folder nothing is watched.
  GuardaDaGravacao sem_pasta(fs::path(), 60s);
  sem_pasta.novo_filho(t0, static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(sem_pasta.vigia());
  EXPECT_EQ(sem_pasta.olhar(em(10'000), 5s), Passo::Nada);
}

}  // namespace
}  // namespace zeva::cftv
