// The governor through the page's commands and the real sampler thread: a machine of the test's own on
// a ManualClock, a list of camera children, and priorities that a fake records (and refuses when told,
// as Linux refuses an ordinary user who raises a priority back).
#include "cftv/governador.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app_de_teste.hpp"
#include "cftv/governador_commands.hpp"
#include "cftv/monitor.hpp"
#include "maquina_de_teste.hpp"
#include "shell/modules/store.hpp"

namespace zeva::cftv {
namespace {

using namespace std::chrono_literals;
using platform::PriorityClass;

class PrioridadeFalsa final : public platform::ProcessPriority {
 public:
  Result<void> set(uint32_t pid, PriorityClass c) override {
    std::lock_guard lk(mu_);
    chamadas.emplace_back(pid, c);
    if (falhar.erase(pid) || (c == PriorityClass::Normal && sem_privilegio))
      return fail("setpriority: Permission denied (os error 13)");
    classe[pid] = c;
    return {};
  }
  std::vector<std::pair<uint32_t, PriorityClass>> tirar_chamadas() {
    std::lock_guard lk(mu_);
    return std::exchange(chamadas, {});
  }
  PriorityClass de(uint32_t pid) {
    std::lock_guard lk(mu_);
    return classe.count(pid) ? classe[pid] : PriorityClass::Normal;
  }

  std::mutex mu_;
  std::vector<std::pair<uint32_t, PriorityClass>> chamadas;
  std::map<uint32_t, PriorityClass> classe;
  std::set<uint32_t> falhar;     // each pid here fails its next call
  bool sem_privilegio = false;   // every restore fails
};

constexpr shell::CommandSpec kComandosDoGovernador[] = {
    {"monitor_assinar", shell::CommandKind::Sync},
    {"monitor_cancelar", shell::CommandKind::Sync},
    {"monitor_governador", shell::CommandKind::Sync},
    {"monitor_prioridade", shell::CommandKind::Sync},
};

constexpr auto Reduzida = PriorityClass::BelowNormal;
constexpr auto Normal = PriorityClass::Normal;

class Governador : public ::testing::Test {
 protected:
  void SetUp() override {
    maquina_->processo(1000, 1, "zeva-crm-deskto", 8, 300 << 20);
    cameras_ = {{7, 2001, "gravar"}, {8, 2002, "hls"}, {9, 2004, "nuvem"}, {10, 2003, "vivo"}};
    for (const auto& c : cameras_) maquina_->processo(c.pid, 1000, "ffmpeg", 50, 100 << 20);
    auto ambiente = std::make_shared<AmbienteDoMonitor>();
    auto maquina = maquina_;
    ambiente->nova_fonte = [maquina] { return std::make_unique<teste::FonteDeTeste>(maquina); };
    ambiente->cameras = [this](const shell::AppHandle&) {
      std::lock_guard lk(cameras_mu_);
      return cameras_;
    };
    ambiente->prioridade = prioridade_;
    app_ = std::make_unique<teste::AppDeTeste>(
        kComandosDoGovernador,
        [](shell::CommandRegistry& reg) {
          register_monitor_commands(reg);
          register_governador_commands(reg);
        },
        [&](shell::AppBuilder& b) {
          b.manage(estado_);
          b.manage(std::make_shared<shell::EstadoCftv>());
          b.manage(ambiente);
        });
  }

  void TearDown() override {
    {
      std::lock_guard lk(estado_->assinaturas_mu);
      estado_->assinaturas.clear();
    }
    estado_->acordar.notify_all();
    EXPECT_TRUE(test::wait_until([&] {
      if (!estado_->rodando) return true;
      app_->clock().advance(1s);
      return false;
    }));
    app_.reset();
  }

  shell::IpcAnswer chamar(const std::string& cmd, Json args) { return app_->chamar(cmd, std::move(args)); }
  std::map<uint32_t, bool> reduzidos() {
    std::lock_guard lk(estado_->reduzidos_mu);
    return estado_->reduzidos;
  }
  size_t internas() {
    std::lock_guard lk(estado_->assinaturas_mu);
    return std::count_if(estado_->assinaturas.begin(), estado_->assinaturas.end(), [](const auto& a) { return a.id == 0; });
  }

  // The sampler sleeps on the clock with `cond` true.
  bool parado(const std::function<bool()>& cond) {
    return test::wait_until([&] { return app_->clock().sleepers() == 1 && cond(); });
  }
  // Starts the governor with the machine as it is, through the first pass (and its first pause).
  void ligar() {
    monitor_garantir_governador(app_->handle());
    ASSERT_TRUE(parado([&] { return maquina_->passadas() == 1; }));
    app_->clock().advance(kPrimeiraLeitura);
    ASSERT_TRUE(parado([&] { return maquina_->cpu_lida() == 2; }));
  }
  // `n` governor passes, 10 s apart.
  void passar(int n = 1) {
    for (int i = 0; i < n; ++i) {
      const int antes = maquina_->passadas();
      app_->clock().advance(kIntervaloDoGovernador);
      ASSERT_TRUE(parado([&] { return maquina_->passadas() == antes + 1; }));
    }
  }
  void sem_camera(uint32_t pid) {
    std::lock_guard lk(cameras_mu_);
    std::erase_if(cameras_, [pid](const ProcessoDeCamera& c) { return c.pid == pid; });
  }

