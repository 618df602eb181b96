// The printing commands as the page reaches them through the real program: registration, argument
// reading, the program's own wiring (the scheduler that CUPS_SERVER names, its private temp folder).
#include <gtest/gtest.h>

#include "app/running_app.hpp"
#include "core/text.hpp"
#include "print/print_fixture.hpp"

namespace zeva {
namespace {

using print::testing_support::job_of;

TEST(PrintCommands, ThePageListsPrintersAndPrintsThroughTheProgram) {
  auto& cups = print::testing_support::shared_cups();
  test::ScopedEnv server("CUPS_SERVER", cups.socket());
  test::RunningApp app;
  ASSERT_TRUE(app.started());
  app.rt().play_navigation("main", test::production_page("/inbox"));

  auto list = app.call("main", "list_printers");
  ASSERT_FALSE(list.is_error()) << list.error;
  EXPECT_EQ(list.json.size(), 8u);
  EXPECT_EQ(list.json[1].dump(), R"({"name":"etiquetas","is_default":true})");
  auto detailed = app.call("main", "list_printers_detailed");
  ASSERT_FALSE(detailed.is_error()) << detailed.error;
  EXPECT_EQ(detailed.json[3].dump(), R"({"name":"pausada","isDefault":false,"status":"Paused","media":""})");

  auto printed = app.call("main", "print_document",
                          {{"payload", {{"content", "^XA^FDpagina^XZ"}, {"contentType", "text/plain"},
                                        {"printerName", "etiquetas"}}}});
  ASSERT_FALSE(printed.is_error()) << printed.error;
  const std::string answer = printed.json.get<std::string>();
  // The program's own watch runs on the real clock: a busy machine may still have the job queued.
  EXPECT_TRUE(ends_with(answer, "[[zeva:st=printed]]") || ends_with(answer, "[[zeva:st=queued]]")) << answer;
  EXPECT_EQ(cups.captured("etiquetas", job_of(answer)), "^XA^FDpagina^XZ");
  EXPECT_TRUE(std::filesystem::is_empty(app.paths().temp));

  auto missing = app.call("main", "print_document");
  EXPECT_EQ(missing.error,
            "invalid args `payload` for command `print_document`: command print_document missing required key payload");
}

}  // namespace
}  // namespace zeva
