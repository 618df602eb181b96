// Start at login ("plugin:autostart|..."): an XDG autostart entry, "<identifier>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), that starts this program with the launch
// arguments given at registration ("--minimized").
//   enable     -> null     writes the entry (atomically: temporary file, then rename)
//   disable    -> null     removes it (no entry is no error)
//   is_enabled -> boolean  an entry of ours that the desktop would run (not Hidden=true)
// The state lives only in that file: the program keeps no copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace zeva::shell {

// Quotes one argument of a desktop entry's Exec key (reserved characters in double quotes with their
// escapes; a literal "%" doubled), so that a path with spaces or quotes runs as itself.
std::string desktop_exec_quote(const std::string& arg);

class AutostartModule final : public Module {
 public:
  // `program`: the file the entry starts (empty: this process's own executable); `folder`: where the
  // entry goes (empty: the user's XDG autostart folder, looked up at each call).
  explicit AutostartModule(std::vector<std::string> launch_args, std::filesystem::path program = {},
                           std::filesystem::path folder = {});
  std::string name() const override { return "autostart"; }
  Result<void> start(const AppHandle& app) override;
  bool handle(ModuleCall& call) override;

  Result<bool> is_enabled() const;
  Result<void> enable() const;
  Result<void> disable() const;
  // The entry's file, or an error when no folder can be found (no HOME).
  Result<std::filesystem::path> entry_path() const;
  // The entry's text.
  std::string entry_text() const;

 private:
  std::vector<std::string> args_;
  std::filesystem::path program_;
  std::filesystem::path folder_;
  std::string identifier_ = "zeva-crm-desktop";
  std::string app_name_ = "ZEVA CRM";
};

}  // namespace zeva::shell
