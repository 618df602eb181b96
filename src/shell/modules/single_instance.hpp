// One running instance per user and application folder. The first instance listens on an abstract
// Unix socket named after its local data folder; a second start hands its command line and working
// folder to the first one and ends. Only a peer of the same user is heard (SO_PEERCRED).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace zeva::shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Holds the instance for `key` (any text; hashed into the socket name). When another instance holds
  // it, forwards args and cwd to it and answers nullptr: the caller should end.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& key, const std::vector<std::string>& args);
  ~SingleInstance();

  // Called on the listener thread for every second start.
  void on_second(OnSecond cb);

 private:
  SingleInstance() = default;
  void serve(std::stop_token st);
  int fd_ = -1;
  std::mutex mu_;
  OnSecond cb_;
  NamedThread thread_;
};

}  // namespace zeva::shell