  std::shared_ptr<teste::Maquina> maquina_ = std::make_shared<teste::Maquina>();
  std::shared_ptr<PrioridadeFalsa> prioridade_ = std::make_shared<PrioridadeFalsa>();
  std::shared_ptr<shell::EstadoMonitor> estado_ = std::make_shared<shell::EstadoMonitor>();
  std::mutex cameras_mu_;
  std::vector<ProcessoDeCamera> cameras_;
  std::unique_ptr<teste::AppDeTeste> app_;
};

using Chamadas = std::vector<std::pair<uint32_t, PriorityClass>>;

TEST_F(Governador, LowersTheCameraRolesWhileSaturatedAndRestoresThemOnceTheLevelLeaves) {
  estado_->governador = true;
  maquina_->carga(95);
  ligar();
  passar();
  EXPECT_TRUE(prioridade_->tirar_chamadas().empty());  // two passes: not saturated yet
  passar();
  // Saturated on the third pass: recording, HLS and cloud children go below normal; the live stream
  // stays.
  EXPECT_EQ(prioridade_->tirar_chamadas(), (Chamadas{{2001, Reduzida}, {2002, Reduzida}, {2004, Reduzida}}));
  EXPECT_EQ(reduzidos(), (std::map<uint32_t, bool>{{2001, false}, {2002, false}, {2004, false}}));

  // 85 % keeps it saturated: nothing more to do.
  maquina_->carga(85);
  passar(3);
  EXPECT_TRUE(prioridade_->tirar_chamadas().empty());

  // Three passes below 80 % leave saturada; that pass's step restores them.
  maquina_->carga(70);
  passar(2);
  EXPECT_TRUE(prioridade_->tirar_chamadas().empty());
  passar();
  EXPECT_EQ(prioridade_->tirar_chamadas(), (Chamadas{{2001, Normal}, {2002, Normal}, {2004, Normal}}));
  EXPECT_TRUE(reduzidos().empty());
}

TEST_F(Governador, ThePagesOwnReductionsAreItsAlone) {
  estado_->governador = true;
  maquina_->carga(95);
  auto prioridade = [&](Json pid, Json reduzir) { return chamar("monitor_prioridade", {{"pid", pid}, {"reduzir", reduzir}}); };

  // Only the program's camera children, of any kind.
  EXPECT_EQ(prioridade(1000, true).error, "processo não é uma câmera deste app");
  EXPECT_EQ(prioridade(4242, false).error, "processo não é uma câmera deste app");
  EXPECT_EQ(prioridade(-1, true).error.rfind("invalid args `pid` for command `monitor_prioridade`: ", 0), 0u);
  EXPECT_TRUE(prioridade_->tirar_chamadas().empty());
  prioridade_->falhar = {2003};
  EXPECT_EQ(prioridade(2003, true).error, "não foi possível mudar a prioridade");
  EXPECT_TRUE(reduzidos().empty());

  // The page lowers the live stream and a recording.
  for (uint32_t pid : {2003u, 2001u}) {
    auto r = prioridade(pid, true);
    ASSERT_FALSE(r.is_error()) << r.error;
    EXPECT_TRUE(r.json.is_null());
  }
  ligar();
  passar(2);
  // The governor lowers what the page had not.
  EXPECT_EQ(prioridade_->tirar_chamadas(),
            (Chamadas{{2003, Reduzida}, {2003, Reduzida}, {2001, Reduzida}, {2002, Reduzida}, {2004, Reduzida}}));
  EXPECT_EQ(reduzidos(), (std::map<uint32_t, bool>{{2001, true}, {2002, false}, {2003, true}, {2004, false}}));

  // Switched off while saturated: the governor's own come back at once, the page's stay.
  auto r = chamar("monitor_governador", {{"ligado", false}});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json, false);
  EXPECT_EQ(prioridade_->tirar_chamadas(), (Chamadas{{2002, Normal}, {2004, Normal}}));
  EXPECT_EQ(reduzidos(), (std::map<uint32_t, bool>{{2001, true}, {2003, true}}));
  // The choice is stored for the next start.
  const auto arquivo = app_->handle().paths().roaming / "monitor.json";
  EXPECT_EQ(json_parse(test::read_file(arquivo)).value(), Json::parse(R"({"governadorLigado":false})"));
  // And the internal subscription goes at the next pass, with the thread.
  app_->clock().advance(kIntervaloDoGovernador);
  ASSERT_TRUE(test::wait_until([&] { return !estado_->rodando; }));
  EXPECT_EQ(internas(), 0u);
  EXPECT_TRUE(prioridade_->tirar_chamadas().empty());

