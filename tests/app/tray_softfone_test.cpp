// The tray's menu and start at login, the tooltip and badge, and the softphone overlay with its
// watcher on the test's clock.
#include <gtest/gtest.h>

#include "app/softfone.hpp"
#include "app/tray.hpp"
#include "app/tray_tooltip.hpp"
#include "running_app.hpp"

namespace zeva {
namespace {

using test::RunningApp;

std::string tooltip(RunningApp& r) { return r.rt().tray("zeva-tray")->tooltip; }
// Finds the start-at-login item by its position, so a change in the order of the menu has to be
// followed here.
std::string autostart_text(RunningApp& r) { return r.rt().tray("zeva-tray")->menu[3].text; }
// `item` is the identifier of the menu entry, such as "autostart", not the text it displays.
void choose(RunningApp& r, const std::string& item) { r.rt().play_tray({"zeva-tray", shell::TrayEventKind::MenuItem, item}); }

TEST(Tray, StartAtLoginInBothStates) {
  ScopedLogCapture logs;
  RunningApp r;
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", test::production_page("/"));
  // Off: no entry.
  EXPECT_EQ(autostart_text(r), "  Iniciar com Windows");
  // Counts bytes: 2 spaces, 7 for Iniciar, 1, 3 for com, 1 and 7 for Windows make 21, so the
  // indent is plain one-byte spaces.
  EXPECT_EQ(autostart_text(r).size(), 21u);
  choose(r, "autostart");
  EXPECT_TRUE(logs->contains("[ZEVA Tray] Autostart enabled"));
  EXPECT_EQ(autostart_text(r), "✓ Iniciar com Windows");
  std::string entry = test::read_file(r.autostart_entry());
  EXPECT_NE(entry.find("\nExec="), std::string::npos) << entry;
  // The trailing newline in the pattern makes --minimized the last argument of its line, so a
  // start at login comes up hidden.
  EXPECT_NE(entry.find(" --minimized\n"), std::string::npos) << entry;
  // Asks through the page's plugin command as well, which has to agree with what the tray shows.
  EXPECT_EQ(r.call("main", "plugin:autostart|is_enabled").json, Json(true));
  choose(r, "autostart");
  EXPECT_TRUE(logs->contains("[ZEVA Tray] Autostart disabled"));
  EXPECT_EQ(autostart_text(r), "  Iniciar com Windows");
  EXPECT_FALSE(std::filesystem::exists(r.autostart_entry()));
}

TEST(Tray, AnEntryFromBeforeShowsCheckedAtStart) {
  RunningApp::Setup s;
  s.options = [](app::RunOptions& o) {
    std::filesystem::create_directories(o.autostart_folder);
    // The entry has to be in place before the start and carry the file name the program looks for;
    // otherwise the item would come up unchecked.
    test::write_file(o.autostart_folder / "viv.odevaza.dorarev.desktop", "[Desktop Entry]\nType=Application\nExec=zeva --minimized\n");
  };
  RunningApp r(s);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(autostart_text(r), "✓ Iniciar com Windows");
}

TEST(Tray, AnUnreadableStateReadsAsOffAndTheItemSwitchesItOn) {
  ScopedLogCapture logs;
  RunningApp::Setup s;
  s.options = [](app::RunOptions& o) {
    // The autostart folder is a file: the entry can be neither read nor written.
    std::filesystem::create_directories(o.autostart_folder.parent_path());
    test::write_file(o.autostart_folder, "not a folder");
  };
  RunningApp r(s);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(autostart_text(r), "  Iniciar com Windows");
  choose(r, "autostart");
  EXPECT_TRUE(logs->contains("[ZEVA Tray] Autostart enabled"));  // logged whether or not it worked
  // The text follows the state read back from the system and not the click, so it stays unchecked
  // after a failed write.
  EXPECT_EQ(autostart_text(r), "  Iniciar com Windows");
  // The plugin command does report the failure to its caller, unlike the menu item.
  auto err = r.call("main", "plugin:autostart|enable");
  EXPECT_TRUE(err.is_error());
}

TEST(Tray, AboutBoxAndTheDoubleClickItem) {
  RunningApp r;
  ASSERT_TRUE(r.started());
  // The indicator area has no double click: the runtime gets the text of a first item that does its work.
  EXPECT_EQ(r.rt().tray("zeva-tray")->double_click_item, std::string(app::kItemDoDuploClique));
  choose(r, "about");
  auto boxes = r.rt().message_dialogs();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Sobre");
  EXPECT_NE(boxes[0].message.find("1.0.52124"), std::string::npos) << boxes[0].message;
}

TEST(TrayTooltip, BadgeAndTextTable) {
  struct Case {
    std::string cmd;
    Json args;
    std::string tooltip;
  };
  // The rows share one running program and are applied in order, so the last one leaves "Olá" for
  // the refused counts below. Zero gives the bare name, the wording stays plural for 1, and the
  // largest 32-bit count is still accepted, while an empty text really empties the tooltip.
  const Case cases[] = {
      {"update_tray_badge", Json{{"count", 0}}, "ZEVA CRM"},
      {"update_tray_badge", Json{{"count", 3}}, "ZEVA CRM — 3 mensagens não lidas"},
      {"update_tray_badge", Json{{"count", 1}}, "ZEVA CRM — 1 mensagens não lidas"},
      {"update_tray_badge", Json{{"count", 4294967295u}}, "ZEVA CRM — 4294967295 mensagens não lidas"},
      {"set_tray_tooltip", Json{{"text", ""}}, ""},
      {"set_tray_tooltip", Json{{"text", "Olá"}}, "Olá"},
  };
  RunningApp r;
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", test::production_page("/"));
  EXPECT_EQ(tooltip(r), "ZEVA CRM");
  for (const auto& c : cases) {
    auto a = r.call("main", c.cmd, c.args);
    ASSERT_FALSE(a.is_error()) << a.error;
    EXPECT_EQ(a.json, Json(nullptr));
    EXPECT_EQ(tooltip(r), c.tooltip) << c.args.dump();
  }
  // Refused counts change nothing.
  for (Json bad : {Json(-1), Json(2.5), Json("3"), Json(4294967296ull)}) {
    auto a = r.call("main", "update_tray_badge", Json{{"count", bad}});
    EXPECT_TRUE(a.is_error()) << bad.dump();
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(a.error.rfind("invalid args `count` for command `update_tray_badge`: ", 0), 0u) << a.error;
    EXPECT_EQ(tooltip(r), "Olá");
  }
}

TEST(TrayTooltip, TheCallLabelWinsWhileTheOverlayIsOn) {
  RunningApp r;
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", test::production_page("/"));
  ASSERT_FALSE(r.call("main", "softfone_sobrepor", Json{{"ativo", true}}).is_error());
  EXPECT_EQ(tooltip(r), "ZEVA CRM") << "an overlay without a label changed the tooltip";
  // The overlay is already on, so this second call only refreshes it, yet it still brings in the
  // label, trimmed of its outer spaces.
  ASSERT_FALSE(r.call("main", "softfone_sobrepor", Json{{"ativo", true}, {"rotulo", "  Ana Souza "}}).is_error());
  EXPECT_EQ(tooltip(r), "ZEVA CRM — chamada: Ana Souza");
  // The new count is accepted and remembered while the call label covers it. It appears as soon as
  // the overlay goes off, without another badge call.
  ASSERT_FALSE(r.call("main", "update_tray_badge", Json{{"count", 5}}).is_error());
  EXPECT_EQ(tooltip(r), "ZEVA CRM — chamada: Ana Souza");
  ASSERT_FALSE(r.call("main", "softfone_sobrepor", Json{{"ativo", false}}).is_error());
  EXPECT_EQ(tooltip(r), "ZEVA CRM — 5 mensagens não lidas");
}

TEST(Softfone, LabelTable) {
  const std::string letters70(70, 'a');
  const std::string letters60(60, 'a');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The rows fix the order of the steps: drop control characters, cut to 60 characters, then trim.
  // Ten spaces and 70 letters are cut to ten spaces and 50 letters, and trimming leaves 50. A
  // label with nothing left becomes nullopt, not an empty string.
  const Case cases[] = {
      {"  Ana  ", "Ana"},
      {"An\ta", "Ana"},
      {"Jo\xC2\x85\xC3\xA3o", "João"},  // U+0085 is a control character
      {"   ", std::nullopt},
      {"\x01\x02\x1f\x7f", std::nullopt},
      {"", std::nullopt},
      {letters70, letters60},
      {std::string(10, ' ') + letters70, std::string(50, 'a')},
      {std::string(70, '\t') + "x", "x"},  // dropped characters do not count towards the 60
      {std::string(59, 'a') + "ção", std::string(59, 'a') + "ç"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(app::normalizar_rotulo(c.in), c.out) << c.in;
}

// Runs the program on a clock that moves only when the test moves it. SetUp hands the shared clock
// to the program, sobrepor() sends the page's command, tick() lets the watcher's time pass, and
// the tests read the result from the window state and the captured log.
class SoftfoneOnClock : public ::testing::Test {
 protected:
  void SetUp() override {
    RunningApp::Setup s;
    // A hidden start: no first-reveal deadline sleeps on the clock, only the overlay's watchers do.
    s.args.push_back("--minimized");
    auto c = clock;
    s.options = [c](app::RunOptions& o) { o.clock = c; };
    r.emplace(s);
    ASSERT_TRUE(r->started());
    r->rt().play_navigation("main", test::production_page("/"));
  }
  shell::IpcAnswer sobrepor(Json args) { return r->call("main", "softfone_sobrepor", std::move(args)); }
  bool on_top() { return r->rt().window_state("main")->always_on_top; }
  // One watcher period: waits for a watcher to park, then moves the clock 500 ms.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Advancing before the watcher sleeps would move time past a sleep that has not begun, and
      // that period would be lost. A failed ASSERT here leaves only tick(), not the test that
      // called it.
      ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() >= 1; }));
      clock->advance(std::chrono::milliseconds(500));
    }
    r->rt().run_on_ui([] {});
  }
  // Counts the records that contain `part`, each one once, however often the text occurs in it.
  size_t count(std::string_view part) {
    size_t n = 0;
    for (const auto& rec : logs->records()) n += rec.message.find(part) != std::string::npos;
    return n;
  }

  // Declared before `r`, so the capture exists before the program starts and is destroyed only
  // after it has ended.
  ScopedLogCapture logs;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<RunningApp> r;
};

