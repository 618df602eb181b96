// The five managed states of the program, created empty at start-up (app_run), registered once, alive
// for the whole process, and injected into the commands that name them. Each state guards itself.
// Their contents belong to the features that use them (cameras, video, governor, job-board windows);
// those features grow these structs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace zeva::shell {

// Running ffmpeg children of the cameras, by camera id and kind.
struct EstadoCftv {
  std::mutex mu;
};

// Monitor subscriptions, the governor switch and the processes whose priority was lowered.
struct EstadoMonitor {
  std::mutex mu;                 // subscriptions
  uint64_t proxima_assinatura = 0;
  std::mutex reduzidos_mu;       // processes with lowered priority
  std::atomic<bool> governador_ligado{true};
};

// Stop flags of the motion listeners, by recorder id.
struct EstadoMovimento {
  std::mutex mu;
};

// Job-board windows parked off screen.
struct JanelasForaDaTela {
  std::mutex mu;
  std::set<std::string> labels;
};

// Files the user picked (the only ones light copies, measuring and part uploads may open) and the
// running light copies, by id.
struct EstadoDoVideoPesado {
  std::mutex escolhidos_mu;
  std::set<std::string> escolhidos;
  std::mutex copias_mu;
};

}  // namespace zeva::shell
