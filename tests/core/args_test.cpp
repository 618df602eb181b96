/*
 * Checks how the arguments of a page's call are read and the exact error texts the page gets back.
 * A message is first split by parse_call_message into a command and a body; ArgReader then takes
 * typed values out of the body by key, and RecordReader reads the structures nested in them.
 * Readers return a result instead of throwing, and ArgReader puts the argument and the command in
 * front of a nested reader's reason. The tests build the body directly, so each stage is checked
 * apart from the others.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>

using namespace zeva;

namespace {

InvokeBody body(const char* json) { return InvokeBody::from_json(Json::parse(json)); }

// A call's message is read only within the cap: one byte over it is refused by its size, before any
// of it is parsed (the text over the cap is no JSON at all).
TEST(CallMessage, IsReadWithinItsCapAndRefusedOverIt) {
  // The message with an empty value, 33 bytes long. Filling the value with the cap minus that,
  // 16777216 - 33 = 16777183 letters, makes the whole message exactly as long as the cap.
  const std::string pad = "[\"plugin:store|set\",{\"value\":\"\"}]";
  const std::string at_cap = "[\"plugin:store|set\",{\"value\":\"" + std::string(kMaxCallArgumentBytes - pad.size(), 'x') + "\"}]";
  ASSERT_EQ(at_cap.size(), kMaxCallArgumentBytes);
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: read
  };
  // The last two cases are valid JSON with the wrong shape, a command that is not text and an
  // extra element. They get the same error as broken JSON.
  const Case cases[] = {
      {"at the cap", at_cap, ""},
      {"one byte over the cap", std::string(kMaxCallArgumentBytes + 1, '['),
       "invalid IPC message: the arguments are 16777217 bytes, more than the 16 MiB a call may carry"},
      {"not JSON", "[\"a\",", "invalid IPC message: arguments are not JSON"},
      {"no command", "[1,{}]", "invalid IPC message: arguments are not JSON"},
      {"three elements", "[\"a\",{},{}]", "invalid IPC message: arguments are not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parse_call_message(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->command, "plugin:store|set");
      // Takes a reference to avoid copying a string of almost 16 MiB. The full length shows that
      // nothing was cut off.
      EXPECT_EQ(m->body.json.at("value").get_ref<const std::string&>().size(), kMaxCallArgumentBytes - pad.size());
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(ArgReader, MissingKeyNamesKeyCommandAndReason) {
  // Both keys resemble "udid", but neither is equal to it: the reader ignores neither case nor
  // underscores.
  auto b = body(R"({"UDID":"x","u_did":"y"})");
  ArgReader r("celular_sms", b);
  auto v = r.text("udid");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "invalid args `udid` for command `celular_sms`: command celular_sms missing required key udid");
}

// The error is that of a missing key and says nothing about the body's type, so callers see one
// message for both situations.
TEST(ArgReader, ArgumentsThatAreNotAnObjectCountAsMissingKeys) {
  for (const char* j : {"null", "[1,2]", "\"udid\"", "3"}) {
    auto b = body(j);
    ArgReader r("celular_sms", b);
    EXPECT_EQ(r.text("udid").error(),
              "invalid args `udid` for command `celular_sms`: command celular_sms missing required key udid") << j;
  }
}

TEST(ArgReader, BytesPayloadIsRefusedForRequiredAndOptionalKeys) {
  auto b = InvokeBody::from_bytes({1, 2, 3});
  ArgReader r("softfone_sobrepor", b);
  const std::string want =
      "invalid args `ativo` for command `softfone_sobrepor`: command softfone_sobrepor expected a value for key ativo "
      "but the IPC call used a bytes payload";
  EXPECT_EQ(r.boolean("ativo").error(), want);
  // An optional key does not turn a bytes payload into "not given": the read itself fails.
  EXPECT_FALSE(r.opt_text("ativo"));
}

TEST(ArgReader, TypeAndRangeMismatchesCarryTheReadersDescription) {
  struct Case {
    const char* json;
    const char* want_reason;
  };
  // An integer out of range is an "invalid value", and anything else that does not fit is an
  // "invalid type". 4294967296 is 2^32, one above the largest u32. Nothing is converted: the text
  // "7" is not 7, true is not 1, and null does not count as absent for a required key.
  const Case cases[] = {
      {R"({"limite":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limite":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"limite":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"limite":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limite":null})", "invalid type: null, expected u32"},
      {R"({"limite":true})", "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) {
    auto b = body(c.json);
    ArgReader r("celular_whatsapp_linhas", b);
    auto v = r.u32("limite");
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(v.error(), std::string("invalid args `limite` for command `celular_whatsapp_linhas`: ") + c.want_reason) << c.json;
  }
}

TEST(ArgReader, IntegerKindsKeepTheirFullRange) {
  // The first two are 2^64 - 1 and -2^63, the ends of their types. A reader that went through a
  // double, with its 53 bits of precision, would round the first.
  auto b = body(R"({"a":18446744073709551615,"b":-9223372036854775808,"c":4294967295,"d":0})");
  ArgReader r("x", b);
  EXPECT_EQ(*r.u64("a"), 18446744073709551615ull);
  EXPECT_EQ(*r.i64("b"), INT64_MIN);
  EXPECT_EQ(*r.u32("c"), 4294967295u);
  EXPECT_EQ(*r.u64("d"), 0u);
  EXPECT_FALSE(r.i64("a"));  // above i64
  // A negative number is refused, not wrapped round to a large unsigned one.
  EXPECT_FALSE(r.u64("b"));
}

// The result has two layers: the outer one says whether the read worked, the inner one whether a
// value was given. An absent key and a null both leave the inner one empty, while a wrong type
// fails the outer one.
TEST(ArgReader, OptionalValuesAbsentOrNullAreNotGivenButWrongTypesFail) {
  auto b = body(R"({"ativo":true,"rotulo":null,"ttlMs":"x"})");
  ArgReader r("softfone_sobrepor", b);
  auto t = r.opt_bool("trazerParaFrente");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
  auto rot = r.opt_text("rotulo");
  ASSERT_TRUE(rot);
  EXPECT_FALSE(rot->has_value());
  EXPECT_EQ(r.opt_u64("ttlMs").error(),
            "invalid args `ttlMs` for command `softfone_sobrepor`: invalid type: string \"x\", expected u64");
}

// The snake_case key does not stand in for the camelCase one that is asked for.
TEST(ArgReader, KeysAreCaseSensitive) {
  auto b = body(R"({"depois_de":1})");
  ArgReader r("celular_whatsapp_linhas", b);
  EXPECT_FALSE(r.i64("depoisDe"));
}

// The id is the number after the prefix, so "__CHANNEL__:42" gives 42. A text without the prefix
// or without an id gets a shorter error that names neither argument nor command; a value that is
// not text gets the usual one.
TEST(ArgReader, ChannelTexts) {
  auto b = body(R"({"canal":"__CHANNEL__:42","bad":"42","num":7,"empty":"__CHANNEL__:"})");
  ArgReader r("monitor_assinar", b);
  EXPECT_EQ(*r.channel("canal"), 42u);
  EXPECT_EQ(r.channel("bad").error(), "invalid channel value `42`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(r.channel("empty").error(),
            "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(r.channel("num").error(),
            "invalid args `num` for command `monitor_assinar`: invalid type: integer `7`, expected a string");
}

struct Anexo {
  std::string nome, base64;
};

// Reads one record. TRY and TRY_VOID return the first error to the caller, so a half-filled record
// never gets out. The error has no argument name yet; the ArgReader that calls this adds it.
Result<Anexo> read_anexo(const Json& v) {
  // The order of this list matters: it gives the positions when the record comes as an array.
  // ["b.txt","Qg=="] is read as nome "b.txt" and base64 "Qg==". The number of names is also the
  // length such an array must have.
  RecordReader f(v, "AnexoLocal", {"nome", "base64"});
  TRY_VOID(f.check());
  Anexo a;
  a.nome = TRY(f.text("nome"));
  a.base64 = TRY(f.text("base64"));
  return a;
}

TEST(RecordReader, ReadsRecordsFromObjectsAndPositionalArrays) {
  // In "a" the fields come in the reverse order, which is harmless because an object is read by
  // name. The last three fail for an array that is too short, a missing field and a value that is
  // no record at all.
  auto b = body(R"({"a":{"base64":"QQ==","nome":"a.txt"},"b":["b.txt","Qg=="],"c":["only"],"d":{"nome":"x"},"e":5})");
  ArgReader r("zeva_local_enviar", b);
  auto a = r.with<Anexo>("a", read_anexo);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->nome, "a.txt");
  auto arr = r.with<Anexo>("b", read_anexo);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->base64, "Qg==");
  EXPECT_EQ(r.with<Anexo>("c", read_anexo).error(),
            "invalid args `c` for command `zeva_local_enviar`: invalid length 1, expected struct AnexoLocal with 2 elements");
  EXPECT_EQ(r.with<Anexo>("d", read_anexo).error(),
            "invalid args `d` for command `zeva_local_enviar`: missing field `base64`");
  EXPECT_EQ(r.with<Anexo>("e", read_anexo).error(),
            "invalid args `e` for command `zeva_local_enviar`: invalid type: integer `5`, expected struct AnexoLocal");
}

TEST(RecordReader, ListsOfRecordsStopAtTheFirstBadElement) {
  // The first record is good, since an empty text is still a text. The number in the second fails
  // the whole argument, so no partial list is returned, and the message does not say which element
  // was at fault.
  auto b = body(R"({"anexos":[{"nome":"a","base64":""},{"nome":1,"base64":""}]})");
  ArgReader r("zeva_local_enviar", b);
  auto list = r.opt_with<std::vector<Anexo>>("anexos", [](const Json& v) {
    return jsonread::list<Anexo>(v, read_anexo);
  });
  EXPECT_EQ(list.error(),
            "invalid args `anexos` for command `zeva_local_enviar`: invalid type: integer `1`, expected a string");
}

}  // namespace
