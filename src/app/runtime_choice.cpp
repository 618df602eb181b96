#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/app_run.hpp"
#include "app/gtk_module_loader.hpp"
#include "core/log.hpp"
#include "shell/headless/headless_runtime.hpp"

namespace zeva::app {
namespace {

bool is_set(const char* var) {
  const char* v = std::getenv(var);
  return v && *v;
}

std::unique_ptr<shell::WindowRuntime> headless_runtime(const std::string& why) {
  shell::HeadlessRuntime::Options o;
  o.record = false;  // nobody reads what would reach a page
  auto rt = std::make_unique<shell::HeadlessRuntime>(o);
  logf(Level::Info, "zeva_crm_lib", "[ZEVA Desktop] window runtime: {} ({})", rt->name(), why);
  return rt;
}

}  // namespace

Result<std::unique_ptr<shell::WindowRuntime>> choose_window_runtime(const AppPaths& paths, bool headless) {
  if (headless) return headless_runtime("--headless was asked for");
  std::string why = "this build has no GTK runtime";
  std::unique_ptr<shell::WindowRuntime> rt;
  if (has_gtk_module()) {
    // Without a display the desktop libraries are never loaded.
    if (!is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY"))
      return headless_runtime("no display ($DISPLAY and $WAYLAND_DISPLAY are unset)");
    // On the main thread, before anything else touches GTK. nullptr when the display cannot be opened.
    // The web view keeps its profile in the local data folder + "webview", which the fs scope denies.
    rt = TRY(gtk_runtime_from_module(&why, paths.local / "webview"));
    // A display that is named but cannot be opened is a mistake to report, not a reason to run unseen.
    if (!rt) {
      const char* d = std::getenv("DISPLAY");
      const char* w = std::getenv("WAYLAND_DISPLAY");
      return fail(fmt::format("cannot open the display (DISPLAY={}, WAYLAND_DISPLAY={}): {}; to run without a window, "
                              "start with --headless",
                              d && *d ? d : "unset", w && *w ? w : "unset", why));
    }
  }
  if (!rt) return headless_runtime(why);
  logf(Level::Info, "zeva_crm_lib", "[ZEVA Desktop] window runtime: {}", rt->name());
  return rt;
}

}  // namespace zeva::app