  // Only the page restores its own.
  ASSERT_FALSE(prioridade(2003, false).is_error());
  EXPECT_EQ(prioridade_->tirar_chamadas(), (Chamadas{{2003, Normal}}));
  EXPECT_EQ(reduzidos(), (std::map<uint32_t, bool>{{2001, true}}));
}

TEST_F(Governador, AFailedLoweringIsTriedAgainAndAFailedRestoreStillForgets) {
  estado_->governador = true;
  maquina_->carga(95);
  prioridade_->falhar = {2002};
  ligar();
  passar(2);
  EXPECT_EQ(reduzidos(), (std::map<uint32_t, bool>{{2001, false}, {2004, false}}));
  prioridade_->tirar_chamadas();
  passar();
  EXPECT_EQ(prioridade_->tirar_chamadas(), (Chamadas{{2002, Reduzida}}));
  EXPECT_EQ(reduzidos(), (std::map<uint32_t, bool>{{2001, false}, {2002, false}, {2004, false}}));

  // A child that ended leaves the map at the next step.
  sem_camera(2004);
  passar();
  EXPECT_EQ(reduzidos(), (std::map<uint32_t, bool>{{2001, false}, {2002, false}}));

  // Without the privilege to raise a priority (an ordinary user on Linux): the restore is tried once,
  // fails, and the governor forgets the child; it stays below normal until it ends or restarts.
  prioridade_->sem_privilegio = true;
  maquina_->carga(10);
  passar(3);
  EXPECT_EQ(prioridade_->tirar_chamadas(), (Chamadas{{2001, Normal}, {2002, Normal}}));
  EXPECT_TRUE(reduzidos().empty());
  EXPECT_EQ(prioridade_->de(2001), Reduzida);
  passar();
  EXPECT_TRUE(prioridade_->tirar_chamadas().empty());
}

TEST_F(Governador, TheInternalSubscriptionLivesOnlyWhileItHasWorkToDo) {
  // Off: a camera start adds nothing and no sampler runs.
  estado_->governador = false;
  monitor_garantir_governador(app_->handle());
  EXPECT_EQ(internas(), 0u);
  EXPECT_FALSE(estado_->rodando);

  // On, but only a live stream runs: the first pass drops it and the thread ends.
  estado_->governador = true;
  for (uint32_t pid : {2001u, 2002u, 2004u}) sem_camera(pid);
  monitor_garantir_governador(app_->handle());
  monitor_garantir_governador(app_->handle());
  EXPECT_EQ(internas(), 1u);
  {
    std::lock_guard lk(estado_->assinaturas_mu);
    const auto& a = estado_->assinaturas.at(0);
    EXPECT_EQ(a.intervalo, 10s);
    EXPECT_FALSE(a.canal);
    EXPECT_FALSE(a.detalhe);
  }
  ASSERT_TRUE(parado([&] { return maquina_->passadas() == 1; }));
  app_->clock().advance(kPrimeiraLeitura);
  ASSERT_TRUE(test::wait_until([&] { return !estado_->rodando; }));
  EXPECT_EQ(internas(), 0u);
}

TEST_F(Governador, SwitchingOnStartsTheSubscriptionAndIsStored) {
  estado_->governador = false;
  auto r = chamar("monitor_governador", {{"ligado", true}});
  ASSERT_FALSE(r.is_error()) << r.error;
  EXPECT_EQ(r.json, true);
  EXPECT_TRUE(estado_->governador);
  EXPECT_EQ(internas(), 1u);
  EXPECT_TRUE(estado_->rodando);
  EXPECT_EQ(json_parse(test::read_file(app_->handle().paths().roaming / "monitor.json")).value(),
            Json::parse(R"({"governadorLigado":true})"));
  EXPECT_EQ(chamar("monitor_governador", Json::object()).error,
            "invalid args `ligado` for command `monitor_governador`: command monitor_governador missing required key ligado");
}

TEST(GovernadorNaPartida, IsOnUnlessMonitorJsonSaysFalse) {
  struct Caso {
    std::optional<std::string> arquivo;
    bool ligado;
  } casos[] = {
      {std::nullopt, true},
      {R"({"governadorLigado":false})", false},
      {R"({"governadorLigado":true})", true},
      {R"({"governadorLigado":"false"})", true},
      {R"({"governadorLigado":0})", true},
      {R"({"outro":false})", true},
      {R"([false])", true},
      {"nao é json", true},
  };
  for (const auto& c : casos) {
    auto estado = std::make_shared<shell::EstadoMonitor>();
    teste::AppDeTeste app(std::span<const shell::CommandSpec>{}, [](shell::CommandRegistry&) {},
                          [&](shell::AppBuilder& b) { b.manage(estado); });
    if (c.arquivo) test::write_file(app.handle().paths().roaming / "monitor.json", *c.arquivo);
    estado->governador = !c.ligado;
    carregar_monitor_json(app.handle());
    EXPECT_EQ(estado->governador, c.ligado) << c.arquivo.value_or("(none)");
  }
}

}  // namespace
}  // namespace zeva::cftv
