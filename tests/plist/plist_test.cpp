#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "plist/plist.hpp"
#include "support/desktop_locale.hpp"
#include "support/test_support.hpp"

namespace zeva::plist {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> read_bytes(const fs::path& p) { return bytes_of(test::read_file(p)); }

std::string bits_hex(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return fmt::format("{:016x}", b);
}

// The oracle's canonical form (see plist_oracle.py).
json canon(const Value& v) {
  switch (v.type()) {
    case Type::Boolean: return {{"bool", *v.as_bool()}};
    case Type::Integer: return {{"int", v.as_integer()->to_string()}};
    case Type::Real: return {{"real", bits_hex(v.as_real()->value)}};
    case Type::Date: return {{"date", bits_hex(v.as_date()->since_2001)}};
    case Type::Data: return {{"data", hex_lower(v.as_data()->bytes)}};
    case Type::String: return {{"str", *v.as_string()}};
    case Type::Uid: return {{"uid", v.as_uid()->value}};
    case Type::Array: {
      json a = json::array();
      for (const auto& x : *v.as_array()) a.push_back(canon(x));
      return {{"array", a}};
    }
    case Type::Dictionary: {
      json a = json::array();
      for (const auto& e : *v.as_dictionary()) a.push_back(json::array({e.key, canon(e.value)}));
      return {{"dict", a}};
    }
  }
  return nullptr;
}

fs::path oracle_script() { return test::source_dir() / "tests/plist/plist_oracle.py"; }

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Both directions against plistlib: its files read by us, and our files read by it.
TEST(PlistGolden, RoundTripsWithPythonPlistlibBothWays) {
  test::TempDir dir;
  ASSERT_EQ(std::system(fmt::format("python3 '{}' make '{}'", oracle_script().string(), dir.path().string()).c_str()), 0);
  const json table = json::parse(test::read_file(dir / "cases.json"));
  ASSERT_GE(table.size(), 15u);

  std::vector<std::string> ours;
  std::vector<json> expected;
  for (const auto& [name, c] : table.items()) {
    SCOPED_TRACE(name);
    const json& want = c["value"];
    std::vector<std::string> forms = {"bin"};
    if (c["xml"].get<bool>()) forms.push_back("xml");
    for (const auto& form : forms) {
      auto v = read(read_bytes(dir / (name + "." + form)));
      ASSERT_TRUE(v) << form << ": " << v.error().message;
      EXPECT_EQ(canon(*v), want) << form;

      auto bin = write_binary(*v);
      ASSERT_TRUE(bin) << bin.error().message;
      auto again = read_binary(*bin);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(*again, *v) << "our binary form reads back the same";
      const fs::path ours_bin = dir / ("ours-" + name + "-" + form + ".bin");
      test::write_file(ours_bin, std::string(bin->begin(), bin->end()));
      ours.push_back(ours_bin.string());
      expected.push_back(want);

      if (form == "xml") {
        auto xml = write_xml(*v);
        ASSERT_TRUE(xml) << xml.error().message;
        auto back = read_xml(bytes_of(*xml));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, *v) << "our XML form reads back the same";
        const fs::path ours_xml = dir / ("ours-" + name + ".xml");
        test::write_file(ours_xml, *xml);
        ours.push_back(ours_xml.string());
        expected.push_back(want);
      }
    }
  }
  std::string cmd = fmt::format("python3 '{}' canon", oracle_script().string());
  for (const auto& f : ours) cmd += " '" + f + "'";
  const json got = json::parse(run_capture(cmd));
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << ours[i];
}

