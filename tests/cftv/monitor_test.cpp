// The monitor through the real command path: the page (the headless runtime) subscribes, and the
// sampler thread measures a machine of the test's own on a ManualClock, so that intervals, the first
// reading's pause and the three-pass confirmation run in milliseconds.
#include <gtest/gtest.h>

#include <thread>

#include "cftv/monitor.hpp"
#include "core/log.hpp"
#include "maquina_de_teste.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/event.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;
using shell::HeadlessRuntime;
using shell::IpcAnswer;
using teste::kGiB;
using teste::Maquina;

constexpr shell::CommandSpec kComandosDoMonitor[] = {
    {"monitor_assinar", shell::CommandKind::Sync},
    {"monitor_cancelar", shell::CommandKind::Sync},
};

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program (pid 1000) with a web-view child and its grandchild ffmpeg; a browser that is not ours.
    maquina_->processo(1, 0, "systemd", 0, 12 << 20);
    maquina_->processo(1000, 1, "zeva-crm-deskto", 8, 300 << 20);
    maquina_->processo(1001, 1000, "WebKitWebProces", 20, 500 << 20);
    maquina_->processo(1002, 1001, "ffmpeg.exe", 40, 100 << 20);
    maquina_->processo(1500, 1, "firefox", 100, 2 * kGiB);
    iniciar();
  }

  void iniciar() {
    clock_ = std::make_shared<ManualClock>();
    pools_ = std::make_shared<Runtime>(clock_);
    estado_ = std::make_shared<shell::EstadoMonitor>();
    auto ambiente = std::make_shared<AmbienteDoMonitor>();
    auto maquina = maquina_;
    ambiente->nova_fonte = [maquina] { return std::make_unique<teste::FonteDeTeste>(maquina); };
    auto cameras = cameras_;
    ambiente->cameras = [cameras](const shell::AppHandle&) {
      std::lock_guard lk(cameras->mu);
      return cameras->lista;
    };
    auto registry = std::make_shared<shell::CommandRegistry>(kComandosDoMonitor);
    register_monitor_commands(*registry);

    shell::AppBuilder b;
    b.module(std::make_shared<shell::EventModule>());
    b.manage(estado_);
    b.manage(std::make_shared<shell::EstadoCftv>());
    b.manage(ambiente);
    b.invoke_handler([registry](const shell::AppHandle& app, shell::IncomingCall& call) { return registry->dispatch(app, call); });
    b.paths(AppPaths::under(dir_.path(), config::kIdentifier));
    b.pools(pools_);
    auto rt = std::make_unique<HeadlessRuntime>();
    rt_ = rt.get();
    auto app = b.build(config::build_app_context({}), std::move(rt));
    ASSERT_TRUE(app) << app.error();
    app_.emplace(std::move(app).value());
    loop_ = std::thread([this] { (void)app_->run(); });
    ASSERT_TRUE(rt_->wait_started());
    rt_->play_navigation("main", std::string(build::kProductionOrigin) + "/monitor");
    ASSERT_FALSE(chamar("plugin:event|listen", {{"event", "monitor-nivel"}, {"handler", 3}}).is_error());
  }

  void TearDown() override {
    if (!app_) return;
    // Every subscription goes, then the sampler (perhaps inside its first pause) gets time to end.
    {
      std::lock_guard lk(estado_->assinaturas_mu);
      estado_->assinaturas.clear();
    }
    estado_->acordar.notify_all();
    EXPECT_TRUE(test::wait_until([&] {
      if (!estado_->rodando) return true;
      clock_->advance(1s);
      return false;
    }));
    encerrar_aplicativo();
  }

  void encerrar_aplicativo() {
    if (loop_.joinable()) {
      app_->handle().exit(0);
      loop_.join();
    }
    app_.reset();
  }

  IpcAnswer chamar(const std::string& cmd, Json args) {
    auto f = rt_->invoke("main", cmd, std::move(args));
    if (f.wait_for(10s) != std::future_status::ready) return IpcAnswer::err("<no answer>");
    return f.get();
  }

  uint64_t assinar(uint32_t canal, Json intervalo, bool detalhe = false) {
    auto a = chamar("monitor_assinar", {{"canal", "__CHANNEL__:" + std::to_string(canal)}, {"intervaloMs", intervalo}, {"detalhe", detalhe}});
    EXPECT_FALSE(a.is_error()) << a.error;
    return a.json.is_number_unsigned() ? a.json.get<uint64_t>() : 0;
  }

  // The samples that reached the page on one channel, in order.
  std::vector<Json> amostras(uint32_t canal) const {
    std::vector<Json> out;
    for (const auto& d : rt_->deliveries("main"))
      if (auto m = std::get_if<shell::ChannelMessage>(&d); m && m->channel == canal) out.push_back(m->json);
    return out;
  }
  std::vector<Json> eventos_de_nivel() const {
    std::vector<Json> out;
    for (const auto& d : rt_->deliveries("main"))
      if (auto e = std::get_if<shell::EventMessage>(&d); e && e->event == "monitor-nivel") out.push_back(e->payload);
    return out;
  }

  // Waits until the sampler sleeps on the clock with `cond` true (it sleeps in its first pause and
  // between passes). A watchdog, not a timer.
  bool parado(const std::function<bool()>& cond) {
    return test::wait_until([&] { return clock_->sleepers() == 1 && cond(); });
  }
  // The first pass of a new thread: parked in its pause, then through it.
  void primeira_passada(int passadas_antes = 0) {
    ASSERT_TRUE(parado([&] { return maquina_->passadas() == passadas_antes + 1; }));
    const int cpu = maquina_->cpu_lida();
    clock_->advance(kPrimeiraLeitura);
    ASSERT_TRUE(parado([&] { return maquina_->cpu_lida() == cpu + 1; }));
  }
  // Moves the clock and waits until the sampler has made `n` more passes and sleeps again.
  void avancar(std::chrono::milliseconds d, int n = 1) {
    const int antes = maquina_->passadas();
    clock_->advance(d);
    ASSERT_TRUE(parado([&] { return maquina_->passadas() == antes + n; })) << "passes: " << maquina_->passadas() - antes;
  }

  struct Cameras {
    std::mutex mu;
    std::vector<ProcessoDeCamera> lista;
  };

  test::TempDir dir_;
  std::shared_ptr<Maquina> maquina_ = std::make_shared<Maquina>();
  std::shared_ptr<Cameras> cameras_ = std::make_shared<Cameras>();
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Runtime> pools_;
  std::shared_ptr<shell::EstadoMonitor> estado_;
  HeadlessRuntime* rt_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
};

