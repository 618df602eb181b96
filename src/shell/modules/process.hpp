// The "process" module: the page ends the program (exit {code?}, 0 by default) or starts it again
// (restart). The answer reaches the page before the event loop ends.
#pragma once

#include <string>

#include "shell/app.hpp"

namespace zeva::shell {

class ProcessModule final : public Module {
 public:
  std::string name() const override { return "process"; }
  bool handle(ModuleCall& call) override;
};

}  // namespace zeva::shell
