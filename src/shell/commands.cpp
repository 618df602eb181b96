/*
 * Ties the command names a page may call to the code that serves them, and turns every outcome of
 * a body into an answer. The table given at construction fixes names and kinds, and add fills in
 * the bodies. dispatch then looks up the name, moves the arguments into a CommandCall and runs the
 * body through run_command_body, inline or as a pool task. The entries have no lock, so
 * registration has to be over before calls arrive.
 */
#include "shell/commands.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"

namespace zeva::shell {

// args_ is built from command_ and *body_, so the header must keep declaring it after both:
// members are initialised in declaration order, not in the order written here.
CommandCall::CommandCall(AppHandle app, CallerIdentity caller, std::string command, InvokeBody body)
    : app_(std::move(app)),
      caller_(std::move(caller)),
      command_(std::move(command)),
      body_(std::make_unique<InvokeBody>(std::move(body))),
      args_(command_, *body_) {}

Result<Channel> CommandCall::channel(std::string_view key) const {
  uint32_t id = TRY(args_.channel(key));
  return app_.channel(caller_.webview, id);
}

IpcAnswer run_command_body(const CommandBody& body, CommandCall& call) {
  try {
    CommandResult r = body(call);
    if (!r) return IpcAnswer::err(std::move(r).error());
    return std::move(r).value().into_answer();
  } catch (const std::exception& e) {
    logf(Level::Error, "zeva_crm_lib", "[ZEVA Desktop] command {} panicked: {}", call.command(), e.what());
    return IpcAnswer::err(fmt::format("command {} panicked: {}", call.command(), e.what()));
  } catch (...) {
    logf(Level::Error, "zeva_crm_lib", "[ZEVA Desktop] command {} panicked", call.command());
    return IpcAnswer::err(fmt::format("command {} panicked", call.command()));
  }
}

CommandRegistry::CommandRegistry(std::span<const CommandSpec> table) : table_(table) {
  for (const auto& s : table_) {
    // emplace leaves an existing entry alone and reports false, which is how a duplicate shows.
    // The null body marks a command as listed but not yet served.
    if (!entries_.emplace(std::string(s.name), Entry{s.kind, nullptr}).second)
      invariant_failed(fmt::format("command {} listed twice", s.name));
  }
}

void CommandRegistry::add(std::string_view name, CommandBody body) {
  auto it = entries_.find(name);
  if (it == entries_.end()) invariant_failed(fmt::format("command {} is not in the dispatcher's table", name));
  if (it->second.body) invariant_failed(fmt::format("command {} has two bodies", name));
  it->second.body = std::make_shared<const CommandBody>(std::move(body));
}

void CommandRegistry::replace(std::string_view name, CommandBody body) {
  auto it = entries_.find(name);
  if (it == entries_.end()) invariant_failed(fmt::format("command {} is not in the dispatcher's table", name));
  // An empty function is stored as a null pointer, since has_body and dispatch test the pointer
  // and not the function inside.
  it->second.body = body ? std::make_shared<const CommandBody>(std::move(body)) : nullptr;
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
  for (const auto& s : table_)
    if (s.name == name) return &s;
  return nullptr;
}

bool CommandRegistry::has_body(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.body;
}

bool CommandRegistry::dispatch(const AppHandle& app, IncomingCall& call) const {
  auto it = entries_.find(call.command);
  // Nothing has been moved out of the call yet, so after false the caller still has it whole to
  // answer.
  if (it == entries_.end() || !it->second.body) return false;
  // This copy shares ownership, so an async task keeps its body even if replace swaps the entry
  // meanwhile.
  auto body = it->second.body;
  Responder responder = call.responder;
  if (it->second.kind == CommandKind::Sync) {
    CommandCall cc(app, call.caller, call.command, std::move(call.body));
    responder.answer(run_command_body(*body, cc));
    return true;
  }
  // The task owns the call; the dispatcher keeps nothing of it.
  auto cc = std::make_shared<CommandCall>(app, call.caller, call.command, std::move(call.body));
  app.runtime().spawn([body, cc, responder] { responder.answer(run_command_body(*body, *cc)); });
  return true;
}

}  // namespace zeva::shell