TEST_F(SoftfoneOnClock, TimeToLiveTable) {
  // The time to live is kept within 1500 to 30000 ms, so 0 becomes 1500 and 30001 becomes 30000.
  // The null row stands for leaving ttlMs out, which gives 6000.
  const std::pair<Json, uint64_t> cases[] = {
      {Json(nullptr), 6000}, {Json(0), 1500},     {Json(1500), 1500},
      {Json(1501), 1501},    {Json(30000), 30000}, {Json(30001), 30000},
      {Json(UINT64_MAX), 30000},
  };
  uint64_t g = 0;
  for (const auto& [ttl, eff] : cases) {
    Json args{{"ativo", true}};
    if (!ttl.is_null()) args["ttlMs"] = ttl;
    ASSERT_FALSE(sobrepor(args).is_error());
    ++g;
    EXPECT_TRUE(logs->contains(fmt::format("[ZEVA Softfone] sobreposicao LIGADA (geracao {}, prazo {}ms, frente=false)", g, eff)))
        << ttl.dump();
    // Without this release the next request would count as a heartbeat, which logs no LIGADA line.
    // As both calls advance the generation, the rows are logged as generations 1, 3, 5 and so on.
    ASSERT_FALSE(sobrepor(Json{{"ativo", false}}).is_error());
    ++g;  // a release counts a generation too
  }
  for (Json bad : {Json(-1), Json(1.5), Json("6000")}) EXPECT_TRUE(sobrepor(Json{{"ativo", true}, {"ttlMs", bad}}).is_error());
  EXPECT_TRUE(sobrepor(Json{{"ttlMs", 6000}}).is_error()) << "ativo is required";
}