TEST_F(Monitor, IdsCountFromOneAndTheIntervalIsClamped) {
  struct Caso {
    Json pedido;
    std::chrono::milliseconds intervalo;
  };
  const Caso casos[] = {{0, 1000ms}, {500, 1000ms}, {1000, 1000ms}, {2500, 2500ms}, {120000, 60000ms}, {4294967295u, 60000ms}};
  uint32_t canal = 0;
  for (const auto& c : casos) {
    ++canal;
    EXPECT_EQ(assinar(canal, c.pedido), canal);
  }
  std::lock_guard lk(estado_->assinaturas_mu);
  ASSERT_EQ(estado_->assinaturas.size(), std::size(casos));
  for (size_t i = 0; i < std::size(casos); ++i) {
    EXPECT_EQ(estado_->assinaturas[i].intervalo, casos[i].intervalo) << casos[i].pedido;
    EXPECT_EQ(estado_->assinaturas[i].id, i + 1);
  }
}

TEST_F(Monitor, ArgumentsAreReadByTheCommandContract) {
  auto erro = [&](Json args) { return chamar("monitor_assinar", std::move(args)).error; };
  EXPECT_EQ(erro({{"canal", "__CHANNEL__:1"}, {"intervaloMs", 1000}}),
            "invalid args `detalhe` for command `monitor_assinar`: command monitor_assinar missing required key detalhe");
  EXPECT_EQ(erro({{"canal", "__CHANNEL__:1"}, {"intervaloMs", -1}, {"detalhe", false}}).rfind("invalid args `intervaloMs` for command `monitor_assinar`: ", 0), 0u);
  EXPECT_EQ(erro({{"canal", "__CHANNEL__:1"}, {"intervaloMs", 4294967296ull}, {"detalhe", false}}).rfind("invalid args `intervaloMs`", 0), 0u);
  EXPECT_EQ(erro({{"canal", "canal-1"}, {"intervaloMs", 1000}, {"detalhe", false}}),
            "invalid channel value `canal-1`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(chamar("monitor_cancelar", Json::object()).error,
            "invalid args `id` for command `monitor_cancelar`: command monitor_cancelar missing required key id");
  // A failed read leaves nothing behind and starts nothing.
  EXPECT_TRUE(estado_->assinaturas.empty());
  EXPECT_FALSE(estado_->rodando);
  EXPECT_EQ(estado_->proximo_id, 0u);
  // Cancelling 0 or an id that matches nothing is no error.
  for (uint64_t id : {0ull, 77ull, 18446744073709551615ull}) {
    auto a = chamar("monitor_cancelar", {{"id", id}});
    EXPECT_FALSE(a.is_error()) << a.error;
    EXPECT_TRUE(a.json.is_null());
  }
}

