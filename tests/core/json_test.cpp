#include "core/json.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "support/colliding_keys.hpp"
#include "support/hostile_json.hpp"

using namespace zeva;

TEST(JsonRecords, KeysKeepInsertionOrderAndNumbersStayExact) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alfa"] = json_number(std::numeric_limits<double>::quiet_NaN());
  j["beta"] = json_opt(std::optional<double>{});
  j["gama"] = json_number(std::numeric_limits<double>::infinity());
  j["u"] = uint64_t{18446744073709551615ull};
  j["i"] = int64_t{-9223372036854775807LL - 1};
  j["t"] = json_opt(std::optional<std::string>("x"));
  EXPECT_EQ(json_dump(j),
            R"({"zeta":1,"alfa":null,"beta":null,"gama":null,"u":18446744073709551615,"i":-9223372036854775808,"t":"x"})");
}

TEST(JsonRecords, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string("a\xff" "b");
  EXPECT_EQ(json_dump(j), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonParse, ErrorsAreValues) {
  EXPECT_FALSE(json_parse("{"));
  EXPECT_FALSE(json_parse(""));
  auto v = json_parse(R"({"b":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin().key(), "b");
}

TEST(JsonParse, EveryHostileTextIsAnErrorValue) {
  for (std::string_view document : {"@", R"({"args":[@],"cwd":"/"})", R"({"a":{"b":@}})"}) {
    for (const auto& c : test::hostile_json(document)) {
      SCOPED_TRACE(c.name + " in " + std::string(document));
      auto j = json_parse(c.text);
      ASSERT_FALSE(j) << json_dump(*j);
      EXPECT_FALSE(j.error().empty());
    }
  }
}

TEST(JsonParse, EdgesThatAreStillJson) {
  struct Case {
    std::string text;
    Json value;
  };
  const std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  for (const Case& c : {Case{"1e-400", Json(0.0)}, Case{"-1e-400", Json(-0.0)}, Case{"1.7976931348623157e308", Json(1.7976931348623157e308)},
                        Case{"18446744073709551615", Json(uint64_t{18446744073709551615ull})},
                        Case{"-9223372036854775808", Json(int64_t{-9223372036854775807LL - 1})},
                        Case{"18446744073709551616", Json(18446744073709551616.0)},
                        Case{" \t\r\n{\"a\":[]}\n", Json::parse(R"({"a":[]})")},
                        Case{"\xEF\xBB\xBF[1]", Json::array({1})},
                        Case{"\"\\u00e9\xC3\xA9\"", Json("\xC3\xA9\xC3\xA9")}}) {
    SCOPED_TRACE(c.text);
    auto j = json_parse(c.text);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(*j, c.value);
  }
  auto deep = json_parse(deepest);
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(json_dump(*deep), deepest);
}

// An object of a few keys and one of many (looked up through an index of its own while it is read)
// agree: a key given twice keeps its first place and its last value, in every nested object.
TEST(JsonParse, AKeyGivenTwiceKeepsItsFirstPlaceAndItsLastValue) {
  for (size_t keys : {size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{5000}}) {
    SCOPED_TRACE(keys);
    std::string text = "{";
    Json expected = Json::object();
    for (size_t i = 0; i < keys; ++i) {
      text += fmt::format("\"k{}\":{},", i, i);
      expected[fmt::format("k{}", i)] = i;
    }
    // k1 again at the end, with an object that repeats a key of its own.
    text += R"("k1":{"a":1,"b":2,"a":3}})";
    expected["k1"] = Json{{"a", 3}, {"b", 2}};
    auto j = json_parse(text);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(json_dump(*j), json_dump(expected));
  }
}

// The processor time this thread spent parsing `text`, the least of a few parses (others' load on the
// machine does not count in it).
double parse_seconds(const std::string& text) {
  double least = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 3; ++round) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto j = json_parse(text);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    EXPECT_TRUE(j && j->size() > 0);
    least = std::min(least, double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9);
  }
  return least;
}

// Keys written so that they all fall on the same few slots of the standard string hash (whose seed
// is fixed) cost about what as many ordinary keys of the same length do: no text makes the reader
// walk every earlier key for each new one.
TEST(JsonParse, KeysChosenToCollideCostWhatOrdinaryKeysCost) {
  constexpr size_t kKeys = 8000;  // the largest table of their object: 16384 slots
  const std::string colliding = test::object_of_keys(test::colliding_keys(kKeys, 16384));
  const std::string ordinary = test::object_of_keys(test::ordinary_keys(kKeys));
  ASSERT_EQ(colliding.size(), ordinary.size());
  const double slow = parse_seconds(colliding), usual = parse_seconds(ordinary);
  EXPECT_LT(slow, 5 * usual) << "colliding keys: " << slow << " s, ordinary keys: " << usual << " s";
}

TEST(JsonParse, FaultsNameTheParserAndTheirPlace) {
  auto overflow = json_parse_watched("{\"n\": 1e400}", nullptr);
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().message.find("number overflow parsing '1e400'"), std::string::npos) << overflow.error().message;
  auto garbage = json_parse("[1] x");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().find("line 1, column 5"), std::string::npos) << garbage.error();
  auto deep = json_parse_watched("[" + std::string(200, '['), nullptr);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels");
  EXPECT_EQ(deep.error().offset, kJsonMaxDepth + 1);
}

TEST(JsonParse, AWatchSeesEachStepAndMayRefuse) {
  std::vector<std::string> seen;
  const JsonWatch watch = [&](JsonEvent e, const Json& v, size_t read) -> std::optional<std::string> {
    seen.push_back(fmt::format("{}:{}@{}", static_cast<int>(e), json_dump(v), read));
    if (e == JsonEvent::key && v == "stop") return std::string("no stop here");
    return std::nullopt;
  };
  auto ok = json_parse_watched(R"({"a":[true]})", watch);
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:null@1", "4:\"a\"@4", "2:null@6", "5:true@10", "3:null@11", "1:null@12"}));
  auto refused = json_parse_watched(R"({"a":1, "stop":2})", watch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no stop here");
  EXPECT_EQ(refused.error().offset, 14u);
}
