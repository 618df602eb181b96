// The fs, shell and process modules as the page reaches them: through the access check, with the
// scopes of the access table, on real files and real child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/fd.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/event.hpp"
#include "shell/modules/fs.hpp"
#include "shell/modules/fs_access.hpp"
#include "shell/modules/process.hpp"
#include "shell/modules/shell_programs.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::shell {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string kProd = std::string(build::kProductionOrigin) + "/";

// The program with the three modules on the headless runtime; the test thread plays the CRM page in
// "main". Application folders under the test's own root.
class PageModules {
 public:
  explicit PageModules(std::string opener = "xdg-open") {
    AppBuilder b;
    b.module(std::make_shared<EventModule>());
    b.module(std::make_shared<FsModule>());
    b.module(std::make_shared<ShellModule>(std::move(opener)));
    b.module(std::make_shared<ProcessModule>());
    paths_ = AppPaths::under(dir_.path(), config::kIdentifier);
    b.paths(paths_);
    auto rt = std::make_unique<HeadlessRuntime>();
    rt_ = rt.get();
    auto app = b.build(config::build_app_context({}), std::move(rt));
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(app).value());
    thread_ = std::thread([this] { code_ = app_->run(); });
    rt_->wait_started();
    rt_->play_navigation("main", kProd);
  }
  ~PageModules() { (void)stop(); }
  Result<int> stop() {
    if (thread_.joinable()) {
      app_->handle().exit(0);
      thread_.join();
    }
    return code_;
  }
  // Waits for the loop to end by itself.
  Result<int> join() {
    thread_.join();
    return code_;
  }

  IpcAnswer call(const std::string& cmd, Json args) {
    auto f = rt_->invoke("main", cmd, std::move(args));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return IpcAnswer::err("<no answer>");
    return f.get();
  }
  // Channel messages that reached the page on one channel, in order.
  std::vector<Json> channel(uint32_t id) const {
    std::vector<Json> out;
    for (const auto& d : rt_->deliveries("main"))
      if (auto* m = std::get_if<ChannelMessage>(&d); m && m->channel == id) out.push_back(m->json);
    return out;
  }

  const fs::path& root() const { return dir_.path(); }
  const AppPaths& paths() const { return paths_; }
  HeadlessRuntime& rt() { return *rt_; }

 private:
  test::TempDir dir_;
  AppPaths paths_;
  HeadlessRuntime* rt_ = nullptr;
  std::optional<App> app_;
  std::thread thread_;
  Result<int> code_ = fail("not run");
};

std::string text_of(const IpcAnswer& a) { return std::string(a.raw.begin(), a.raw.end()); }

class FsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = p_.paths().roaming;
    local_ = p_.paths().local;
    outside_ = p_.root() / "documentos";
    fs::create_directories(data_ / "sub");
    fs::create_directories(local_ / "ffmpeg/7.1.1");
    fs::create_directories(local_ / "webview");
    fs::create_directories(outside_);
    write_file(data_ / "a.txt", "dentro\n");
    write_file(outside_ / "segredo.txt", "fora");
    write_file(local_ / "ffmpeg/7.1.1/ffmpeg", "original");
    write_file(local_ / "webview/cookies", "original");
    fs::create_directory_symlink(outside_, data_ / "atalho");
    fs::create_symlink(outside_ / "segredo.txt", data_ / "link.txt");
    fs::create_symlink(outside_ / "ainda-nao.txt", data_ / "pendente.txt");  // its target is missing
    fs::create_directory_symlink(local_ / "ffmpeg", data_ / "ff");
  }
  IpcAnswer call(const std::string& cmd, Json args) { return p_.call("plugin:fs|" + cmd, std::move(args)); }

  PageModules p_;
  fs::path data_, local_, outside_;
};

