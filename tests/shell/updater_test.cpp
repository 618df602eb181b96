// The self-update module against a TLS update server on 127.0.0.1, with packages signed in the test.
// Updates are installed into a copy of a program in a temporary folder, never over the test binary.
#include "shell/modules/updater.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "peers/update_signer/update_server.hpp"
#include "support/hostile_json.hpp"
#include "support/test_support.hpp"
#include "zeva_version.hpp"

namespace zeva::shell {
namespace {

namespace fs = std::filesystem;
using test::UpdateServer;

// The version the updater is told it is running. The releases below are numbered around it:
// 1.0.52123 is older, 1.0.52124 equal and 1.0.52125 newer. The parse result is dereferenced during
// static initialization, so the text must stay a valid version.
const config::SemVer kCurrent = *config::SemVer::parse("1.0.52124");

struct UpdaterTest : ::testing::Test {
  UpdateServer srv;
  test::TempDir dir;
  // Must stay below `dir`, because members are initialized in declaration order and this path is
  // built from it.
  fs::path program = dir / "zeva-crm-desktop";
  const std::string old_program = "#!/bin/sh\necho velho\n";

  void SetUp() override {
    test::write_file(program, old_program);
    // 0750 is not a usual default mode, so finding it again after an install shows that the mode
    // was carried over from the old program.
    fs::permissions(program, fs::perms(0750));
  }
  // For tests that alter the environment or the configuration before building; the overload
  // without arguments uses the server's own. Only the `config` part of the context reaches the
  // updater.
  Result<Updater> updater(UpdaterEnvironment env, config::Context ctx) { return Updater::build(ctx.config, kCurrent, std::move(env)); }
  Result<Updater> updater() { return updater(srv.environment(program), srv.context()); }
  // Names everything in the program's folder, so that comparing with a single name also catches a
  // temporary file left beside the program. Directory order is unspecified, so sort the result
  // before comparing it with more than one name.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  // Counts package requests since the server started, not since the last call; a test that
  // installs repeatedly has to compare two readings. Each comparison adds 0 or 1.
  size_t downloads() {
    size_t n = 0;
    for (const auto& r : srv.http().requests()) n += r.path().starts_with("/pacotes/");
    return n;
  }
};

TEST_F(UpdaterTest, TheFeedDecidesWhetherThereIsAnUpdate) {
  auto u = updater();
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->endpoints().at(0), "https://updates.teste:" + std::to_string(srv.http().port()) + srv.feed_path());

  // Each `serve` changes what the server answers next. A pre-release sorts below its release, so
  // 1.0.52124-beta is no update for 1.0.52124, and neither is the equal version.
  struct {
    std::function<void()> serve;
    std::string outcome;  // "none", "update <version>" or the error
  } cases[] = {
      {[&] { srv.feed(204); }, "none"},
      {[&] { srv.publish(srv.release("1.0.52123", "velho")); }, "none"},
      {[&] { srv.publish(srv.release("1.0.52124", "igual")); }, "none"},
      {[&] { srv.publish(srv.release("1.0.52124-beta", "pre")); }, "none"},
      {[&] { srv.publish(srv.release("1.1.0", "novo")); }, "update 1.1.0"},
      {[&] { srv.feed(500, "oops"); }, "the update server answered HTTP 500 Internal Server Error"},
      {[&] { srv.feed(200, "<html>"); }, "invalid update feed: not a JSON object"},
      {[&] { srv.feed(200, R"({"url":"u","signature":"s"})"); }, "invalid update feed: missing field `version`"},
      {[&] { srv.feed(200, R"({"version":"1.2","url":"u","signature":"s"})"); }, "invalid update feed: version 1.2: "},
      {[&] { srv.feed(200, R"({"version":"2.0.0","url":7,"signature":"s"})"); }, "invalid update feed: `url` is not a string"},
  };
  // One updater serves all the cases, so every check has to ask the server afresh instead of
  // keeping an earlier answer.
  for (const auto& c : cases) {
    c.serve();
    auto r = u->check();
    // The result has three states: an error, a success holding nothing (no update), and a success
    // holding the update. The error must be tested first, as `*r` is only valid on success.
    std::string got = !r ? r.error() : !*r ? "none" : "update " + (*r)->version();
    // A prefix is enough because the error for version 1.2 goes on with the parser's own detail
    // after the colon.
    EXPECT_TRUE(got.starts_with(c.outcome)) << got << " / " << c.outcome;
  }
  auto seen = srv.http().requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, srv.feed_path());
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(downloads(), 0u);  // a check downloads nothing
}

