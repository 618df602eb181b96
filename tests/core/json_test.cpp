#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>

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
