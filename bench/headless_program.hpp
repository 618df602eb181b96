// The whole program on the headless runtime, answering through the app's own command table, with its
// main page at the production origin: what the benchmarks that call commands as the page does hold.
// It runs in a folder of its own, which it removes when it ends (unless told the folder is another's).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/invoke_dispatch.hpp"
#include "config/context.hpp"
#include "core/paths.hpp"
#include "shell/app_core.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::bench {

class HeadlessProgram {
 public:
  // The program's folders under `root` (as AppPaths::under(root, config::kIdentifier) names them);
  // `more` adds to the program before it is built (the page's modules a benchmark calls).
  explicit HeadlessProgram(std::filesystem::path root, const std::function<void(shell::AppBuilder&)>& more = {},
                           bool remove_root = true)
      : root_(std::move(root)), remove_root_(remove_root) {
    auto reg = app::make_command_registry();
    shell::AppBuilder b;
    b.paths(AppPaths::under(root_, config::kIdentifier));
    if (more) more(b);
    b.invoke_handler([reg](const shell::AppHandle& a, shell::IncomingCall& c) { return app::invoke_dispatch(*reg, a, c); });
    shell::HeadlessRuntime::Options o;
    o.record = false;
    auto r = std::make_unique<shell::HeadlessRuntime>(o);
    rt_ = r.get();
    auto built = b.build(config::build_app_context({}), std::move(r));
    if (!built) std::abort();
    app_.emplace(std::move(built).value());
    loop_ = std::thread([this] { (void)app_->run(); });
    rt_->wait_started();
    rt_->play_navigation("main", std::string(build::kProductionOrigin) + "/");
  }
  ~HeadlessProgram() {
    app_->handle().exit(0);
    loop_.join();
    std::error_code ec;
    if (remove_root_) std::filesystem::remove_all(root_, ec);
  }
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  shell::HeadlessRuntime& runtime() { return *rt_; }
  const std::filesystem::path& root() const { return root_; }
  // One call of the main page, waited for.
  shell::IpcAnswer call(const std::string& command, Json args) {
    return rt_->invoke("main", command, std::move(args)).get();
  }
  shell::App& app() { return *app_; }

 private:
  std::filesystem::path root_;
  bool remove_root_ = true;
  shell::HeadlessRuntime* rt_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
};

}  // namespace zeva::bench
