/*
 * Probes schemas, reads typed cells and normalises the texts found in them. A reader first asks
 * which columns exist, then builds its SQL from the answer and reads each cell through Linha,
 * where a wrong type becomes an error that refuses the row. The collectors run the header's row
 * loop and log what was refused. The text functions build on one another: trimming serves phones
 * and messages, and UTF-16 goes from bytes to units to UTF-8. Nothing here keeps state between
 * calls.
 */
#include "celular/linhas.hpp"

#include <fmt/format.h>

#include "celular/log_celular.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zeva::celular {

// A failure after some names were read still returns the empty set, so a half-read schema is never
// taken for a table that lacks only some columns.
ConjuntoDeColunas colunas_da_tabela(db::Database& banco, std::string_view tabela) {
  auto st = banco.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return {};
  if (!st->bind_text(1, tabela)) return {};
  ConjuntoDeColunas colunas;
  for (;;) {
    auto passo = st->step();
    if (!passo) return {};
    if (!*passo) break;
    auto nome = st->text(0);
    if (!nome) return {};
    colunas.insert(std::move(nome).value());
  }
  return colunas;
}

std::string coluna_ou_null(const ConjuntoDeColunas& colunas, std::string_view alias, std::string_view coluna) {
  // NULL holds the column's place in the SELECT list, so the positions of the columns after it do
  // not shift.
  if (colunas.find(std::string(coluna)) == colunas.end()) return "NULL";
  if (alias.empty()) return std::string(coluna);
  return fmt::format("{}.{}", alias, coluna);
}

Result<std::string> Linha::texto(int i) const { return st_.text(i); }

// NULL is tested first and succeeds as an absent value, while a cell of another type goes up as an
// error. The two must stay apart, because only the error refuses the row. The other optional reads
// follow the same pattern.
Result<std::optional<std::string>> Linha::texto_opcional(int i) const {
  if (st_.is_null(i)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(st_.text(i)));
}

Result<std::optional<std::vector<uint8_t>>> Linha::bytes_opcionais(int i) const {
  if (st_.is_null(i)) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(TRY(st_.blob(i)));
}

Result<std::optional<double>> Linha::real_opcional(int i) const {
  if (st_.is_null(i)) return std::optional<double>();
  return std::optional<double>(TRY(st_.number(i)));
}

Result<std::optional<int64_t>> Linha::inteiro_opcional(int i) const {
  if (st_.is_null(i)) return std::optional<int64_t>();
  return std::optional<int64_t>(TRY(st_.integer(i)));
}

// There is no NULL test here: a NULL is outside this kind and refuses the row.
Result<int64_t> Linha::inteiro(int i) const { return st_.integer(i); }

Result<double> Linha::real(int i) const { return st_.number(i); }

std::string texto_de_linhas_recusadas(std::string_view assunto, uint64_t recusadas) {
  return fmt::format("{}: as {} linha(s) deste banco vieram num formato que o zeva ainda não lê", assunto, recusadas);
}

// Only the subject and the counts go to the log, never the content of a cell.
void avisar_linhas_recusadas(std::string_view assunto, uint64_t recusadas, uint64_t lidas) {
  logf(Level::Warn, LOG_CELULAR, "[celular] {}: {} linha(s) recusada(s) pelo tipo, {} lida(s)", assunto, recusadas,
       lidas);
}

std::vector<std::string> coletar_textos(db::Statement& st, std::string_view assunto) {
  std::vector<std::string> textos;
  const uint64_t recusadas = percorrer_linhas(st, textos, [](const Linha& l) { return l.texto(0); });
  if (recusadas > 0) avisar_linhas_recusadas(assunto, recusadas, textos.size());
  return textos;
}

std::vector<ParDeTextos> coletar_pares_de_textos(db::Statement& st, std::string_view assunto) {
  std::vector<ParDeTextos> pares;
  const uint64_t recusadas = percorrer_linhas(st, pares, [](const Linha& l) -> Result<ParDeTextos> {
    // Both cells are read before the pair is built, so a row with one bad text adds nothing.
    std::string a = TRY(l.texto(0));
    std::string b = TRY(l.texto(1));
    return ParDeTextos(std::move(a), std::move(b));
  });
  if (recusadas > 0) avisar_linhas_recusadas(assunto, recusadas, pares.size());
  return pares;
}

