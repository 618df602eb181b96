// Deep links ("plugin:deep-link|..."): addresses of the configured schemes (configuration
// plugins["deep-link"].desktop.schemes) that the desktop hands to the program on its command line,
// through the per-user desktop entry that registers the program as the schemes' handler.
//   get_current              -> [url] or null: the last deep link (the start's own, or a second start's)
//   is_registered {protocol} -> boolean: the desktop entry names the program as the scheme's handler
//   register, unregister     -> error: the handler is the desktop entry installed at first start
// A second start reaches the first through the single-instance socket; its command line comes here
// through take_args(), which records the link and emits "deep-link://new-url" with [url].
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace zeva::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

class DeepLinkModule final : public Module {
 public:
  DeepLinkModule() = default;
  std::string name() const override { return "deep-link"; }
  Result<void> start(const AppHandle& app) override;
  bool handle(ModuleCall& call) override;

  // A command line (program path first). Acts only on exactly two entries whose second parses as a
  // URL of a configured scheme: records it and, when `emit`, sends the event to the pages. Answers
  // whether it acted.
  bool take_args(const AppHandle& app, const std::vector<std::string>& args, bool emit = true);
  std::optional<std::string> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  std::string identifier_;
  mutable std::mutex mu_;
  std::optional<std::string> current_;
};

// The schemes of a configuration's deep-link settings, lower case.
std::vector<std::string> deep_link_schemes(const config::AppConfiguration& cfg);

}  // namespace zeva::shell