TEST_F(UpdaterTest, EndpointsAreTriedInTurn) {
  auto ctx = srv.context();
  // The route below is registered at /fora/1.0.52124, the path this address has once the
  // placeholder is replaced with kCurrent.
  std::string first = "https://updates.teste:" + std::to_string(srv.http().port()) + "/fora/{{current_version}}";
  ctx.config.plugins["updater"]["endpoints"] = Json::array({first, srv.endpoint()});
  srv.http().route("/fora/1.0.52124", [](const test::SeenRequest&) { return test::Reply::status_only(503); });
  srv.publish(srv.release("1.0.60000", "novo"));
  auto u = updater(srv.environment(program), ctx);
  ASSERT_TRUE(u);
  auto r = u->check();
  ASSERT_TRUE(r && *r) << (r ? "no update" : r.error());
  EXPECT_EQ((*r)->version(), "1.0.60000");

  // With no endpoint left to fall back on, the failure of the one that was tried becomes the
  // result of the check.
  ctx.config.plugins["updater"]["endpoints"] = Json::array({first});
  auto only_bad = updater(srv.environment(program), ctx)->check();
  ASSERT_FALSE(only_bad);
  EXPECT_EQ(only_bad.error(), "the update server answered HTTP 503 Service Unavailable");
}

TEST_F(UpdaterTest, AFeedThatIsNotJsonIsAnErrorAndTheNextEndpointIsTried) {
  auto ctx = srv.context();
  std::string first = "https://updates.teste:" + std::to_string(srv.http().port()) + "/estragado";
  ctx.config.plugins["updater"]["endpoints"] = Json::array({first, srv.endpoint()});
  srv.http().route("/estragado", [](const test::SeenRequest&) {
    // Every named field is well formed, but 1e400 is beyond the largest double (about 1.8e308),
    // which spoils the whole document. Its 9.0.0 is higher than the 1.0.60000 of the second
    // endpoint, so accepting this feed would show in the version found.
    return test::Reply::ok(R"({"version":"9.0.0","url":"https://x/","signature":"s","n":1e400})");
  });
  srv.publish(srv.release("1.0.60000", "novo"));
  auto r = updater(srv.environment(program), ctx)->check();
  ASSERT_TRUE(r && *r) << (r ? "no update" : r.error());
  EXPECT_EQ((*r)->version(), "1.0.60000");
}

TEST(UpdateFeed, HostileTextIsAnInvalidFeed) {
  // The @ stands in `signature` in one text and inside the `notes` list in the other. Both must
  // give the same error, so a bad value refuses the feed wherever it stands.
  for (const char* document : {R"({"version":"2.0.0","url":"https://x/","signature":@})",
                               R"({"version":"2.0.0","url":"https://x/","signature":"s","notes":[@]})"}) {
    for (const auto& c : test::hostile_json(document)) {
      SCOPED_TRACE(c.name);
      auto f = read_update_feed(c.text);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), "invalid update feed: not a JSON object");
    }
  }
  // The opposite of 1e400: a number too small for a double does not make the feed invalid.
  auto f = read_update_feed(R"({"version":"2.0.0","url":"https://x/","signature":"s","n":1e-400})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->semver.major, 2u);
}

TEST_F(UpdaterTest, BuildingNeedsEndpointsAndAKey) {
  struct {
    std::function<void(Json&)> edit;
    std::string error;
  } cases[] = {
      {[](Json& p) { p.erase("updater"); }, "the updater is not configured"},
      {[](Json& p) { p["updater"]["endpoints"] = Json::array(); }, "no update endpoint is configured"},
      {[](Json& p) { p["updater"]["endpoints"] = Json::array({"nao e url/{{arch}}"}); },
       "invalid update endpoint nao e url/" + std::string(build::kArch) + ": relative URL without a base"},
      {[](Json& p) { p["updater"]["pubkey"] = "bm9wZQ=="; }, "invalid updater public key: not a minisign public key"},
  };
  // Each case edits a fresh context, so one broken setting cannot hide behind the one before. The
  // expected text of the relative address contains the real architecture, which shows that
  // placeholders are replaced before the address is parsed.
  for (const auto& c : cases) {
    auto ctx = srv.context();
    c.edit(ctx.config.plugins);
    auto u = updater(srv.environment(program), ctx);
    ASSERT_FALSE(u) << c.error;
    EXPECT_EQ(u.error(), c.error);
  }
  // The built-in configuration builds, whatever key the build was given.
  EXPECT_TRUE(Updater::build(config::build_app_context({}).config, kCurrent, srv.environment(program)));
}

TEST_F(UpdaterTest, AVerifiedPackageReplacesTheProgramAndRunsWhenStarted) {
  // The new program writes its own path and first argument to the file it is given.
  const std::string novo = "#!/bin/sh\necho \"novo $0\" > \"$1\"\n" + std::string(20000, '#') + "\n";
  // Minisign signs either a hash of the file (prehashed) or the file itself, and both forms must
  // install. The old program is written back first, so the second pass cannot succeed on what the
  // first one left. The long run of # is a shell comment: it adds size without changing what the
  // script does.
  for (bool prehashed : {true, false}) {
    test::write_file(program, old_program);
    auto rel = srv.release("1.0.52125", novo);
    rel.minisig = srv.signer.sign(novo, UpdateServer::trusted_comment("1.0.52125"), prehashed);
    srv.publish(rel);
    auto u = updater();
    auto found = u->check();
    ASSERT_TRUE(found && *found);
    std::vector<uint64_t> progress;
    // The callback receives the running total, not the size of each piece; hence the values below
    // never fall and the last one equals the package size.
    auto done = (*found)->download_and_install([&](uint64_t got) { progress.push_back(got); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::read_file(program), novo);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));  // the program's own mode is kept
    EXPECT_EQ(files(), std::vector<std::string>{"zeva-crm-desktop"});  // no temporary file left
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), novo.size());
  }

  // Restarting into it: the installed file is what runs.
  const fs::path marker = dir / "marcador";
  // The exec replaces the whole process, so it happens in a child and the test lives on to look at
  // the outcome.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first string is the program's own name and the second its first argument. In the script,
    // $0 is therefore the installed path and $1 the marker file. Control returns here only if the
    // exec failed; `_exit` then ends the child without running the exit handlers it shares with
    // the test.
    exec_program(program, {program.string(), marker.string()});
    ::_exit(127);
  }
  int status = 0;
  // The marker can be read only after the child has ended.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::read_file(marker), "novo " + program.string() + "\n");
  fs::remove(marker);
}