TEST(PlistValues, IntegersKeepTheirFullRangeAndStayApartFromReals) {
  struct Case {
    Integer value;
    std::string text;
    uint8_t binary_marker;
  };
  const Case cases[] = {
      {Integer::from_signed(-1), "-1", 0x13},
      {Integer::from_signed(INT64_MIN), "-9223372036854775808", 0x13},
      {Integer::from_unsigned(255), "255", 0x10},
      {Integer::from_unsigned(1ull << 63), "9223372036854775808", 0x14},
      {Integer::from_unsigned(UINT64_MAX), "18446744073709551615", 0x14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.to_string(), c.text);
    auto bin = write_binary(Value(c.value));
    ASSERT_TRUE(bin);
    EXPECT_EQ((*bin)[8], c.binary_marker);
    auto xml = write_xml(Value(c.value));
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("<integer>" + c.text + "</integer>"), std::string::npos);
    for (auto* r : {&*bin}) {
      auto back = read_binary(*r);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back->as_integer(), c.value);
    }
    auto back_xml = read_xml(bytes_of(*xml));
    ASSERT_TRUE(back_xml);
    EXPECT_EQ(*back_xml->as_integer(), c.value);
  }
  EXPECT_EQ(Integer::from_unsigned(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(Integer::from_signed(-1).as_u64(), std::nullopt);
  EXPECT_EQ(Integer::from_unsigned(UINT64_MAX).clamp_i64(), INT64_MAX);

  auto negative_zero = read_binary(*write_binary(Value(Real{-0.0})));
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(std::signbit(negative_zero->as_real()->value));

  auto real = read_xml(bytes_of("<plist><real>1</real></plist>"));
  ASSERT_TRUE(real);
  EXPECT_EQ(real->type(), Type::Real);
  auto xml = write_xml(Value(Real{2.0}));
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<real>2.0</real>"), std::string::npos);
}

TEST(PlistValues, DictionariesKeepInsertionOrderInBothForms) {
  Dictionary d;
  d.append("zeta", 1);
  d.append("alpha", "two");
  d.append("Mid", Dictionary());
  d.set("alpha", "replaced");
  for (int form = 0; form < 2; ++form) {
    std::vector<uint8_t> bytes;
    if (form == 0) {
      bytes = *write_binary(Value(d));
    } else {
      bytes = bytes_of(*write_xml(Value(d)));
    }
    auto v = read(bytes);
    ASSERT_TRUE(v);
    std::vector<std::string> keys;
    for (const auto& e : *v->as_dictionary()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "Mid"}));
    EXPECT_EQ(*v->as_dictionary()->find("alpha")->as_string(), "replaced");
  }
}

// Builds a binary property list from raw objects: offsets computed, trailer filled.
struct RawBplist {
  std::vector<std::string> objects;
  uint64_t top = 0;
  uint8_t ref_size = 1;
  uint8_t offset_size = 1;
  std::string between_table_and_trailer;
  std::optional<uint64_t> num_objects, table_offset;
  std::vector<std::optional<uint64_t>> offset_override;

  std::vector<uint8_t> build() const {
    std::string out = "bplist00";
    std::vector<uint64_t> offs;
    for (const auto& o : objects) {
      offs.push_back(out.size());
      out += o;
    }
    for (size_t i = 0; i < offset_override.size() && i < offs.size(); ++i)
      if (offset_override[i]) offs[i] = *offset_override[i];
    const uint64_t table = out.size();
    for (uint64_t off : offs)
      for (int i = offset_size - 1; i >= 0; --i) out += static_cast<char>((off >> (8 * i)) & 0xFF);
    out += between_table_and_trailer;
    std::string trailer(6, '\0');
    trailer += static_cast<char>(offset_size);
    trailer += static_cast<char>(ref_size);
    auto put64 = [&](uint64_t v) {
      for (int i = 7; i >= 0; --i) trailer += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put64(num_objects.value_or(objects.size()));
    put64(top);
    put64(table_offset.value_or(table));
    out += trailer;
    return bytes_of(out);
  }
};

RawBplist raw(std::vector<std::string> objects) {
  RawBplist b;
  b.objects = std::move(objects);
  return b;
}

std::string s(std::initializer_list<int> b) {
  std::string r;
  for (int x : b) r += static_cast<char>(x);
  return r;
}

TEST(PlistBinaryReader, RefusesMalformedInputWithClearTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* expected_text;
  };
  RawBplist ok = raw({s({0xA1, 1}), s({0x10, 7})});
  ASSERT_TRUE(read_binary(ok.build()));

