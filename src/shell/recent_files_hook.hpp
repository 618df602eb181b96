// Which recent-files list GTK's own code gets in this process (the definition of
// gtk_recent_manager_get_default that the program exports: recent_files_hook.cpp).
#pragma once

namespace zeva::shell {

// Answers the GtkRecentManager* that a caller of gtk_recent_manager_get_default gets instead of GTK's
// default one, or nullptr for GTK's own. Called on GTK's thread.
using RecentManagerHook = void* (*)();

// Installed by the desktop runtime; thread-safe, the last one installed answers.
void set_recent_manager_hook(RecentManagerHook hook);

}  // namespace zeva::shell
