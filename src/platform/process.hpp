// Child processes of the program. Every child is started from an argument vector (never through a
// shell), with each standard stream connected to the null device, a pipe to the program, or the
// program's own stream, and with no other descriptor of the program (everything the program opens is
// close-on-exec, and the child marks whatever is left close-on-exec before it runs the program).
//
// A child dies with the program: the child asks the kernel for SIGKILL when its parent goes
// (PR_SET_PDEATHSIG) and checks, after asking, that its parent is still the program. The kernel ties
// that signal to the thread that forked, not to the process, so every child is forked by one spawner
// thread that lives as long as the process. Whatever way the program ends (exit, crash, SIGKILL), its
// children are killed.
//
// Each child is held through a pidfd, so signals and waits never reach a recycled pid. A child that is
// dropped before it was waited for is reaped by the same thread, so no zombie is left.
//
// A kill is the last resort: a program that ends on purpose first asks the children that write files
// to finish (end_together), so that what they write stays readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace zeva::platform {

enum class Stdio {
  Null,     // the null device
  Pipe,     // a pipe to the program: take it with Child::take_stdin/take_stdout/take_stderr
  Inherit,  // the program's own stream
  // One end of a local socket pair of whole messages (each send is one receive), both ways, able to
  // carry descriptors; the program's end is taken as a pipe's is (take_stdin for standard input).
  Socket,
};

struct Command {
  // The executable. A name without a slash is looked up on PATH when the child is spawned.
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  std::optional<std::filesystem::path> cwd;
  // Variables set for the child on top of the program's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The child leads a process group of its own, so that what a terminal sends to the program's group
  // (Ctrl+C, the hang-up when it closes) does not reach it: the program ends such a child itself.
  bool own_process_group = false;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
  static ExitStatus signaled(int signal, bool core_dumped = false) { return ExitStatus(0, signal, core_dumped); }

  bool success() const { return signal_ == 0 && code_ == 0; }
  std::optional<int> code() const { return signal_ == 0 ? std::optional<int>(code_) : std::nullopt; }
  std::optional<int> signal() const { return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt; }
  // The one text of an ending: "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(int code, int signal, bool core) : code_(code), signal_(signal), core_(core) {}
  int code_ = 0;
  int signal_ = 0;
  bool core_ = false;
};

// A started child. Not shared between threads without a lock of the owner's.
class Child {
 public:
  Child(uint32_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Never signals the child. One not yet waited for is handed to the reaper.
  ~Child();

  uint32_t pid() const { return pid_; }
  // The end of the status is known (the child was waited for): its pid may already name another process.
  bool reaped() const { return status_.has_value(); }
  // The pidfd (for poll: readable once the child has ended). Valid until the Child goes.
  int pidfd() const { return pidfd_.get(); }

  // The program's ends of the pipes asked for; each can be taken once (later calls give an empty fd).
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // The ending when the child has ended, none while it runs. Never blocks.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // Blocks until the child ends or the time passes (none then).
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

  // Sends a signal. A child that has already ended is no error.
  Result<void> send_signal(int signal);
  Result<void> kill();
  // SIGTERM, then SIGKILL when the child has not ended after `grace`; waits for the end.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace);

 private:
  friend void end_in_background(Child child, std::chrono::milliseconds grace);
  friend void end_together(std::vector<Child> children, std::chrono::milliseconds limit);
  Result<std::optional<ExitStatus>> wait_id(bool block);
  uint32_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// Starts a child through the spawner thread. The error is the system's text of why it could not
// start ("No such file or directory (os error 2)" for a missing program).
Result<Child> spawn(const Command& command);

// Ends a child without waiting for it: SIGTERM now and, when `grace` is above zero and the child is
// still running after it, SIGKILL; with a zero grace, SIGKILL now. The reaper waits for the end.
void end_in_background(Child child, std::chrono::milliseconds grace);

// Ends children together, for a program that is about to end or to be replaced: SIGTERM to each child
// given, then one wait for all of them and for the children that end_in_background asked to end and
// that still run, until `limit` has passed since the call; SIGKILL to whatever runs then. Returns once
// all of them have ended; should one outlive even SIGKILL (a process stuck in the kernel), a second
// after the limit. Returns at once when there is nothing to wait for.
void end_together(std::vector<Child> children, std::chrono::milliseconds limit);

// The first executable regular file called `name` in the folders of PATH; none when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The path of the running program's own executable.
std::optional<std::filesystem::path> own_executable();

}  // namespace zeva::platform
