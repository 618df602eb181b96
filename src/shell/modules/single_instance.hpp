// One running instance per user and application folder. The first instance holds a lock file and
// listens on a Unix socket beside it, in the user's private runtime folder (user_runtime_folder), so
// that no other user can take the name first. A second start hands its command line and working folder
// to the first one and ends. Both ends check the peer's credentials: only a process of the same user is
// heard, and the command line (deep links carry sign-in tokens) is never sent to a process of another
// user. Second starts are heard side by side, each within a short deadline.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace zeva::shell {

// What a second start hands over: {"args": [texts], "cwd": text}. Values of another type are left
// out; a message that is not a JSON object is an error.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};
Result<SecondStart> read_second_start(std::string_view message);

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Holds the instance for `key` (any text; hashed into the file names). When another instance of
  // this user holds it, forwards args and cwd to it and answers nullptr: the caller should end. An
  // error when no private folder can be found, or when the holder is not a process of this user
  // (nothing is sent to it then).
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& key, const std::vector<std::string>& args);
  ~SingleInstance();

  // Called on the listener thread for every second start (keep it short: it holds the listener).
  void on_second(OnSecond cb);

  // The folder that holds the lock and the socket (for tests and messages).
  static Result<std::filesystem::path> private_runtime_dir();

 private:
  SingleInstance() = default;
  void serve(std::stop_token st);
  void heard(std::string_view message);
  UniqueFd wake_;
  UniqueFd lock_;
  UniqueFd listener_;
  std::filesystem::path socket_path_;
  std::mutex mu_;
  OnSecond cb_;
  NamedThread thread_;
};

}  // namespace zeva::shell
