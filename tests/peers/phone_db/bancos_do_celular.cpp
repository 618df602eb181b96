/*
 * Builds throwaway SQLite databases with the phone's schemas, fills them row by row, and encodes
 * the blobs that some of their cells hold. The criar_ functions put together the SQL, by layout
 * where there is one, and hand it to criar, which replaces the file and returns the open
 * connection. The caller passes that connection to inserir or inserir_id to add rows. Note bodies
 * go through protobuf_de_nota and then comprimir, while attributed_body stands alone. A failure to
 * create, insert or compress ends the process through falhou, so callers have no error to handle.
 */
#include "peers/phone_db/bancos_do_celular.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <zlib.h>

namespace zeva::fixture {
namespace {

// A string_view need not end in a NUL, so both are printed with an explicit length.
[[noreturn]] void falhou(std::string_view onde, std::string_view erro) {
  std::fprintf(stderr, "fixture %.*s: %.*s\n", static_cast<int>(onde.size()), onde.data(),
               static_cast<int>(erro.size()), erro.data());
  std::abort();
}

// The old file goes first, since CREATE TABLE fails on a table that already exists. The error_code
// overload keeps remove from throwing, and its outcome is ignored: if the file could not be
// removed, the schema step below is what reports it.
db::Database criar(const std::filesystem::path& arquivo, std::string_view schema) {
  std::error_code ec;
  std::filesystem::remove(arquivo, ec);
  db::ReadWriteOptions o;
  o.untrusted = false;
  auto banco = db::Database::open_read_write(arquivo, o);
  if (!banco) falhou(arquivo.string(), banco.error());
  // Fixtures are rebuilt for every test: no need to survive a power cut, and no fsync per row.
  auto rapido = banco->execute("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
  if (!rapido) falhou(arquivo.string(), rapido.error());
  auto r = banco->execute(schema);
  if (!r) falhou(arquivo.string(), r.error());
  // The connection lives inside the result object, so it has to be moved out explicitly.
  return std::move(*banco);
}

// Core Data's bookkeeping columns, which every Z table carries.
constexpr std::string_view kZ = "Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER";

}  // namespace

void inserir(db::Database& banco, std::string_view tabela,
             std::initializer_list<std::pair<std::string_view, Valor>> colunas) {
  (void)inserir_id(banco, tabela, colunas);
}

// Works in two passes over the same list: the first writes the column names and numbered
// placeholders, the second binds the values under the same numbers. Columns guid and text of table
// message give INSERT INTO "message" ("guid", "text") VALUES (?1, ?2). Only values are bound; the
// table and column names are pasted between quotes, so they must not contain a double quote.
int64_t inserir_id(db::Database& banco, std::string_view tabela,
                   std::initializer_list<std::pair<std::string_view, Valor>> colunas) {
  std::string nomes, marcas;
  int i = 0;
  for (const auto& [nome, valor] : colunas) {
    (void)valor;
    // The test sees the count before the increment, so the first column gets no comma, and i is
    // already 1 when its placeholder is written, as SQLite numbers parameters from 1.
    if (i++) { nomes += ", "; marcas += ", "; }
    nomes += fmt::format("\"{}\"", nome);
    marcas += fmt::format("?{}", i);
  }
  // SQLite does not accept an empty column list, so a row without values needs the DEFAULT VALUES
  // form.
  const std::string sql = colunas.size() == 0 ? fmt::format("INSERT INTO \"{}\" DEFAULT VALUES", tabela)
                                              : fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", tabela, nomes, marcas);
  auto st = banco.prepare(sql);
  if (!st) falhou(sql, st.error());
  i = 0;
  for (const auto& [nome, valor] : colunas) {
    (void)nome;
    ++i;
    Result<void> r;
    // Each alternative of Valor goes to the bind call of its own storage class, and the column's
    // affinity then decides how SQLite stores it. The final else takes the one type left, the byte
    // vector; a type added to Valor would also land there unless it gets its own branch.
    std::visit([&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, Nulo>) r = st->bind_null(i);
      else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) r = st->bind_int(i, v);
      else if constexpr (std::is_same_v<T, double>) r = st->bind_real(i, v);
      else if constexpr (std::is_same_v<T, std::string>) r = st->bind_text(i, v);
      else if constexpr (std::is_same_v<T, const char*>) r = st->bind_text(i, v);
      else r = st->bind_blob(i, v);
    }, valor);
    if (!r) falhou(sql, r.error());
  }
  // The row is written here, so broken constraints show up at this point: a second message with
  // the same guid aborts the test.
  auto s = st->step();
  if (!s) falhou(sql, s.error());
  // The rowid belongs to this connection, so it must be read before another insert on it. If the
  // query itself fails the result is 0.
  return banco.query_int("SELECT last_insert_rowid()").value_or(0);
}

