#include "celular/whatsapp_dono.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zeva::celular {
namespace {

using Bytes = std::vector<uint8_t>;

// Property lists written by Python's plistlib, the oracle: `json` is the top object, `formato`
// "FMT_BINARY" or "FMT_XML".
Bytes plist_do_python(const std::string& json, const char* formato = "FMT_BINARY") {
  test::TempDir dir;
  test::write_file(dir / "in.json", json);
  const std::string cmd = "python3 -c 'import json,plistlib,sys; d=json.load(open(sys.argv[1])); "
                          "sys.stdout.buffer.write(plistlib.dumps(d, fmt=plistlib." + std::string(formato) +
                          ", sort_keys=False))' " + (dir / "in.json").string();
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  Bytes out;
  if (!p) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(DonoDoWhatsapp, ReadsTheAccountJidOfBinaryPreferences) {
  EXPECT_EQ(dono_do_plist(plist_do_python(R"({"A": 1, "OwnJabberID": "5511987654321@s.whatsapp.net", "Z": [1, 2]})")),
            "5511987654321@s.whatsapp.net");
  // A UTF-16 string (plistlib writes non-ASCII text that way).
  EXPECT_EQ(dono_do_plist(plist_do_python(R"({"OwnJabberID": "55 11 9876\u00e9@s.whatsapp.net"})")),
            "55 11 9876\xC3\xA9@s.whatsapp.net");
  // More than 14 keys: the count follows the marker as an integer object.
  std::string muitas = "{";
  for (int i = 0; i < 40; ++i) muitas += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  muitas += R"("OwnJabberID": "1@s.whatsapp.net"})";
  EXPECT_EQ(dono_do_plist(plist_do_python(muitas)), "1@s.whatsapp.net");
}

TEST(DonoDoWhatsapp, GivesNoOwnerForOtherShapes) {
  struct Caso {
    const char* nome;
    Bytes arquivo;
  };
  const Caso casos[] = {
      {"a LID owner", plist_do_python(R"({"OwnJabberID": "123456@lid"})")},
      {"another server", plist_do_python(R"({"OwnJabberID": "123@g.us"})")},
      {"the domain alone without @", plist_do_python(R"({"OwnJabberID": "xs.whatsapp.net"})")},
      {"a number value", plist_do_python(R"({"OwnJabberID": 5511})")},
      {"no such key", plist_do_python(R"({"Other": "1@s.whatsapp.net"})")},
      {"a top-level array", plist_do_python(R"(["OwnJabberID", "1@s.whatsapp.net"])")},
      {"an XML property list", plist_do_python(R"({"OwnJabberID": "1@s.whatsapp.net"})", "FMT_XML")},
      {"too short", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
      {"empty", Bytes{}},
  };
  for (const Caso& c : casos) EXPECT_EQ(dono_do_plist(c.arquivo), std::nullopt) << c.nome;
}

// Every single-byte change and every truncation of a real file gives an answer or nothing, never a
// read outside the file (the sanitizers watch).
TEST(DonoDoWhatsapp, SurvivesEveryByteFlipAndTruncation) {
  const Bytes base = plist_do_python(R"({"A": "b", "OwnJabberID": "5511987654321@s.whatsapp.net", "C": [1, "x"]})");
  ASSERT_EQ(dono_do_plist(base), "5511987654321@s.whatsapp.net");
  for (size_t i = 0; i < base.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x0F}, uint8_t{0xD0}, static_cast<uint8_t>(base[i] + 1)}) {
      Bytes b = base;
      b[i] = v;
      (void)dono_do_plist(b);
    }
    (void)dono_do_plist(Bytes(base.begin(), base.begin() + static_cast<long>(i)));
  }
}

}  // namespace
}  // namespace zeva::celular
