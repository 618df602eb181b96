// The backup index on built backup folders: the header test, category lookups, the domain map.
#include "celular/manifesto.hpp"

#include <gtest/gtest.h>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/pastas.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::test::BackupFixture;
using zeva::test::ManifestRow;
using zeva::test::TempDir;

namespace {
// The lookup result is dereferenced with no check, so an id passed here must be one that
// categoria_por_id knows.
const CategoriaDoBackup& categoria(std::string_view id) { return *categoria_por_id(id); }
}  // namespace

// Each case builds a whole backup in a folder of its own, lets make spoil or fill the index, and
// then compares the verdict of conferir_manifesto. A case without an error text must pass. The
// other texts split in two: an index that is missing, too short or without the SQLite header
// counts as encrypted, while one with the header but no readable Files table counts as an
// incomplete copy.
TEST(ManifestCheck, PlainSqliteIndexPassesAndOthersGetTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(BackupFixture&)> make;
    std::optional<std::string_view> error;
  };
  // The length is given because the header ends in a NUL byte: the literal read as a C string
  // would stop after 15 characters, and the case that cuts the header to 15 bytes would then cut
  // nothing.
  const std::string header("SQLite format 3\0", 16);
  const Case cases[] = {
      {"index with rows", [](BackupFixture& f) { f.add_row("HomeDomain", "Library/SMS/sms.db"); }, std::nullopt},
      {"empty Files table", [](BackupFixture&) {}, std::nullopt},
      {"missing index", [](BackupFixture& f) { fs::remove(f.manifest()); }, TEXTO_BACKUP_CRIPTOGRAFADO},
      {"15 bytes of the header", [&](BackupFixture& f) { f.write_manifest_bytes(header.substr(0, 15)); },
       TEXTO_BACKUP_CRIPTOGRAFADO},
      {"encrypted-looking bytes",
       [](BackupFixture& f) {
         std::string b(8192, '\0');
         // A fixed formula keeps the bytes the same in each run. Byte 0 is 13 and byte 1 is (7919
         // + 13) & 0xFF = 252, so the comparison with the header already fails at its first
         // letter.
         for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7919u + 13u) & 0xFF);
         f.write_manifest_bytes(b);
       },
       TEXTO_BACKUP_CRIPTOGRAFADO},
      {"header then garbage", [&](BackupFixture& f) { f.write_manifest_bytes(header + std::string(4000, 'x')); },
       TEXTO_COPIA_INCOMPLETA},
      {"no Files table", [](BackupFixture& f) { f.execute_on_manifest("DROP TABLE Files;"); }, TEXTO_COPIA_INCOMPLETA},
      {"index is a folder",
       [](BackupFixture& f) {
         // The fixture has already written an index file under this name, and a folder cannot be
         // created over a file, so the file goes first.
         fs::remove(f.manifest());
         fs::create_directory(f.manifest());
       },
       TEXTO_BACKUP_CRIPTOGRAFADO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    BackupFixture f(t / "udid");
    c.make(f);
    auto r = conferir_manifesto(f.folder());
    if (c.error) {
      // An ASSERT leaves the whole test, so the cases after a wrong pass do not run; the trace
      // above tells which case it was.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// Four rows come close to the wanted one and differ in one respect each: the -wal ending, the -shm
// ending, the domain, and flags 2 instead of 1. A lookup that dropped one of these conditions
// would return an extra path or the wrong one.
TEST(CategoryFiles, ExactPathSkipsCompanionsOtherFlagsAndFilesThePhoneDidNotSend) {
  TempDir t;
  BackupFixture f(t / "udid");
  fs::path sms = f.add_file("HomeDomain", "Library/SMS/sms.db", "db");
  f.add_file("HomeDomain", "Library/SMS/sms.db-wal", "wal");
  f.add_file("HomeDomain", "Library/SMS/sms.db-shm", "shm");
  f.add_file("CameraRollDomain", "Library/SMS/sms.db", "other domain");
  // Same path pattern, but a folder row, and a lower-case twin that LIKE also matches.
  f.add_row(ManifestRow{"ffff00", "HomeDomain", "Library/SMS/sms.db", 2});
  // The twin is wanted in the result, after the first file: the paths part at their first letter,
  // and 'L' (0x4C) sorts before 'l' (0x6C).
  fs::path twin = f.add_file("HomeDomain", "library/sms/SMS.DB", "twin");
  auto r = arquivos_da_categoria(f.folder(), categoria("sms"));
  ASSERT_TRUE(r) << r.error();
  // LIKE ignores ASCII case; ORDER BY relativePath sorts upper case first.
  EXPECT_EQ(*r, (std::vector<fs::path>{sms, twin}));

  // A file that is empty, missing, a folder, or named by a fileID that is not hexadecimal is dropped.
  TempDir t2;
  // A second backup starts with no rows, so an empty result here cannot be blamed on or hidden by
  // the files above.
  BackupFixture g(t2 / "udid");
  g.add_file("HomeDomain", "Library/SMS/sms.db", "");
  auto r2 = arquivos_da_categoria(g.folder(), categoria("sms"));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->empty());
  // Clears the row of the empty file, so that the next result rests on the rows below alone.
  g.execute_on_manifest("DELETE FROM Files;");
  g.add_row("HomeDomain", "Library/SMS/sms.db");  // no local file
  // A fileID becomes part of a path on disk, and dots and slashes in it would lead out of the
  // backup folder.
  g.add_row(ManifestRow{"../../etc", "HomeDomain", "Library/SMS/sms.db", 1});
  // This id is well formed and its path exists, but as a folder, so a test for existence alone
  // would let it through.
  g.add_row(ManifestRow{"abcdef", "HomeDomain", "Library/SMS/sms.db", 1});
  fs::create_directories(g.local_path("abcdef"));
  // Ids of the wrong column type: a NULL, and a blob whose bytes 61 62 63 would spell the
  // well-formed id abc if read as text. Such rows must be dropped one by one without turning the
  // lookup into an error.
  g.execute_on_manifest("INSERT INTO Files VALUES (NULL, 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);"
                        "INSERT INTO Files VALUES (X'616263', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);");
  auto r3 = arquivos_da_categoria(g.folder(), categoria("sms"));
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_TRUE(r3->empty());
}

// The files are added in the reverse of the expected order, so insertion order cannot pass for
// sorting. HomeDomain comes first because the category lists its domains in that order, and paths
// are sorted only within a domain: Data-A, Data-Z, then Data-B of the group.
TEST(CategoryFiles, RemindersPatternWalksBothDomainsInOrder) {
  TempDir t;
  BackupFixture f(t / "udid");
  fs::path g2 = f.add_file("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-B.sqlite", "b");
  fs::path h2 = f.add_file("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-Z.sqlite", "z");
  fs::path h1 = f.add_file("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-A.sqlite", "a");
  f.add_file("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-A.sqlite-wal", "w");
  f.add_file("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-A.sqlite-shm", "s");
  f.add_file("HomeDomain", "Library/Reminders/Container_v1/Stores/Other.sqlite", "o");
  auto r = arquivos_da_categoria(f.folder(), categoria("lembretes"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<fs::path>{h1, h2, g2}));

  // A category with no rows in the index is a success with an empty list, which callers can tell
  // from an index that could not be read.
  auto none = arquivos_da_categoria(f.folder(), categoria("notas"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Three indexes that cannot be used, each failing at a different point: no file to open, a Files
// that fails when it is read, and a file that is no database past its header.
TEST(CategoryFiles, UnreadableIndexGivesSqliteText) {
  TempDir t;
  fs::create_directories(t / "udid");
  auto missing = arquivos_da_categoria(t / "udid", categoria("sms"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  // SQLite can create a missing file when it opens it. The lookup must open without that, or it
  // would leave an empty index in the folder.
  EXPECT_FALSE(fs::exists(t / "udid" / "Manifest.db"));

  BackupFixture f(t / "hostile");
  // A phone-made index whose Files is a view that would load code.
  f.execute_on_manifest("DROP TABLE Files;"
                        "CREATE VIEW Files AS SELECT load_extension('/tmp/x.so') AS fileID, 'HomeDomain' AS domain,"
                        " 'Library/SMS/sms.db' AS relativePath, 1 AS flags;");
  auto hostile = arquivos_da_categoria(f.folder(), categoria("sms"));
  // The step fails inside the collector, which ends the list without an error; nothing was loaded.
  if (hostile) EXPECT_TRUE(hostile->empty());
  else EXPECT_NE(hostile.error().find("unsafe"), std::string::npos) << hostile.error();

  // The first 16 bytes look right, so the failure has to come from SQLite itself. Its wording is
  // not pinned, only that some text reaches the caller.
  f.write_manifest_bytes(std::string("SQLite format 3\0", 16) + std::string(2000, '\x01'));
  auto garbage = arquivos_da_categoria(f.folder(), categoria("sms"));
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().empty());
}

// Goes from a udid to open databases, where the tests above stop at paths. The three calls at the
// end keep apart a refused udid, a phone without files of the category and a phone without a
// backup folder.
TEST(CategoryInventory, OpensEveryDatabaseOfAPhone) {
  TempDir t;
  zeva::AppPaths p = zeva::AppPaths::under(t.path(), "com.zeva.crm");
  // The inventory is given only the app paths and the udid, so the fixture has to be built at the
  // very folder that pasta_do_udid works out from them.
  fs::path pasta = *pasta_do_udid(p, "abc-123");
  BackupFixture f(pasta);
  ASSERT_TRUE(marcar_backup_completo(pasta));
  f.add_database("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-1.sqlite",
                 "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER); INSERT INTO ZREMCDREMINDER VALUES (1), (2);");
  f.add_database("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-2.sqlite",
                 "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER); INSERT INTO ZREMCDREMINDER VALUES (3);");
  auto bancos = inventario_da_categoria(p, "abc-123", categoria("lembretes"));
  ASSERT_TRUE(bancos) << bancos.error();
  ASSERT_EQ(bancos->size(), 2u);
  int64_t total = 0;
  // The category brings its own counting query, run here on each database: 2 rows in the first and
  // 1 in the second make 3. A query that fails adds 0 and so shows up as a wrong total.
  for (auto& b : *bancos) total += b.query_int(std::string(categoria("lembretes").contagem)).value_or(0);
  EXPECT_EQ(total, 3);

  // The slash makes the udid invalid. In contrast, fff is made of hex digits and passes that
  // check, so the last call gets as far as opening an index that is not there.
  EXPECT_EQ(inventario_da_categoria(p, "abc/123", categoria("sms")).error(), "aparelho inválido");
  auto none = inventario_da_categoria(p, "abc-123", categoria("sms"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(inventario_da_categoria(p, "fff", categoria("sms")).error(), "unable to open database file");
}

// Two of the six rows belong in the map. The folder row, the row of another domain, the NULL id
// and the blob path are left out. The kept rows have no file on disk, so the map reflects the
// index alone, unlike the category lookup, which drops a row whose file is missing.
TEST(DomainMap, MapsEveryFileOfOneDomain) {
  TempDir t;
  BackupFixture f(t / "udid");
  const std::string wa = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
  f.add_row(wa, "ChatStorage.sqlite");
  f.add_row(wa, "Message/Media/a.jpg");
  f.add_row(wa, "Message", 2);
  f.add_row("HomeDomain", "Library/SMS/sms.db");
  f.execute_on_manifest("INSERT INTO Files VALUES (NULL, '" + wa + "', 'null-id', 1, NULL);"
                        "INSERT INTO Files VALUES ('abc1', '" + wa + "', X'6162', 1, NULL);");
  auto m = arquivos_do_dominio(f.folder(), wa);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->file_id("ChatStorage.sqlite"), BackupFixture::file_id(wa, "ChatStorage.sqlite"));
  EXPECT_EQ(m->file_id("Message/Media/a.jpg"), BackupFixture::file_id(wa, "Message/Media/a.jpg"));
  // A path left out of the map reads as absent; it gives neither an error nor an empty id.
  EXPECT_EQ(m->file_id("Message"), std::nullopt);

  EXPECT_EQ(arquivos_do_dominio(t / "nowhere", wa).error(), "unable to open database file");
}

// The view takes over the name Files, so the query still compiles and fails only when it steps
// onto a HomeDomain row. The smallest 64-bit integer has no positive counterpart, which makes abs
// overflow. It is written as a subtraction because SQLite would read 9223372036854775808 as a real
// number, and abs of a real does not fail.
TEST(CategoryFiles, AStepFailureEndsOnlyThatDomainsList) {
  TempDir t;
  BackupFixture f(t / "udid");
  f.add_file("HomeDomain", "Library/Reminders/Container_v1/Stores/Data-A.sqlite", "a");
  fs::path group = f.add_file("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-B.sqlite", "b");
  // Reading a HomeDomain row fails at run time (an integer overflow), the other domain reads well.
  f.execute_on_manifest("ALTER TABLE Files RENAME TO RealFiles;"
                        "CREATE VIEW Files AS SELECT fileID, domain, relativePath, flags FROM RealFiles"
                        " WHERE CASE WHEN domain = 'HomeDomain' THEN abs(-9223372036854775807 - 1) ELSE 1 END;");
  auto r = arquivos_da_categoria(f.folder(), categoria("lembretes"));
  ASSERT_TRUE(r) << r.error();
  // Data-A is a good file on disk, yet it is lost with its domain, and the call still succeeds
  // with what the other domain gave.
  EXPECT_EQ(*r, (std::vector<fs::path>{group}));
}