TEST_F(Monitor, TheFirstSampleComesAtOnceAfterTheFirstPauseThenOnePerInterval) {
  EXPECT_EQ(assinar(1, 1000), 1u);
  ASSERT_TRUE(parado([&] { return maquina_->cpu_lida() == 1; }));
  EXPECT_TRUE(amostras(1).empty());  // the CPU rates need the second reading
  const auto inicio = clock_->now_system();
  clock_->advance(kPrimeiraLeitura);
  ASSERT_TRUE(parado([&] { return amostras(1).size() == 1; }));

  // The answer reached the page before the first sample.
  auto entregues = rt_->deliveries("main");
  size_t resposta = 0, primeira = 0;
  for (size_t i = 0; i < entregues.size(); ++i) {
    if (std::holds_alternative<HeadlessRuntime::Answer>(entregues[i])) resposta = i;
    if (std::holds_alternative<shell::ChannelMessage>(entregues[i]) && !primeira) primeira = i;
  }
  EXPECT_LT(resposta, primeira);

  const Json a = amostras(1)[0];
  std::vector<std::string> chaves;
  for (auto it = a.begin(); it != a.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"instanteMs", "nivel", "cpuPct", "nucleos", "ramTotal", "ramDisponivel",
                                              "appCpuPct", "appRam", "zeva", "maquina", "governadorLigado",
                                              "governadorReduzidos"}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>((inicio + kPrimeiraLeitura).time_since_epoch());
  EXPECT_EQ(a["instanteMs"], static_cast<uint64_t>(ms.count()));
  EXPECT_EQ(a["nivel"], "normal");
  EXPECT_EQ(a["cpuPct"], 10.0);
  EXPECT_EQ(a["nucleos"], 4);
  EXPECT_EQ(a["ramTotal"], 16 * kGiB);
  EXPECT_EQ(a["ramDisponivel"], 8 * kGiB);
  EXPECT_TRUE(a["maquina"].is_null());
  EXPECT_EQ(a["governadorLigado"], false);
  EXPECT_EQ(a["governadorReduzidos"], 0);
  // The program's tree, heaviest first, each process's share of the whole machine (4 processors); the
  // browser is not ours.
  EXPECT_EQ(a["zeva"], Json::parse(R"([
    {"pid":1002,"papel":"outro","cameraId":null,"tipo":null,"cpuPct":10.0,"ram":104857600,"prioridadeReduzida":false},
    {"pid":1001,"papel":"tela","cameraId":null,"tipo":null,"cpuPct":5.0,"ram":524288000,"prioridadeReduzida":false},
    {"pid":1000,"papel":"app","cameraId":null,"tipo":null,"cpuPct":2.0,"ram":314572800,"prioridadeReduzida":false}
  ])"));
  EXPECT_EQ(a["appCpuPct"], 17.0);
  EXPECT_EQ(a["appRam"], (100 + 500 + 300) << 20);

  // Then one per interval, counted from the pass's start: due 1 s after the first pass began.
  clock_->advance(749ms);
  EXPECT_EQ(amostras(1).size(), 1u);
  avancar(1ms);
  EXPECT_EQ(amostras(1).size(), 2u);
  avancar(1000ms);
  avancar(1000ms);
  EXPECT_EQ(amostras(1).size(), 4u);
}