  std::vector<Case> cases;
  cases.push_back({"empty", {}, "missing the \"bplist00\" header"});
  cases.push_back({"header only", bytes_of("bplist00"), "too short"});
  cases.push_back({"other version", bytes_of("bplist01" + std::string(40, '\0')), "missing the \"bplist00\" header"});
  {
    RawBplist b = ok;
    b.offset_size = 0;
    cases.push_back({"offset size 0", b.build(), "offset size 0 is not 1 to 8"});
  }
  {
    RawBplist b = ok;
    b.ref_size = 9;
    cases.push_back({"reference size 9", b.build(), "reference size 9 is not 1 to 8"});
  }
  {
    RawBplist b = ok;
    b.top = 2;
    cases.push_back({"top outside", b.build(), "top object 2 is not among the 2 objects"});
  }
  {
    RawBplist b = ok;
    b.num_objects = UINT64_MAX / 2;
    cases.push_back({"huge object count", b.build(), "does not fit in the file"});
  }
  {
    RawBplist b = ok;
    b.table_offset = UINT64_MAX - 3;
    cases.push_back({"table offset beyond the end", b.build(), "lies outside the file"});
  }
  {
    RawBplist b = ok;
    b.between_table_and_trailer = "junk";
    cases.push_back({"trailing content", b.build(), "4 bytes of trailing content after the offset table"});
  }
  {
    RawBplist b = ok;
    b.offset_override = {std::nullopt, 200};
    cases.push_back({"offset past the objects", b.build(), "object 1 has offset 200 outside the object area"});
  }
  cases.push_back({"reference to a missing object", raw({s({0xA1, 5}), s({0x08})}).build(),
                   "object 0 refers to object 5, which does not exist"});
  cases.push_back({"array containing itself", raw({s({0xA1, 0})}).build(), "contains itself (reference cycle)"});
  cases.push_back({"indirect cycle", raw({s({0xA1, 1}), s({0xA1, 0})}).build(), "reference cycle"});
  cases.push_back({"array count past the end", raw({s({0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}).build(),
                   "runs past the object area"});
  cases.push_back({"negative 8-byte count", raw({s({0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}).build(),
                   "negative length"});
  cases.push_back({"data past the end", raw({s({0x45, 1, 2})}).build(), "runs past the object area"});
  cases.push_back({"string past the end", raw({s({0x5F, 0x10, 0x40, 'a'})}).build(), "runs past the object area"});
  cases.push_back({"non-ASCII in an ASCII string", raw({s({0x51, 0xE9})}).build(), "byte above 0x7F"});
  cases.push_back({"lone surrogate", raw({s({0x61, 0xD8, 0x00})}).build(), "unpaired surrogate"});
  cases.push_back({"128-bit integer out of range", raw({s({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})}).build(),
                   "integer outside the 64-bit range"});
  cases.push_back({"integer of 32 bytes", raw({s({0x15, 0})}).build(), "integer of unsupported size"});
  cases.push_back({"real of 2 bytes", raw({s({0x21, 0, 0})}).build(), "real of unsupported size"});
  cases.push_back({"date of 4 bytes", raw({s({0x32, 0, 0, 0, 0})}).build(), "date of unsupported size"});
  cases.push_back({"null object", raw({s({0x00})}).build(), "unsupported marker 0x00"});
  cases.push_back({"set object", raw({s({0xC0})}).build(), "unsupported marker 0xc0"});
  cases.push_back({"integer key", raw({s({0xD1, 1, 1}), s({0x10, 1})}).build(), "dictionary with a integer key"});
  cases.push_back({"duplicate key", raw({s({0xD2, 1, 1, 2, 2}), s({0x51, 'k'}), s({0x09})}).build(),
                   "duplicate key `k` in a dictionary"});
  cases.push_back({"uid of 9 bytes", raw({s({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0})}).build(), "uid wider than 8 bytes"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_binary(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.expected_text), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("binary property list: ", 0), 0u);
  }
}

TEST(PlistBinaryReader, SharedObjectsCannotExpandPastTheBudget) {
  // Each array refers twice to the next: 60 levels describe 2^60 values in a few hundred bytes.
  RawBplist b;
  for (int i = 0; i < 60; ++i) b.objects.push_back(s({0xA2, i + 1, i + 1}));
  b.objects.push_back(s({0x5F, 0x10, 100}) + std::string(100, 'x'));
  auto r = read_binary(b.build());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlistError::Kind::Limit);
  EXPECT_NE(r.error().message.find("decoded values grow far beyond the input"), std::string::npos);
}

TEST(PlistBinaryReader, ReadsSmallFilesThatReferToOneValueManyTimes) {
  // 200,000 references to one text of a hundred bytes: a 200 KB file whose tree is a hundred times
  // larger. Built by hand with one-byte references, and by our own writer, which shares equal texts.
  const std::string text(100, 'x');
  constexpr uint32_t kCount = 200000;
  RawBplist by_hand;
  by_hand.offset_size = 4;
  std::string array = s({0xAF, 0x12}) + std::string{char(kCount >> 24), char(kCount >> 16), char(kCount >> 8), char(kCount)};
  array += std::string(kCount, '\x01');
  by_hand.objects = {array, s({0x5F, 0x10, 100}) + text};
  auto ours = write_binary(Value(Array(kCount, Value(text))));
  ASSERT_TRUE(ours);
  for (const auto& bytes : {by_hand.build(), *ours}) {
    ASSERT_LT(bytes.size(), 210000u);
    auto r = read_binary(bytes);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->as_array()->size(), kCount);
    EXPECT_EQ(r->as_array()->front(), Value(text));
    EXPECT_EQ(r->as_array()->back(), Value(text));
  }
}

TEST(PlistBinaryReader, CopiesOfLongTextsCountAgainstTheBudget) {
  // A 64 KiB text referred to 64 times: 63 copies, 4 MiB, from a 64 KiB file.
  RawBplist b;
  b.offset_size = 4;
  b.objects = {s({0xAF, 0x10, 64}) + std::string(64, '\x01'), s({0x5F, 0x12, 0, 1, 0, 0}) + std::string(1 << 16, 'y')};
  ReadLimits limits;
  limits.max_copied_bytes = 4'000'000;
  auto refused = read_binary(b.build(), limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PlistError::Kind::Limit);
  limits.max_copied_bytes = 5u << 20;
  EXPECT_TRUE(read_binary(b.build(), limits));
}

TEST(PlistReaders, NestingDeeperThanTheLimitIsRefused) {
  ReadLimits limits;
  limits.max_depth = 16;
  RawBplist b;
  for (int i = 0; i < 20; ++i) b.objects.push_back(s({0xA1, i + 1}));
  b.objects.push_back(s({0x08}));
  auto bin = read_binary(b.build(), limits);
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().kind, PlistError::Kind::Limit);
  EXPECT_NE(bin.error().message.find("nested deeper than 16 levels"), std::string::npos);

  std::string xml = "<plist>";
  for (int i = 0; i < 20; ++i) xml += "<array>";
  for (int i = 0; i < 20; ++i) xml += "</array>";
  xml += "</plist>";
  auto x = read_xml(bytes_of(xml), limits);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().kind, PlistError::Kind::Limit);