Result<bool> tem_tabela(db::Database& banco, std::string_view tabela) {
  db::Statement st = TRY(banco.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1"));
  TRY_VOID(st.bind_text(1, tabela));
  // count(*) gives a row even when nothing matches, so the answer lies in the number and not in
  // the arrival of a row.
  if (!TRY(st.step())) return false;
  return TRY(st.integer(0)) > 0;
}

std::optional<std::string> texto_aparado(std::optional<std::string> texto) {
  if (!texto) return std::nullopt;
  const std::string_view aparado = trim_ws(*texto);
  if (aparado.empty()) return std::nullopt;
  // Trimmed in place: a reader trims every row's texts, and most need nothing taken away.
  const size_t inicio = static_cast<size_t>(aparado.data() - texto->data());
  const size_t tamanho = aparado.size();
  // The tail goes first, while `inicio` still fits the string. For "  oi " the start is 2 and the
  // length 2: erase(4) leaves "  oi", then erase(0, 2) leaves "oi". The length was copied
  // beforehand because `aparado` looks into the string being changed.
  texto->erase(inicio + tamanho);
  texto->erase(0, inicio);
  return texto;
}

std::string sem_marcas_bidi(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  for (size_t i = 0; i < texto.size(); ++i) {
    // In UTF-8 every mark is E2 80 8E-8F, E2 80 AA-AE or E2 81 A6-A9.
    if (i + 2 < texto.size() && static_cast<unsigned char>(texto[i]) == 0xE2) {
      const auto b1 = static_cast<unsigned char>(texto[i + 1]), b2 = static_cast<unsigned char>(texto[i + 2]);
      const bool marca = (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
                         (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
      if (marca) {
        // With the loop's own ++i this passes the mark's three bytes. Other characters that begin
        // with E2, such as the euro sign (E2 82 AC), are copied byte by byte.
        i += 2;
        continue;
      }
    }
    out.push_back(texto[i]);
  }
  return out;
}

std::string telefone_limpo(std::string_view bruto) {
  // Every mark begins with the byte E2.
  if (bruto.find('\xE2') == std::string_view::npos) return std::string(trim_ws(bruto));
  // The marks must go before the trim. They are not White_Space, so a space behind a leading mark
  // would otherwise survive.
  return std::string(trim_ws(sem_marcas_bidi(bruto)));
}

std::optional<std::string> texto_de_mensagem(std::optional<std::string> texto) {
  texto = texto_aparado(std::move(texto));
  if (!texto) return std::nullopt;
  constexpr std::string_view kMarcaDeObjeto = "\xEF\xBF\xBC";  // U+FFFC
  // Without a mark, a trimmed text that is not empty is text.
  if (texto->find(kMarcaDeObjeto) == std::string::npos) return texto;
  std::string resto;
  for (size_t i = 0; i < texto->size();) {
    if (std::string_view(*texto).substr(i, kMarcaDeObjeto.size()) == kMarcaDeObjeto) {
      i += kMarcaDeObjeto.size();
    } else {
      resto.push_back((*texto)[i++]);
    }
  }
  // The copy without marks serves only this test. A text with words beside a mark is returned with
  // the mark still in it.
  if (trim_ws(resto).empty()) return std::nullopt;
  return texto;
}

std::vector<uint16_t> utf16_be_em_unidades(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> unidades;
  unidades.reserve(bytes.size() / 2);
  // Written as i + 1 < size so that an empty input ends at once; size - 1 would wrap around. The
  // bytes 00 41 give 0x0041.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    unidades.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  return unidades;
}

namespace {
// Expects a code point up to 0x10FFFF that is not a surrogate, and does not check it;
// utf16_para_utf8 guarantees both. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::optional<std::string> utf16_para_utf8(std::span<const uint16_t> unidades) {
  std::string out;
  out.reserve(unidades.size());
  for (size_t i = 0; i < unidades.size(); ++i) {
    uint32_t u = unidades[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= unidades.size()) return std::nullopt;
      uint32_t baixo = unidades[i + 1];
      if (baixo < 0xDC00 || baixo > 0xDFFF) return std::nullopt;
      // Each half carries ten bits above 0x10000. For D83D DE00 that is 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (baixo - 0xDC00));
      // Passes the low half, which the next turn would otherwise refuse as unpaired.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// An empty input gives an empty string, not an absent value.
std::optional<std::string> utf16_be_para_utf8(std::span<const uint8_t> bytes) {
  auto unidades = utf16_be_em_unidades(bytes);
  return utf16_para_utf8(unidades);
}

}  // namespace zeva::celular
