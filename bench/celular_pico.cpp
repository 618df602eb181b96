// One page command in a process of its own, for the benchmark of the large answers: the program on
// the headless runtime over the phone-data root it is given (the benchmark's, left in place), one
// call, and how far the process's resident memory rose during it, measured from a fresh heap so that
// nothing a run before it freed can hide what the call needs.
//
//   celular_pico <root> <command> <arguments as JSON> [warm]
// prints "<VmRSS before the call, KiB> <VmHWM after it, KiB> <bytes of the answer's JSON text>", or
// the error on standard error with exit status 1. With "warm", the same call runs once before, so
// that what the program keeps after a first call (a phone's file map, say) is not counted.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "headless_program.hpp"

namespace {

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
size_t kib_de(std::string_view campo) {
  std::ifstream status("/proc/self/status");
  std::string linha;
  while (std::getline(status, linha))
    if (linha.compare(0, campo.size(), campo) == 0 && linha.size() > campo.size() && linha[campo.size()] == ':')
      return std::stoul(linha.substr(campo.size() + 1));
  return 0;
}

// The bytes of the JSON text the page receives for a JSON answer, whichever form it came in.
template <class A>
size_t tamanho_do_texto(const A& a) {
  if constexpr (requires { a.text; }) {
    if (a.kind == A::Kind::JsonText) return a.text.size();
  }
  return zeva::json_dump(a.json).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "warm")) {
    std::fprintf(stderr, "usage: celular_pico <root> <command> <arguments as JSON> [warm]\n");
    return 2;
  }
  auto args = zeva::json_parse(argv[3]);
  if (!args) {
    std::fprintf(stderr, "arguments: %s\n", args.error().c_str());
    return 2;
  }
  zeva::bench::HeadlessProgram programa(argv[1], {}, false);
  if (argc == 5) (void)programa.call(argv[2], *args);
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const size_t antes = kib_de("VmRSS");
  size_t resposta = 0;
  {
    zeva::shell::IpcAnswer a = programa.call(argv[2], std::move(args).value());
    if (a.is_error()) {
      std::fprintf(stderr, "%s\n", a.error.c_str());
      return 1;
    }
    resposta = tamanho_do_texto(a);
  }
  std::printf("%zu %zu %zu\n", antes, kib_de("VmHWM"), resposta);
  return 0;
}
