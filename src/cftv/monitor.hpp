// The monitor: the page subscribes with a channel and an interval (monitor_assinar) and receives, at
// that pace, samples of the machine's CPU and memory, of the program's own processes and camera
// children and, on request, of the machine's heaviest process groups. From the same samples one
// sampler keeps a load level (normal, carregada, saturada) with hysteresis and three-pass
// confirmation, and announces each change to every page with the event "monitor-nivel".
//
// One thread, "zeva-monitor", does all sampling. It exists only while a subscription exists; the next
// subscription starts it again (from the level normal). Its clock is the program's Clock, so tests run
// it on a ManualClock. It holds the application weakly: once the application has ended, it drops the
// subscriptions (their channels can reach nobody) and ends.
//
// The governor (governador.hpp) rides on the sampler: EstadoMonitor's `governador` switch and
// `reduzidos` map are read into every sample; monitor_start takes the governor's internal subscription
// (id 0, no channel) and replaces an earlier one; a pass in which that subscription is due runs the
// governor's step, and the sampler drops the subscription after a pass in which no camera child with a
// camera role runs or the switch is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cftv/monitor_registros.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "platform/priority.hpp"
#include "platform/system_info.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kMonitorLogTarget = "zeva_crm_lib::monitor";
inline constexpr std::string_view kEventoNivel = "monitor-nivel";
inline constexpr std::chrono::milliseconds kIntervaloMinimo{1'000};
inline constexpr std::chrono::milliseconds kIntervaloMaximo{60'000};
// A full refresh of every process at most this often, and only for a subscription that asked for
// detail; otherwise the process list is refreshed at most every 30 s and only the program's own
// processes are measured.
inline constexpr std::chrono::seconds kDetalheACada{6};
inline constexpr std::chrono::seconds kListaACada{30};
// CPU rates need two readings: the first pass of a thread reads again after this pause.
inline constexpr std::chrono::milliseconds kPrimeiraLeitura{250};

// Where the sampler and the governor take their figures and change priorities. The program registers
// none and gets the machine itself, the camera agent's children and the system's priorities; a test
// manages one of these as a state of its application (a member left empty keeps the program's).
struct AmbienteDoMonitor {
  // A new system-information source for each sampler thread (it lives as long as the thread).
  std::function<std::unique_ptr<platform::SystemInfo>()> nova_fonte;
  // The running camera children.
  std::function<std::vector<ProcessoDeCamera>(const shell::AppHandle&)> cameras;
  // How a camera child's priority class is changed.
  std::shared_ptr<platform::ProcessPriority> prioridade;
};

// The running camera children: the test's list when its AmbienteDoMonitor gives one, else the camera
// agent's (processos_das_cameras).
std::vector<ProcessoDeCamera> cameras_do_programa(const shell::AppHandle& app);

// monitor_assinar: takes the next id, clamps the interval to 1,000..60,000 ms and hands the new
// subscription (due at once) to monitor_start. Answers the id.
uint64_t monitor_assinar_corpo(const shell::AppHandle& app, shell::EstadoMonitor& estado, shell::Channel canal,
                               uint32_t intervalo_ms, bool detalhe);

// monitor_cancelar: removes the subscription with this id (0 is ignored; an unknown id is no error)
// and wakes the sampler.
void monitor_cancelar_corpo(shell::EstadoMonitor& estado, uint64_t id);

// Appends a subscription (an id-0 one first replaces an earlier id-0 one), wakes the sampler, and
// starts the sampler thread when none runs. Does not wait for the thread.
void monitor_start(const shell::AppHandle& app, shell::Assinatura assinatura);

// Registers the bodies of monitor_assinar and monitor_cancelar.
void register_monitor_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
