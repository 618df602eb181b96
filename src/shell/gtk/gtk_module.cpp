#include "shell/gtk/gtk_module.hpp"

#include "shell/gtk/gtk_runtime.hpp"

// Looked up by name (kGtkModuleEntrySymbol) once the program opened the module.
extern "C" [[gnu::visibility("default"), gnu::used]] const zeva::shell::gtk::ModuleEntry zeva_gtk_runtime_entry{
    &zeva::shell::gtk::make_gtk_runtime_if_display};
