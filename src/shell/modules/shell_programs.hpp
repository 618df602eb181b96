// The "shell" module: the programs that the page may start, and addresses it may open with the
// desktop's handler. Programs start from an argument vector, never through a command interpreter.
//
//   spawn {program, args?, onEvent?} -> pid. `program` is a name of the program scope that the grant
//       names; the scope gives the program that runs and checks the arguments. The child's output
//       reaches the channel onEvent, line by line: {"event": "Stdout" | "Stderr", "payload": line},
//       then {"event": "Terminated", "payload": {"code": n | null, "signal": n | null}}.
//   stdin_write {pid, buffer}   writes to the child's standard input (a text, or a list of bytes).
//   kill {pid}                  ends the child (only children that this module started).
//   open {path}                 opens an http, https, mailto or tel address with the desktop's handler
//                               (xdg-open); no other kind of address and no chosen program.
#pragma once

#include <memory>
#include <string>

#include "shell/app.hpp"

namespace zeva::shell {

class ShellModule final : public Module {
 public:
  // `opener`: the program that opens addresses (tests point it at a recorder).
  explicit ShellModule(std::string opener = "xdg-open");
  ~ShellModule() override;
  std::string name() const override { return "shell"; }
  bool handle(ModuleCall& call) override;
  void stop(const AppHandle& app) override;

  struct Children;

 private:
  std::string opener_;
  std::shared_ptr<Children> children_;
};

}  // namespace zeva::shell
