#include "cftv/contexto_de_camera.hpp"

#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zeva::cftv {

void iniciar_thread_do_processo(const std::shared_ptr<ProcessoDaCamera>& processo, std::string nome,
                                std::function<void(std::stop_token)> corpo) {
  // Counted before the thread runs, so that a test waiting for the count to fall never misses it.
  ++processo->threads;
  try {
    std::thread([processo, nome = std::move(nome), corpo = std::move(corpo)] {
      set_current_thread_name(nome);
      corpo(processo->parar.get_token());
      --processo->threads;
    }).detach();
  } catch (const std::system_error&) {
    --processo->threads;
  }
}

Result<void> criar_pasta(const std::filesystem::path& pasta) {
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace zeva::cftv
