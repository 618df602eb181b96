// A program that starts one child the way the real program does and then waits to be killed, so that a
// test can kill it and see what happens to the child. The child is started from a thread that ends
// before the program says anything: the child must not depend on the thread that asked for it.
//
//   zeva-process-parent-helper PROGRAM [ARGS...]   prints "child PID\n", then waits forever
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::optional<zeva::platform::Child> child;
  std::thread([&] {
    zeva::platform::Command c;
    c.program = argv[1];
    for (int i = 2; i < argc; ++i) c.args.push_back(argv[i]);
    auto r = zeva::platform::spawn(c);
    if (r) child.emplace(std::move(r).value());
  }).join();
  if (!child) return 1;
  // Still running once the asking thread has gone.
  auto ended = child->wait_for(std::chrono::milliseconds(50));
  if (!ended || *ended) return 3;
  std::printf("child %u\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
