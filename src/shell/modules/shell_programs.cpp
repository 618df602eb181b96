/*
 * Starts programs for a page, passes their output on as events, and lets the page write to them,
 * kill them or open an address. Each command goes to the blocking pool, where run_shell_call picks
 * the work. A spawn registers the child in the shared Children list and starts a pump, which holds
 * a pool thread until the child ends, then reaps it, removes it from the list and sends the final
 * event. Later calls find the child by pid and web view. Two kinds of lock are used: one for the
 * list, and one in each child for its process handle and input.
 */
#include "shell/modules/shell_programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/url.hpp"
#include "platform/process.hpp"
#include "shell/app_core.hpp"
#include "shell/commands.hpp"
#include "shell/scope.hpp"

namespace zeva::shell {

// A child that the page started.
struct PageChild {
  std::mutex mu;  // over child and in
  platform::Child child;
  UniqueFd in;
  std::string webview;
  explicit PageChild(platform::Child c) : child(std::move(c)) {}
};

// Held by shared_ptr, since pumps and queued calls keep using the list independently of the module
// object.
struct ShellModule::Children {
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<PageChild>> by_pid;

  void add(uint32_t pid, std::shared_ptr<PageChild> c) {
    std::lock_guard lk(mu);
    by_pid[pid] = std::move(c);
  }
  std::shared_ptr<PageChild> find(uint32_t pid, const std::string& webview) {
    std::lock_guard lk(mu);
    auto it = by_pid.find(pid);
    // Another web view's pid gives the same null as an unknown one, so a page cannot tell the two
    // apart.
    if (it == by_pid.end() || it->second->webview != webview) return nullptr;
    return it->second;
  }
  void remove(uint32_t pid) {
    std::lock_guard lk(mu);
    by_pid.erase(pid);
  }
  std::vector<std::shared_ptr<PageChild>> all() {
    std::lock_guard lk(mu);
    // A copy, so the caller can take each child's lock without holding the list's.
    std::vector<std::shared_ptr<PageChild>> out;
    for (auto& [pid, c] : by_pid) out.push_back(c);
    return out;
  }
};

namespace {

constexpr std::string_view kShellProgramsTarget = "zeva_crm_lib::shell";

// The program entries of the command scopes that the call's grants name.
ProgramScope programs_for_call(const config::AccessTable& table, const std::vector<config::CommandGrant>& grants) {
  // A scope named by several grants is merged once. Grants without a scope, or with one the table
  // lacks, add nothing, so with no usable grant the merged scope is empty.
  config::ScopeEntries merged;
  std::vector<uint64_t> seen;
  for (const auto& g : grants) {
    if (!g.scope || std::find(seen.begin(), seen.end(), *g.scope) != seen.end()) continue;
    seen.push_back(*g.scope);
    auto it = table.command_scopes.find(*g.scope);
    if (it == table.command_scopes.end()) continue;
    merged.allow.insert(merged.allow.end(), it->second.allow.begin(), it->second.allow.end());
  }
  return ProgramScope(merged);
}

// A string gives its own bytes; an array gives one byte per element, so [104, 105, 10] becomes
// "hi\n". One bad element refuses the whole buffer.
Result<std::string> bytes_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return fail("invalid type: " + json_describe(v) + ", expected a sequence of bytes or a string");
  std::string out;
  for (const auto& e : v) out.push_back(static_cast<char>(TRY(jsonread::u8(e))));
  return out;
}

// Lines of one output stream, sent as they complete; what is left is sent at the end.
struct LineSplitter {
  const char* event;
  std::string pending;
  void feed(const Channel& ch, const char* data, size_t n) {
    // A read may end anywhere: "ab\r\ncd" sends "ab" and keeps "cd", and a following "e\n" sends
    // "cde". Converting to UTF-8 only once a line is complete keeps a character split between two
    // reads whole.
    pending.append(data, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ch.send(Json{{"event", event}, {"payload", utf8_lossy(line)}});
    }
  }
  void finish(const Channel& ch) {
    if (!pending.empty()) ch.send(Json{{"event", event}, {"payload", utf8_lossy(std::exchange(pending, {}))}});
  }
};

// Reads what is there without blocking; false once the stream has ended.
bool drain(int fd, LineSplitter& s, const Channel& ch) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) { s.feed(ch, buf, static_cast<size_t>(n)); continue; }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Reached at end of file (0) and on any other read error; both end the stream.
    return false;
  }
}

