// The fs, shell and process modules as the page reaches them: through the access check, with the
// scopes of the access table, on real files and real child processes; the image and store modules,
// which reach files the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "picture_files/picture_files.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/core_modules.hpp"
#include "shell/modules/event.hpp"
#include "shell/modules/fs.hpp"
#include "shell/modules/fs_access.hpp"
#include "shell/modules/process.hpp"
#include "shell/modules/resources.hpp"
#include "shell/modules/shell_programs.hpp"
#include "shell/modules/store.hpp"
#include "support/fifo_watchdog.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::shell {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string kProdPage = std::string(build::kProductionOrigin) + "/";

// The program with these modules (and the core ones, image among them) on the headless runtime; the
// test thread plays the CRM page in "main". Application folders under the test's own root; with
// `one_data_folder`, roaming and local data are one folder, as on Linux.
class PageModules {
 public:
  explicit PageModules(std::string opener = "xdg-open", bool one_data_folder = false,
                       HeadlessRuntime::Options options = {}) {
    AppBuilder b;
    b.module(std::make_shared<EventModule>());
    for (auto& m : core_modules()) b.module(std::move(m));
    b.module(std::make_shared<FsModule>());
    b.module(std::make_shared<StoreModule>());
    b.module(std::make_shared<ShellModule>(std::move(opener)));
    b.module(std::make_shared<ProcessModule>());
    paths_ = AppPaths::under(dir_.path(), config::kIdentifier);
    if (one_data_folder) {
      paths_.local = paths_.roaming;
      paths_.logs = paths_.local / "logs";
    }
    b.paths(paths_);
    auto rt = std::make_unique<HeadlessRuntime>(std::move(options));
    rt_ = rt.get();
    auto app = b.build(config::build_app_context({}), std::move(rt));
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(app).value());
    thread_ = std::thread([this] { code_ = app_->run(); });
    rt_->wait_started();
    rt_->play_navigation("main", kProdPage);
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

  // The page calls and waits for the answer (watchdog: 10 s unless told).
  IpcAnswer call(const std::string& cmd, Json args, std::chrono::seconds watchdog = std::chrono::seconds(10)) {
    auto f = rt_->invoke("main", cmd, std::move(args));
    if (f.wait_for(watchdog) != std::future_status::ready) return IpcAnswer::err("<no answer>");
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
  AppHandle app() const { return app_->handle(); }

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
  IpcAnswer call(const std::string& cmd, Json args, std::chrono::seconds watchdog = std::chrono::seconds(10)) {
    return p_.call("plugin:fs|" + cmd, std::move(args), watchdog);
  }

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
  EXPECT_EQ(call("read_text_file", {{"path", (data_ / "sub/../novo.txt").string()}}).text, "\"olá\\nmundo\"");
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
  p_.rt().play_navigation("main", kProdPage + "outra");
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

// A file of `size` bytes that takes no room: huge to a reader, cheap to make.
fs::path sparse_file(const fs::path& p, off_t size) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || ::ftruncate(fd.get(), size) != 0) throw std::runtime_error("sparse file " + p.string());
  return p;
}

