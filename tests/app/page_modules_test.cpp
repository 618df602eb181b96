// The program registers the page's fs, shell and process modules with the access table's scopes.
#include <gtest/gtest.h>

#include "running_app.hpp"

namespace zeva::test {
namespace {

TEST(PageModules, TheProgramServesThemWithinTheirScopes) {
  RunningApp r;
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", production_page());
  const auto data = r.paths().roaming, local = r.paths().local;
  // The page makes its folder first (create-app-specific-dirs), then writes into it.
  ASSERT_FALSE(r.call("main", "plugin:fs|mkdir", {{"path", data.string()}, {"options", {{"recursive", true}}}}).is_error());
  auto w = r.call("main", "plugin:fs|write_file", {{"path", (data / "nota.txt").string()}, {"data", "ok"}});
  ASSERT_FALSE(w.is_error()) << w.error;
  EXPECT_EQ(read_file(data / "nota.txt"), "ok");
  const std::string ffmpeg = (local / "ffmpeg/7.1.1/ffmpeg").string();
  EXPECT_EQ(r.call("main", "plugin:fs|write_file", {{"path", ffmpeg}, {"data", "x"}}).error, "forbidden path: " + ffmpeg);
  EXPECT_FALSE(std::filesystem::exists(ffmpeg));
  EXPECT_EQ(r.call("main", "plugin:shell|spawn", {{"program", "sh"}, {"args", {"-c", "id"}}}).error,
            "program `sh` is not allowed by the shell scope");
}

}  // namespace
}  // namespace zeva::test