// Rows that refer to each other need the ids from inserir_id: handle_id in message holds the ROWID
// of a handle, and the join tables of the newer layout pair the ROWIDs of chats with those of
// messages and handles.
db::Database criar_sms(const std::filesystem::path& arquivo, Layout layout) {
  if (layout == Layout::Antigo) {
    // Before the conversation joins, reactions and the rich-text body.
    return criar(arquivo, R"(
      CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE, text TEXT,
        replace INTEGER DEFAULT 0, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT,
        service TEXT, date INTEGER, date_read INTEGER, date_delivered INTEGER,
        is_from_me INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0);
      CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,
        country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, UNIQUE (id, service));
    )");
  }
  // A handle is unique by id and service together, so the same number may appear once for each
  // service. In the join tables a repeated pair is rejected.
  return criar(arquivo, R"(
    CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE, text TEXT,
      replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT,
      country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0,
      service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER,
      date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0,
      is_finished INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0,
      item_type INTEGER DEFAULT 0, group_title TEXT, associated_message_guid TEXT,
      associated_message_type INTEGER DEFAULT 0, destination_caller_id TEXT);
    CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,
      country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT,
      UNIQUE (id, service));
    CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
      style INTEGER, state INTEGER, chat_identifier TEXT, service_name TEXT, display_name TEXT);
    CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
      message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0,
      PRIMARY KEY (chat_id, message_id));
    CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
      handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE (chat_id, handle_id));
    CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join (message_id);
    CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join (handle_id);
  )");
}