TEST_F(FsModuleTest, WholeFileReadsAndLinesStopAtTheirCaps) {
  EXPECT_EQ(call("read_file", {{"path", sparse_file(data_ / "1gib.bin", off_t(1) << 30).string()}}).error,
            "the file is larger than 256 MiB, the most that can be read at once");
  EXPECT_EQ(call("read_text_file", {{"path", sparse_file(data_ / "65mib.txt", off_t(65) << 20).string()}}).error,
            "the file is larger than 64 MiB, the most that can be read at once");

  const std::string too_long = "a line is longer than 16 MiB, the most that one line may hold";
  const size_t cap = FsModule::kMaxLineBytes;
  struct Case {
    std::string name, text;
    bool fits;
  };
  const Case cases[] = {
      {"the cap, with CRLF", std::string(cap, 'a') + "\r\nfim", true},
      {"the cap, at the end of the file", std::string(cap, 'a'), true},
      {"one byte more, with LF", std::string(cap + 1, 'a') + "\nfim", false},
      {"one byte more, at the end of the file", std::string(cap + 1, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(data_ / "linhas.txt", c.text);
    auto rid = call("read_text_file_lines", {{"path", (data_ / "linhas.txt").string()}});
    ASSERT_FALSE(rid.is_error()) << rid.error;
    // A line of 16 MiB travels as JSON text: slow with sanitizers on a busy machine.
    auto first = call("read_text_file_lines_next", {{"rid", rid.json}}, std::chrono::seconds(120));
    if (c.fits) {
      ASSERT_TRUE(first.json.is_string()) << first.error;
      EXPECT_EQ(first.json.get_ref<const std::string&>().size(), cap);
    } else {
      EXPECT_EQ(first.error, too_long);
      // A reader that failed is closed.
      EXPECT_EQ(call("read_text_file_lines_next", {{"rid", rid.json}}).error, "unknown resource id " + rid.json.dump());
    }
  }
  // Half a gibibyte without a line end: refused once the cap is passed, not once it is all read.
  auto rid = call("read_text_file_lines", {{"path", sparse_file(data_ / "512mib.txt", off_t(512) << 20).string()}});
  ASSERT_FALSE(rid.is_error()) << rid.error;
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", rid.json}}).error, too_long);
}

TEST_F(FsModuleTest, FilesThePageCreatesNeverCarrySetIdBits) {
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct Case {
    std::string cmd, name;
    Json options;
  };
  const Case cases[] = {
      {"write_file", "suid", {{"mode", 04755}}},
      {"write_file", "sgid", {{"mode", 02755}}},
      {"write_file", "both", {{"mode", 06777}, {"createNew", true}}},
      {"open", "aberto", {{"mode", 06755}, {"write", true}, {"create", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.cmd, {{"path", (data_ / c.name).string()}, {"data", "#!/bin/sh\n"}, {"options", c.options}});
    ASSERT_FALSE(a.is_error()) << a.error;
    struct stat st {};
    ASSERT_EQ(::stat((data_ / c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
    // The permission bits the page asked for stay.
    EXPECT_EQ(st.st_mode & 0777, c.options["mode"].get<mode_t>() & 0777 & ~umask_now);
  }
}

TEST_F(FsModuleTest, AFifoIsRefusedWithoutWaitingOnIt) {
  test::FifoWatchdog fifo(data_ / "fila");
  const std::string p = fifo.path().string();
  const std::pair<std::string, Json> calls[] = {
      {"read_file", {{"path", p}}},
      {"read_text_file", {{"path", p}}},
      {"read_text_file_lines", {{"path", p}}},
      {"write_file", {{"path", p}, {"data", "x"}}},
      {"open", {{"path", p}, {"options", {{"read", true}}}}},
  };
  for (const auto& [cmd, args] : calls) {
    auto a = call(cmd, args);
    EXPECT_TRUE(a.error == "not a regular file" || a.error.rfind("open: ", 0) == 0) << cmd << ": " << a.error;
  }
  EXPECT_FALSE(fifo.fired());
}

TEST(FsAccess, WholeReadsStopAtTheirCap) {
  test::TempDir d;
  write_file(d / "dez", "0123456789");
  auto read = [&](size_t cap) {
    UniqueFd fd(::open((d / "dez").c_str(), O_RDONLY | O_CLOEXEC));
    return fsaccess::read_whole(fd.get(), cap);
  };
  EXPECT_EQ(read(10).value_or(Bytes{}).size(), 10u);
  EXPECT_EQ(read(9).error(), "the file is larger than 9 bytes, the most that can be read at once");
  // What declares no size (a pipe) is stopped at the cap as it streams.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  ASSERT_TRUE(write_all(wr.get(), std::string(100, 'x')));
  wr.reset();
  EXPECT_EQ(fsaccess::read_whole(rd.get(), 64).error(), "the file is larger than 64 bytes, the most that can be read at once");
}

// A text file is answered as the JSON text of its string, written as it is read in pieces: whatever
// the bytes, and wherever a piece ends, the text is what the whole file's string gives.
TEST(FsAccess, TextReadInPiecesIsTheJsonOfTheWholeText) {
  test::TempDir d;
  const size_t piece = 64 * 1024;  // what one read takes
  const std::string euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"quotes, escapes and control bytes", "a\"b\\c\n\t\x01\x1f\x7f"},
      {"a sequence across a piece's end", std::string(piece - 1, 'a') + euro + "b"},
      {"four bytes across a piece's end", std::string(piece - 2, 'a') + emoji + std::string(piece, 'b') + emoji},
      {"a cut sequence before a piece's end", std::string(piece - 2, 'a') + "\xE2\x82" + "b"},
      {"a cut sequence at the end of the file", std::string(piece + 5, 'a') + "\xF0\x9F\x98"},
      {"stray and overlong bytes", std::string(piece - 1, 'a') + "\xC0\xAF\x80\xFF" + euro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d / "t", c.bytes);
    UniqueFd fd(::open((d / "t").c_str(), O_RDONLY | O_CLOEXEC));
    auto t = fsaccess::read_whole_text(fd.get(), 1 << 20);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->text, json_dump(Json(utf8_lossy(c.bytes))));
  }
}

// ---------------------------------------------------------------- files of the image and store modules

using test::bmp_declaring;
using test::encoded_image;
using test::gif_declaring;
using test::ico_declaring;
using test::jpeg_declaring;
using test::png_declaring;
using test::quicktime_wrapping;
using test::small_gif;
using test::webp_declaring;

Json bytes_json(const std::string& s) {
  Json a = Json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

// The page's files of the image and store modules, with the folders laid out as on Linux: roaming and
// local data are one folder, so the web view's profile and the ffmpeg folder lie inside $APPDATA.
class PageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = p_.paths().roaming;
    outside_ = p_.root() / "documentos";
    fs::create_directories(data_ / "webview/WebKitCache");
    fs::create_directories(data_ / "ffmpeg/7.1.1");
    fs::create_directories(outside_ / "fundo");
    write_file(data_ / "img.png", encoded_image(3, 2, "png"));
    write_file(outside_ / "img.png", encoded_image(5, 4, "png"));
    write_file(data_ / "webview/WebKitCache/outro-site.png", encoded_image(5, 4, "png"));
    write_file(data_ / "ffmpeg/7.1.1/x.png", encoded_image(5, 4, "png"));
    fs::create_directory_symlink(outside_ / "fundo", data_ / "link");
    fs::create_directory_symlink(data_ / "ffmpeg", data_ / "ff");
  }
  IpcAnswer call(const std::string& cmd, Json args) { return p_.call(cmd, std::move(args)); }

  PageModules p_{"xdg-open", true};
  fs::path data_, outside_;
};

TEST_F(PageFilesTest, ImagesThatDeclareTooManyPixelsAreRefusedFromTheirHeader) {
  auto refusal = [](uint64_t w, uint64_t h) {
    return fmt::format("image: {} x {} pixels is more than the 67108864 pixels an image may have", w, h);
  };
  struct Case {
    std::string name, bytes;
    uint32_t w, h;
  };
  const Case bombs[] = {
      {"PNG", png_declaring(16000, 16000), 16000, 16000},
      {"PNG one row past the cap", png_declaring(8192, 8193), 8192, 8193},
      {"JPEG", jpeg_declaring(16000, 16000), 16000, 16000},
      {"BMP", bmp_declaring(16000, 16000), 16000, 16000},
      {"GIF", gif_declaring(16000, 16000), 16000, 16000},
      {"WebP", webp_declaring(16383, 16383), 16383, 16383},
      {"lossless WebP", test::webp_lossless_declaring(16384, 16384), 16384, 16384},
      {"ICO", ico_declaring(16000, 16000), 16000, 16000},
  };
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(call("plugin:image|from_bytes", {{"bytes", bytes_json(b.bytes)}}).error, refusal(b.w, b.h));
    write_file(data_ / "bomba", b.bytes);
    EXPECT_EQ(call("plugin:image|from_path", {{"path", (data_ / "bomba").string()}}).error, refusal(b.w, b.h));
  }
  // Real images decode.
  for (const char* type : {"png", "jpeg", "bmp"}) {
    auto rid = call("plugin:image|from_bytes", {{"bytes", bytes_json(encoded_image(7, 3, type))}});
    ASSERT_FALSE(rid.is_error()) << type << ": " << rid.error;
    EXPECT_EQ(call("plugin:image|size", {{"rid", rid.json}}).json, Json({{"width", 7}, {"height", 3}})) << type;
  }
}

// Pictures are taken only in the formats of web pages, told by their first bytes, each decoded by its own
// loader; whatever else the system could decode is refused before a loader sees it.
TEST_F(PageFilesTest, OnlyThePictureFormatsOfWebPagesAreDecoded) {
  const std::string refused = "image: not a picture of the formats taken (PNG, JPEG, GIF, WebP, BMP, ICO)";
  const std::string png = encoded_image(64, 48, "png");
  struct Case {
    std::string name, bytes;
    std::optional<std::pair<int, int>> size;  // decoded, or else refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"PNG", png, std::pair(64, 48), ""},
      {"JPEG", encoded_image(7, 3, "jpeg", false), std::pair(7, 3), ""},
      {"GIF", small_gif(), std::pair(1, 1), ""},
      {"WebP", encoded_image(9, 5, "webp"), std::pair(9, 5), ""},
      {"BMP", encoded_image(7, 3, "bmp"), std::pair(7, 3), ""},
      {"ICO", encoded_image(16, 16, "ico"), std::pair(16, 16), ""},
      // An SVG whose filters would take minutes and gigabytes to render.
      {"SVG", test::heavy_svg(), std::nullopt, refused},
      {"SVG after an XML declaration", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       std::nullopt, refused},
      // A QuickTime image would hand the picture it wraps, a bomb, to another loader unchecked.
      {"QuickTime image wrapping a PNG bomb", quicktime_wrapping(png_declaring(16000, 16000)), std::nullopt, refused},
      {"TIFF", encoded_image(4, 4, "tiff"), std::nullopt, refused},
      {"nothing", "", std::nullopt, refused},
      {"a PNG signature cut short", png.substr(0, 5), std::nullopt, refused},
      {"a RIFF that is not WebP", std::string("RIFF\x10\0\0\0AVI LIST", 16), std::nullopt, refused},
      {"a cursor, not an icon", std::string("\0\0\2\0", 4) + encoded_image(16, 16, "ico").substr(4), std::nullopt,
       refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(data_ / "quadro", c.bytes);
    for (const auto& got : {call("plugin:image|from_bytes", {{"bytes", bytes_json(c.bytes)}}),
                            call("plugin:image|from_path", {{"path", (data_ / "quadro").string()}})}) {
      if (!c.size) {
        EXPECT_EQ(got.error, c.error);
        continue;
      }
      ASSERT_FALSE(got.is_error()) << got.error;
      EXPECT_EQ(call("plugin:image|size", {{"rid", got.json}}).json,
                Json({{"width", c.size->first}, {"height", c.size->second}}));
    }
  }
  // A picture cut short: inside its header, or a JPEG anywhere, its loader refuses it; a PNG cut in its
  // pixel data decodes as far as the data goes, at the size it declared (as a browser shows it).
  const std::string jpeg = encoded_image(64, 48, "jpeg", false);
  struct Cut {
    std::string name, bytes;
    std::string error;  // empty: decoded at 64 x 48
  };
  const Cut cuts[] = {
      {"PNG cut in its header", png.substr(0, 40), "image: Premature end-of-file encountered"},
      {"PNG cut in its pixels", png.substr(0, png.size() / 2), ""},
      {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2),
       "image: Error interpreting JPEG image file (Improper call to JPEG library in state 201)"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    auto got = call("plugin:image|from_bytes", {{"bytes", bytes_json(c.bytes)}});
    if (!c.error.empty()) {
      EXPECT_EQ(got.error, c.error);
      continue;
    }
    ASSERT_FALSE(got.is_error()) << got.error;
    EXPECT_EQ(call("plugin:image|size", {{"rid", got.json}}).json, Json({{"width", 64}, {"height", 48}}));
  }
}

// What a document holds is capped, admitted from the sizes its pictures declare, and goes with it.
TEST_F(PageFilesTest, ADocumentHoldsItsImagesUpToTheCapAndTheyGoWithIt) {
  auto* res = ResourcesModule::of(p_.app());
  ASSERT_TRUE(res);
  // A few hundred bytes that declare 4000 x 4000: 64,000,000 bytes of RGBA each.
  const std::string small_big = png_declaring(4000, 4000);
  const uint64_t each = 4000ull * 4000 * 4;
  // Each decode fills 64 MB: slow with sanitizers on a busy machine.
  auto make = [&] { return p_.call("plugin:image|from_bytes", {{"bytes", bytes_json(small_big)}}, std::chrono::seconds(120)); };
  std::vector<Json> rids;
  for (int i = 0; i < 4; ++i) {
    auto rid = make();
    ASSERT_FALSE(rid.is_error()) << rid.error;
    rids.push_back(rid.json);
  }
  EXPECT_EQ(res->image_bytes("main"), 4 * each);
  const std::string over = fmt::format(
      "image: a page may hold at most 256 MiB of images at once; it holds {} bytes, and this image needs {} more "
      "(close the images it no longer needs)", 4 * each, each);
  EXPECT_EQ(make().error, over);
  // What is left (12,435,456 bytes) takes a smaller picture, not one a little larger.
  EXPECT_EQ(p_.call("plugin:image|from_bytes", {{"bytes", bytes_json(png_declaring(1764, 1764))}}, std::chrono::seconds(120)).error,
            fmt::format("image: a page may hold at most 256 MiB of images at once; it holds {} bytes, and this image "
                        "needs {} more (close the images it no longer needs)", 4 * each, 1764ull * 1764 * 4));
  // Images made from pixels count as well.
  Json px{{"rgba", Json::array({1, 2, 3, 4, 5, 6, 7, 8})}, {"width", 2}, {"height", 1}};
  auto made = call("plugin:image|new", px);
  ASSERT_FALSE(made.is_error()) << made.error;
  EXPECT_EQ(res->image_bytes("main"), 4 * each + 8);
  ASSERT_FALSE(call("plugin:resources|close", {{"rid", made.json}}).is_error());
  // Closing one makes room again.
  ASSERT_FALSE(call("plugin:resources|close", {{"rid", rids[0]}}).is_error());
  EXPECT_EQ(res->image_bytes("main"), 3 * each);
  auto again = make();
  ASSERT_FALSE(again.is_error()) << again.error;
  rids[0] = again.json;
  auto menu = call("plugin:menu|new", {{"items", Json::array({{{"id", "a"}, {"text", "A"}}})}});
  ASSERT_FALSE(menu.is_error()) << menu.error;

  // The page goes (a navigation, as a reload would): everything it made goes with it.
  p_.rt().play_navigation("main", kProdPage + "outra");
  EXPECT_EQ(res->image_bytes("main"), 0u);
  for (const Json& rid : rids)
    EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}).error, "resource id " + rid.dump() + " is invalid");
  EXPECT_EQ(call("plugin:menu|items", {{"rid", menu.json}}).error, "resource id " + menu.json.dump() + " is invalid");
  // The new document starts with nothing held.
  ASSERT_FALSE(make().is_error());
  EXPECT_EQ(res->image_bytes("main"), each);
}

