// Runs the real program (app_run_with) on a thread of the test, with the headless runtime acting as
// the engine, an application folder of the test's own, and stand-in command bodies where a test needs
// them. The test thread plays the page.
#pragma once

#include <future>
#include <thread>

#include "app/app_run.hpp"
#include "core/log.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"
#include "zeva_version.hpp"

namespace zeva::test {

// The updater of app tests: its guard refuses every address, so the start-up update check fails at
// once instead of looking the production origin up.
inline shell::UpdaterEnvironment updater_sem_rede() {
  struct SemRede final : net::UrlGuard {
    Result<net::DestinoVerificado> validar(const net::Url&) override { return fail(std::string("tests reach no network")); }
  };
  shell::UpdaterEnvironment env;
  env.guard = std::make_shared<SemRede>();
  env.arch = std::string(build::kArch);
  return env;
}

inline std::string production_page(std::string_view path = "/") {
  std::string o(build::kProductionOrigin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o + std::string(path);
}

class RunningApp {
 public:
  struct Setup {
    std::vector<std::string> args{"/usr/bin/zeva-crm-desktop"};
    std::function<void(shell::CommandRegistry&)> extra;
    std::function<void(const AppPaths&)> before;  // prepares the folder (settings files, ...)
    std::function<void(app::RunOptions&)> options;  // anything else (the updater, the configuration, ...)
  };

  RunningApp() : RunningApp(Setup{}) {}
  explicit RunningApp(Setup s) : paths_(AppPaths::under(dir_.path(), config::kIdentifier)) { start(std::move(s)); }
  RunningApp(const TempDir&) = delete;
  ~RunningApp() { stop(); }

  shell::HeadlessRuntime& rt() { return *rt_; }
  const shell::AppHandle& app() const { return app_; }
  const AppPaths& paths() const { return paths_; }
  std::filesystem::path autostart_entry() const { return dir_.path() / "autostart" / "viv.odevaza.dorarev.desktop"; }
  bool started() const { return started_; }

  // Ends the loop and returns the exit code.
  int stop() {
    if (app_) app_.exit(0);
    return wait();
  }
  // Waits for the program to end by itself (a signal, the tray's quit) and returns the exit code.
  int wait() {
    if (thread_.joinable()) {
      thread_.join();
      app_ = {};
    }
    return code_;
  }

  // The page of `webview` calls a command and waits (watchdog: 10 s) for its one answer.
  shell::IpcAnswer call(const std::string& webview, const std::string& cmd, Json args = Json::object()) {
    auto f = rt_->invoke(webview, cmd, std::move(args));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return shell::IpcAnswer::err("<no answer>");
    return f.get();
  }

 private:
  void start(Setup s) {
    if (s.before) s.before(paths_);
    auto ready = std::make_shared<std::promise<shell::AppHandle>>();
    auto ready_f = ready->get_future();
    app::RunOptions opt;
    opt.args = s.args;
    opt.paths = paths_;
    opt.single_instance = false;
    opt.log_to_stdout = false;
    opt.handle_signals = false;
    opt.extra_commands = s.extra;
    opt.updater = updater_sem_rede();
    // Start at login writes inside the test's folder, never into the user's autostart folder.
    opt.autostart_folder = dir_.path() / "autostart";
    if (s.options) s.options(opt);
    auto rt = std::make_unique<shell::HeadlessRuntime>();
    rt_ = rt.get();
    auto holder = std::make_shared<std::unique_ptr<shell::HeadlessRuntime>>(std::move(rt));
    opt.make_runtime = [holder]() -> std::unique_ptr<shell::WindowRuntime> { return std::move(*holder); };
    opt.on_started = [ready](const shell::AppHandle& h) { ready->set_value(h); };
    thread_ = std::thread([this, opt = std::move(opt)]() mutable { code_ = app::app_run_with(std::move(opt)); });
    if (ready_f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      app_ = ready_f.get();
      started_ = true;
    }
  }

  TempDir dir_;
  AppPaths paths_;
  shell::HeadlessRuntime* rt_ = nullptr;
  shell::AppHandle app_;
  std::thread thread_;
  int code_ = -1;
  bool started_ = false;
};

}  // namespace zeva::test
