#include "app/app_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/abertura.hpp"
#include "app/app_setup.hpp"
#include "app/desktop_integration.hpp"
#include "app/linhas_de_partida.hpp"
#include "app/invoke_dispatch.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"
#include "app/escolha_pelo_shell.hpp"
#include "app/softfone.hpp"
#include "cftv/copia_leve.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "cftv/video_pesado.hpp"
#include "cftv/video_pesado_commands.hpp"
#include "app/tray_tooltip.hpp"
#include "shell/modules/autostart.hpp"
#include "shell/modules/core_modules.hpp"
#include "shell/modules/deep_link.hpp"
#include "shell/modules/desktop_modules.hpp"
#include "shell/modules/dialog.hpp"
#include "shell/modules/event.hpp"
#include "shell/modules/fs.hpp"
#include "shell/modules/process.hpp"
#include "shell/modules/shell_programs.hpp"
#include "shell/modules/single_instance.hpp"
#include "shell/modules/store.hpp"
#include "shell/modules/updater.hpp"
#include "shell/modules/window_state.hpp"
#include "shell/states.hpp"

namespace zeva::app {
namespace {

// SIGINT, SIGTERM and SIGHUP (the terminal closed) end the event loop cleanly. The handler only
// writes the signal number to a pipe (async-signal-safe); a watcher thread turns it into exit(0) on the
// application. A zero byte on the same pipe wakes the watcher when it is to stop. The signal mask is
// left alone, so child processes inherit nothing unusual.
int g_signal_pipe[2] = {-1, -1};

extern "C" void zeva_on_signal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

class SignalWatch {
 public:
  explicit SignalWatch(shell::AppHandle app) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = zeva_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGHUP, &sa, &old_hup_);
    installed_ = true;
    std::weak_ptr<shell::AppCore> weak = app.core();
    thread_ = NamedThread("zeva-signals", [weak](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{g_signal_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0) continue;
        unsigned char b = 0;
        if (::read(g_signal_pipe[0], &b, 1) != 1 || b == 0) continue;
        logf(Level::Info, "zeva_crm_lib", "[ZEVA Desktop] signal {} received, ending", static_cast<int>(b));
        if (auto core = weak.lock()) shell::AppHandle(core).exit(0);
      }
    });
  }
  ~SignalWatch() {
    if (!installed_) return;
    thread_.request_stop();
    const unsigned char wake = 0;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &wake, 1);
    thread_.join();
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  bool installed_ = false;
  struct sigaction old_int_ {}, old_term_ {}, old_hup_ {};
  NamedThread thread_;
};

// The log module: level Info; standard output and "<product name>.log" in the log folder.
class LogSinks {
 public:
  LogSinks(const AppPaths& paths, const std::string& product, bool to_stdout) {
    if (to_stdout) {
      out_ = std::make_shared<StdoutSink>();
      Logger::instance().add_sink(out_);
    }
    std::error_code ec;
    std::filesystem::create_directories(paths.logs, ec);
    const auto path = paths.logs / (product + ".log");
    if (auto f = LogFileSink::open(path)) {
      file_ = std::shared_ptr<LogSink>(std::move(f).value().release());
      Logger::instance().add_sink(file_);
      path_ = path;
    } else {
      std::fprintf(stderr, "log file unavailable: %s\n", f.error().c_str());
    }
  }
  ~LogSinks() {
    if (out_) Logger::instance().remove_sink(out_);
    if (file_) Logger::instance().remove_sink(file_);
  }
  // The log file, when it could be opened.
  const std::optional<std::filesystem::path>& file() const { return path_; }