  // The default limit holds against a deep document without exhausting the stack.
  std::string deep = "<plist>" + std::string(100000, '\0') + "</plist>";
  deep.clear();
  deep = "<plist>";
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  auto d = read_xml(bytes_of(deep));
  ASSERT_FALSE(d);
}

TEST(PlistXmlReader, RefusesMalformedInputWithClearTexts) {
  struct Case {
    const char* name;
    std::string xml;
    const char* expected_text;
  };
  const Case cases[] = {
      {"empty document", "", "no element found"},
      {"not XML", "hello", "syntax error"},
      {"unclosed", "<plist><dict>", "no element found"},
      {"junk after the document", "<plist><true/></plist>garbage", "junk after document element"},
      {"second root", "<plist><true/></plist><plist><true/></plist>", "junk after document element"},
      {"root not plist", "<dict/>", "the root element is <dict>, not <plist>"},
      {"two values", "<plist><true/><false/></plist>", "<plist> holds more than one value"},
      {"no value", "<plist></plist>", "<plist> holds no value"},
      {"unknown element", "<plist><integr>1</integr></plist>", "unknown element <integr>"},
      {"text in a dictionary", "<plist><dict>oops<key>a</key><true/></dict></plist>", "text `oops` outside a value"},
      {"value without key", "<plist><dict><string>a</string></dict></plist>", "<string> in a dictionary without a key"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>", "key `a` has no value"},
      {"two keys in a row", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>", "key `a` has no value"},
      {"key outside a dictionary", "<plist><array><key>a</key></array></plist>", "<key> outside a dictionary"},
      {"duplicate key", "<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>", "duplicate key `a`"},
      {"element in a string", "<plist><string>a<b/></string></plist>", "element <b> inside <string>"},
      {"bad integer", "<plist><integer>12a</integer></plist>", "`12a` is not an integer"},
      {"integer above 2^64-1", "<plist><integer>18446744073709551616</integer></plist>", "is out of range"},
      {"integer below -2^63", "<plist><integer>-9223372036854775809</integer></plist>", "is out of range"},
      {"empty integer", "<plist><integer></integer></plist>", "is not an integer"},
      {"bad real", "<plist><real>1.2.3</real></plist>", "is not a real number"},
      {"bad date", "<plist><date>2024-13-01T00:00:00Z</date></plist>", "is not a date"},
      {"29 February of a common year", "<plist><date>2023-02-29T00:00:00Z</date></plist>", "is not a date"},
      {"date without zone", "<plist><date>2024-01-01T00:00:00</date></plist>", "is not a date"},
      {"bad base64", "<plist><data>!!!!</data></plist>", "does not hold valid base64"},
      {"text in true", "<plist><true>yes</true></plist>", "<true> holds text"},
      {"entity declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<plist><string>&b;</string></plist>",
       "entity declarations are not allowed"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string></plist>",
       "entity declarations are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_xml(bytes_of(c.xml));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.expected_text), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("XML property list: ", 0), 0u);
  }
}

TEST(PlistXmlReader, AcceptsTheFormsOtherWritersUse) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><!-- a comment --><dict>\n"
      "  <key>hex</key><integer>0x1F</integer>\n"
      "  <key>spaced</key><integer> 42 </integer>\n"
      "  <key>inf</key><real>+infinity</real>\n"
      "  <key>data</key><data>\n    AAEC\n    Aw==\n  </data>\n"
      "  <key>empty</key><string/>\n"
      "  <key>escaped</key><string>&lt;a&gt; &amp; &#233;&#13;</string>\n"
      "</dict></plist>\n";
  auto v = read_xml(bytes_of(doc));
  ASSERT_TRUE(v) << v.error().message;
  const Dictionary& d = *v->as_dictionary();
  EXPECT_EQ(*d.find("hex")->as_integer(), Integer::from_signed(31));
  EXPECT_EQ(*d.find("spaced")->as_integer(), Integer::from_signed(42));
  EXPECT_TRUE(std::isinf(d.find("inf")->as_real()->value));
  EXPECT_EQ(d.find("data")->as_data()->bytes, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(*d.find("empty")->as_string(), "");
  EXPECT_EQ(*d.find("escaped")->as_string(), "<a> & \xC3\xA9\r");
}

TEST(PlistWriters, RefuseValuesTheirFormCannotHold) {
  auto bad_utf8 = write_xml(Value(std::string("\xC3(")));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, PlistError::Kind::InvalidUtf8);
  auto bad_utf8_bin = write_binary(Value(std::string("\xFF\xFE")));
  ASSERT_FALSE(bad_utf8_bin);
  EXPECT_EQ(bad_utf8_bin.error().kind, PlistError::Kind::InvalidUtf8);
  auto control = write_xml(Value(std::string("a\x01")));
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().kind, PlistError::Kind::Unwritable);
  auto far_date = write_xml(Value(Date{1e15}));
  ASSERT_FALSE(far_date);
  EXPECT_NE(far_date.error().message.find("outside the years 1 to 9999"), std::string::npos);
  // The binary form holds any date and keeps a carriage return the XML form escapes.
  EXPECT_TRUE(write_binary(Value(Date{1e15})));
  auto cr = write_xml(Value(std::string("a\r\nb")));
  ASSERT_TRUE(cr);
  EXPECT_EQ(*read_xml(bytes_of(*cr))->as_string(), "a\r\nb");
}

TEST(PlistReaders, EveryTruncationAndByteFlipOfValidInputIsAValueOrAnError) {
  Dictionary d;
  d.append("s", "text é");
  d.append("n", Integer::from_unsigned(UINT64_MAX));
  d.append("a", Array{Value(1.5), Value(Date{-1e9}), Value(Data{{1, 2, 3}}), Value(Uid{7})});
  d.append("d", Dictionary());
  const auto bin = *write_binary(Value(d));
  const auto xml = bytes_of(*write_xml(Value(d)));
  for (const auto* input : {&bin, &xml}) {
    for (size_t cut = 0; cut < input->size(); ++cut) {
      auto r = read(std::span<const uint8_t>(input->data(), cut));
      (void)r;
    }
    for (size_t i = 0; i < input->size(); ++i) {
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        auto copy = *input;
        copy[i] ^= flip;
        auto r = read(copy);
        (void)r;
      }
    }
  }
  SUCCEED();
}

