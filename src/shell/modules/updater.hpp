// The self-update module: check the feed, download the package, verify its minisign signature against
// the configured public key, replace the program file atomically, restart into it.
//
// The feed (GET on the configured endpoint, its placeholders {{target}}, {{arch}} and
// {{current_version}} filled with "linux", the build's architecture and the running version):
//   204                    no update
//   200 {"version": "1.0.52125", "url": "https://...", "signature": "<base64 of the .minisig file>",
//        "notes": "...", "pub_date": "..."}   (notes and pub_date optional, not used)
//   anything else          an error
// A version that is not newer than the running one is no update (never a downgrade). The signature's
// trusted comment must carry "version:<the feed's version>", "target:linux" and "arch:<arch>" among
// its space- or tab-separated fields, so a validly signed older package cannot be served again under
// a newer version, or for another platform.
//
// Nothing is written in place before the package verified: it is downloaded into a temporary file
// beside the program, verified, then renamed over the program file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "config/semver.hpp"
#include "core/result.hpp"
#include "net/rede_segura.hpp"
#include "shell/app.hpp"

namespace zeva::shell {

inline constexpr uint64_t kMaxUpdatePackageBytes = 512ull * 1024 * 1024;
inline constexpr uint64_t kMaxUpdateFeedBytes = 1024 * 1024;

// What the updater needs from around it. The program uses for_this_program(); tests point the guard
// at their loopback servers, trust their CA and install into a copy of a program in a temporary folder.
struct UpdaterEnvironment {
  std::shared_ptr<net::UrlGuard> guard;   // every address of the feed and of the download, every hop
  std::optional<std::string> ca_file;     // in place of the system's CAs
  std::filesystem::path program;          // the file an update replaces
  std::string target = "linux";
  std::string arch;
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
  uint64_t max_package_bytes = kMaxUpdatePackageBytes;

  // The production guard, the system's CAs, this program's file (read now, before any update can
  // replace it), "linux" and the architecture of the build.
  static UpdaterEnvironment for_this_program();
};

// Bytes of the package received so far.
using UpdateProgress = std::function<void(uint64_t received)>;

// The members of a 200 feed that the updater reads. The errors are "invalid update feed: ..." texts.
struct UpdateFeed {
  std::string version, url, signature;
  config::SemVer semver;
};
Result<UpdateFeed> read_update_feed(std::string_view body);

struct UpdaterShared;

// One update offered by the feed.
class Update {
 public:
  const std::string& version() const { return version_; }
  const std::string& current_version() const { return current_; }
  const std::string& download_url() const { return url_; }

  // Downloads, verifies and installs. On success the program file holds the new version; the running
  // process is unchanged until it restarts. On failure nothing was replaced.
  Result<void> download_and_install(const UpdateProgress& on_progress = {}) const;

 private:
  friend class Updater;
  std::shared_ptr<const UpdaterShared> shared_;
  std::string version_, current_, url_, signature_;
};

class Updater {
 public:
  // From the configuration's "updater" member ("endpoints", "pubkey") and the running version.
  static Result<Updater> build(const config::AppConfiguration& config, const config::SemVer& current,
                               UpdaterEnvironment env, std::shared_ptr<const std::atomic<bool>> cancelled = {});

  // No update (nullopt), an update, or the error of the last endpoint tried (each is tried in turn).
  Result<std::optional<Update>> check() const;

  // The endpoint addresses with their placeholders filled.
  const std::vector<std::string>& endpoints() const;

 private:
  std::shared_ptr<const UpdaterShared> shared_;
};

// The module "updater" of the shell. The program drives it through updater() and restart(); the page
// may check and install too (updater_commands.cpp):
//   check -> null or {rid, currentVersion, version}    download_and_install {rid} -> null
//   download, install -> error: this program downloads and installs in one verified step
class UpdaterModule final : public Module {
 public:
  explicit UpdaterModule(UpdaterEnvironment env) : env_(std::move(env)) {}
  std::string name() const override { return "updater"; }
  // Downloads under way stop when the loop has ended.
  void stop(const AppHandle&) override { cancelled_->store(true); }
  bool handle(ModuleCall& call) override;

  Result<Updater> updater(const AppHandle& app) const;
  // Ends the event loop asking for a restart into the installed program.
  void restart(const AppHandle& app);
  // After restart(): the program file to start in place of this process.
  std::optional<std::filesystem::path> restart_program() const;

 private:
  UpdaterEnvironment env_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> restart_into_;
  std::map<uint32_t, Update> offered_;  // updates the page was told of, by number
  uint32_t next_offer_ = 1;
};

// Replaces this process with `program`, given `args` (argv[0] first). Returns only when exec failed,
// with its error text.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zeva::shell
