#include "app/app_run.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include "config/context.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zeva::app {

int app_run(int, char**) {
  std::optional<config::Context> ctx;
  bool panicked = false;
  auto started = run_on_thread_with_stack("zeva-gen-context", 8 * 1024 * 1024, [&] {
    try {
      ctx = config::context_thread_body(config::AssetStore{});
    } catch (const std::exception&) {
      panicked = true;
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (panicked || !ctx) {
    std::fprintf(stderr, "the generated context panicked during creation\n");
    return 101;
  }
  Logger::instance().add_sink(std::make_shared<StdoutSink>());
  log(Level::Info, "zeva_crm_lib", "[ZEVA Desktop] Application started");
  return 0;
}

}  // namespace zeva::app
