// The floor of the start and exit benchmark: linked as the program is (the same libraries, the same
// whole libraries of ours), it does nothing. With "--wait" it says "ready" and waits for a signal,
// whose default action ends it.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--wait") == 0) {
    (void)!::write(1, "ready\n", 6);
    for (;;) ::pause();
  }
  return 0;
}