TEST_F(Monitor, TwoSubscriptionsAtOneAndFiveSecondsShareThePasses) {
  assinar(1, 1000);
  ASSERT_TRUE(parado([&] { return maquina_->cpu_lida() == 1; }));
  // Subscribed during the first pass: served right after it (at 0.25 s), then every 5 s from there.
  assinar(2, 5000);
  clock_->advance(kPrimeiraLeitura);
  ASSERT_TRUE(parado([&] { return maquina_->passadas() == 2; }));
  EXPECT_EQ(amostras(1).size(), 1u);
  EXPECT_EQ(amostras(2).size(), 1u);
  avancar(750ms);
  for (int s = 2; s <= 11; ++s) avancar(1000ms);  // one pass a second, at 1 s, 2 s, ... 11 s
  EXPECT_EQ(amostras(1).size(), 12u);
  EXPECT_EQ(amostras(2).size(), 3u);  // at 0.25 s, 6 s (due at 5.25 s) and 11 s
  EXPECT_EQ(maquina_->passadas(), 13);
}

TEST_F(Monitor, TheLoadLevelChangesAfterThreeAgreeingPassesAndHoldsWithHysteresis) {
  ScopedLogCapture log;
  maquina_->carga(92);
  assinar(1, 1000);
  primeira_passada();
  avancar(750ms);
  EXPECT_TRUE(eventos_de_nivel().empty());
  avancar(1000ms);
  // Saturated on the third pass, not before; the page hears it once, and the log says so.
  auto a = amostras(1);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["nivel"], "normal");
  EXPECT_EQ(a[1]["nivel"], "normal");
  EXPECT_EQ(a[2]["nivel"], "saturada");
  ASSERT_EQ(eventos_de_nivel().size(), 1u);
  EXPECT_EQ(json_dump(eventos_de_nivel()[0]), R"({"nivel":"saturada","cpuPct":92.0,"ramLivrePct":50.0})");
  bool achou = false;
  for (const auto& r : log->records())
    if (r.message == "[monitor] nível Normal → Saturada (cpu 92%, ram livre 50%)") {
      achou = true;
      EXPECT_EQ(r.target, "zeva_crm_lib::monitor");
      EXPECT_EQ(r.level, Level::Info);
    }
  EXPECT_TRUE(achou);

  // 85 % is above the 80 % that keeps it saturated.
  maquina_->carga(85);
  for (int i = 0; i < 4; ++i) avancar(1000ms);
  EXPECT_EQ(amostras(1).back()["nivel"], "saturada");
  EXPECT_EQ(eventos_de_nivel().size(), 1u);

  // 79 % for three passes: loaded (65 % keeps it loaded once saturated).
  maquina_->carga(79);
  avancar(1000ms);
  avancar(1000ms);
  EXPECT_EQ(amostras(1).back()["nivel"], "saturada");
  avancar(1000ms);
  EXPECT_EQ(amostras(1).back()["nivel"], "carregada");
  ASSERT_EQ(eventos_de_nivel().size(), 2u);
  EXPECT_EQ(eventos_de_nivel()[1]["nivel"], "carregada");
  EXPECT_TRUE(log->contains("[monitor] nível Saturada → Carregada (cpu 79%, ram livre 50%)"));
}

TEST_F(Monitor, LowFreeMemoryLoadsTheMachineAndKeepsItSaturated) {
  maquina_->memoria(100 * kGiB, 10 * kGiB);  // 10 % free
  assinar(1, 1000);
  primeira_passada();
  avancar(750ms);
  avancar(1000ms);
  EXPECT_EQ(amostras(1).back()["nivel"], "carregada");  // below 15 %, not below 8 %
  maquina_->memoria(100 * kGiB, 7 * kGiB);
  for (int i = 0; i < 3; ++i) avancar(1000ms);
  EXPECT_EQ(amostras(1).back()["nivel"], "saturada");
  maquina_->memoria(100 * kGiB, 10 * kGiB);  // 10 % is below the 12 % that keeps it saturated
  for (int i = 0; i < 3; ++i) avancar(1000ms);
  EXPECT_EQ(amostras(1).back()["nivel"], "saturada");
  auto ev = eventos_de_nivel();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(json_dump(ev[0]), R"({"nivel":"carregada","cpuPct":10.0,"ramLivrePct":10.0})");
  EXPECT_EQ(json_dump(ev[1]), R"({"nivel":"saturada","cpuPct":10.0,"ramLivrePct":7.0})");
}

