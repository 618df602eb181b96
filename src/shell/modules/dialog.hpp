// Dialogs ("plugin:dialog|..."): message boxes and open/save file dialogs of the window runtime
// (GTK dialogs on the desktop, scripted answers in the headless runtime).
//   message {message, title?, kind?: "info"|"warning"|"error", okLabel?, cancelLabel?, buttons?}
//           -> the chosen button's label ("Ok", "Cancel", "Yes", "No" or a label of the page)
//   open    {options: {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}}
//           -> null (cancelled), a path, or a list of paths when multiple
//   save    {options: {title?, defaultPath?, filters?}} -> null or a path
// The answer comes when the user has chosen; the page's call waits, the program does not.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace zeva::shell {

// Shows a box without waiting for it; done (optional) gets the chosen label on the UI thread.
Result<void> show_message(const AppHandle& app, MessageDialog d, std::function<void(std::string)> done = {});
// Shows a file dialog and waits for the choice (never on the UI thread).
Result<std::optional<std::vector<std::string>>> ask_for_files(const AppHandle& app, FileDialog d);

class DialogModule final : public Module {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(ModuleCall& call) override;
};

}  // namespace zeva::shell
