// GTK's print-to-file backend (a module that GTK opens itself) adds every file it writes to the user's
// desktop-wide recent files, and merely making GTK's default recent-files list rewrites that file. The
// runtime prints HTML through that backend into temporary PDFs, so every print would leave the user an
// entry naming a deleted file. GTK offers no setting that leaves the user's list intact (turning recent
// files off makes GTK write an empty list over it), so the program defines GTK's accessor itself: the
// backend's call binds to this definition, which the executable exports, before GTK's own (the
// executable comes first in the lookup order of every library and module). While the runtime prints
// to a file its hook answers a list of its own; otherwise, and for every other caller (the file
// dialogs), GTK's own default answers. Should GTK stop calling its accessor through the exported symbol,
// the backend gets the user's list again and the print tests see the entry.
#include "shell/recent_files_hook.hpp"

#include <dlfcn.h>

#include <atomic>

namespace zeva::shell {
namespace {

std::atomic<RecentManagerHook> g_hook{nullptr};

using Accessor = void* (*)();

// GTK's own accessor: looked up in GTK's library by handle, since a name lookup in the process finds
// the definition below. In the program GTK is a dependency of the desktop module, opened locally, so
// it is not in the process's global scope either.
Accessor gtk_own_accessor() {
  static const Accessor own = [] {
    Accessor f = nullptr;
    if (void* gtk = ::dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
      f = reinterpret_cast<Accessor>(::dlsym(gtk, "gtk_recent_manager_get_default"));
      ::dlclose(gtk);
    }
    return f;
  }();
  return own;
}

}  // namespace

void set_recent_manager_hook(RecentManagerHook hook) { g_hook.store(hook); }

}  // namespace zeva::shell

extern "C" [[gnu::visibility("default"), gnu::used]] void* gtk_recent_manager_get_default() {
  if (auto hook = zeva::shell::g_hook.load())
    if (void* mine = hook()) return mine;
  // Only GTK's code calls this, so GTK is loaded whenever it runs.
  auto own = zeva::shell::gtk_own_accessor();
  return own ? own() : nullptr;
}