// The pixels of an image travel as raw bytes made on a heavy worker: a 2048 x 2048 image takes a few
// times its 16 MiB on the way, not the half gigabyte a list of numbers took. While every heavy worker
// is held (as by four slow decodes), that long work waits its turn, and small work does not: the UI
// thread answers, and so do a small file's read and a small picture's pixels.
TEST_F(PageFilesTest, LongWorkWaitsForAHeavyWorkerWhileSmallReadsAndAnswersDoNot) {
  zeva::Runtime& pools = p_.app().runtime();
  auto rid = p_.call("plugin:image|from_bytes", {{"bytes", bytes_json(encoded_image(2048, 2048, "png"))}},
                    std::chrono::seconds(120));
  ASSERT_FALSE(rid.is_error()) << rid.error;
  auto small = call("plugin:image|from_path", {{"path", (data_ / "img.png").string()}});
  ASSERT_FALSE(small.is_error()) << small.error;
  const size_t bytes = 2048u * 2048 * 4;

  std::latch release(1);
  std::atomic<size_t> busy{0};
  for (size_t i = 0; i < zeva::Runtime::heavy_workers(); ++i)
    (void)pools.spawn_heavy([&] {
      busy++;
      release.wait();
    });
  ASSERT_TRUE(test::wait_until([&] { return busy == zeva::Runtime::heavy_workers(); }));
  auto pixels = p_.rt().invoke("main", "plugin:image|rgba", Json{{"rid", rid.json}});
  ASSERT_TRUE(test::wait_until([&] { return pools.heavy_pool().waiting() == 1; }));
  // Answered while the heavy workers are still held.
  EXPECT_EQ(call("plugin:path|join", {{"paths", Json::array({"a", "b"})}}).json, "a/b");
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid.json}}).json, Json({{"width", 2048}, {"height", 2048}}));
  EXPECT_EQ(text_of(call("plugin:fs|read_file", {{"path", (data_ / "img.png").string()}})), encoded_image(3, 2, "png"));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", (data_ / "img.png").string()}}).kind, IpcAnswer::Kind::JsonText);
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", small.json}}).raw.size(), 3u * 2 * 4);
  EXPECT_EQ(pools.heavy_pool().waiting(), 1u);

  // From here on the process's peak of resident memory counts what the answer takes.
  auto status = [](const char* key) {
    std::string text = read_file("/proc/self/status");
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + std::strlen(key))) * 1024;
  };
  write_file("/proc/self/clear_refs", "5");
  const uint64_t before = status("VmRSS:");
  release.count_down();
  IpcAnswer px = pixels.get();
  const uint64_t peak = status("VmHWM:");
  ASSERT_EQ(px.kind, IpcAnswer::Kind::Raw) << px.error;
  ASSERT_EQ(px.raw.size(), bytes);
  EXPECT_EQ(px.raw[0], 0x33);
  EXPECT_EQ(px.raw[bytes - 1], 0xff);
  // The copy in the answer, and the copy the headless page keeps of what reached it.
  EXPECT_LT(peak - before, 4 * bytes) << "peak " << peak << ", before " << before;
}

