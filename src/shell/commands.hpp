// The registration API of the program's own IPC commands. The dispatcher's table (app/) lists every
// command with its kind; each feature folder adds the bodies it serves:
//
//   void register_celular_commands(shell::CommandRegistry& reg) {
//     reg.add("celular_sms", [](shell::CommandCall& c) -> shell::CommandResult {
//       auto udid = TRY(c.args().text("udid"));          // exact "invalid args ..." texts
//       return json_text(TRY(ler_sms(c.app(), udid)));     // Json, text, number, bool, null,
//     });                                                  // JsonText, or shell::RawBytes
//   }
//
// Sync commands run on the UI thread inside the dispatch; async ones run as tasks on the async pool
// (hand blocking work to c.app().runtime().run_blocking). A body's error text is the page's error
// value, unchanged. An exception escaping a body is answered as an error; the program keeps running.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

namespace zeva::shell {

enum class CommandKind { Sync, Async };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
};

// Raw bytes answered as bytes, never as JSON.
struct RawBytes {
  Bytes bytes;
};

// The success value of a body: any JSON value (null by default), a JSON value already written as
// text (JsonText: a large list answered without building it as a tree), or raw bytes.
class Reply {
 public:
  Reply() : json_(nullptr) {}
  Reply(RawBytes r) : raw_(true), bytes_(std::move(r.bytes)) {}
  Reply(JsonText t) : text_(std::move(t)) {}
  template <class T>
    requires(std::is_constructible_v<Json, T&&> && !std::is_same_v<std::decay_t<T>, Reply> &&
             !std::is_same_v<std::decay_t<T>, RawBytes> && !std::is_same_v<std::decay_t<T>, Bytes> &&
             !std::is_same_v<std::decay_t<T>, JsonText>)
  Reply(T&& v) : json_(std::forward<T>(v)) {}

  bool is_raw() const { return raw_; }
  IpcAnswer into_answer() && {
    if (raw_) return IpcAnswer::bytes(std::move(bytes_));
    if (text_) return IpcAnswer::json_text(std::move(*text_));
    return IpcAnswer::ok(std::move(json_));
  }

 private:
  bool raw_ = false;
  Json json_;
  std::optional<JsonText> text_;
  Bytes bytes_;
};

using CommandResult = Result<Reply>;

// One call of an own command, as its body sees it.
class CommandCall {
 public:
  CommandCall(AppHandle app, CallerIdentity caller, std::string command, InvokeBody body);
  CommandCall(CommandCall&&) = default;

  // Injected `app`.
  const AppHandle& app() const { return app_; }
  // Injected `window`: the window of the calling web view.
  Window window() const { return Window(app_.core(), caller_.window); }
  const CallerIdentity& caller() const { return caller_; }
  const std::string& command() const { return command_; }
  // The page's arguments, read by key with the exact error texts.
  const ArgReader& args() const { return args_; }
  // A channel argument, bound to the calling web view.
  Result<Channel> channel(std::string_view key) const;
  // Injected `estado`: a managed state (a missing one is a broken invariant).
  template <class S>
  std::shared_ptr<S> state() const { return app_.state<S>(); }

 private:
  AppHandle app_;
  CallerIdentity caller_;
  std::string command_;
  std::unique_ptr<InvokeBody> body_;  // on the heap: args_ refers to it across moves
  ArgReader args_;
};

using CommandBody = std::function<CommandResult(CommandCall&)>;

class CommandRegistry {
 public:
  // The table lists every command the dispatcher knows, with its kind. The names must outlive the
  // registry (string literals).
  explicit CommandRegistry(std::span<const CommandSpec> table);

  // Adds the body of a listed command. A name outside the table, or a second body for one name, is a
  // programmer's error and aborts at start-up.
  void add(std::string_view name, CommandBody body);

  // Puts another body in place of a listed command's, or takes its body away with an empty one. For
  // tests that stand in for a subsystem outside their concern; the program itself only adds.
  void replace(std::string_view name, CommandBody body);

  const CommandSpec* find(std::string_view name) const;
  bool has_body(std::string_view name) const;
  std::span<const CommandSpec> table() const { return table_; }

  // Exact, case-sensitive lookup. A name outside the table or without a body is not handled (false;
  // the router answers "Command {} not found"). Otherwise the call is answered exactly once: sync
  // bodies inline, async ones as a task of the async pool.
  bool dispatch(const AppHandle& app, IncomingCall& call) const;

 private:
  struct Entry {
    CommandKind kind;
    std::shared_ptr<const CommandBody> body;
  };
  std::span<const CommandSpec> table_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Runs one body and shapes its outcome (error text, or JSON / raw answer); catches what a body throws.
IpcAnswer run_command_body(const CommandBody& body, CommandCall& call);

}  // namespace zeva::shell
