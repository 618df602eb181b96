// The program's start: app_run prepares the process, registers the shell's modules, the page-load
// hook, the dispatcher, the five managed states and the setup step, builds the configuration on its
// own 8 MiB thread, and runs the window shell until the program ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "core/paths.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/modules/updater.hpp"

namespace zeva::app {

inline constexpr std::string_view kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kBrowserArgs =
    "--autoplay-policy=no-user-gesture-required --enable-features=SharedArrayBuffer --kiosk-printing";
inline constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

// What app_run takes from its surroundings; tests replace the parts they need.
struct RunOptions {
  std::vector<std::string> args;  // the command line, the program's path first
  // The body of the configuration thread; an exception from it is a panic of the build (exit 101).
  std::function<config::Context()> build_context;
  // The window runtime (default: GTK where a display is present and the build has it, else headless).
  std::function<std::unique_ptr<shell::WindowRuntime>()> make_runtime;
  std::optional<AppPaths> paths;  // default: the user's folders
  std::shared_ptr<Clock> clock;   // default: the real clock (tests move a manual one)
  // Where start at login writes its entry (default: the user's XDG autostart folder).
  std::filesystem::path autostart_folder;
  bool single_instance = true;
  bool log_to_stdout = true;
  bool handle_signals = true;     // SIGINT and SIGTERM end the loop with exit code 0
  bool exit_after_setup = false;  // also set by ZEVA_EXIT_AFTER_SETUP=1
  // Adds bodies to the dispatcher's registry after the program's own (tests register stand-ins here).
  std::function<void(shell::CommandRegistry&)> extra_commands;
  // The updater's surroundings (default: UpdaterEnvironment::for_this_program()).
  std::optional<shell::UpdaterEnvironment> updater;
  // Starts the program again after an update or a restart request: replaces the process and returns
  // only on failure (default: exec). Tests record the call instead.
  std::function<int(const std::filesystem::path& program, const std::vector<std::string>& args)> relaunch;
  // Writes the desktop entry and icons for the user at start (the program sets it; tests do not).
  bool desktop_integration = false;
  // Called on the UI thread right after setup (tests reach the running application here).
  std::function<void(const shell::AppHandle&)> on_started;
  // When the end left commands running: end the process at once (_exit; the log is written line by
  // line as it goes) instead of returning, so that those commands write nothing more and no destructor
  // of the program runs under them. The program sets it; tests that run the program on a thread of
  // their own do not.
  bool exit_at_once_over_abandoned_work = false;
};

// Runs the program; returns the process exit code (0 normal end, 101 failed configuration or shell).
int app_run_with(RunOptions opt);
int app_run(int argc, char** argv);

// The runtime for this process: headless when asked for ("--headless"); GTK when built in and a display
// is present; headless without a display. A display that is set but cannot be opened is an error.
Result<std::unique_ptr<shell::WindowRuntime>> choose_window_runtime(const AppPaths& paths, bool headless);

// "--headless" as a whole argument after the program's path.
inline constexpr std::string_view kHeadlessArgument = "--headless";

}  // namespace zeva::app
