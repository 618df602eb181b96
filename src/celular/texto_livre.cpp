#include "celular/texto_livre.hpp"

#include <array>
#include <cstddef>
#include <unordered_set>

#include <fmt/format.h>

#include "celular/datas.hpp"
#include "core/hash.hpp"

namespace zeva::celular {
namespace {

// Appends texts in order of first appearance; the set keeps the repeated-text test O(1) so that a
// text full of numbers stays linear.
class ListaSemRepetir {
 public:
  explicit ListaSemRepetir(std::vector<std::string>& destino) : destino_(destino) {}
  void adicionar(std::string texto) {
    if (vistos_.insert(texto).second) destino_.push_back(std::move(texto));
  }

 private:
  std::vector<std::string>& destino_;
  std::unordered_set<std::string> vistos_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one character at s[i]; an ill-formed byte counts as one character that is no white space.
char32_t proximo_caractere(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) { i += 1; return b0; }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) { i += 2; return ((b0 & 0x1Fu) << 6) | static_cast<unsigned>(c1); }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) { i += 3; return ((b0 & 0x0Fu) << 12) | (static_cast<unsigned>(c1) << 6) | static_cast<unsigned>(c2); }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      i += 4;
      return ((b0 & 0x07u) << 18) | (static_cast<unsigned>(c1) << 12) | (static_cast<unsigned>(c2) << 6) | static_cast<unsigned>(c3);
    }
  }
  i += 1;
  return 0xFFFD;
}

bool separa_email(char32_t c) {
  switch (c) {
    case ',': case ';': case '<': case '>': case '(': case ')': case '[': case ']': case '"': case '\'':
      return true;
    default:
      return is_white_space(c);
  }
}

void talvez_email(std::string_view pedaco, ListaSemRepetir& emails) {
  auto pontuacao = [](char c) { return c == '.' || c == ':' || c == '!' || c == '?'; };
  while (!pedaco.empty() && pontuacao(pedaco.front())) pedaco.remove_prefix(1);
  while (!pedaco.empty() && pontuacao(pedaco.back())) pedaco.remove_suffix(1);
  const size_t arroba = pedaco.find('@');
  if (arroba == std::string_view::npos || arroba == 0) return;
  const std::string_view dominio = pedaco.substr(arroba + 1);
  if (dominio.find('.') == std::string_view::npos || dominio.front() == '.') return;
  if (pedaco.back() == '.') return;
  emails.adicionar(std::string(pedaco));
}

// The shapes that are never phones, in the order they are tried ('d' = one ASCII digit).
constexpr std::array<std::string_view, 6> kFormasExcluidas = {
    "ddd.ddd.ddd-dd",      // CPF
    "dd.ddd.ddd/dddd-dd",  // CNPJ
    "dd.dd.dddd",          // date, day first
    "dd/dd/dddd",
    "dd-dd-dddd",
    "dddd-dd-dd",          // date, year first
};

int numero(std::string_view s, size_t de, size_t n) {
  int v = 0;
  for (size_t k = 0; k < n; ++k) v = v * 10 + (s[de + k] - '0');
  return v;
}

bool data_plausivel(std::string_view run, bool ano_primeiro) {
  int dia, mes, ano;
  if (ano_primeiro) {
    ano = numero(run, 0, 4), mes = numero(run, 5, 2), dia = numero(run, 8, 2);
  } else {
    dia = numero(run, 0, 2), mes = numero(run, 3, 2), ano = numero(run, 6, 4);
  }
  return dia >= 1 && dia <= 31 && mes >= 1 && mes <= 12 && ano >= 1900 && ano <= 2199;
}

// Length of the excluded shape that starts at i, or 0. Every shape character is ASCII, so matching
// byte by byte gives the same runs as matching character by character.
size_t forma_excluida_em(std::string_view s, size_t i) {
  if (i > 0 && is_digit(s[i - 1])) return 0;
  for (size_t f = 0; f < kFormasExcluidas.size(); ++f) {
    const std::string_view forma = kFormasExcluidas[f];
    if (s.size() - i < forma.size()) continue;
    const size_t fim = i + forma.size();
    if (fim < s.size() && is_digit(s[fim])) continue;
    bool casa = true;
    for (size_t k = 0; k < forma.size() && casa; ++k) {
      casa = forma[k] == 'd' ? is_digit(s[i + k]) : s[i + k] == forma[k];
    }
    if (!casa) continue;
    if (forma.size() == 10 && !data_plausivel(s.substr(i, 10), f == 5)) continue;
    return forma.size();
  }
  return 0;
}

bool is_phone_char(char c) {
  return is_digit(c) || c == ' ' || c == '+' || c == '(' || c == ')' || c == '-' || c == '.';
}

std::string aparar_telefone(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && (t.back() == '-' || t.back() == '.' || t.back() == '(' || t.back() == ' ')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == '-' || t.front() == '.' || t.front() == ')' || t.front() == ' ')) t.remove_prefix(1);
  return std::string(t);
}

size_t digitos(std::string_view t) {
  size_t n = 0;
  for (char c : t) n += is_digit(c) ? 1 : 0;
  return n;
}