// A page that takes its answers when the test says: its runtime gives it `budget` bytes of answers in
// flight, and it reads a file of 3 MiB (long work). The test alone holds what it took (no record).
class SlowPage {
 public:
  static constexpr size_t kFileBytes = 3u << 20;
  explicit SlowPage(size_t budget) : p("xdg-open", false, options(budget)) {
    fs::create_directories(file.parent_path());
    write_file(file, std::string(kFileBytes, 'z'));
  }
  std::future<IpcAnswer> read() { return p.rt().invoke("main", "plugin:fs|read_file", Json{{"path", file.string()}}); }
  static bool made(std::future<IpcAnswer>& f) {
    return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  PageModules p;
  const fs::path file = p.paths().roaming / "3mib.bin";

 private:
  static HeadlessRuntime::Options options(size_t budget) {
    HeadlessRuntime::Options o;
    o.record = false;
    o.answer_budget_bytes = budget;
    return o;
  }
};

// A page that takes its answers slowly: sixteen long reads are asked at once, and only as many answers
// as the budget holds are made before the page takes one; each answer taken lets the next be made.
// Counted in bytes held, at every step, not in time.
TEST(AnswerBudget, LongAnswersInFlightStayWithinThePagesBudget) {
  SlowPage page(8u << 20);
  auto budget = page.p.rt().answer_budget("main");
  ASSERT_TRUE(budget);
  std::vector<std::future<IpcAnswer>> reads;
  for (int i = 0; i < 16; ++i) reads.push_back(page.read());
  auto made = [&] { return size_t(std::count_if(reads.begin(), reads.end(), SlowPage::made)); };
  for (size_t taken = 0; taken < reads.size(); ++taken) {
    SCOPED_TRACE(fmt::format("{} taken", taken));
    // Two answers of 3 MiB fit in 8 MiB; the rest wait without a worker until the page takes one.
    const size_t expect_made = std::min<size_t>(2, reads.size() - taken);
    const size_t expect_waiting = reads.size() - taken - expect_made;
    ASSERT_TRUE(test::wait_until([&] { return budget->waiting() == expect_waiting && made() == expect_made; }))
        << "waiting " << budget->waiting() << ", made " << made();
    EXPECT_EQ(budget->held_bytes(), expect_made * SlowPage::kFileBytes);
    EXPECT_EQ(page.p.app().runtime().heavy_pool().waiting(), 0u);
    IpcAnswer a = std::find_if(reads.begin(), reads.end(), SlowPage::made)->get();
    ASSERT_EQ(a.raw.size(), SlowPage::kFileBytes) << a.error;
  }
  EXPECT_EQ(budget->held_bytes(), 0u);
}

// Work that waits for room belongs to its document: a navigation drops it (its calls end, unanswered
// by the work), the new document starts with an empty budget, and the program's end does not wait.
TEST(AnswerBudget, WaitingWorkGoesWithItsDocument) {
  SlowPage page(4u << 20);
  PageModules& p = page.p;
  auto old = p.rt().answer_budget("main");
  // Whichever comes first is made; the other waits for it to be taken.
  std::future<IpcAnswer> reads[2] = {page.read(), page.read()};
  auto made = SlowPage::made;
  ASSERT_TRUE(test::wait_until([&] { return old->waiting() == 1 && made(reads[0]) != made(reads[1]); }));
  auto& waits = made(reads[0]) ? reads[1] : reads[0];

  p.rt().play_navigation("main", kProdPage + "outra");
  ASSERT_EQ(waits.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waits.get().error, "the command ended without an answer");
  auto fresh = p.rt().answer_budget("main");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(old->waiting(), 0u);
  EXPECT_EQ(fresh->held_bytes(), 0u);
  // The new document's long work runs although the old page never took its answer.
  EXPECT_EQ(page.read().get().raw.size(), SlowPage::kFileBytes);

  // Work waiting at the end holds no worker: the end never waits for the page to take answers.
  auto last = page.read();
  auto more = page.read();
  ASSERT_TRUE(test::wait_until([&] { return fresh->waiting() == 1; }));
  EXPECT_EQ(p.stop().value_or(-1), 0);
}

TEST_F(PageFilesTest, FromPathReachesOnlyWhatTheFsScopeAllowsAndOpensWhatItJudged) {
  const fs::path refused[] = {data_ / "webview/WebKitCache/outro-site.png", data_ / "ffmpeg/7.1.1/x.png",
                              data_ / "ff/7.1.1/x.png", outside_ / "img.png", data_ / "../../../documentos/img.png"};
  for (const auto& r : refused)
    EXPECT_EQ(call("plugin:image|from_path", {{"path", r.string()}}).error, "from_path: forbidden path: " + r.string());
  // "link/.." is judged as the data folder itself, and that is what is opened: not the folder above
  // the link's target, where another image waits.
  auto rid = call("plugin:image|from_path", {{"path", (data_ / "link/../img.png").string()}});
  ASSERT_FALSE(rid.is_error()) << rid.error;
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid.json}}).json, Json({{"width", 3}, {"height", 2}}));

  test::FifoWatchdog fifo(data_ / "fila.png");
  EXPECT_EQ(call("plugin:image|from_path", {{"path", fifo.path().string()}}).error, "from_path: not a regular file");
  EXPECT_FALSE(fifo.fired());
}