// In both layouts notes and folders share one table, and the compressed body sits apart in
// ZICNOTEDATA, whose ZNOTE points back to the note. The shared columns kZ are filled in once for
// each table, so the number of arguments must follow the number of tables.
db::Database criar_notas(const std::filesystem::path& arquivo, Layout layout) {
  if (layout == Layout::Antigo) {
    // Before folder types and the password and deletion flags.
    return criar(arquivo, fmt::format(R"(
      CREATE TABLE ZICCLOUDSYNCINGOBJECT ({}, ZFOLDER INTEGER, ZNOTEDATA INTEGER,
        ZCREATIONDATE1 TIMESTAMP, ZMODIFICATIONDATE1 TIMESTAMP, ZIDENTIFIER VARCHAR,
        ZSNIPPET VARCHAR, ZTITLE1 VARCHAR, ZTITLE2 VARCHAR);
      CREATE TABLE ZICNOTEDATA ({}, ZNOTE INTEGER, ZDATA BLOB);
    )", kZ, kZ));
  }
  return criar(arquivo, fmt::format(R"(
    CREATE TABLE ZICCLOUDSYNCINGOBJECT ({}, ZISPASSWORDPROTECTED INTEGER, ZMARKEDFORDELETION INTEGER,
      ZFOLDER INTEGER, ZFOLDERTYPE INTEGER, ZNOTEDATA INTEGER, ZPARENT INTEGER,
      ZCREATIONDATE1 TIMESTAMP, ZMODIFICATIONDATE1 TIMESTAMP, ZIDENTIFIER VARCHAR,
      ZSNIPPET VARCHAR, ZTITLE1 VARCHAR, ZTITLE2 VARCHAR);
    CREATE TABLE ZICNOTEDATA ({}, ZNOTE INTEGER, ZCRYPTOTAG BLOB, ZDATA BLOB);
    CREATE INDEX ZICNOTEDATA_ZNOTE_INDEX ON ZICNOTEDATA (ZNOTE);
  )", kZ, kZ));
}

// The text in extras starts with a comma because it is pasted after the last fixed column; the
// older layout pastes nothing there.
db::Database criar_contatos(const std::filesystem::path& arquivo, Layout layout) {
  // Birthday is a TEXT column holding the seconds since 2001 as a decimal number.
  const std::string extras = layout == Layout::Novo ? ", Birthday TEXT, JobTitle TEXT, Nickname TEXT" : "";
  return criar(arquivo, fmt::format(R"(
    CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
      FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT,
      Note TEXT, Kind INTEGER, CreationDate INTEGER, ModificationDate INTEGER{});
    CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
      identifier INTEGER, label INTEGER, value TEXT, guid TEXT);
    CREATE INDEX ABMultiValueRecord ON ABMultiValue (record_id);
  )", extras));
}

db::Database criar_lembretes(const std::filesystem::path& arquivo, Layout layout) {
  // Here the comma comes last, because the text lands between ZFLAGGED and ZPRIORITY. In the older
  // layout it is empty and the two columns simply follow each other.
  const std::string novos = layout == Layout::Novo ? " ZMARKEDFORDELETION INTEGER, ZCKIDENTIFIER VARCHAR," : "";
  return criar(arquivo, fmt::format(R"(
    CREATE TABLE ZREMCDREMINDER ({}, ZALLDAY INTEGER, ZCOMPLETED INTEGER, ZFLAGGED INTEGER,{}
      ZPRIORITY INTEGER, ZLIST INTEGER, ZCOMPLETIONDATE TIMESTAMP, ZCREATIONDATE TIMESTAMP,
      ZDUEDATE TIMESTAMP, ZLASTMODIFIEDDATE TIMESTAMP, ZNOTES VARCHAR, ZTITLE VARCHAR);
  )", kZ, novos));
}

db::Database criar_calendario(const std::filesystem::path& arquivo, Layout layout) {
  if (layout == Layout::Antigo) {
    // Before participants pointed at a shared Identity row.
    return criar(arquivo, R"(
      CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, summary TEXT,
        location_id INTEGER, description TEXT, start_date REAL, start_tz TEXT, end_date REAL,
        all_day INTEGER, calendar_id INTEGER, unique_identifier TEXT, UUID TEXT, creation_date REAL);
      CREATE TABLE Location (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, address TEXT,
        latitude REAL, longitude REAL);
      CREATE TABLE Participant (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, entity_type INTEGER,
        type INTEGER, status INTEGER, role INTEGER, owner_id INTEGER, email TEXT, UUID TEXT);
    )");
  }
  // The newer layout keeps email on the participant and also adds identity_id, which refers to a
  // row of Identity, so a test can fill either one or both.
  return criar(arquivo, R"(
    CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, summary TEXT,
      location_id INTEGER, description TEXT, start_date REAL, start_tz TEXT, end_date REAL,
      all_day INTEGER, calendar_id INTEGER, orig_item_id INTEGER DEFAULT 0, status INTEGER,
      unique_identifier TEXT, url TEXT, UUID TEXT, creation_date REAL, last_modified REAL,
      organizer_id INTEGER DEFAULT 0, has_attendees INTEGER);
    CREATE TABLE Location (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, address TEXT,
      latitude REAL, longitude REAL, item_owner_id INTEGER);
    CREATE TABLE Participant (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, entity_type INTEGER,
      type INTEGER, status INTEGER, pending_status INTEGER, role INTEGER, identity_id INTEGER,
      owner_id INTEGER, UUID TEXT, email TEXT, phone_number TEXT, is_self INTEGER);
    CREATE TABLE Identity (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, display_name TEXT, address TEXT,
      first_name TEXT, last_name TEXT);
  )");
}

// These four functions are the one source of the names that change with the layout. Tests that
// insert photos or album links should ask them, so that their rows match the tables criar_fotos
// made. The number here must agree with the one inside coluna_album, because criar_fotos builds
// that column name from the number alone.
int entidade_de_album(Layout layout) { return layout == Layout::Novo ? 26 : 25; }
const char* tabela_de_fotos(Layout layout) { return layout == Layout::Novo ? "ZASSET" : "ZGENERICASSET"; }
const char* coluna_album(Layout layout) { return layout == Layout::Novo ? "Z_26ALBUMS" : "Z_25ALBUMS"; }
const char* coluna_foto(Layout layout) { return layout == Layout::Novo ? "Z_3ASSETS" : "Z_34ASSETS"; }