// Follows one child until it ends: its output to the channel, then how it ended.
void pump(std::shared_ptr<PageChild> pc, UniqueFd out, UniqueFd err, Channel ch,
          std::shared_ptr<ShellModule::Children> children, uint32_t pid) {
  // drain() reads until nothing is left, so on a blocking pipe it would hang there while the other
  // stream and the child's end went unnoticed.
  for (int fd : {out.get(), err.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  LineSplitter so{"Stdout", {}}, se{"Stderr", {}};
  bool out_open = true, err_open = true;
  const int pidfd = pc->child.pidfd();
  for (;;) {
    // poll skips a negative descriptor. An ended stream must be taken out this way, or its hang-up
    // would wake every poll at once and the loop would spin.
    pollfd p[3] = {{out_open ? out.get() : -1, POLLIN, 0}, {err_open ? err.get() : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLIN: a closed pipe may report a hang-up alone, and the read in
    // drain() then finds the end.
    if (out_open && p[0].revents) out_open = drain(out.get(), so, ch);
    if (err_open && p[1].revents) err_open = drain(err.get(), se, ch);
    if (p[2].revents) {
      // The child has ended: what it wrote before is in the pipes now (a grandchild that keeps them
      // open cannot hold the end back).
      if (out_open) drain(out.get(), so, ch);
      if (err_open) drain(err.get(), se, ch);
      break;
    }
  }
  so.finish(ch);
  se.finish(ch);
  Result<platform::ExitStatus> st = [&]() -> Result<platform::ExitStatus> {
    // kill works on the same child handle under this lock.
    std::lock_guard lk(pc->mu);
    return pc->child.wait();
  }();
  children->remove(pid);
  // A normal exit with 3 gives code 3 and a null signal; a child ended by a signal gives the
  // reverse. Both stay null if the wait fails.
  Json payload{{"code", nullptr}, {"signal", nullptr}};
  if (st) {
    if (auto c = st->code()) payload["code"] = *c;
    if (auto s = st->signal()) payload["signal"] = *s;
  }
  ch.send(Json{{"event", "Terminated"}, {"payload", payload}});
}

// What a command needs, owned by the task, which runs after handle() has returned.
struct ShellCall {
  AppHandle app;
  std::string command, key, webview;
  InvokeBody body;
  std::vector<config::CommandGrant> grants;
};

Result<Json> spawn_program(const ShellCall& c, const std::shared_ptr<ShellModule::Children>& children) {
  ArgReader a(c.key, c.body);
  std::string name = TRY(a.text("program"));
  std::vector<std::string> args = TRY(a.opt_text_list("args")).value_or(std::vector<std::string>{});
  // Events are optional. Without them the pump still empties the pipes, so a child that writes a
  // lot does not stall on a full one.
  const bool wants_events = !c.body.is_bytes && c.body.json.is_object() && c.body.json.contains("onEvent");
  Channel ch;
  if (wants_events) ch = c.app.channel(c.webview, TRY(a.channel("onEvent")));
  ProgramScope scope = programs_for_call(*c.app.context().access, c.grants);
  // The page gives a name, not a path: the scope judges it together with the arguments and returns
  // the program to run, or refuses.
  std::string program = TRY(scope.resolve(name, args));
  platform::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.in = platform::Stdio::Pipe;
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  auto child = platform::spawn(cmd);
  if (!child) return fail(fmt::format("failed to start `{}`: {}", program, child.error()));
  UniqueFd out = child->take_stdout(), err = child->take_stderr(), in = child->take_stdin();
  const uint32_t pid = child->pid();
  auto pc = std::make_shared<PageChild>(std::move(child).value());
  pc->in = std::move(in);
  pc->webview = c.webview;
  // Registered before the pump starts, since the pump's last steps remove the entry, and before
  // the page learns the pid it will use to find the child.
  children->add(pid, pc);
  logf(Level::Info, kShellProgramsTarget, "[ZEVA Desktop] the page started `{}` (pid {})", name, pid);
  c.app.runtime().spawn_blocking([pc, out = std::move(out), err = std::move(err), ch, children, pid]() mutable {
    pump(std::move(pc), std::move(out), std::move(err), std::move(ch), std::move(children), pid);
  });
  return Json(pid);
}

Result<Json> open_address(const ShellCall& c, const std::string& opener) {
  ArgReader a(c.key, c.body);
  std::string target = TRY(a.text("path"));
  if (c.body.json.is_object() && c.body.json.contains("with") && !c.body.json["with"].is_null())
    return fail("opening with a chosen program is not allowed");
  // The scheme is checked on the parsed address, and that parsed form, not the page's text, is
  // handed to the opener as a single argument. A plain file path has no such scheme and is
  // refused.
  auto url = net::Url::parse(target);
  static const char* const kSchemes[] = {"http", "https", "mailto", "tel"};
  if (!url || std::find(std::begin(kSchemes), std::end(kSchemes), url->scheme()) == std::end(kSchemes))
    return fail(fmt::format("only http, https, mailto and tel addresses can be opened, not `{}`", target));
  platform::Command cmd;
  cmd.program = opener;
  cmd.args = {url->href()};
  auto child = platform::spawn(cmd);
  if (!child) return fail(fmt::format("failed to open `{}`: {}", url->href(), child.error()));
  return Json(nullptr);  // the child is reaped in the background when it ends
}

Result<Json> run_shell_call(const ShellCall& c, const std::string& opener, const std::shared_ptr<ShellModule::Children>& children) {
  if (c.command == "spawn") return spawn_program(c, children);
  if (c.command == "open") return open_address(c, opener);
  ArgReader a(c.key, c.body);
  uint32_t pid = TRY(a.u32("pid"));
  auto pc = children->find(pid, c.webview);
  if (!pc) return fail(fmt::format("no program started by this page has pid {}", pid));
  std::lock_guard lk(pc->mu);
  if (c.command == "kill") {
    // The entry stays in the list until the pump notices the end, which also sends the page its
    // "Terminated" event.
    TRY_VOID(pc->child.kill());
    return Json(nullptr);
  }
  // stdin_write
  std::string data = TRY(a.with<std::string>("buffer", bytes_of));
  if (!pc->in) return fail("the program's standard input is closed");
  TRY_VOID(write_all(pc->in.get(), data));
  return Json(nullptr);
}

}  // namespace

ShellModule::ShellModule(std::string opener) : opener_(std::move(opener)), children_(std::make_shared<Children>()) {}
ShellModule::~ShellModule() = default;

bool ShellModule::handle(ModuleCall& call) {
  static const char* const kCommands[] = {"spawn", "kill", "stdin_write", "open"};
  // run_shell_call treats what it does not match as stdin_write, so a command added here needs a
  // branch there.
  if (std::find(std::begin(kCommands), std::end(kCommands), call.command) == std::end(kCommands)) return false;
  // The body and grants are moved out of `call`, so nothing after this may read them from it.
  auto c = std::make_shared<ShellCall>(
      ShellCall{call.app, call.command, call.key, call.caller.webview, std::move(call.body), std::move(call.grants)});
  Responder responder = call.responder;
  auto children = children_;
  std::string opener = opener_;
  call.app.runtime().spawn_blocking([c, responder, children, opener] {
    try {
      auto r = run_shell_call(*c, opener, children);
      responder.answer(r ? IpcAnswer::ok(std::move(r).value()) : IpcAnswer::err(std::move(r).error()));
    } catch (const std::exception& e) {
      responder.answer(IpcAnswer::err(fmt::format("command {} failed: {}", c->command, e.what())));
    }
  });
  return true;
}

// Kills every listed child. The list's lock is free during the loop, so pumps can remove their
// entries meanwhile; a failed kill is ignored, as the child may already have ended.
void ShellModule::stop(const AppHandle&) {
  // The pumps end with their children; the pools then finish.
  for (auto& pc : children_->all()) {
    std::lock_guard lk(pc->mu);
    (void)pc->child.kill();
  }
}

}  // namespace zeva::shell