TEST_F(FsModuleTest, ThePageReadsAndWritesInsideItsFolders) {
  auto w = call("write_file", {{"path", (data_ / "novo.txt").string()}, {"data", "olá\nmundo"}});
  ASSERT_FALSE(w.is_error()) << w.error;
  EXPECT_EQ(read_file(data_ / "novo.txt"), "olá\nmundo");
  auto bytes = call("write_file", {{"path", "sub/b.bin"}, {"data", {0, 255, 10}}, {"options", {{"baseDir", "AppData"}}}});
  ASSERT_FALSE(bytes.is_error()) << bytes.error;
  EXPECT_EQ(read_file(data_ / "sub/b.bin"), std::string("\0\xff\n", 3));

  auto r = call("read_file", {{"path", (data_ / "a.txt").string()}});
  ASSERT_EQ(r.kind, IpcAnswer::Kind::Raw) << r.error;
  EXPECT_EQ(text_of(r), "dentro\n");
  EXPECT_EQ(call("read_text_file", {{"path", (data_ / "sub/../novo.txt").string()}}).json, "olá\nmundo");
  EXPECT_EQ(call("exists", {{"path", (data_ / "a.txt").string()}}).json, true);
  EXPECT_EQ(call("exists", {{"path", (data_ / "nada.txt").string()}}).json, false);

  ASSERT_FALSE(call("mkdir", {{"path", (data_ / "x/y/z").string()}, {"options", {{"recursive", true}}}}).is_error());
  EXPECT_TRUE(fs::is_directory(data_ / "x/y/z"));
  EXPECT_TRUE(call("mkdir", {{"path", (data_ / "p/q").string()}}).is_error());  // no parent, not recursive

  auto dir = call("read_dir", {{"path", (data_ / "sub").string()}});
  ASSERT_FALSE(dir.is_error()) << dir.error;
  EXPECT_EQ(dir.json, Json::parse(R"([{"name":"b.bin","isDirectory":false,"isFile":true,"isSymlink":false}])"));

  // A handle: open for writing, write twice, read back line by line.
  auto rid = call("open", {{"path", (data_ / "linhas.txt").string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_FALSE(rid.is_error()) << rid.error;
  EXPECT_EQ(call("write", {{"rid", rid.json}, {"data", "um\r\ndois\n"}}).json, 9);
  EXPECT_EQ(call("write", {{"rid", rid.json}, {"data", "três"}}).json, 5);
  auto lines = call("read_text_file_lines", {{"path", (data_ / "linhas.txt").string()}});
  ASSERT_FALSE(lines.is_error()) << lines.error;
  std::vector<Json> got;
  for (int i = 0; i < 4; ++i) got.push_back(call("read_text_file_lines_next", {{"rid", lines.json}}).json);
  EXPECT_EQ(got, (std::vector<Json>{"um", "dois", "três", nullptr}));
  // The reader is closed at its end.
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", lines.json}}).error,
            "unknown resource id " + lines.json.dump());
}

TEST_F(FsModuleTest, PathsOutsideTheScopesAreRefusedHoweverTheyAreWritten) {
  using namespace std::string_literals;
  const std::string nul = (data_ / "a.txt").string() + "\0/../../../documentos/segredo.txt"s;
  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"outside", (outside_ / "segredo.txt").string()},
      {"dot-dot", (data_ / "../../documentos/segredo.txt").string()},
      {"dot-dot in the middle", (data_ / "sub/../../../documentos/segredo.txt").string()},
      {"link to a file outside", (data_ / "link.txt").string()},
      {"through a folder link", (data_ / "atalho/segredo.txt").string()},
      {"link whose target is missing", (data_ / "pendente.txt").string()},
      {"NUL byte", nul},
      {"relative without a base folder", "a.txt"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* cmd : {"read_file", "read_text_file", "exists", "read_dir", "read_text_file_lines"}) {
      auto a = call(cmd, {{"path", c.path}});
      EXPECT_TRUE(a.is_error()) << cmd;
      EXPECT_EQ(a.error.rfind("forbidden path: ", 0), 0u) << cmd << ": " << a.error;
    }
    EXPECT_TRUE(call("write_file", {{"path", c.path}, {"data", "x"}}).is_error());
    EXPECT_TRUE(call("mkdir", {{"path", c.path + "/d"}, {"options", {{"recursive", true}}}}).is_error());
    EXPECT_TRUE(call("open", {{"path", c.path}, {"options", {{"write", true}, {"create", true}}}}).is_error());
  }
  EXPECT_EQ(read_file(outside_ / "segredo.txt"), "fora");
  EXPECT_FALSE(fs::exists(outside_ / "ainda-nao.txt"));
  EXPECT_EQ(call("read_file", {{"path", "a.txt"}, {"options", {{"baseDir", "Home"}}}}).error,
            "invalid args `options` for command `plugin:fs|read_file`: unknown base folder `Home`");
  EXPECT_EQ(call("read_file", {{"path", ".."}, {"options", {{"baseDir", "AppData"}}}}).error.rfind("forbidden path", 0), 0u);
}