TEST_F(PageFilesTest, StoreNamesAreHeldToTheFsDenyListAndAFifoIsSetAside) {
  fs::create_symlink(outside_ / "x.json", data_ / "ligado.json");
  fs::create_symlink(data_ / "ffmpeg/7.1.1/x.json", data_ / "ligado-ff.json");
  for (std::string name : {"ffmpeg", "webview", "ligado.json", "ligado-ff.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("plugin:store|load", {{"path", name}}).error, "forbidden path: " + name);
    EXPECT_EQ(call("plugin:store|get_store", {{"path", name}}).error, "forbidden path: " + name);
  }
  EXPECT_TRUE(fs::is_directory(data_ / "ffmpeg/7.1.1"));
  EXPECT_FALSE(fs::exists(outside_ / "x.json"));
  EXPECT_FALSE(fs::exists(data_ / "ffmpeg/7.1.1/x.json"));

  // A FIFO in a store's place is set aside without waiting on it, and the store opens empty.
  test::FifoWatchdog fifo(data_ / "fila.json");
  auto fila = call("plugin:store|load", {{"path", "fila.json"}});
  ASSERT_FALSE(fila.is_error()) << fila.error;
  EXPECT_EQ(call("plugin:store|length", {{"rid", fila.json}}).json, 0);
  EXPECT_FALSE(fifo.fired());
  EXPECT_FALSE(fs::exists(data_ / "fila.json"));
  // Beside them, the page's own stores work.
  auto rid = call("plugin:store|load", {{"path", "pagina.json"}});
  ASSERT_FALSE(rid.is_error()) << rid.error;
  ASSERT_FALSE(call("plugin:store|set", {{"rid", rid.json}, {"key", "k"}, {"value", 1}}).is_error());
  ASSERT_FALSE(call("plugin:store|save", {{"rid", rid.json}}).is_error());
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "pagina.json"}}).json, rid.json);
  EXPECT_NE(read_file(data_ / "pagina.json").find("\"k\""), std::string::npos);
}