TEST_F(SoftfoneOnClock, TheWatcherReleasesOnceTheHeartbeatsStop) {
  ASSERT_FALSE(sobrepor(Json{{"ativo", true}, {"rotulo", "Ana"}, {"ttlMs", 6000}}).is_error());
  EXPECT_TRUE(on_top());
  // Eleven periods of 500 ms make 5500 ms, still short of the 6000 ms deadline; the twelfth
  // reaches it exactly and must already release.
  tick(11);  // 5.5 s
  EXPECT_TRUE(on_top());
  EXPECT_EQ(count("prazo VENCIDO"), 0u);
  tick(1);  // 6.0 s: the deadline has passed
  // The watcher acts on its own thread after the clock has moved, so its effects are waited for
  // instead of being checked at once.
  ASSERT_TRUE(test::wait_until([&] { return !on_top(); }));
  ASSERT_TRUE(test::wait_until([&] { return count("sobreposicao SOLTA") == 1; }));
  EXPECT_EQ(count("[ZEVA Softfone] prazo VENCIDO sem batimento (geracao 1) — o dono do estado morreu (reload/crash da pagina). Soltando."), 1u);
  EXPECT_TRUE(test::wait_until([&] { return clock->sleepers() == 0; })) << "the watcher did not end";
  EXPECT_TRUE(test::wait_until([&] { return tooltip(*r) == "ZEVA CRM"; })) << tooltip(*r);
}

