#include <cstdio>
#include <cstdlib>

#include "app/app_run.hpp"
#include "core/log.hpp"
#include "shell/headless/headless_runtime.hpp"

#ifdef ZEVA_HAVE_GTK
#include "shell/gtk/gtk_runtime.hpp"
#endif

namespace zeva::app {

std::unique_ptr<shell::WindowRuntime> choose_window_runtime(const AppPaths& paths) {
  std::unique_ptr<shell::WindowRuntime> rt;
  std::string why = "this build has no GTK runtime";
  (void)paths;
#ifdef ZEVA_HAVE_GTK
  // On the main thread, before anything else touches GTK. nullptr without a display.
  // The web view keeps its profile in the local data folder + "webview", which the fs scope denies.
  rt = shell::gtk::make_gtk_runtime_if_display(&why, paths.local / "webview");
#endif
  if (!rt) {
    shell::HeadlessRuntime::Options o;
    o.record = false;  // nobody reads what would reach a page
    rt = std::make_unique<shell::HeadlessRuntime>(o);
    logf(Level::Info, "zeva_crm_lib", "[ZEVA Desktop] window runtime: {} ({})", rt->name(), why);
  } else {
    logf(Level::Info, "zeva_crm_lib", "[ZEVA Desktop] window runtime: {}", rt->name());
  }
  return rt;
}

}  // namespace zeva::app