// Core Data puts entity numbers into table and column names, so the SQL is assembled from them.
// For Novo, {0} is 26: the link table becomes Z_26ASSETS, and Z_PRIMARYKEY gets GenericAlbum as 26
// and Album as 27 with 26 as its parent. A reader can therefore find the number by name. The call
// foto.substr(2) drops the leading "Z_", turning Z_3ASSETS into the 3ASSETS that follows Z_FOK_.
db::Database criar_fotos(const std::filesystem::path& arquivo, Layout layout) {
  const int ent = entidade_de_album(layout);
  const std::string foto = coluna_foto(layout);
  return criar(arquivo, fmt::format(R"(
    CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
    INSERT INTO Z_PRIMARYKEY VALUES (3, 'Asset', 0, 0), ({0}, 'GenericAlbum', 0, 0), ({0} + 1, 'Album', {0}, 0);
    CREATE TABLE {1} ({2}, ZKIND INTEGER, ZTRASHEDSTATE INTEGER, ZHIDDEN INTEGER, ZFAVORITE INTEGER,
      ZDATECREATED TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR,
      ZUUID VARCHAR);
    CREATE TABLE ZGENERICALBUM ({2}, ZKIND INTEGER, ZTRASHEDSTATE INTEGER, ZCACHEDCOUNT INTEGER,
      ZCREATIONDATE TIMESTAMP, ZTITLE VARCHAR, ZUUID VARCHAR);
    CREATE TABLE Z_{0}ASSETS (Z_{0}ALBUMS INTEGER, {3} INTEGER, Z_FOK_{4} INTEGER,
      PRIMARY KEY (Z_{0}ALBUMS, {3}));
  )", ent, tabela_de_fotos(layout), kZ, foto, foto.substr(2)));
}

db::Database criar_ligacoes_whatsapp(const std::filesystem::path& arquivo, Layout layout) {
  // This is formatted separately and inserted whole as {1}; for the older layout it is empty and
  // only blank space remains in the SQL.
  const std::string agregado = layout == Layout::Novo
      ? fmt::format("CREATE TABLE ZWAAGGREGATECALLEVENT ({}, ZINCOMING INTEGER, ZMISSED INTEGER, ZVIDEO INTEGER, "
                    "ZFIRSTDATE TIMESTAMP);", kZ)
      : std::string();
  return criar(arquivo, fmt::format(R"(
    CREATE TABLE ZWACDCALLEVENT ({0}, ZBYTESRECEIVED INTEGER, ZBYTESSENT INTEGER, ZOUTCOME INTEGER,
      Z1CALLEVENTS INTEGER, ZDATE TIMESTAMP, ZDURATION FLOAT, ZCALLIDSTRING VARCHAR,
      ZGROUPCALLCREATORUSERJIDSTRING VARCHAR, ZGROUPJIDSTRING VARCHAR);
    CREATE TABLE ZWACDCALLEVENTPARTICIPANT ({0}, ZOUTCOME INTEGER, Z1PARTICIPANTS INTEGER,
      ZJIDSTRING VARCHAR);
    {1}
  )", kZ, agregado));
}

db::Database criar_lids_whatsapp(const std::filesystem::path& arquivo) {
  return criar(arquivo, fmt::format(R"(
    CREATE TABLE ZWAZACCOUNT ({}, ZCREATEDAT TIMESTAMP, ZIDENTIFIER VARCHAR, ZPHONENUMBER VARCHAR,
      ZUSERNAME VARCHAR);
  )", kZ));
}

// Compresses in a single deflate call, which works only because the output buffer is sized for the
// worst case beforehand. Empty input is fine and still gives a complete stream. Sizes pass through
// zlib's 32-bit counters, so the input must stay below 4 GiB.
std::vector<uint8_t> comprimir(std::span<const uint8_t> dados, bool zlib) {
  z_stream z{};
  // The window is 15 bits in both cases; adding 16 asks zlib for a gzip header and trailer in
  // place of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, zlib ? 15 : 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    falhou("comprimir", "deflateInit2");
  std::vector<uint8_t> out(deflateBound(&z, dados.size()) + 64);
  // zlib declares the input pointer as non-const but does not write through it.
  z.next_in = const_cast<Bytef*>(dados.data());
  z.avail_in = static_cast<uInt>(dados.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, anything other than Z_STREAM_END means the output is incomplete, so even Z_OK
  // counts as a failure here.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) falhou("comprimir", "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {
// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. The
// value 300 becomes 0xAC 0x02: its low seven bits are 0x2C, and 2 is left after the shift. Zero
// still writes one byte.
void varint(std::vector<uint8_t>& o, uint64_t v) {
  while (v >= 0x80) { o.push_back(static_cast<uint8_t>(v | 0x80)); v >>= 7; }
  o.push_back(static_cast<uint8_t>(v));
}
// The tag is the field number shifted by three plus wire type 2, which means length-delimited, so
// field 2 gives 0x12. The body's length follows as a varint.
void campo(std::vector<uint8_t>& o, uint32_t n, std::span<const uint8_t> corpo) {
  varint(o, (uint64_t{n} << 3) | 2);
  varint(o, corpo.size());
  o.insert(o.end(), corpo.begin(), corpo.end());
}
}  // namespace

// Built from the inside out, because each enclosing field starts with the length of its finished
// body. For the text "oi" the innermost level takes 14 bytes, the middle one 25 (9 for the
// fixed64, 2 for tag and length, then the 14) and the whole document 29.
std::vector<uint8_t> protobuf_de_nota(std::string_view texto) {
  // Field 2 > field 3 > field 2, with the neighbours a real document has (a version varint, a
  // fixed64 and attribute runs after the text) so that the walker has something to skip.
  std::vector<uint8_t> nivel3;
  varint(nivel3, (1 << 3) | 0);
  varint(nivel3, 0);
  campo(nivel3, 2, std::span(reinterpret_cast<const uint8_t*>(texto.data()), texto.size()));
  // The run is constant and does not follow the length of texto.
  const uint8_t run[] = {0x08, 0x05, 0x12, 0x02, 0x08, 0x00};
  campo(nivel3, 5, run);
  std::vector<uint8_t> nivel2;
  // Wire type 1 promises exactly eight bytes, which the loop supplies as zeros.
  varint(nivel2, (1 << 3) | 1);
  for (int i = 0; i < 8; ++i) nivel2.push_back(0);
  campo(nivel2, 3, nivel3);
  std::vector<uint8_t> doc;
  varint(doc, (1 << 3) | 0);
  varint(doc, 0);
  campo(doc, 2, nivel2);
  return doc;
}

std::vector<uint8_t> corpo_de_nota(std::string_view texto, bool zlib) { return comprimir(protobuf_de_nota(texto), zlib); }

std::vector<uint8_t> attributed_body(std::string_view texto) {
  // The stream's header, the class chain NSAttributedString < NSObject, NSString, and the 5 bytes before
  // the length marker. (One range: g++ 12 warns falsely about a vector that grows from its first bytes.)
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length; built from a plain pointer, the view would end at the
  // first zero byte inside the header.
  constexpr std::string_view cabeca =
      "\x04\x0B" "streamtyped" "\x81\xE8\x03\x84\x01\x40\x84\x84\x84\x12" "NSAttributedString"
      "\x00\x84\x84\x08" "NSObject" "\x00\x85\x92\x84\x84\x84\x08" "NSString" "\x01\x94\x84\x01\x2B"sv;
  std::vector<uint8_t> o(cabeca.begin(), cabeca.end());
  // The length counts bytes, not characters, so an accented letter in UTF-8 counts as two.
  const size_t n = texto.size();
  // A text of 5 bytes gets the single byte 0x05, one of 200 gets 0x81 0xC8 0x00, and one of 70000
  // gets 0x82 0x70 0x11 0x01 0x00. From 0x80 on a marker is needed, since the plain byte would be
  // mistaken for one.
  if (n < 0x80) {
    o.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    o.push_back(0x81);
    o.push_back(static_cast<uint8_t>(n & 0xFF));
    o.push_back(static_cast<uint8_t>(n >> 8));
  } else {
    o.push_back(0x82);
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  o.insert(o.end(), texto.begin(), texto.end());
  // More bytes follow the text, so a reader has to stop by the length and not at the end of the
  // blob.
  const uint8_t fim[] = {0x86, 0x84, 0x02, 'i', 'I', 0x01};
  o.insert(o.end(), std::begin(fim), std::end(fim));
  return o;
}

}  // namespace zeva::fixture
