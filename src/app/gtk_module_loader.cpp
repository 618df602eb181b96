#include "app/gtk_module_loader.hpp"

#ifdef ZEVA_HAVE_GTK
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "shell/gtk/gtk_module.hpp"

// The module's bytes (zeva_gtk_module_bytes.cpp, generated).
extern "C" const unsigned char zeva_gtk_module_begin[];
extern "C" const unsigned char zeva_gtk_module_end[];
#endif

namespace zeva::app {

#ifdef ZEVA_HAVE_GTK
namespace {

// The module is opened from an anonymous in-memory file: the program stays one file (an update that
// replaces it replaces the runtime too), and there is no file on disk that another process could swap.
// The descriptor stays open for the life of the process, and the module is never unloaded (GTK's types
// and handlers live until the end). It is opened under /proc/self/fd/<n>: a name with the process id
// in it leads to another process's descriptor where the mounted /proc is another pid namespace's.
Result<const shell::gtk::ModuleEntry*> open_module() {
  const std::span<const unsigned char> bytes(zeva_gtk_module_begin,
                                             static_cast<size_t>(zeva_gtk_module_end - zeva_gtk_module_begin));
  int raw = ::memfd_create("zeva_shell_gtk.so", MFD_CLOEXEC);
  if (raw < 0) return fail(last_os_error("memfd_create"));
  UniqueFd fd(raw);
  TRY_VOID(write_all(fd.get(), bytes));
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return fail(std::string("dlopen: ") + ::dlerror());
  (void)fd.release();
  auto* entry = static_cast<const shell::gtk::ModuleEntry*>(::dlsym(handle, kGtkModuleEntrySymbol));
  if (!entry || !entry->make_runtime_if_display) return fail(std::string("dlsym: the module has no entry"));
  return entry;
}

}  // namespace

bool has_gtk_module() { return true; }

Result<std::unique_ptr<shell::WindowRuntime>> gtk_runtime_from_module(std::string* why,
                                                                      const std::filesystem::path& profile) {
  static std::once_flag once;
  static Result<const shell::gtk::ModuleEntry*> entry = fail(std::string("not opened"));
  std::call_once(once, [] { entry = open_module(); });
  if (!entry) return fail("the desktop runtime could not be loaded: " + entry.error());
  return (*entry)->make_runtime_if_display(why, profile);
}
#else
bool has_gtk_module() { return false; }

Result<std::unique_ptr<shell::WindowRuntime>> gtk_runtime_from_module(std::string* why, const std::filesystem::path&) {
  if (why) *why = "this build has no GTK runtime";
  return std::unique_ptr<shell::WindowRuntime>();
}
#endif

}  // namespace zeva::app
