// The exact SQL text every reader sends, for each schema generation of its database: what SQLite is
// asked to run is caught through its statement trace, so the pin holds whatever builds the text.
// The column probes ("SELECT name FROM pragma_table_info(?1)", and the "PRAGMA table_info=..." that
// SQLite runs inside it) are left out of the lists.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "celular/agenda.hpp"
#include "celular/contatos.hpp"
#include "celular/fotos.hpp"
#include "celular/lembretes.hpp"
#include "celular/ligacoes.hpp"
#include "celular/notas.hpp"
#include "celular/sms.hpp"
#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

using fixture::Layout;

// Compared whole with the traced text, so it must match the probe character for character. A probe
// worded differently would show up in the lists and fail the cases.
constexpr std::string_view kSonda = "SELECT name FROM pragma_table_info(?1)";

// Every statement a connection starts to run, in order, as its unexpanded SQL text.
std::vector<std::string> sql_enviado(db::Database& banco, const std::function<void(db::Database&)>& leitor) {
  // Filled by the callback through a plain pointer, so it has to stay in place for as long as the
  // trace is registered.
  std::vector<std::string> enviados;
  // SQLite takes a C function pointer, and only a lambda without captures converts to one. The
  // list therefore arrives through the context argument, and for SQLITE_TRACE_STMT the third
  // argument is the prepared statement.
  auto anotar = [](unsigned, void* destino, void* instrucao, void*) -> int {
    // This text keeps its placeholders, so the photo statement is listed with ?1 and not with the
    // album "U-1".
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(instrucao));
    if (sql == nullptr) return 0;
    const std::string_view texto(sql);
    if (texto != kSonda && !texto.starts_with("PRAGMA table_info="))
      static_cast<std::vector<std::string>*>(destino)->emplace_back(texto);
    return 0;
  };
  // Registered only now, on a connection that is already open, so statements run while opening it
  // are not listed.
  sqlite3_trace_v2(banco.raw(), SQLITE_TRACE_STMT, anotar, &enviados);
  leitor(banco);
  // The connection outlives this function but the list's local storage may not, so the trace is
  // removed before returning. A later statement on the connection would otherwise write through a
  // stale pointer.
  sqlite3_trace_v2(banco.raw(), 0, nullptr, nullptr);
  return enviados;
}

// One reader with the fixture that builds its database and the statements expected for both
// layouts. criar receives the layout, while ler only gets the connection and has to discover the
// layout from the database itself.
struct CasoDeSql {
  const char* nome;
  std::function<db::Database(const std::filesystem::path&, Layout)> criar;
  // The readers' results are thrown away: only the statements matter here, and what the rows turn
  // into is not checked.
  std::function<void(db::Database&)> ler;
  // Statements in the order they start, repeats included: the photo case lists the Z_PRIMARYKEY
  // lookup twice, because both ler_albuns and ler_fotos_do_album send it.
  std::vector<std::string> novo;    // Layout::Novo
  // A column the old layout lacks is replaced by NULL in the same position, so the result columns
  // keep their numbers. In a filter the same swap gives coalesce(NULL, 0) = 0, which is true for
  // every row and so turns the filter off.
  std::vector<std::string> antigo;  // Layout::Antigo
};