 private:
  std::shared_ptr<LogSink> out_, file_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace

int app_run_with(RunOptions opt) {
  // 1. Before any web view exists; replaces an inherited value.
  ::setenv(std::string(kBrowserArgsVariable).c_str(), std::string(kBrowserArgs).c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* e = std::getenv("ZEVA_EXIT_AFTER_SETUP"); e && std::string_view(e) == "1") opt.exit_after_setup = true;

  // 2-8. The builder records what the shell will do; nothing acts before the loop starts.
  shell::AppBuilder builder;
  builder.on_page_load(abertura_page_load_hook);
  // The shell's core: events, windows and the other core modules of the page.
  builder.module(std::make_shared<shell::EventModule>());
  for (auto& m : shell::core_modules()) builder.module(std::move(m));
  // The modules, in the order of their registration.
  auto autostart = std::make_shared<shell::AutostartModule>(std::vector<std::string>{"--minimized"},
                                                            std::filesystem::path(), opt.autostart_folder);
  builder.module(autostart);
  builder.module(std::make_shared<shell::NotificationModule>());
  builder.module(std::make_shared<shell::GlobalShortcutModule>());  // no shortcut until the page asks
  builder.module(std::make_shared<shell::ClipboardModule>());
  builder.module(std::make_shared<shell::DialogModule>());
  builder.module(std::make_shared<shell::FsModule>());
  builder.module(std::make_shared<shell::DeepLinkModule>());
  auto updater = std::make_shared<shell::UpdaterModule>(opt.updater ? *opt.updater : shell::UpdaterEnvironment::for_this_program());
  builder.module(updater);
  builder.module(std::make_shared<shell::StoreModule>());
  builder.module(std::make_shared<shell::WindowStateModule>(".window-state.json", shell::kStateSize | shell::kStatePosition |
                                                                                     shell::kStateMaximized |
                                                                                     shell::kStateFullscreen));
  builder.module(std::make_shared<shell::ShellModule>());
  builder.module(std::make_shared<shell::ProcessModule>());
  auto registry = make_command_registry();
  if (opt.extra_commands) opt.extra_commands(*registry);
  builder.invoke_handler([registry](const shell::AppHandle& app, shell::IncomingCall& call) {
    return invoke_dispatch(*registry, app, call);
  });
  auto cameras = std::make_shared<shell::EstadoCftv>();
  builder.manage(cameras);
  builder.manage(std::make_shared<shell::EstadoMonitor>());
  builder.manage(std::make_shared<shell::EstadoMovimento>());
  builder.manage(std::make_shared<shell::JanelasForaDaTela>());
  auto trabalhos = std::make_shared<shell::EstadoDoVideoPesado>();
  builder.manage(trabalhos);
  // Every way the program ends on purpose (quit, restart into an update, SIGTERM, SIGINT, SIGHUP)
  // starts here, the moment it is asked: the recordings first, so that their files are finished
  // before the process ends or is replaced (which would kill them), then the page's copies and
  // uploads, which stop at once.
  builder.on_end([cameras, trabalhos](const shell::AppHandle&) {
    cftv::pedir_fim_das_cameras(*cameras);
    cftv::encerrar_trabalhos_no_fim(*trabalhos);
  });
  builder.manage(std::make_shared<EstadoDaAbertura>());
  builder.manage(std::make_shared<TextoDoTooltip>());
  builder.manage(std::make_shared<EstadoDoSoftfone>());
  builder.manage(autostart);  // the tray reads and switches start at login here
  // The heavy-video commands' file dialog is the shell's own, set once the application exists.
  auto video = std::make_shared<cftv::AmbienteDoVideoPesado>();
  builder.manage(video);
  builder.manage(updater);  // the update tasks reach the module here
  const bool exit_after_setup = opt.exit_after_setup;
  auto on_started = opt.on_started;
  builder.setup([exit_after_setup, on_started, video](const shell::AppHandle& app) -> Result<void> {
    video->escolha = escolha_pelo_shell(app);
    TRY_VOID(app_setup(app, exit_after_setup));
    if (on_started) on_started(app);
    if (exit_after_setup) app.exit(0);
    return {};
  });
  builder.args(opt.args);

  // 9. The configuration, on its own thread with an 8 MiB stack, joined at once.
  std::optional<config::Context> ctx;
  bool panicked = false;
  auto build = opt.build_context ? opt.build_context : [] { return config::context_thread_body(config::AssetStore{}); };
  auto started = run_on_thread_with_stack("zeva-gen-context", kContextStackBytes, [&] {
    try {
      ctx = build();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the generated context panicked during creation: %s\n", e.what());
      panicked = true;
    } catch (...) {
      std::fprintf(stderr, "the generated context panicked during creation\n");
      panicked = true;
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
    return 101;
  }
  if (panicked || !ctx) return 101;

  // 10. Run the application.
  auto fatal = [](const std::string& e) {
    std::fprintf(stderr, "error while running ZEVA CRM Desktop: %s\n", e.c_str());
    return 101;
  };
  AppPaths paths;
  if (opt.paths) {
    paths = *opt.paths;
  } else {
    auto p = AppPaths::for_user(ctx->config.identifier);
    if (!p) return fatal(p.error());
    paths = std::move(p).value();
  }
  LogSinks sinks(paths, ctx->package.name, opt.log_to_stdout);

  std::unique_ptr<shell::SingleInstance> instance;
  if (opt.single_instance) {
    auto si = shell::SingleInstance::acquire(paths.local.string(), opt.args);
    if (!si) return fatal(si.error());
    if (!*si) return 0;  // another instance runs: it got our command line
    instance = std::move(si).value();
  }
  // What starts, against which CRM, and where the log is: the first lines a reader sees.
  registrar_partida(*ctx, sinks.file());

  builder.paths(paths);
  // The pools and the application end on this thread: run() lets the commands still running finish
  // once the loop is over, and the application (with its window runtime) is released below, here.
  auto pools = std::make_shared<zeva::Runtime>(opt.clock ? opt.clock : Clock::real());
  builder.pools(pools);
  std::unique_ptr<shell::WindowRuntime> runtime;
  if (opt.make_runtime) {
    runtime = opt.make_runtime();
  } else {
    const bool headless = std::find(opt.args.begin() + (opt.args.empty() ? 0 : 1), opt.args.end(), kHeadlessArgument) !=
                          opt.args.end();
    auto chosen = choose_window_runtime(paths, headless);
    if (!chosen) return fatal(chosen.error());
    runtime = std::move(chosen).value();
  }
  const bool unseen = runtime->name() == "headless";
  if (opt.desktop_integration) {
    // Menus, the window list and rizized: links find the program through these files.
    auto program = platform::own_executable();
    DesktopFolders folders = DesktopFolders::from_environment();
    folders.record = paths.local / ".desktop-integration";
    auto done = program ? install_for_user(folders, *program, ctx->default_icon)
                        : Result<bool>(fail(std::string("the program's own path is unknown")));
    if (!done) logf(Level::Warn, "zeva_crm_lib", "[ZEVA Desktop] desktop entry not written: {}", done.error());
  }
  auto app = builder.build(std::move(*ctx), std::move(runtime));
  if (!app) return fatal(app.error());
  if (instance) {
    shell::AppHandle h = app->handle();
    std::weak_ptr<shell::AppCore> weak = h.core();
    instance->on_second([weak](std::vector<std::string> args, std::string cwd) {
      // Heard on the listener's thread; handled on the UI thread.
      if (auto core = weak.lock()) {
        shell::AppHandle app(core);
        app.run_on_ui([app, args = std::move(args), cwd = std::move(cwd)] { on_second_instance(app, args, cwd); });
      }
    });
  }
  std::optional<SignalWatch> signals;
  if (opt.handle_signals) {
    signals.emplace(app->handle());
    // Nothing on screen says that a headless program runs: say how to end it, once that ends it cleanly.
    if (unseen)
      logf(Level::Info, "zeva_crm_lib",
           "[ZEVA Desktop] running without a window; end it with Ctrl+C or `kill {}` (SIGTERM, SIGINT and SIGHUP end "
           "it cleanly)",
           static_cast<long>(::getpid()));
  }
  auto code = app->run();
  // The commands have had their time (App::run); the recordings get theirs, counted from the ask, and
  // what a copy left unfinished goes.
  cftv::esperar_fim_das_cameras(app->end_asked() + cftv::kEsperaNoFimDoPrograma);
  cftv::apagar_copias_parciais(paths.local);
  signals.reset();
  instance.reset();
  if (!code) return fatal(code.error());
  if (*code == shell::kRestartExitCode) {
    // Start the program again in place, with the same command line: after an update, the installed
    // file (this process's own image is the replaced one), else this program.
    std::filesystem::path program =
        app->restart_program().value_or(updater->restart_program().value_or("/proc/self/exe"));
    if (opt.relaunch) return opt.relaunch(program, opt.args);
    return fatal("restart: " + shell::exec_program(program, opt.args));
  }
  if (app->abandoned() > 0 && opt.exit_at_once_over_abandoned_work) {
    // The log's sinks write each line through. Standard output is flushed only when no thread holds
    // it: a thread still writing to a pipe nobody reads, or reading standard input (a flush of every
    // stream takes that lock too), would hold the end forever.
    if (::ftrylockfile(stdout) == 0) {
      std::fflush(stdout);
      ::funlockfile(stdout);
    }
    ::_exit(*code);
  }
  return *code;
}

int app_run(int argc, char** argv) {
  RunOptions opt;
  for (int i = 0; i < argc; ++i) opt.args.emplace_back(argv[i]);
  opt.desktop_integration = true;
  opt.exit_at_once_over_abandoned_work = true;
  return app_run_with(std::move(opt));
}

}  // namespace zeva::app
