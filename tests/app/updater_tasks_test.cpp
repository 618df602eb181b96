// The update at start-up and from the tray, through the real program, against a TLS update server on
// 127.0.0.1 with packages signed in the test. The program file that an update replaces is a copy in a
// temporary folder; a restart is recorded instead of replacing the test process.
#include <gtest/gtest.h>

#include <mutex>

#include "app/app_setup.hpp"
#include "app/linhas_de_partida.hpp"
#include "app/updater_tasks.hpp"
#include "peers/update_signer/update_server.hpp"
#include "running_app.hpp"

namespace zeva {
namespace {

namespace fs = std::filesystem;
using test::RunningApp;
using test::UpdateServer;

// The two contents differ, so reading the program file back tells whether the update replaced it.
const std::string kVelho = "#!/bin/sh\necho velho\n";
const std::string kNovo = "#!/bin/sh\necho novo\n";
// The cases need the updater's current version to lie below this one and not below 1.0.52123. The
// table further down offers 1.0.52123 and expects "já na versão mais recente", while 1.0.52125 has
// to count as an update.
const std::string kNova = "1.0.52125";

// What the relaunch hook was given. The hook fills it while the test polls it, so both fields are
// touched under mu. An empty program means no restart has been recorded since the last reset.
struct Relaunch {
  std::mutex mu;
  std::optional<fs::path> program;
  std::vector<std::string> args;
};

// Serves the update, holds the program copy that it may replace, and records the restart. Member
// order matters: program is built from dir, so dir has to be declared first.
struct UpdateTasks : ::testing::Test {
  UpdateServer srv;
  test::TempDir dir;
  fs::path program = dir / "zeva-crm-desktop";
  // Shared because the hook installed by start() keeps its own reference, which stays valid
  // however late the program calls it.
  std::shared_ptr<Relaunch> relaunch = std::make_shared<Relaunch>();
  ScopedLogCapture logs;

  // Puts the old program in place with mode 0755, as an installed executable would be. It is the
  // folder's sole entry, which only_the_program_in_its_folder() relies on.
  void SetUp() override {
    test::write_file(program, kVelho);
    fs::permissions(program, fs::perms(0755));
  }

  // Runs the real program with three things swapped: the context, the updater's environment and
  // the relaunch. The before callback is handed the run's AppPaths, which is how a test learns
  // where the settings file is.
  std::unique_ptr<RunningApp> start(std::vector<std::string> extra_args = {},
                                    std::function<void(const AppPaths&)> before = {}) {
    RunningApp::Setup s;
    for (auto& a : extra_args) s.args.push_back(a);
    s.before = before;
    s.options = [this](app::RunOptions& opt) {
      // The server's context is taken once, when the options are applied; later calls of
      // build_context return copies of that same value.
      opt.build_context = [ctx = srv.context()] { return ctx; };
      opt.updater = srv.environment(program);
      // Records the call and answers 0 instead of starting another program, so the test process
      // lives on to check the result.
      opt.relaunch = [r = relaunch](const fs::path& p, const std::vector<std::string>& args) {
        std::lock_guard lk(r->mu);
        r->program = p;
        r->args = args;
        return 0;
      };
    };
    auto app = std::make_unique<RunningApp>(s);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(app->started());
    return app;
  }

  // The update lines of one target, as (level, message).
  std::vector<std::pair<Level, std::string>> lines(std::string_view target) {
    // Both spellings are searched since find() is case-sensitive: "Update available: 1.0.52125"
    // has just the capital form, "Auto-update" just the small one. The target is compared whole,
    // so "zeva_crm_lib" does not pick up the lines of "zeva_crm_lib::tray".
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& r : logs->records())
      if (r.target == target && (r.message.find("update") != std::string::npos || r.message.find("Update") != std::string::npos))
        out.emplace_back(r.level, r.message);
    return out;
  }
  bool relaunched() {
    std::lock_guard lk(relaunch->mu);
    return relaunch->program.has_value();
  }
  // Counts the package requests among those the server recorded, adding the bool of each prefix
  // test as 0 or 1. Feed requests do not count.
  size_t downloads() {
    size_t n = 0;
    for (const auto& r : srv.http().requests()) n += r.path().starts_with("/pacotes/");
    return n;
  }
  // A temporary download or a saved old program left beside the executable would make the count 2
  // and fail the check.
  bool only_the_program_in_its_folder() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++n;
    return n == 1;
  }
};