// Where a whole table or link is absent, its join disappears and leaves its surrounding spaces or
// an empty line, as in the old call and participant statements. Those blanks are part of the
// expected text, so tidying them here breaks the comparison. In the old notes statement the folder
// condition becomes 1 = 1, which keeps the WHERE clause valid without the join.
const std::vector<CasoDeSql>& casos() {
  // Built on first use and kept for the whole run, so the returned reference stays valid. The
  // photo case also pins names made from data: the Z_ENT number read first goes into the join
  // table's name, giving Z_26ASSETS for the new layout and Z_25ASSETS for the old one, and the
  // photo table changes from ZASSET to ZGENERICASSET.
  static const std::vector<CasoDeSql> c = {
      {"sms", fixture::criar_sms, [](db::Database& b) { (void)ler_sms(b); },
       {"SELECT chj.chat_id, h.ROWID IS NOT NULL, h.id FROM chat_handle_join chj\n"
        "           LEFT JOIN handle h ON h.ROWID = chj.handle_id ORDER BY chj.chat_id, chj.handle_id",
        "SELECT count(*) FROM message",
        "SELECT m.guid, m.text, m.attributedBody, m.date, m.is_from_me, h.id, m.destination_caller_id, m.ROWID\n"
        "           FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "          WHERE coalesce(m.associated_message_type, 0) = 0 AND coalesce(m.item_type, 0) = 0 ORDER BY m.ROWID"},
       // (the walk over chat_message_join starts at the first message; these databases have none)
       {"SELECT count(*) FROM message",
        "SELECT m.guid, m.text, NULL, m.date, m.is_from_me, h.id, NULL, NULL\n"
        "           FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "          WHERE coalesce(NULL, 0) = 0 AND coalesce(NULL, 0) = 0"}},
      {"notas", fixture::criar_notas, [](db::Database& b) { (void)ler_notas(b); },
       {"SELECT n.Z_PK, n.ZTITLE1, n.ZSNIPPET, n.ZMODIFICATIONDATE1, n.ZIDENTIFIER, d.ZDATA FROM "
        "ZICCLOUDSYNCINGOBJECT n\n"
        "           JOIN ZICNOTEDATA d ON d.ZNOTE = n.Z_PK LEFT JOIN ZICCLOUDSYNCINGOBJECT pasta ON pasta.Z_PK = "
        "n.ZFOLDER\n"
        "          WHERE coalesce(n.ZISPASSWORDPROTECTED, 0) = 0 AND coalesce(n.ZMARKEDFORDELETION, 0) = 0 AND "
        "coalesce(pasta.ZFOLDERTYPE, 0) <> 1"},
       {"SELECT n.Z_PK, n.ZTITLE1, n.ZSNIPPET, n.ZMODIFICATIONDATE1, n.ZIDENTIFIER, d.ZDATA FROM "
        "ZICCLOUDSYNCINGOBJECT n\n"
        "           JOIN ZICNOTEDATA d ON d.ZNOTE = n.Z_PK \n"
        "          WHERE coalesce(NULL, 0) = 0 AND coalesce(NULL, 0) = 0 AND 1 = 1"}},
      {"contatos", fixture::criar_contatos, [](db::Database& b) { (void)ler_contatos(b); },
       {"SELECT trim(coalesce(p.First, '') || ' ' || coalesce(p.Last, '')), coalesce(p.Organization, ''), v.value,\n"
        "                pe.value,\n"
        "                p.Birthday, p.JobTitle\n"
        "           FROM ABPerson p JOIN ABMultiValue v ON v.record_id = p.ROWID AND v.property = 3\n"
        "           LEFT JOIN (SELECT record_id, value FROM (SELECT e.record_id, e.value, row_number() OVER\n"
        "                        (PARTITION BY e.record_id ORDER BY e.UID) AS n FROM ABMultiValue e\n"
        "                        WHERE e.property = 4 AND e.value IS NOT NULL) WHERE n = 1) pe ON pe.record_id = "
        "p.ROWID\n"
        "          WHERE v.value IS NOT NULL"},
       {"SELECT trim(coalesce(p.First, '') || ' ' || coalesce(p.Last, '')), coalesce(p.Organization, ''), v.value,\n"
        "                pe.value,\n"
        "                NULL, NULL\n"
        "           FROM ABPerson p JOIN ABMultiValue v ON v.record_id = p.ROWID AND v.property = 3\n"
        "           LEFT JOIN (SELECT record_id, value FROM (SELECT e.record_id, e.value, row_number() OVER\n"
        "                        (PARTITION BY e.record_id ORDER BY e.UID) AS n FROM ABMultiValue e\n"
        "                        WHERE e.property = 4 AND e.value IS NOT NULL) WHERE n = 1) pe ON pe.record_id = "
        "p.ROWID\n"
        "          WHERE v.value IS NOT NULL"}},
      {"lembretes", fixture::criar_lembretes, [](db::Database& b) { (void)ler_lembretes(b); },
       {"SELECT Z_PK, ZTITLE, ZNOTES, ZDUEDATE, ZCOMPLETED, ZCREATIONDATE, ZCKIDENTIFIER, ZCOMPLETIONDATE, ZALLDAY "
        "FROM ZREMCDREMINDER WHERE coalesce(ZMARKEDFORDELETION, 0) = 0"},
       {"SELECT Z_PK, ZTITLE, ZNOTES, ZDUEDATE, ZCOMPLETED, ZCREATIONDATE, NULL, ZCOMPLETIONDATE, ZALLDAY FROM "
        "ZREMCDREMINDER WHERE coalesce(NULL, 0) = 0"}},
      {"calendario", fixture::criar_calendario, [](db::Database& b) { (void)ler_calendario(b); },
       {"SELECT p.owner_id, p.email, i.address FROM Participant p LEFT JOIN Identity i ON i.ROWID = p.identity_id "
        "WHERE p.entity_type = 7",
        "SELECT ci.ROWID, ci.summary, ci.start_date, ci.end_date, ci.description, l.title, l.address, "
        "ci.creation_date, ci.unique_identifier, ci.UUID, ci.all_day\n"
        "           FROM CalendarItem ci LEFT JOIN Location l ON l.ROWID = ci.location_id WHERE ci.start_date IS NOT "
        "NULL"},
       {"SELECT p.owner_id, p.email, NULL FROM Participant p  WHERE p.entity_type = 7",
        "SELECT ci.ROWID, ci.summary, ci.start_date, ci.end_date, ci.description, l.title, l.address, "
        "ci.creation_date, ci.unique_identifier, ci.UUID, ci.all_day\n"
        "           FROM CalendarItem ci LEFT JOIN Location l ON l.ROWID = ci.location_id WHERE ci.start_date IS NOT "
        "NULL"}},
      {"ligacoes", fixture::criar_ligacoes_whatsapp,
       [](db::Database& b) { (void)ler_ligacoes_whatsapp(b, {}, std::nullopt); },
       {"SELECT e.Z_PK, e.ZDATE, e.ZDURATION, e.ZOUTCOME, e.ZCALLIDSTRING, e.ZGROUPCALLCREATORUSERJIDSTRING, "
        "e.ZGROUPJIDSTRING, a.ZINCOMING, a.ZVIDEO, p.ZJIDSTRING\n"
        "           FROM ZWACDCALLEVENT e\n"
        "           JOIN ZWACDCALLEVENTPARTICIPANT p ON p.Z1PARTICIPANTS = e.Z1CALLEVENTS\n"
        "           LEFT JOIN ZWAAGGREGATECALLEVENT a ON a.Z_PK = e.Z1CALLEVENTS\n"
        "          ORDER BY e.Z_PK"},
       {"SELECT e.Z_PK, e.ZDATE, e.ZDURATION, e.ZOUTCOME, e.ZCALLIDSTRING, e.ZGROUPCALLCREATORUSERJIDSTRING, "
        "e.ZGROUPJIDSTRING, NULL, NULL, p.ZJIDSTRING\n"
        "           FROM ZWACDCALLEVENT e\n"
        "           JOIN ZWACDCALLEVENTPARTICIPANT p ON p.Z1PARTICIPANTS = e.Z1CALLEVENTS\n"
        "           \n"
        "          ORDER BY e.Z_PK"}},
      {"fotos", fixture::criar_fotos,
       [](db::Database& b) {
         (void)ler_albuns(b);
         (void)ler_fotos_do_album(b, "U-1");
       },
       {"SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'GenericAlbum'",
        "SELECT a.ZUUID, a.ZTITLE, (SELECT count(*) FROM Z_26ASSETS j JOIN ZASSET f ON f.Z_PK = j.\"Z_3ASSETS\"\n"
        "                                     WHERE j.\"Z_26ALBUMS\" = a.Z_PK AND coalesce(f.ZTRASHEDSTATE, 0) = 0 AND "
        "coalesce(f.ZHIDDEN, 0) = 0)\n"
        "           FROM ZGENERICALBUM a WHERE a.ZKIND = 2 AND a.ZTITLE IS NOT NULL AND coalesce(a.ZTRASHEDSTATE, 0) = "
        "0 ORDER BY a.ZTITLE",
        "SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'GenericAlbum'",
        "SELECT f.ZDIRECTORY, f.ZFILENAME, f.ZDATECREATED, f.ZKIND FROM ZASSET f\n"
        "           JOIN Z_26ASSETS j ON j.\"Z_3ASSETS\" = f.Z_PK JOIN ZGENERICALBUM a ON a.Z_PK = j.\"Z_26ALBUMS\"\n"
        "          WHERE a.ZUUID = ?1 AND coalesce(f.ZTRASHEDSTATE, 0) = 0 AND coalesce(f.ZHIDDEN, 0) = 0\n"
        "            AND f.ZDIRECTORY IS NOT NULL AND f.ZFILENAME IS NOT NULL"},
       {"SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'GenericAlbum'",
        "SELECT a.ZUUID, a.ZTITLE, (SELECT count(*) FROM Z_25ASSETS j JOIN ZGENERICASSET f ON f.Z_PK = "
        "j.\"Z_34ASSETS\"\n"
        "                                     WHERE j.\"Z_25ALBUMS\" = a.Z_PK AND coalesce(f.ZTRASHEDSTATE, 0) = 0 AND "
        "coalesce(f.ZHIDDEN, 0) = 0)\n"
        "           FROM ZGENERICALBUM a WHERE a.ZKIND = 2 AND a.ZTITLE IS NOT NULL AND coalesce(a.ZTRASHEDSTATE, 0) = "
        "0 ORDER BY a.ZTITLE",
        "SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'GenericAlbum'",
        "SELECT f.ZDIRECTORY, f.ZFILENAME, f.ZDATECREATED, f.ZKIND FROM ZGENERICASSET f\n"
        "           JOIN Z_25ASSETS j ON j.\"Z_34ASSETS\" = f.Z_PK JOIN ZGENERICALBUM a ON a.Z_PK = j.\"Z_25ALBUMS\"\n"
        "          WHERE a.ZUUID = ?1 AND coalesce(f.ZTRASHEDSTATE, 0) = 0 AND coalesce(f.ZHIDDEN, 0) = 0\n"
        "            AND f.ZDIRECTORY IS NOT NULL AND f.ZFILENAME IS NOT NULL"}},
  };
  return c;
}

// Runs the seven cases in both layouts, fourteen databases in all. A deliberate change to a
// reader's SQL has to be repeated in the table, down to its line breaks and indentation.
TEST(SqlDosLeitores, EachReaderSendsItsStatementsByteForByte) {
  for (const CasoDeSql& caso : casos()) {
    for (Layout layout : {Layout::Novo, Layout::Antigo}) {
      // A failure inside the loop would otherwise not tell which reader and layout it came from.
      SCOPED_TRACE(std::string(caso.nome) + (layout == Layout::Novo ? " (novo)" : " (antigo)"));
      // A new folder for each round, since the file name is the same in all of them and a leftover
      // database would have the wrong schema.
      test::TempDir dir;
      const auto arquivo = dir / "banco.sqlite";
      (void)caso.criar(arquivo, layout);
      // The connection returned by criar was discarded at once and is already gone, so the reader
      // sees the database through a connection of its own, and the fixture's statements never
      // reach the trace.
      db::Database banco = reabrir(arquivo);
      // Compares whole lists, so an extra, missing or reordered statement fails just as a changed
      // character does.
      EXPECT_EQ(sql_enviado(banco, caso.ler), layout == Layout::Novo ? caso.novo : caso.antigo);
    }
  }
}

}  // namespace
}  // namespace zeva::celular
