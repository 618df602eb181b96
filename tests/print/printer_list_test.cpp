// The printer lists against the private scheduler: its queues, the default, a disabled queue.
#include "print/printer_list.hpp"

#include <gtest/gtest.h>

#include "print/print_fixture.hpp"

namespace zeva::print {
namespace {

TEST(PrinterLists, ShowTheSchedulersQueuesWithTheDefaultStateAndPaper) {
  auto& cups = testing_support::shared_cups();
  auto spooler = std::make_shared<CupsSpooler>(cups.socket());
  Runtime rt;
  auto entries = enumerar_impressoras(rt, *spooler);
  ASSERT_TRUE(entries) << entries.error();

  EXPECT_EQ(json_value(printer_infos(*entries)).dump(),
            R"([{"name":"etiquetas","is_default":true},{"name":"liberavel","is_default":false},)"
            R"({"name":"pausada","is_default":false},{"name":"pdf","is_default":false},)"
            R"({"name":"retida","is_default":false}])");
  EXPECT_EQ(json_value(printer_infos_detailed(*entries)).dump(),
            R"([{"name":"etiquetas","isDefault":true,"status":"Normal","media":""},)"
            R"({"name":"liberavel","isDefault":false,"status":"Normal","media":""},)"
            R"({"name":"pausada","isDefault":false,"status":"Paused","media":""},)"
            R"({"name":"pdf","isDefault":false,"status":"Normal","media":"A4"},)"
            R"({"name":"retida","isDefault":false,"status":"Normal","media":""}])");
}

TEST(PrinterLists, ASchedulerThatCannotBeReachedListsNothing) {
  test::TempDir dir;
  CupsSpooler spooler((dir / "sem-cupsd.sock").string());
  Runtime rt;
  auto entries = enumerar_impressoras(rt, spooler);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(json_value(printer_infos(*entries)).dump(), "[]");
}

}  // namespace
}  // namespace zeva::print