// Each expected line is (level, start of the message).
void expect_lines(const std::vector<std::pair<Level, std::string>>& got,
                  const std::vector<std::pair<Level, std::string>>& want, const std::string& name) {
  // The sizes must agree before got[i] is indexed below. The ASSERT leaves just this helper; the
  // calling test goes on with its next check.
  ASSERT_EQ(got.size(), want.size()) << name << ": " << (got.empty() ? "" : got.back().second);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << name << ": " << got[i].second;
    EXPECT_TRUE(got[i].second.starts_with(want[i].second)) << name << ": " << got[i].second;
  }
}

// Each case sets up the server, starts a fresh program, waits for the case's last log line and
// then checks the whole log, the restart and the file on disk. Only the first case may change the
// program file.
TEST_F(UpdateTasks, AtStartUpAGoodSignatureInstallsAndRestartsAndNothingElseDoes) {
  const std::string disponivel = "[ZEVA Desktop] Auto-update: " + kNova + " disponível, instalando…";
  const std::string falhou = "[ZEVA Desktop] Auto-update install falhou: ";
  // A proper key pair that the updater does not expect, so the refusal comes from the key and not
  // from a malformed signature.
  auto other = test::MinisignSigner::generate();
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::vector<std::pair<Level, std::string>> lines;
  };
  std::vector<Case> cases = {
      {"good signature", [&] { srv.publish(srv.release(kNova, kNovo)); },
       {{Level::Info, disponivel}, {Level::Info, "[ZEVA Desktop] Auto-update instalado — relançando"}}},
      {"wrong key",
       [&] {
         auto r = srv.release(kNova, kNovo);
         // Package and trusted comment are the genuine ones; the key alone differs. The expected
         // text stops after "signed with key " because the key is generated on each run.
         r.minisig = other.sign(kNovo, UpdateServer::trusted_comment(kNova));
         srv.publish(r);
       },
       {{Level::Info, disponivel}, {Level::Error, falhou + "update signature: signed with key "}}},
      {"tampered package",
       [&] {
         auto r = srv.release(kNova, kNovo);
         // The bytes change after release() has signed them, so the signature stays well formed
         // but no longer matches the package.
         r.package = "#!/bin/sh\necho mau\n";
         srv.publish(r);
       },
       {{Level::Info, disponivel}, {Level::Error, falhou + "update signature: the signature does not verify"}}},
      {"tampered trusted comment",
       [&] {
         auto r = srv.release(kNova, kNovo);
         // Nine characters replace nine, leaving the comment's length and the package's own
         // signature intact. What breaks is minisign's second signature, the one that covers the
         // trusted comment.
         r.minisig.replace(r.minisig.find("file:zeva"), 9, "file:zevb");
         srv.publish(r);
       },
       {{Level::Info, disponivel}, {Level::Error, falhou + "update signature: the trusted comment's signature does not verify"}}},
      {"HTTP error on the feed", [&] { srv.feed(502); },
       {{Level::Error, "[ZEVA Desktop] Auto-update check falhou: the update server answered HTTP 502 Bad Gateway"}}},
      {"HTTP error on the package",
       [&] {
         auto r = srv.release(kNova, kNovo);
         // The feed still announces the version, so the "disponível" line comes before the
         // failure, unlike the 502 case, where the check itself fails.
         r.package_status = 500;
         srv.publish(r);
       },
       {{Level::Info, disponivel}, {Level::Error, falhou + "the download answered HTTP 500 Internal Server Error"}}},
      {"no update", [&] { srv.feed(204); }, {{Level::Info, "[ZEVA Desktop] Auto-update: já na versão mais recente"}}},
      {"older version", [&] { srv.publish(srv.release("1.0.52123", kNovo)); },
       {{Level::Info, "[ZEVA Desktop] Auto-update: já na versão mais recente"}}},
  };
  for (const auto& c : cases) {
    // The wait below looks at the last line of the log, so the lines of the previous case must go
    // before the program starts.
    logs->clear();
    // The good case leaves kNovo on disk; without this the later cases would compare against an
    // already updated file.
    test::write_file(program, kVelho);
    c.serve();
    auto app = start();
    const std::string& last = c.lines.back().second;
    // Waiting for the final expected line, and not for a number of lines, lets the exact count be
    // checked afterwards by expect_lines.
    ASSERT_TRUE(test::wait_until([&] {
      auto got = lines("zeva_crm_lib");
      return !got.empty() && got.back().second.starts_with(last);
    })) << c.name;
    expect_lines(lines("zeva_crm_lib"), c.lines, c.name);
    // The branch hangs on the case's name, so renaming that table entry would send it to the
    // checks for a refused update.
    const bool good = c.name == "good signature";
    if (good) {
      // Waited for on its own, since the "relançando" line announces the restart and the hook may
      // run a moment later.
      ASSERT_TRUE(test::wait_until([&] { return relaunched(); })) << c.name;
      // Held to the end of this block, which covers the reset as well. relaunched() locks the same
      // non-recursive mutex, so it must not be called in here.
      std::lock_guard lk(relaunch->mu);
      EXPECT_EQ(relaunch->program, program);  // the installed file, not this process's image
      EXPECT_EQ(relaunch->args, std::vector<std::string>{"/usr/bin/zeva-crm-desktop"});
      relaunch->program.reset();
    } else {
      // The program is stopped before relaunched() is read, so a restart triggered late in the run
      // would still be seen.
      EXPECT_EQ(app->stop(), 0) << c.name;  // the program ran on
      EXPECT_FALSE(relaunched()) << c.name;
    }
    EXPECT_EQ(test::read_file(program), good ? kNovo : kVelho) << c.name;
    EXPECT_TRUE(only_the_program_in_its_folder()) << c.name;
  }
}