TEST_F(Monitor, TheMachinesGroupsComeOnlyToSubscriptionsThatAskForDetail) {
  // Fourteen services besides the program and the browser: service i uses i % of the machine.
  for (uint32_t i = 0; i < 14; ++i) maquina_->processo(2000 + i, 1, "servico" + std::to_string(i), 4.0f * float(i), 1 << 20);
  maquina_->carga(90);
  assinar(1, 1000, false);
  ASSERT_TRUE(parado([&] { return maquina_->cpu_lida() == 1; }));
  assinar(2, 1000, true);
  clock_->advance(kPrimeiraLeitura);
  ASSERT_TRUE(parado([&] { return maquina_->passadas() == 2; }));
  ASSERT_EQ(amostras(1).size(), 1u);
  ASSERT_EQ(amostras(2).size(), 1u);
  avancar(750ms);
  for (const auto& a : amostras(1)) EXPECT_TRUE(a["maquina"].is_null());

  const Json m = amostras(2).back()["maquina"];
  ASSERT_TRUE(m.is_array());
  // Heaviest first by the larger of CPU share and memory share. The used memory (8 GiB) that no group
  // accounts for (about 5 GiB, 32 % of 16 GiB) leads; the browser's 25 %; ffmpeg ("ffmpeg.exe" counted
  // without ".exe") ties with servico10 at 10 % and keeps its place before it; ten groups at most.
  std::vector<std::string> nomes;
  for (const auto& g : m) nomes.push_back(g["nome"]);
  EXPECT_EQ(nomes, (std::vector<std::string>{"nao-atribuido", "firefox", "servico13", "servico12", "servico11", "ffmpeg",
                                             "servico10", "servico9", "servico8", "servico7"}));
  EXPECT_EQ(json_dump(m[0]),
            R"({"nome":"nao-atribuido","rotulo":"Processos que o Windows não deixa um app comum medir — WSL (agentes) e sistema",)"
            R"("instancias":0,"cpuPct":0.0,"ram":5471469568})");
  EXPECT_EQ(json_dump(m[1]), R"({"nome":"firefox","rotulo":null,"instancias":1,"cpuPct":25.0,"ram":2147483648})");
  EXPECT_EQ(json_dump(m[5]),
            R"({"nome":"ffmpeg","rotulo":"ffmpeg — gravação e transmissão de câmeras","instancias":1,"cpuPct":10.0,"ram":104857600})");
}

TEST_F(Monitor, WithDetailTheFullRefreshRunsAtMostEverySixSeconds) {
  assinar(1, 1000, true);
  primeira_passada();
  avancar(750ms);
  for (int i = 0; i < 40; ++i) avancar(1000ms);
  // 42 passes over 41 s: a full refresh at 0, 6, 12, ... 36 s; no light list in between (each full one
  // rebuilt the tree); the program's processes measured on every other pass (and twice on the first).
  std::lock_guard lk(maquina_->mu);
  EXPECT_EQ(maquina_->leituras_de_memoria, 42);
  EXPECT_EQ(maquina_->completas, 7);
  EXPECT_EQ(maquina_->listas, 0);
  EXPECT_EQ(maquina_->medidas, 42 - 7 + 1);
  // Every sample of a detail subscription carries the last list computed.
  for (const auto& a : amostras(1)) EXPECT_TRUE(a["maquina"].is_array());
}

TEST_F(Monitor, WithoutDetailTheProcessListIsReadEveryThirtySeconds) {
  assinar(1, 1000);
  primeira_passada();
  avancar(750ms);
  maquina_->processo(1003, 1000, "filho-novo", 4, 1 << 20);  // seen at the next list, not before
  for (int i = 0; i < 28; ++i) avancar(1000ms);  // passes at 2 s ... 29 s
  auto tem_filho = [](const Json& a) {
    for (const auto& p : a["zeva"])
      if (p["pid"] == 1003) return true;
    return false;
  };
  EXPECT_FALSE(tem_filho(amostras(1).back()));
  avancar(1000ms);  // 30 s after the first list
  EXPECT_TRUE(tem_filho(amostras(1).back()));
  // A process that ends is left out at once, before the next list.
  maquina_->sem_processo(1001);
  avancar(1000ms);
  const Json ultima = amostras(1).back();
  for (const auto& p : ultima["zeva"]) EXPECT_NE(p["pid"], 1001);
  std::lock_guard lk(maquina_->mu);
  EXPECT_EQ(maquina_->listas, 2);
  EXPECT_EQ(maquina_->completas, 0);
}

