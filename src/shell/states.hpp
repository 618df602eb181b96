// The five managed states of the program, created empty at start-up (app_run), registered once, alive
// for the whole process, and injected into the commands that name them. Each state guards itself.
// Their contents belong to the features that use them (cameras, video, governor, job-board windows);
// those features grow these structs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/clock_condition.hpp"
#include "shell/app.hpp"

namespace zeva::cftv {
struct ProcessoDaCamera;  // cftv/processos_das_cameras.hpp
struct Trabalho;          // cftv/video_pesado.hpp
}

namespace zeva::shell {

// Running ffmpeg children of the cameras, by camera id and kind: "{cameraId}:{tipo}" -> entry.
struct EstadoCftv {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<cftv::ProcessoDaCamera>> processos;
};

// One subscription to the monitor's samples (cftv/monitor.hpp).
struct Assinatura {
  std::chrono::milliseconds intervalo{1000};  // 1,000..60,000 ms between samples
  SteadyTime proxima{};                       // when it is next due (program clock); due at once when created
  uint64_t id = 0;                            // 1, 2, 3, ... for the page; 0 only for the governor's own
  std::optional<Channel> canal;               // the page's channel; none for the governor's own
  bool detalhe = false;                       // asks for the machine-wide ranking of process groups
};

// Monitor subscriptions, the governor switch and the processes whose priority was lowered.
// Lock order: `assinaturas_mu`, then the camera state's lock (EstadoCftv::mu); `reduzidos_mu` before
// the camera state's lock. Code that holds EstadoCftv::mu never takes `assinaturas_mu`.
struct EstadoMonitor {
  std::mutex assinaturas_mu;
  std::vector<Assinatura> assinaturas;  // in insertion order
  std::atomic<uint64_t> proximo_id{0};  // incremented, then read: the first page subscription is 1
  std::mutex reduzidos_mu;
  std::map<uint32_t, bool> reduzidos;   // pid -> lowered by the page (true) or by the governor (false)
  ClockCondition acordar;               // paired with assinaturas_mu; the sampler sleeps on it
  std::atomic<bool> rodando{false};     // a sampler thread exists; cleared only under assinaturas_mu
  // The governor switch. Off in a build without the governor; the governor's loader of "monitor.json"
  // turns it on at setup unless the file says false.
  std::atomic<bool> governador{false};
};

// Stop flags of the motion listeners, by recorder id: one entry for every listener started and not
// stopped. The listener's thread holds the flag's token; a stop request ends its pause and its read.
struct EstadoMovimento {
  std::mutex mu;
  std::map<int64_t, std::stop_source> ouvintes;
};

// Job-board windows parked off screen.
struct JanelasForaDaTela {
  std::mutex mu;
  std::set<std::string> labels;
};

// The paths the heavy-video commands may open (files picked in the dialog during this run, and the
// light copies the program made), and the running jobs (light copies, part uploads) by the page's job
// id. Each member has its own lock and no code holds both; the rules live in cftv/video_pesado.hpp.
struct EstadoDoVideoPesado {
  std::mutex autorizados_mu;
  std::set<std::string> autorizados;  // paths in their compared form (cftv::forma_de_comparacao)
  std::mutex trabalhos_mu;
  std::map<std::string, std::shared_ptr<cftv::Trabalho>> trabalhos;  // at most one job per id
  bool no_fim = false;  // the program is ending: no job is registered any more (under trabalhos_mu)
};

}  // namespace zeva::shell
