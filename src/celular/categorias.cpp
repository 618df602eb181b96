/*
 * Keeps the fixed table of phone-data categories and opens the databases of one of them. The id
 * selects a row, the row and the phone's backup folder give the list of files, and each file is
 * opened into a Result for the header's templates to read. A failure before the opening ends the
 * call, while a file that does not open stays in the list.
 */
#include "celular/categorias.hpp"

#include <array>

#include "celular/log_celular.hpp"
#include "celular/manifesto.hpp"
#include "celular/pastas.hpp"
#include "core/log.hpp"

namespace zeva::celular {

namespace {

// The table rows keep spans into these arrays, so they must be named objects with static lifetime.
constexpr std::array<std::string_view, 1> kHome = {"HomeDomain"};
constexpr std::array<std::string_view, 1> kNotas = {"AppDomainGroup-group.com.apple.notes"};
constexpr std::array<std::string_view, 2> kLembretes = {"HomeDomain", "AppDomainGroup-group.com.apple.reminders"};

// Only the reminders pattern holds LIKE wildcards (a phone may keep several reminder stores); the
// others name one exact path. LIKE ignores ASCII case.
constexpr std::array<CategoriaDoBackup, 5> kCategorias = {{
    {"contatos", kHome, "Library/AddressBook/AddressBook.sqlitedb", "library/addressbook/addressbook.sqlitedb",
     "SELECT count(*) FROM ABPerson"},
    {"calendario", kHome, "Library/Calendar/Calendar.sqlitedb", "library/calendar/calendar.sqlitedb",
     "SELECT count(*) FROM CalendarItem"},
    {"sms", kHome, "Library/SMS/sms.db", "library/sms/sms.db", "SELECT count(*) FROM message"},
    {"notas", kNotas, "NoteStore.sqlite", "notestore.sqlite", "SELECT count(*) FROM ZICNOTEDATA"},
    {"lembretes", kLembretes, "%Container_v1/Stores/Data-%.sqlite", "container_v1/stores/data-",
     "SELECT count(*) FROM ZREMCDREMINDER"},
}};

}  // namespace

// The span and the pointers from categoria_por_id refer to the constant table and stay valid for
// the whole run.
std::span<const CategoriaDoBackup> categorias_do_backup() { return kCategorias; }

const CategoriaDoBackup* categoria_por_id(std::string_view id) {
  for (const auto& c : kCategorias)
    if (c.id == id) return &c;
  return nullptr;
}

Result<std::vector<BancoDaCategoria>> abrir_bancos_da_categoria(const AppPaths& paths, std::string_view udid,
                                                                std::string_view id) {
  const CategoriaDoBackup* categoria = categoria_por_id(id);
  if (categoria == nullptr) return fail(std::string(TEXTO_CATEGORIA_INVALIDA));
  std::filesystem::path pasta = TRY(pasta_do_backup(paths, udid));
  std::vector<std::filesystem::path> arquivos = TRY(arquivos_da_categoria(pasta, *categoria));
  // Every file is opened before any is read, as the pipeline's contract says.
  std::vector<BancoDaCategoria> bancos;
  bancos.reserve(arquivos.size());
  // An open that fails is stored like any other entry, so ler_cada_banco can log it and go on with
  // the next.
  for (const auto& a : arquivos) bancos.push_back(abrir_banco_leitura(a));
  return bancos;
}

void avisar_banco_fora(std::string_view erro) {
  logf(Level::Warn, LOG_CELULAR, "[celular] um banco da categoria ficou fora: {}", erro);
}

}  // namespace zeva::celular
