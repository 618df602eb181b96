// The dispatcher of the page's own IPC commands: the table of the 63 command names with their kind
// (sync: inside the dispatch call on the UI thread; async: a task of the async runtime), and the
// registry of bodies that each subsystem fills with its register_*_commands function.
#pragma once

#include <span>

#include "shell/commands.hpp"

namespace zeva::app {

// The 63 commands, in the order of the dispatcher's table.
std::span<const shell::CommandSpec> command_table();

// A registry over the table, with the bodies that this build has registered.
std::shared_ptr<shell::CommandRegistry> make_command_registry();

// The window shell hands every own call here after the access check. Returns false (not handled:
// "Command {} not found") for a name outside the table or one whose body is not registered.
bool invoke_dispatch(const shell::CommandRegistry& reg, const shell::AppHandle& app, shell::IncomingCall& call);

}  // namespace zeva::app
