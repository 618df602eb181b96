// Numbers in text read and written the same under a desktop locale that writes decimals with a
// comma (the GTK runtime sets LC_NUMERIC from the user's settings).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "support/desktop_locale.hpp"

namespace zeva {
namespace {

struct Amostra {
  double valor = 0;
  float cpu = 0;
};
constexpr auto record_fields(std::type_identity<Amostra>) {
  return std::tuple{field("valor", &Amostra::valor), field("cpuPct", &Amostra::cpu, as_float32)};
}

TEST(DesktopLocale, JsonArgumentsRecordsAndLogLinesKeepTheirDecimalPoint) {
  for (auto mark : {test::DecimalMark::Comma, test::DecimalMark::ArabicSeparator}) {
    SCOPED_TRACE(mark == test::DecimalMark::Comma ? "comma" : "U+066B");
    test::DesktopNumericLocale desktop(mark);
    ASSERT_EQ(desktop.problem(), "");
    // The locale is in effect: the C library now stops at the point.
    ASSERT_NE(std::strtod("599616000.5", nullptr), 599616000.5);

    struct Case {
      const char* text;
      double value;
    };
    for (const Case& c : {Case{"599616000.5", 599616000.5}, Case{"-1.25e-3", -1.25e-3}, Case{"0.1", 0.1},
                          Case{"1E+300", 1e300}, Case{"33.3", 33.3}}) {
      SCOPED_TRACE(c.text);
      auto j = json_parse(std::string("{\"n\":") + c.text + "}");
      ASSERT_TRUE(j) << j.error();
      const InvokeBody body = InvokeBody::from_json(*j);
      auto n = ArgReader("cmd", body).f64("n");
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(*n, c.value);
      EXPECT_EQ(json_parse(json_dump(Json(c.value)))->get<double>(), c.value);
    }
    EXPECT_EQ(json_dump(Json(599616000.5)), "599616000.5");
    EXPECT_EQ(json_dump(to_json(Amostra{0.5, 33.3f})), R"({"valor":0.5,"cpuPct":33.3})");
    EXPECT_EQ(json_describe(Json(2.5)), "floating point `2.5`");

    ScopedLogCapture logs;
    logf(Level::Info, "t", "uso {} de {:.1f}", 0.25, 1.5);
    ASSERT_EQ(logs->records().size(), 1u);
    EXPECT_EQ(logs->records()[0].message, "uso 0.25 de 1.5");
  }
}

}  // namespace
}  // namespace zeva