TEST_F(FsModuleTest, ThePageCannotWriteIntoTheFfmpegFolderOrTheWebViewProfile) {
  const fs::path targets[] = {local_ / "ffmpeg/7.1.1/ffmpeg", local_ / "ffmpeg/7.1.1/novo", local_ / "ffmpeg",
                              local_ / "webview/cookies", local_ / "webview/novo", data_ / "ff/7.1.1/ffmpeg",
                              data_ / "sub/../ff/7.1.1/ffmpeg"};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.string());
    EXPECT_TRUE(call("write_file", {{"path", t.string()}, {"data", "trocado"}}).is_error());
    EXPECT_TRUE(call("write_file", {{"path", t.string()}, {"data", "+"}, {"options", {{"append", true}}}}).is_error());
    EXPECT_TRUE(call("open", {{"path", t.string()}, {"options", {{"write", true}, {"truncate", true}}}}).is_error());
    EXPECT_TRUE(call("mkdir", {{"path", (t / "d").string()}, {"options", {{"recursive", true}}}}).is_error());
    EXPECT_TRUE(call("read_file", {{"path", t.string()}}).is_error());
  }
  EXPECT_EQ(read_file(local_ / "ffmpeg/7.1.1/ffmpeg"), "original");
  EXPECT_EQ(read_file(local_ / "webview/cookies"), "original");
  EXPECT_FALSE(fs::exists(local_ / "ffmpeg/7.1.1/novo"));
  EXPECT_FALSE(fs::exists(local_ / "webview/novo"));
  // Beside them, the local data folder is the page's.
  EXPECT_FALSE(call("write_file", {{"path", (local_ / "copia-leve.txt").string()}, {"data", "ok"}}).is_error());
}

TEST_F(FsModuleTest, HandlesBelongToTheDocumentThatOpenedThem) {
  auto rid = call("open", {{"path", (data_ / "a.txt").string()}, {"options", {{"append", true}}}});
  ASSERT_FALSE(rid.is_error()) << rid.error;
  p_.rt().play_navigation("main", kProd + "outra");
  EXPECT_EQ(call("write", {{"rid", rid.json}, {"data", "x"}}).error, "unknown resource id " + rid.json.dump());
  EXPECT_EQ(read_file(data_ / "a.txt"), "dentro\n");
}

// The opener itself: the judged form of a path has no link left, so a link found on the way at open
// time means the tree changed after the judgement; it is never followed.
TEST(FsAccess, OpeningNeverFollowsALink) {
  test::TempDir d;
  fs::create_directories(d / "real");
  write_file(d / "real/f", "x");
  fs::create_directory_symlink(d / "real", d / "dirlink");
  fs::create_symlink(d / "real/f", d / "filelink");
  struct Case {
    fs::path p;
    int flags;
    bool ok;
  };
  const Case cases[] = {
      {d / "real/f", O_RDONLY, true},
      {d / "dirlink/f", O_RDONLY, false},
      {d / "filelink", O_RDONLY, false},
      {d / "filelink", O_WRONLY | O_CREAT, false},
      {d / "dirlink/novo", O_WRONLY | O_CREAT, false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(fsaccess::open_no_links(c.p, c.flags, 0600)), c.ok) << c.p;
  EXPECT_FALSE(fs::exists(d / "real/novo"));
  EXPECT_FALSE(fsaccess::make_dirs(d / "dirlink/a/b", true, 0700));
  EXPECT_FALSE(fs::exists(d / "real/a"));
}

// A stand-in for the program that the page may start, found on PATH under its name.
class ShellModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    write_file(bin_ / "chrome-devtools-mcp",
               "#!/bin/sh\necho \"pronto $#\"\nread linha\necho \"recebi $linha\" >&2\n"
               "[ \"$linha\" = fim ] && exit 3\nsleep 600\n");
    fs::permissions(bin_ / "chrome-devtools-mcp", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", bin_.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
  }
  test::TempDir bin_;
  std::optional<test::ScopedEnv> path_;
};

TEST_F(ShellModuleTest, TheListedProgramRunsFromAnArgumentVectorAndReportsItsOutputAndEnd) {
  PageModules p;
  auto pid = p.call("plugin:shell|spawn", {{"program", "chrome-devtools-mcp"}, {"onEvent", "__CHANNEL__:5"}});
  ASSERT_FALSE(pid.is_error()) << pid.error;
  ASSERT_TRUE(test::wait_until([&] { return p.channel(5).size() >= 1; }));
  ASSERT_FALSE(p.call("plugin:shell|stdin_write", {{"pid", pid.json}, {"buffer", "fim\n"}}).is_error());
  ASSERT_TRUE(test::wait_until([&] { return p.channel(5).size() >= 3; }));
  auto got = p.channel(5);
  EXPECT_EQ(got[0], Json::parse(R"({"event":"Stdout","payload":"pronto 0"})"));
  EXPECT_EQ(got[1], Json::parse(R"({"event":"Stderr","payload":"recebi fim"})"));
  EXPECT_EQ(got[2], Json::parse(R"({"event":"Terminated","payload":{"code":3,"signal":null}})"));
  // Once it has ended, the pid is no longer the page's to use.
  EXPECT_TRUE(p.call("plugin:shell|kill", {{"pid", pid.json}}).is_error());
}

