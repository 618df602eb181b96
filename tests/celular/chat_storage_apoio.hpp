// WhatsApp's message database as the app keeps it (Core Data tables and declared types, so SQLite's
// affinity stores values as the app does), and the rows the command tests need.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zeva::celular::testing {

inline constexpr std::string_view kEsquemaDoChat = R"(
CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);
CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZMEMBERJID VARCHAR);
CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMEDIALOCALPATH VARCHAR, ZFILESIZE INTEGER, ZTITLE VARCHAR,
  ZMOVIEDURATION FLOAT, ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZVCARDNAME VARCHAR, ZVCARDSTRING VARCHAR);
CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZMEDIAITEM INTEGER,
  ZISFROMME INTEGER, ZMESSAGETYPE INTEGER, ZMESSAGEDATE TIMESTAMP, ZSTANZAID VARCHAR, ZTEXT VARCHAR);
CREATE TABLE ZWAPROFILEPICTUREITEM (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZPATH VARCHAR, ZREQUESTDATE TIMESTAMP);
)";

// `n` text messages with row numbers 1..n in one chat ("M{i}", "texto {i}").
inline std::string mensagens_em_serie(int n) {
  return fmt::format(
      "INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, '5511999990000@s.whatsapp.net');\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})\n"
      "INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE, ZSTANZAID, ZTEXT)\n"
      "  SELECT i, 1, i % 2, 0, 700000000 + i, 'M' || i, 'texto ' || i FROM n;\n",
      n);
}

}  // namespace zeva::celular::testing