TEST_F(UpdaterTest, NothingIsInstalledUnlessEverythingVerifies) {
  const std::string pacote = "#!/bin/sh\necho novo\n";
  const std::string v = "1.0.52125";
  auto other = test::MinisignSigner::generate();
  // Changes the first occurrence in a copy of the signature text. `from` must be present:
  // otherwise `find` gives npos and `replace` throws.
  auto replace_comment = [](std::string minisig, const std::string& from, const std::string& to) {
    return minisig.replace(minisig.find(from), from.size(), to);
  };
  struct Case {
    std::string name;
    // Runs before the release is published and the updater is built, so it can spoil either side:
    // the signed release or the limits in the environment.
    std::function<void(UpdateServer::Release&, UpdaterEnvironment&)> spoil;
    std::string error;  // the start of the error
    // 0 means that the signature text alone was enough to refuse the update; 1 means that the
    // package had to be requested first, as for a changed byte, which only shows once the bytes
    // are there.
    size_t downloads;   // packages fetched before it was refused
  };
  // The package is 20 bytes long, so a cap of 8 refuses it. Flipping the low bit of byte 12 turns
  // the h of "echo" into an i: the length stays the same and only the signature over the content
  // can tell. The impostor has the expected key id, so it gets past the key comparison and fails
  // at the trusted comment's signature instead.
  std::vector<Case> cases = {
      {"another key", [&](auto& r, auto&) { r.minisig = other.sign(r.package, UpdateServer::trusted_comment(v)); },
       "update signature: signed with key ", 0},
      {"another key with our key id",
       [&](auto& r, auto&) { r.minisig = srv.signer.impostor().sign(r.package, UpdateServer::trusted_comment(v)); },
       "update signature: the trusted comment's signature does not verify", 0},
      {"tampered package", [](auto& r, auto&) { r.package[12] ^= 1; }, "update signature: the signature does not verify", 1},
      {"tampered trusted comment", [&](auto& r, auto&) { r.minisig = replace_comment(r.minisig, "timestamp:1767225600", "timestamp:1767225601"); },
       "update signature: the trusted comment's signature does not verify", 0},
      {"older package offered as newer",
       [&](auto& r, auto&) { r.minisig = srv.signer.sign(r.package, UpdateServer::trusted_comment("1.0.52000")); },
       "the update signature is for version 1.0.52000, not 1.0.52125", 0},
      {"package of another architecture",
       [&](auto& r, auto&) {
         // This signature is genuine and the version matches; the refusal comes from comparing the
         // architecture in the trusted comment with the one of this build.
         r.minisig = srv.signer.sign(r.package, "version:1.0.52125 target:linux arch:elbrus");
       },
       "the update signature is for arch elbrus, not " + std::string(build::kArch), 0},
      {"comment without a version", [&](auto& r, auto&) { r.minisig = srv.signer.sign(r.package, "target:linux"); },
       "the update signature does not name its version", 0},
      {"not a signature", [](auto& r, auto&) { r.minisig = "assinado, confie"; }, "invalid update signature: not a minisign signature", 0},
      {"download error", [](auto& r, auto&) { r.package_status = 404; }, "the download answered HTTP 404 Not Found", 1},
      {"package over the cap", [](auto&, auto& env) { env.max_package_bytes = 8; }, "the update package is larger than 8 bytes", 1},
  };
  for (const auto& c : cases) {
    auto rel = srv.release(v, pacote);
    auto env = srv.environment(program);
    c.spoil(rel, env);
    srv.publish(rel);
    // The server's request log grows over all the cases, so each one counts from here.
    const size_t before = downloads();
    auto u = updater(env, srv.context());
    auto found = u->check();
    // Finding the update succeeds even with a spoiled signature, because verification belongs to
    // download_and_install.
    ASSERT_TRUE(found && *found) << c.name;
    auto done = (*found)->download_and_install();
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
    EXPECT_EQ(downloads() - before, c.downloads) << c.name;
    EXPECT_EQ(test::read_file(program), old_program) << c.name;
    EXPECT_EQ(files(), std::vector<std::string>{"zeva-crm-desktop"}) << c.name;
  }
}

TEST_F(UpdaterTest, ADownloadStopsWhenTheProgramEnds) {
  srv.publish(srv.release("1.0.52125", std::string(100000, 'x')));
  // Set before the updater is even built. The check still finds the update; it is the download
  // that heeds the flag, and the old program stays in place.
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  auto u = Updater::build(srv.context().config, kCurrent, srv.environment(program), cancelled);
  auto found = u->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->download_and_install().error(), "the download was cancelled");
  EXPECT_EQ(test::read_file(program), old_program);
  EXPECT_EQ(files(), std::vector<std::string>{"zeva-crm-desktop"});
}

}  // namespace
}  // namespace zeva::shell