// How good a choice of groups is: more groups, then more digits in groups, then the most even split.
struct Pontuacao {
  size_t grupos = 0;
  size_t digitos = 0;
  size_t quadrados = 0;
  bool melhor_que(const Pontuacao& o) const {
    if (grupos != o.grupos) return grupos > o.grupos;
    if (digitos != o.digitos) return digitos > o.digitos;
    return quadrados < o.quadrados;
  }
};

// Splits a candidate of 16 digits or more into numbers: the best choice of groups of consecutive
// tokens (8 to 15 digits, "+" only at the front, a last token of 4 digits or more), found from the
// last token backwards. Only tokens of 4 digits or more can end a group and a group holds at most 15
// digits, so each start tries at most four ends: the search is linear in the number of tokens.
void separar_telefones(std::string_view candidato, ListaSemRepetir& telefones) {
  std::vector<std::string_view> tokens;
  for (size_t i = 0; i < candidato.size();) {
    while (i < candidato.size() && candidato[i] == ' ') ++i;
    const size_t ini = i;
    while (i < candidato.size() && candidato[i] != ' ') ++i;
    if (i > ini) tokens.push_back(candidato.substr(ini, i - ini));
  }
  const size_t n = tokens.size();
  std::vector<size_t> soma(n + 1, 0);  // soma[k]: digits of tokens [0, k)
  std::vector<size_t> d(n);
  for (size_t k = 0; k < n; ++k) {
    d[k] = digitos(tokens[k]);
    soma[k + 1] = soma[k] + d[k];
  }
  // proximo_fim[k]: first token at or after k with 4 digits or more; proximo_mais[k]: first token at
  // or after k that begins with "+" (n when none).
  std::vector<size_t> proximo_fim(n + 1, n), proximo_mais(n + 1, n);
  for (size_t k = n; k-- > 0;) {
    proximo_fim[k] = d[k] >= 4 ? k : proximo_fim[k + 1];
    proximo_mais[k] = tokens[k].front() == '+' ? k : proximo_mais[k + 1];
  }
  std::vector<Pontuacao> melhor(n + 1);
  std::vector<size_t> fim_do_grupo(n, n);  // n: the token starts no group
  for (size_t i = n; i-- > 0;) {
    melhor[i] = melhor[i + 1];
    const size_t limite = proximo_mais[i + 1];  // a group may not reach a later "+" token
    for (size_t j = proximo_fim[i]; j < n && j < limite; j = proximo_fim[j + 1]) {
      const size_t total = soma[j + 1] - soma[i];
      if (total > 15) break;
      if (total < 8) continue;
      Pontuacao c = melhor[j + 1];
      c.grupos += 1;
      c.digitos += total;
      c.quadrados += total * total;
      if (c.melhor_que(melhor[i])) {
        melhor[i] = c;
        fim_do_grupo[i] = j;
      }
    }
  }
  for (size_t i = 0; i < n;) {
    if (fim_do_grupo[i] == n) { ++i; continue; }
    std::string grupo;
    for (size_t k = i; k <= fim_do_grupo[i]; ++k) {
      if (k > i) grupo += ' ';
      grupo += tokens[k];
    }
    telefones.adicionar(aparar_telefone(grupo));
    i = fim_do_grupo[i] + 1;
  }
}

void normalizar_telefone(std::string& candidato, ListaSemRepetir& telefones) {
  const size_t n = digitos(candidato);
  if (n >= 8 && n <= 15) {
    telefones.adicionar(aparar_telefone(candidato));
  } else if (n >= 16) {
    separar_telefones(candidato, telefones);
  }
  candidato.clear();
}

}  // namespace

TelefonesEEmails extrair_telefones_e_emails(std::string_view texto) {
  TelefonesEEmails out;
  ListaSemRepetir telefones(out.telefones), emails(out.emails);

  size_t inicio = 0;
  for (size_t i = 0; i < texto.size();) {
    const size_t antes = i;
    const char32_t c = proximo_caractere(texto, i);
    if (separa_email(c)) {
      talvez_email(texto.substr(inicio, antes - inicio), emails);
      inicio = i;
    }
  }
  talvez_email(texto.substr(inicio), emails);

  // The marker stands for masked runs: neither a digit nor a phone character.
  constexpr char kMarcador = '#';
  std::string mascarado(texto);
  for (size_t i = 0; i < mascarado.size();) {
    const size_t n = forma_excluida_em(texto, i);
    if (n == 0) { ++i; continue; }
    for (size_t k = 0; k < n; ++k) mascarado[i + k] = kMarcador;
    i += n;
  }

  std::string candidato;
  for (char c : mascarado) {
    if (is_phone_char(c)) {
      candidato += c;
    } else if (!candidato.empty()) {
      normalizar_telefone(candidato, telefones);
    }
  }
  normalizar_telefone(candidato, telefones);
  return out;
}

std::string chave_estavel(int64_t inteiro, std::optional<double> quando, std::string_view texto) {
  const std::vector<uint8_t> d = sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(texto.data()), texto.size()));
  const int64_t segundos = quando ? inteiro_truncado(*quando) : 0;
  return fmt::format("{}-{}-{:02x}{:02x}{:02x}{:02x}", inteiro, segundos, d[0], d[1], d[2], d[3]);
}

}  // namespace zeva::celular