// A CRM on this machine or on the LAN (the end-to-end build's origin is 127.0.0.1): the production
// guard refuses its update feed by the address alone. That is expected, and said once, as a warning
// with the guard's text and the reason; the start logs no error.
TEST_F(UpdateTasks, ALoopbackOrPrivateFeedIsAWarningOnce) {
  // The reason is taken from the program's own constant, so rewording it there does not break the
  // test.
  const std::string esperado = " — expected: " + std::string(app::kPorqueOrigemLocal);
  // The refusal names the bare host: the port is gone, and so are the brackets of the IPv6
  // address. The name localhost gets a different wording, "destino local", from the three
  // addresses.
  struct {
    const char* origin;
    std::string refusal;
  } cases[] = {
      {"http://127.0.0.1:38517", "destino interno (127.0.0.1) nao permitido"},
      {"http://[::1]:8080", "destino interno (::1) nao permitido"},
      {"https://192.168.0.10", "destino interno (192.168.0.10) nao permitido"},
      {"http://localhost:5173", "destino local (localhost) nao permitido"},
  };
  for (const auto& c : cases) {
    logs->clear();
    // start() is not used here because it would install the test server's environment, and this
    // test needs the production guard.
    RunningApp::Setup s;
    s.options = [&c](app::RunOptions& opt) {
      config::Context ctx = config::build_app_context(config::AssetStore{});
      // Replaces the whole endpoint list with a single feed, so the refusal of that address is
      // what ends the check.
      ctx.config.plugins["updater"]["endpoints"] =
          Json::array({std::string(c.origin) + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"});
      opt.build_context = [ctx] { return ctx; };
      // The program's own guard; it refuses these addresses without resolving or connecting.
      opt.updater = shell::UpdaterEnvironment::for_this_program();
    };
    RunningApp app(s);
    ASSERT_TRUE(app.started()) << c.origin;
    ASSERT_TRUE(test::wait_until([&] { return !lines("zeva_crm_lib").empty(); })) << c.origin;
    // Stopping first means a second warning logged before the end of the run would show up in the
    // exact count below.
    EXPECT_EQ(app.stop(), 0);
    expect_lines(lines("zeva_crm_lib"),
                 {{Level::Warn, "[ZEVA Desktop] Auto-update check falhou: " + c.refusal + esperado}}, c.origin);
    for (const auto& r : logs->records()) EXPECT_NE(r.level, Level::Error) << c.origin << ": " << r.message;
  }
}

// The hidden mark has to be on disk before the package is requested, so it is read inside the
// package route and not after the restart, when the order could no longer be told.
TEST_F(UpdateTasks, AHiddenStartMarksTheNextOneHiddenBeforeTheDownload) {
  for (bool oculto : {false, true}) {
    test::write_file(program, kVelho);
    srv.publish(srv.release(kNova, kNovo));
    // What settings.json said when the package was asked for.
    auto marcado = std::make_shared<std::optional<bool>>();
    auto settings = std::make_shared<fs::path>();
    srv.http().route("/pacotes/zeva-crm-desktop-" + kNova, [marcado, settings](const test::SeenRequest&) {
      // A missing key, or a file that is not a JSON object, counts as false. The outer optional
      // tells "the handler ran and saw false" from "the handler never ran".
      auto j = json_parse(test::read_file(*settings));
      *marcado = j && j->is_object() && j->value("reabrir_na_bandeja", false);
      // Answers with the same bytes that release() signed, so verification passes and the restart
      // waited for below can happen.
      return test::Reply::ok(kNovo, "application/octet-stream");
    });
    auto app = start(oculto ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{},
                     [settings](const AppPaths& p) { *settings = p.roaming / std::string(app::kSettingsFile); });
    ASSERT_TRUE(test::wait_until([&] { return relaunched(); })) << oculto;
    ASSERT_TRUE(marcado->has_value()) << oculto;
    EXPECT_EQ(**marcado, oculto);
    std::lock_guard lk(relaunch->mu);
    // Without the reset, the wait of the second pass would succeed at once on the first pass's
    // restart.
    relaunch->program.reset();
  }
}

// A single run of the program goes through four checks from the tray menu, with the feed changed
// between them. Log lines add up across the checks and are never cleared.
TEST_F(UpdateTasks, FromTheTray) {
  // Lets the start-up check finish with nothing to install; the wait below keeps it from meeting a
  // feed that a later step has changed.
  srv.feed(204);
  auto app = start();
  ASSERT_TRUE(test::wait_until([&] { return !lines("zeva_crm_lib").empty(); }));
  app->rt().play_navigation("main", test::production_page("/inbox"));
  // n is the running total of tray lines and not the lines of this check: check(3) returns once
  // the third line is there. Using >= lets a surplus line through here, to be caught by the exact
  // counts later.
  auto check = [&](size_t n) {
    app->rt().play_tray({"zeva-tray", shell::TrayEventKind::MenuItem, "check-update"});
    EXPECT_TRUE(test::wait_until([&] { return lines("zeva_crm_lib::tray").size() >= n; }));
  };

  // Up to date: the page is told, through its dialog module.
  check(1);
  expect_lines(lines("zeva_crm_lib::tray"), {{Level::Info, "[ZEVA Tray] No updates available"}}, "up to date");
  // The script is evaluated apart from the log line, so it gets its own wait.
  ASSERT_TRUE(test::wait_until([&] {
    auto ev = app->rt().window_state("main")->evaluated;
    return std::find(ev.begin(), ev.end(), std::string(app::kScriptJaAtualizado)) != ev.end();
  }));

  // The check fails.
  srv.feed(503);
  check(2);
  EXPECT_EQ(lines("zeva_crm_lib::tray").back(),
            std::make_pair(Level::Error, std::string("[ZEVA Tray] Update check failed: the update server answered HTTP "
                                                     "503 Service Unavailable")));

  // A package that does not verify: nothing is installed and nothing more is logged.
  auto bad = srv.release(kNova, kNovo);
  bad.package += "extra";
  srv.publish(bad);
  check(3);
  EXPECT_EQ(lines("zeva_crm_lib::tray").back(), std::make_pair(Level::Info, "[ZEVA Tray] Update available: " + kNova));
  // The first package request of the whole run, as the start-up check and the first two tray
  // checks were given none. The folder condition also waits until the download has left nothing
  // behind.
  ASSERT_TRUE(test::wait_until([&] { return downloads() == 1 && only_the_program_in_its_folder(); }));
  EXPECT_EQ(test::read_file(program), kVelho);
  // Still three lines: the failed verification adds none under the tray's target.
  EXPECT_EQ(lines("zeva_crm_lib::tray").size(), 3u);
  EXPECT_FALSE(relaunched());

  // A good one installs and restarts into it; the one-shot key is not touched on this path.
  srv.publish(srv.release(kNova, kNovo));
  check(4);
  ASSERT_TRUE(test::wait_until([&] { return relaunched(); }));
  // Read after the restart is recorded, because the file has to be replaced before the program is
  // started again.
  EXPECT_EQ(test::read_file(program), kNovo);
  EXPECT_EQ(lines("zeva_crm_lib::tray").size(), 4u);
  // Searches the raw text for the start of "reabrir_na_bandeja", so the key must be absent and not
  // merely false.
  EXPECT_EQ(test::read_file(app->paths().roaming / std::string(app::kSettingsFile)).find("reabrir"), std::string::npos);
}

}  // namespace
}  // namespace zeva
