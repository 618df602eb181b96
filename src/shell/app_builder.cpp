// Assembling an application on its configuration and runtime, and running it.
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/app_core.hpp"

namespace zeva::shell {
namespace {

// From the kernel's generator: a start without a network request never initialises OpenSSL.
std::string random_key() {
  unsigned char b[16];
  for (size_t got = 0; got < sizeof b;) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) invariant_failed("getrandom failed");
    got += static_cast<size_t>(n);
  }
  return hex_lower(std::span<const uint8_t>(b, sizeof b));
}

// Applications whose commands outlived the end are never released: their last holder would be one
// of those commands' pool threads, which must not tear the window runtime down (nor wait for its own
// pool to end). The process is about to end; whatever they hold goes with it.
void keep_until_the_process_ends(std::shared_ptr<AppCore> core) {
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<AppCore>>;
  std::lock_guard lk(*mu);
  kept->push_back(std::move(core));
}

}  // namespace

void AppCore::ask_end() {
  std::call_once(end_once_, [this] {
    {
      std::lock_guard lk(end_mu_);
      end_asked_ = std::chrono::steady_clock::now();
    }
    if (end_hook) end_hook(handle());
  });
}

std::chrono::steady_clock::time_point AppCore::end_asked() const {
  std::lock_guard lk(end_mu_);
  return end_asked_;
}

struct AppBuilder::Parts {
  std::vector<std::shared_ptr<Module>> modules;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke;
  SetupStep setup;
  EndHook end;
  PageLoadHook page_load;
  NewWindowHook new_window;
  std::vector<std::string> args;
  std::optional<AppPaths> paths;
  std::shared_ptr<zeva::Runtime> pools;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::module(std::shared_ptr<Module> m) { parts_->modules.push_back(std::move(m)); return *this; }
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) { parts_->page_load = std::move(hook); return *this; }
AppBuilder& AppBuilder::on_new_window(NewWindowHook hook) { parts_->new_window = std::move(hook); return *this; }
AppBuilder& AppBuilder::invoke_handler(InvokeHandler h) { parts_->invoke = std::move(h); return *this; }
AppBuilder& AppBuilder::setup(SetupStep step) { parts_->setup = std::move(step); return *this; }
AppBuilder& AppBuilder::on_end(EndHook hook) { parts_->end = std::move(hook); return *this; }
AppBuilder& AppBuilder::args(std::vector<std::string> argv) { parts_->args = std::move(argv); return *this; }
AppBuilder& AppBuilder::paths(AppPaths p) { parts_->paths = std::move(p); return *this; }
AppBuilder& AppBuilder::pools(std::shared_ptr<zeva::Runtime> r) { parts_->pools = std::move(r); return *this; }
AppBuilder& AppBuilder::manage_any(std::type_index t, std::shared_ptr<void> s) {
  if (parts_->states.count(t)) invariant_failed("a state of this type is already managed");
  parts_->states[t] = std::move(s);
  return *this;
}

Result<App> AppBuilder::build(config::Context ctx, std::unique_ptr<WindowRuntime> runtime) {
  auto core = std::make_shared<AppCore>();
  Parts& p = *parts_;
  if (p.paths) {
    core->paths = *p.paths;
  } else {
    core->paths = TRY(AppPaths::for_user(ctx.config.identifier));
  }
  core->folders = ScopeFolders::from(core->paths, ctx.config.identifier);
  core->pools = p.pools ? p.pools : std::make_shared<zeva::Runtime>();
  core->args = std::move(p.args);
  core->modules = std::move(p.modules);
  core->states = std::move(p.states);
  core->invoke = std::move(p.invoke);
  core->setup = std::move(p.setup);
  core->end_hook = std::move(p.end);
  core->page_load = std::move(p.page_load);
  core->new_window = std::move(p.new_window);
  core->authority = TRY(Authority::build(ctx.access, ctx.config.frontend_dist.text));
  core->invoke_key = random_key();
  for (const auto& s : ctx.global_api_scripts) core->base_scripts.push_back(s.text);
  core->ctx = std::move(ctx);
  core->rt = std::move(runtime);
  return App(std::move(core));
}

Result<int> App::run() {
  auto core = core_;
  core->rt->attach(core.get());
  std::string failure;
  int code = core->rt->run([core, &failure] {
    AppHandle h = core->handle();
    for (const auto& m : core->modules) {
      if (auto r = m->start(h); !r) {
        failure = fmt::format("Failed to setup app: {}", r.error());
        core->rt->exit(101);
        return;
      }
    }
    for (const auto& w : core->ctx.config.windows) {
      if (!w.create) continue;
      if (auto r = core->rt->create_window(w, core->init_for({})); !r) {
        failure = r.error();
        core->rt->exit(101);
        return;
      }
      for (const auto& m : core->modules) m->window_created(h, w.label);
    }
    if (core->setup) {
      if (auto r = core->setup(h); !r) {
        failure = fmt::format("Failed to setup app: {}", r.error());
        core->rt->exit(101);
        return;
      }
    }
  });
  // A loop that ended without being asked (a failed setup) ends as an asked one does.
  core->ask_end();
  AppHandle h = core->handle();
  for (auto it = core->modules.rbegin(); it != core->modules.rend(); ++it) (*it)->stop(h);
  // What the program handed over may hold the application; the loop is over, let it go.
  {
    std::lock_guard lk(core->tray_mu);
    core->tray_handlers.clear();
  }
  core->setup = nullptr;
  core->invoke = nullptr;
  core->page_load = nullptr;
  core->new_window = nullptr;
  core->end_hook = nullptr;
  core->clear_subscriptions();
  // Commands still running get a short time to finish, here, on the thread that ran the loop, so that
  // the caller lets the application go on this thread; their window operations now fail at once ("the
  // event loop has ended"); work of every pool that has not started is dropped, as the pages that
  // asked for it are gone. Those that outlive it are left to finish alone, and the application stays.
  abandoned_ = core->pools->close_until(core->end_asked() + kCommandsAtEnd);
  if (abandoned_ > 0) {
    logf(Level::Warn, "zeva_crm_lib", "[ZEVA Desktop] ending without waiting for {} task(s) still running", abandoned_);
    keep_until_the_process_ends(core);
  }
  if (!failure.empty()) return fail(failure);
  return code;
}

std::chrono::steady_clock::time_point App::end_asked() const { return core_->end_asked(); }

std::optional<std::filesystem::path> App::restart_program() const {
  std::lock_guard lk(core_->restart_mu);
  return core_->restart_program;
}

}  // namespace zeva::shell