// A store holds in memory no more than its file may hold: a set that would take its text (as save
// writes it) past the cap is refused with save's text and changes nothing; and a page loads only so
// many stores.
TEST_F(PageFilesTest, AStoreTakesNoSetPastWhatItsFileMayHoldAndAPageOnlySoManyStores) {
  auto rid = call("plugin:store|load", {{"path", "grande.json"}});
  ASSERT_FALSE(rid.is_error()) << rid.error;
  const size_t cap = kStoredJsonCap;
  auto past = [](size_t bytes) {
    return fmt::format("grande.json: the store would hold {} bytes, more than 1 MiB, the most a stored file may hold", bytes);
  };
  // The text of {"a": n letters} is 13 + n bytes; a second entry "b": "" adds 11.
  struct Case {
    std::string name, key;
    size_t letters;
    std::string error;
  };
  const Case cases[] = {
      {"one byte past the cap", "a", cap - 12, past(cap + 1)},
      {"the cap", "a", cap - 13, ""},
      {"another key past it", "b", 0, past(cap + 11)},
      {"a smaller value in the place of the first", "a", 10, ""},
      {"now the other key fits", "b", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("plugin:store|set", {{"rid", rid.json}, {"key", c.key}, {"value", std::string(c.letters, 'x')}}).error,
              c.error);
    if (c.name == "another key past it") {
      EXPECT_EQ(call("plugin:store|get", {{"rid", rid.json}, {"key", "b"}}).json, Json::array({nullptr, false}));
    }
  }
  ASSERT_FALSE(call("plugin:store|save", {{"rid", rid.json}}).is_error());
  EXPECT_EQ(read_file(data_ / "grande.json"), json_dump_pretty(Json{{"a", std::string(10, 'x')}, {"b", ""}}));
  // A reload takes the file in place of what was set since, and measures it anew.
  ASSERT_FALSE(call("plugin:store|set", {{"rid", rid.json}, {"key", "c"}, {"value", 1}}).is_error());
  ASSERT_FALSE(call("plugin:store|reload", {{"rid", rid.json}}).is_error());
  EXPECT_EQ(call("plugin:store|keys", {{"rid", rid.json}}).json, Json::array({"a", "b"}));
  EXPECT_EQ(call("plugin:store|set", {{"rid", rid.json}, {"key", "a"}, {"value", std::string(cap - 13, 'x')}}).error,
            past(cap + 11));

  for (size_t i = 1; i < StoreModule::kMaxPageStores; ++i)
    ASSERT_FALSE(call("plugin:store|load", {{"path", fmt::format("loja-{}.json", i)}}).is_error()) << i;
  EXPECT_EQ(call("plugin:store|load", {{"path", "mais-uma.json"}}).error, "too many stores: a page may load at most 16");
  EXPECT_EQ(call("plugin:store|load", {{"path", "grande.json"}}).json, rid.json);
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
