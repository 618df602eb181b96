// The printer lists against the private scheduler: its queues, the default, a disabled queue.
#include "print/printer_list.hpp"

#include <gtest/gtest.h>

#include "print/print_fixture.hpp"

namespace zeva::print {
namespace {

// Both lists are compared as whole JSON dumps, so the order of the queues, the key names and the
// order of the keys are all part of what is checked.
TEST(PrinterLists, ShowTheSchedulersQueuesWithTheDefaultStateAndPaper) {
  auto& cups = testing_support::shared_cups();
  auto spooler = std::make_shared<CupsSpooler>(cups.socket());
  Runtime rt;
  auto entries = enumerar_impressoras(rt, *spooler);
  ASSERT_TRUE(entries) << entries.error();
  // The offline queue's state depends on whether a job has reached its device yet: it is only named.
  ASSERT_FALSE(entries->empty());
  // The entries come sorted by name, which puts "desligada" before "etiquetas". Erasing the first
  // entry therefore removes the offline queue and nothing else.
  EXPECT_EQ(entries->front().name, "desligada");
  entries->erase(entries->begin());

  EXPECT_EQ(json_value(printer_infos(*entries)).dump(),
            R"([{"name":"etiquetas","is_default":true},{"name":"liberavel","is_default":false},)"
            R"({"name":"pausada","is_default":false},{"name":"pdf","is_default":false},)"
            R"({"name":"recusa","is_default":false},{"name":"retida","is_default":false},)"
            R"({"name":"so-etiqueta","is_default":false}])");
  // This list spells the default flag isDefault, where the short one has is_default. Only
  // "pausada" reads Paused: "retida" holds its jobs and "recusa" rejects them, yet both printers
  // stay Normal. A queue without a known paper gives an empty media string, not a missing key.
  EXPECT_EQ(json_value(printer_infos_detailed(*entries)).dump(),
            R"([{"name":"etiquetas","isDefault":true,"status":"Normal","media":""},)"
            R"({"name":"liberavel","isDefault":false,"status":"Normal","media":""},)"
            R"({"name":"pausada","isDefault":false,"status":"Paused","media":""},)"
            R"({"name":"pdf","isDefault":false,"status":"Normal","media":"A4"},)"
            R"({"name":"recusa","isDefault":false,"status":"Normal","media":""},)"
            R"({"name":"retida","isDefault":false,"status":"Normal","media":""},)"
            R"({"name":"so-etiqueta","isDefault":false,"status":"Normal","media":"A4"}])");
}

TEST(PrinterLists, ASchedulerThatCannotBeReachedListsNothing) {
  test::TempDir dir;
  // The directory is new and nothing listens at this path, so the connection fails. The
  // enumeration must turn that into a successful, empty list.
  CupsSpooler spooler((dir / "sem-cupsd.sock").string());
  Runtime rt;
  auto entries = enumerar_impressoras(rt, spooler);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(json_value(printer_infos(*entries)).dump(), "[]");
}

}  // namespace
}  // namespace zeva::print