// Five beats 3 s apart cover 15 s, well past one time to live of 6 s, so the overlay can stay on
// only if each beat moves the deadline. A single sleeper shows that a beat does not start a second
// watcher.
TEST_F(SoftfoneOnClock, HeartbeatsKeepItOnWithOneWatcher) {
  for (int beat = 0; beat < 5; ++beat) {
    ASSERT_FALSE(sobrepor(Json{{"ativo", true}, {"ttlMs", 6000}}).is_error());
    tick(6);  // 3 s
    // The watcher is between two sleeps for a moment after each step of the clock.
    EXPECT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; }));
  }
  EXPECT_TRUE(on_top());
  EXPECT_EQ(count("sobreposicao LIGADA"), 1u);
  EXPECT_EQ(count("prazo VENCIDO"), 0u);
  // A heartbeat with a shorter time to live shortens the deadline.
  ASSERT_FALSE(sobrepor(Json{{"ativo", true}, {"ttlMs", 1500}}).is_error());
  // Three periods are 1500 ms. The beat at 12 s had set the deadline to 18 s; the shorter one at
  // 15 s brings it forward to 16.5 s, and the release must follow that.
  tick(3);
  ASSERT_TRUE(test::wait_until([&] { return !on_top(); }));
}

TEST_F(SoftfoneOnClock, OffOnOffOnLeavesOneWatcherServing) {
  ASSERT_FALSE(sobrepor(Json{{"ativo", true}}).is_error());
  ASSERT_FALSE(sobrepor(Json{{"ativo", false}}).is_error());
  ASSERT_FALSE(sobrepor(Json{{"ativo", true}}).is_error());
  // Switching off does not wake the first watcher, so it still sleeps beside the one started by
  // the second switch-on. After one period it finds its generation outdated and ends without
  // releasing, which is why SOLTA is counted only once, for the explicit release.
  ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 2; }));
  tick(1);
  ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; }));
  EXPECT_TRUE(on_top());
  EXPECT_EQ(count("sobreposicao SOLTA"), 1u);
}

TEST_F(SoftfoneOnClock, ReleaseWhileOffAndBringingToFront) {
  // Silent in the log, but it still uses up a generation: the switch-on below is logged as geracao
  // 2.
  ASSERT_FALSE(sobrepor(Json{{"ativo", false}}).is_error());
  EXPECT_EQ(count("Softfone"), 0u) << "a release while off logged";
  // Minimized first, so that bringing the window to the front has to restore it as well as show
  // and focus it.
  r->rt().run_on_ui([&] { (void)r->rt().minimize("main"); });
  ASSERT_FALSE(sobrepor(Json{{"ativo", true}, {"trazerParaFrente", true}}).is_error());
  auto w = r->rt().window_state("main");
  EXPECT_TRUE(w->visible && w->focused && !w->minimized);
  EXPECT_EQ(count("(geracao 2, prazo 6000ms, frente=true)"), 1u);
  // A heartbeat never brings the window forward.
  r->rt().run_on_ui([&] { (void)r->rt().hide("main"); });
  ASSERT_FALSE(sobrepor(Json{{"ativo", true}, {"trazerParaFrente", true}}).is_error());
  EXPECT_FALSE(r->rt().window_state("main")->visible);
}

TEST_F(SoftfoneOnClock, NoMainWindow) {
  r->rt().run_on_ui([&] { (void)r->rt().close_window("main"); });
  for (bool ativo : {true, false}) {
    // Calls the body directly, because a command sent through "main" would need the window that
    // has just been closed. Switching on and switching off must both report the missing window.
    auto res = app::softfone_sobrepor_corpo(r->app(), ativo, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "janela 'main' nao existe");
  }
}

}  // namespace
}  // namespace zeva
