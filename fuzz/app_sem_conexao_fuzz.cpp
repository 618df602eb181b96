// libFuzzer target: the offline page filled with an address from a failed navigation (any bytes) and
// a failure count. The address lands inside a script element as a JSON string: it never adds a "<"
// to the page (no "</script>" of its own), and the page keeps its one placeholder-free shape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/sem_conexao.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t falha;
  std::memcpy(&falha, data, sizeof falha);
  const std::string_view endereco(reinterpret_cast<const char*>(data + 4), size - 4);
  static const std::string vazia = zeva::app::preencher_pagina_sem_conexao("", 1);
  static const auto menores = std::count(vazia.begin(), vazia.end(), '<');
  const std::string pagina = zeva::app::preencher_pagina_sem_conexao(endereco, falha);
  if (std::count(pagina.begin(), pagina.end(), '<') != menores) {
    std::fprintf(stderr, "app_sem_conexao_fuzz: the address added markup to the page\n");
    std::abort();
  }
  if (pagina.find("__DESTINO__") != std::string::npos && endereco.find("__DESTINO__") == std::string_view::npos) {
    std::fprintf(stderr, "app_sem_conexao_fuzz: a placeholder was left unfilled\n");
    std::abort();
  }
  static const auto destino = zeva::net::Url::parse("https://crm.exemplo.com.br/");
  (void)zeva::app::mesma_origem(*destino, endereco);
  return 0;
}
