#include "config/context.hpp"
#include "zeva_page_script.hpp"

namespace zeva::config {

// The page-side API: the core script creates window.__ZEVA__ (invoke, events, channels); each module's
// script attaches that module's functions when the object exists.
std::vector<GlobalApiScript> global_api_scripts() {
  static const char* const kModules[] = {"autostart", "clipboard-manager", "deep-link", "dialog", "fs",
                                         "global-shortcut", "log", "notification", "process", "shell",
                                         "store", "updater", "window-state"};
  std::vector<GlobalApiScript> out;
  // The page library (src/shell/page/zeva_page.js): invoke, events and channels over the runtime.
  out.push_back({"core", std::string(page::kPageScript)});
  for (const char* m : kModules) {
    std::string name(m);
    std::string text = "(function(){ var z = window.__ZEVA__; if (!z) return; z.modules = z.modules || {}; "
                       "z.modules['" + name + "'] = { invoke: function(cmd, args) { return z.invoke ? "
                       "z.invoke('plugin:" + name + "|' + cmd, args) : Promise.reject('no ipc'); } }; })();";
    out.push_back({name, std::move(text)});
  }
  return out;
}

}  // namespace zeva::config