TEST(PlistValues, DebugRenderingShowsOnlyTheHeadOfData) {
  Dictionary d;
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  d.append("PairRecordData", Data{bytes});
  d.append("Name", "phone");
  const std::string r = debug_render(d);
  EXPECT_NE(r.find("PairRecordData: <00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13...> (64 bytes)"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("14"), std::string::npos);
  EXPECT_NE(r.find("Name: \"phone\""), std::string::npos);
}

TEST(PlistXmlReader, RealsAndDatesReadAndWriteTheSameUnderADesktopLocale) {
  for (auto mark : {test::DecimalMark::Comma, test::DecimalMark::ArabicSeparator}) {
    test::DesktopNumericLocale desktop(mark);
    ASSERT_EQ(desktop.problem(), "");
    auto v = read_xml(bytes_of(
        "<plist version=\"1.0\"><dict>"
        "<key>nascimento</key><real>599616000.5</real>"
        "<key>pequeno</key><real>-1.25e-3</real>"
        "<key>quando</key><date>2020-01-02T03:04:05Z</date>"
        "</dict></plist>"));
    ASSERT_TRUE(v) << v.error().message;
    const Dictionary& d = *v->as_dictionary();
    EXPECT_EQ(d.find("nascimento")->as_real()->value, 599616000.5);
    EXPECT_EQ(d.find("pequeno")->as_real()->value, -1.25e-3);
    EXPECT_EQ(d.find("quando")->as_date()->since_2001, 599627045.0);
    auto xml = write_xml(*v);
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("<real>599616000.5</real>"), std::string::npos) << *xml;
    EXPECT_NE(xml->find("<date>2020-01-02T03:04:05Z</date>"), std::string::npos) << *xml;
    auto back = read_xml(bytes_of(*xml));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, *v);
  }
}

TEST(PlistValues, DatesConvertToAndFromCivilTime) {
  struct Case {
    CivilTime civil;
    double since_2001;
  };
  const Case cases[] = {
      {{2001, 1, 1, 0, 0, 0}, 0},
      {{1970, 1, 1, 0, 0, 0}, -978307200},
      {{2000, 12, 31, 23, 59, 59}, -1},
      {{2024, 2, 29, 12, 0, 0}, 730900800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_civil(c.civil).since_2001, c.since_2001);
    auto back = to_civil(Date{c.since_2001});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->year, c.civil.year);
    EXPECT_EQ(back->second, c.civil.second);
  }
  // A fraction before 2001 belongs to the earlier second.
  EXPECT_EQ(to_civil(Date{-0.5})->second, 59);
  EXPECT_FALSE(to_civil(Date{std::nan("")}));
}

}  // namespace
}  // namespace zeva::plist
