// zeva-soak: the conductor by default; with --pagina, the program and its page (started by the
// conductor). See soak.hpp.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.hpp"
#include "soak.hpp"

namespace {

// An empty list gives no ports and a trailing comma adds none, but an empty item between commas
// makes stoul throw. With "81,82", the first pass reads "81" and moves i to 3, just past the
// comma.
std::vector<uint16_t> portas(const std::string& lista) {
  std::vector<uint16_t> out;
  size_t i = 0;
  while (i < lista.size()) {
    size_t j = lista.find(',', i);
    // The last item has no comma after it, so it runs to the end of the list; i then passes the
    // size and the loop ends.
    if (j == std::string::npos) j = lista.size();
    out.push_back(static_cast<uint16_t>(std::stoul(lista.substr(i, j - i))));
    i = j + 1;
  }
  return out;
}

int uso(const char* programa) {
  std::fprintf(stderr, "usage: %s --minutes N --run FOLDER [--address A] [--limit-gb G] [--without PARTS]\n", programa);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zeva::soak::Argumentos a;
  bool pagina = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    // Takes no value, so it is matched before the check below that one follows.
    if (k == "--pagina") {
      pagina = true;
      continue;
    }
    if (i + 1 >= argc) return uso(argv[0]);
    const std::string v = argv[++i];
    // Text that is no number becomes 0 here, which the check after the loop refuses.
    if (k == "--minutes") a.minutos = std::strtod(v.c_str(), nullptr);
    else if (k == "--run") a.pasta = v;
    else if (k == "--address") a.endereco = v;
    else if (k == "--without") a.sem_partes = v;
    else if (k == "--limit-gb") a.limite_gb = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--camera-ports") a.portas_das_cameras = portas(v);
    else if (k == "--recorder-port") a.porta_do_gravador = static_cast<uint16_t>(std::stoul(v));
    else if (k == "--upload-port") a.porta_de_subida = static_cast<uint16_t>(std::stoul(v));
    else if (k == "--upload-ca") a.ca_de_subida = v;
    else return uso(argv[0]);
  }
  // The minutes have a default, so only the folder must be given.
  if (a.pasta.empty() || a.minutos <= 0) return uso(argv[0]);
  if (pagina) return zeva::soak::rodar_pagina(a);
  auto eu = zeva::platform::own_executable();
  if (!eu) return uso(argv[0]);
  return zeva::soak::rodar_condutor(a, *eu);
}