TEST_F(ShellModuleTest, KillEndsOnlyChildrenThatThePageStarted) {
  PageModules p;
  auto pid = p.call("plugin:shell|spawn", {{"program", "chrome-devtools-mcp"}, {"onEvent", "__CHANNEL__:2"}});
  ASSERT_FALSE(pid.is_error()) << pid.error;
  ASSERT_FALSE(p.call("plugin:shell|kill", {{"pid", pid.json}}).is_error());
  ASSERT_TRUE(test::wait_until([&] { auto c = p.channel(2); return !c.empty() && c.back()["event"] == "Terminated"; }));
  EXPECT_EQ(p.channel(2).back()["payload"]["signal"], 9);
  // Any other process, this one included, is out of the page's reach.
  EXPECT_EQ(p.call("plugin:shell|kill", {{"pid", ::getpid()}}).error,
            "no program started by this page has pid " + std::to_string(::getpid()));
}

TEST_F(ShellModuleTest, ProgramsAndArgumentsOutsideTheScopeAreRefused) {
  PageModules p;
  const std::string win_script =
      "C:\\Users\\ana\\AppData\\Roaming\\npm\\node_modules\\chrome-devtools-mcp\\build\\src\\bin\\chrome-devtools-mcp.js";
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"chrome-devtools-mcp", {"--x"}, "program `chrome-devtools-mcp` takes no arguments"},
      {"node", Json::array(), "program `node` is not allowed by the shell scope"},
      {"sh", {"-c", "id"}, "program `sh` is not allowed by the shell scope"},
      {"chrome-devtools-mcp-node", Json::array(), "program `chrome-devtools-mcp-node` takes exactly 1 argument(s)"},
      {"chrome-devtools-mcp-node", {"/home/ana/chrome-devtools-mcp.js"},
       "argument 1 of program `chrome-devtools-mcp-node` is not allowed"},
      {"chrome-devtools-mcp-node", {win_script + "; id"}, "argument 1 of program `chrome-devtools-mcp-node` is not allowed"},
      {"chrome-devtools-mcp-node", {win_script, "x"}, "program `chrome-devtools-mcp-node` takes exactly 1 argument(s)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.call("plugin:shell|spawn", {{"program", c.name}, {"args", c.args}}).error, c.error) << c.name;
}

TEST(ShellModule, OnlyWebAndMailAddressesAreOpened) {
  test::TempDir d;
  write_file(d / "opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(d / "opener", fs::perms::owner_all);
  PageModules p((d / "opener").string());
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "smb://host/share", "não é url"})
    EXPECT_TRUE(p.call("plugin:shell|open", {{"path", bad}}).is_error()) << bad;
  EXPECT_EQ(p.call("plugin:shell|open", {{"path", "https://exemplo.com/a"}, {"with", "firefox"}}).error,
            "opening with a chosen program is not allowed");
  ASSERT_FALSE(p.call("plugin:shell|open", {{"path", "https://exemplo.com/a b?x=1;id"}}).is_error());
  ASSERT_FALSE(p.call("plugin:shell|open", {{"path", "mailto:ana@exemplo.com"}}).is_error());
  auto lines = [&] {
    std::string t = fs::exists(d / "opened") ? read_file(d / "opened") : "";
    return std::count(t.begin(), t.end(), '\n');
  };
  ASSERT_TRUE(test::wait_until([&] { return lines() == 2; }));
  // Each address reached the opener as one argument, as the URL parser wrote it.
  std::string t = read_file(d / "opened");
  EXPECT_NE(t.find("https://exemplo.com/a%20b?x=1;id\n"), std::string::npos) << t;
  EXPECT_NE(t.find("mailto:ana@exemplo.com\n"), std::string::npos) << t;
}

TEST(ProcessModule, ThePageEndsOrRestartsTheProgram) {
  {
    PageModules p;
    EXPECT_FALSE(p.call("plugin:process|exit", {{"code", 7}}).is_error());
    EXPECT_EQ(p.join().value_or(-1), 7);
  }
  {
    PageModules p;
    EXPECT_FALSE(p.call("plugin:process|restart", Json::object()).is_error());
    EXPECT_EQ(p.join().value_or(-1), kRestartExitCode);
  }
  {
    PageModules p;
    EXPECT_EQ(p.call("plugin:process|exit", {{"code", "sete"}}).error,
              "invalid args `code` for command `plugin:process|exit`: invalid type: string \"sete\", expected i32");
  }
}

}  // namespace
}  // namespace zeva::shell