TEST_F(Monitor, CameraChildrenAndLoweredPrioritiesShowInTheSample) {
  {
    std::lock_guard lk(cameras_->mu);
    cameras_->lista = {{7, 1002, "gravar"}, {-3, 3000, "vivo"}};  // one in our tree, one outside it
  }
  maquina_->processo(3000, 1, "ffmpeg", 8, 50 << 20);
  {
    std::lock_guard lk(estado_->reduzidos_mu);
    estado_->reduzidos = {{1002, false}, {4242, true}};
  }
  estado_->governador = true;
  assinar(1, 1000);
  primeira_passada();
  const Json a = amostras(1).back();
  EXPECT_EQ(a["governadorLigado"], true);
  EXPECT_EQ(a["governadorReduzidos"], 2);
  std::map<uint32_t, Json> por_pid;
  for (const auto& p : a["zeva"]) por_pid[p["pid"].get<uint32_t>()] = p;
  ASSERT_EQ(por_pid.size(), 4u);
  EXPECT_EQ(json_dump(por_pid[1002]),
            R"({"pid":1002,"papel":"camera","cameraId":7,"tipo":"gravar","cpuPct":10.0,"ram":104857600,"prioridadeReduzida":true})");
  EXPECT_EQ(json_dump(por_pid[3000]),
            R"({"pid":3000,"papel":"camera","cameraId":-3,"tipo":"vivo","cpuPct":2.0,"ram":52428800,"prioridadeReduzida":false})");
}

TEST_F(Monitor, CancellingTheLastSubscriptionEndsTheThreadAndTheNextStartsAgainAtNormal) {
  maquina_->carga(95);
  const uint64_t id = assinar(1, 1000);
  primeira_passada();
  avancar(750ms);
  avancar(1000ms);
  ASSERT_EQ(amostras(1).back()["nivel"], "saturada");

  auto a = chamar("monitor_cancelar", {{"id", id}});
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_TRUE(a.json.is_null());
  ASSERT_TRUE(test::wait_until([&] { return !estado_->rodando; }));
  EXPECT_EQ(clock_->sleepers(), 0);
  // The channel was let go: the page learns that no message follows.
  std::optional<shell::ChannelEnd> fim;
  for (const auto& d : rt_->deliveries("main"))
    if (auto e = std::get_if<shell::ChannelEnd>(&d)) fim = *e;
  ASSERT_TRUE(fim);
  EXPECT_EQ(fim->channel, 1u);
  EXPECT_EQ(fim->count, 3u);

  // A new thread, a new source, and the level starts from normal (confirmed again only after three passes).
  EXPECT_EQ(assinar(2, 1000), 2u);
  primeira_passada(3);
  EXPECT_EQ(amostras(2).back()["nivel"], "normal");
  std::lock_guard lk(maquina_->mu);
  EXPECT_EQ(maquina_->fontes, 2);
}

TEST_F(Monitor, ASubscriptionWhosePageWentAwayIsRemovedAtItsNextSend) {
  assinar(1, 1000);
  ASSERT_TRUE(parado([&] { return maquina_->cpu_lida() == 1; }));
  clock_->advance(kPrimeiraLeitura);
  ASSERT_TRUE(parado([&] { return amostras(1).size() == 1; }));
  // The page navigates: the channel it created belongs to the old document, so the next send fails,
  // the subscription goes and, being the last one, the thread ends.
  rt_->play_navigation("main", std::string(build::kProductionOrigin) + "/outra");
  clock_->advance(1s);
  ASSERT_TRUE(test::wait_until([&] { return !estado_->rodando; }));
  {
    std::lock_guard lk(estado_->assinaturas_mu);
    EXPECT_TRUE(estado_->assinaturas.empty());
  }
  EXPECT_EQ(amostras(1).size(), 1u);
}

TEST_F(Monitor, OnceTheApplicationHasEndedTheSubscriptionsGoAndTheThreadEnds) {
  assinar(1, 1000);
  ASSERT_TRUE(parado([&] { return maquina_->cpu_lida() == 1; }));
  assinar(2, 5000, true);
  clock_->advance(kPrimeiraLeitura);
  ASSERT_TRUE(parado([&] { return maquina_->passadas() == 2; }));
  encerrar_aplicativo();
  // The channels can reach no page any more: at the next due pass the sampler lets them go and ends.
  clock_->advance(1s);
  ASSERT_TRUE(test::wait_until([&] { return !estado_->rodando; }));
  std::lock_guard lk(estado_->assinaturas_mu);
  EXPECT_TRUE(estado_->assinaturas.empty());
}

}  // namespace
}  // namespace zeva::cftv
