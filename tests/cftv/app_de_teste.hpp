// A running application on the headless runtime, for tests that call camera commands as the page does
// and read the events it receives: the commands a test names, the managed states it gives, a
// ManualClock for the program's time, and a private application folder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/event.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::cftv::teste {

class AppDeTeste {
 public:
  // `comandos` must outlive the application (a static table); `registrar` adds their bodies;
  // `gerenciar` hands the managed states to the builder.
  AppDeTeste(std::span<const shell::CommandSpec> comandos, const std::function<void(shell::CommandRegistry&)>& registrar,
             const std::function<void(shell::AppBuilder&)>& gerenciar, std::vector<std::string> eventos = {})
      : clock_(std::make_shared<ManualClock>()), pools_(std::make_shared<Runtime>(clock_)) {
    auto registry = std::make_shared<shell::CommandRegistry>(comandos);
    registrar(*registry);
    shell::AppBuilder b;
    b.module(std::make_shared<shell::EventModule>());
    gerenciar(b);
    b.invoke_handler([registry](const shell::AppHandle& app, shell::IncomingCall& call) { return registry->dispatch(app, call); });
    b.paths(AppPaths::under(dir_.path(), config::kIdentifier));
    b.pools(pools_);
    auto rt = std::make_unique<shell::HeadlessRuntime>();
    rt_ = rt.get();
    auto app = b.build(config::build_app_context({}), std::move(rt));
    if (!app) {
      ADD_FAILURE() << app.error();
      return;
    }
    app_.emplace(std::move(app).value());
    loop_ = std::thread([this] { (void)app_->run(); });
    EXPECT_TRUE(rt_->wait_started());
    rt_->play_navigation("main", std::string(build::kProductionOrigin) + "/cftv");
    uint32_t handler = 0;
    for (const auto& e : eventos) {
      auto a = chamar("plugin:event|listen", {{"event", e}, {"handler", ++handler}});
      EXPECT_FALSE(a.is_error()) << a.error;
    }
  }
  ~AppDeTeste() { encerrar(); }
  AppDeTeste(const AppDeTeste&) = delete;
  AppDeTeste& operator=(const AppDeTeste&) = delete;

  void encerrar() {
    if (loop_.joinable()) {
      app_->handle().exit(0);
      loop_.join();
    }
    app_.reset();
  }

  // A real encode under the sanitizers on a small machine with every core busy takes far longer than
  // on a desk: the limit only catches a command that never answers.
  shell::IpcAnswer chamar(const std::string& cmd, Json args) {
    auto f = rt_->invoke("main", cmd, std::move(args));
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return shell::IpcAnswer::err("<no answer>");
    return f.get();
  }

  // Payloads of one event that reached the page, in order.
  std::vector<Json> eventos(std::string_view nome) const {
    std::vector<Json> out;
    for (const auto& d : rt_->deliveries("main"))
      if (auto e = std::get_if<shell::EventMessage>(&d); e && e->event == nome) out.push_back(e->payload);
    return out;
  }

  shell::AppHandle handle() const { return app_->handle(); }
  ManualClock& clock() { return *clock_; }
  const std::filesystem::path& pasta() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Runtime> pools_;
  shell::HeadlessRuntime* rt_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
};

}  // namespace zeva::cftv::teste
