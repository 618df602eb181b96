// The page's module commands on the headless runtime: every granted one answers; the window controls
// of a frameless window; clipboard, dialogs and global shortcuts.
#include <gtest/gtest.h>

#include "running_app.hpp"
#include "shell/app_core.hpp"

namespace zeva {
namespace {

using test::RunningApp;

// The constructor plays the navigation of "main" to the production page, so calls made afterwards
// come from a window with a page loaded. It checks with EXPECT because ASSERT returns from the
// function and cannot be used in a constructor, so a failed start is recorded and the test body
// still runs.
struct Started {
  RunningApp r;
  Started() {
    EXPECT_TRUE(r.started());
    r.rt().play_navigation("main", test::production_page("/"));
  }
  // Always calls from the window "main". The answer comes back whole, error or not, so each test
  // decides whether an error is what it wants.
  shell::IpcAnswer call(const std::string& cmd, Json args = Json::object()) { return r.call("main", cmd, std::move(args)); }
};

// Commands that end the program or the page's window, or start programs: walked by their own tests.
bool walked_elsewhere(const std::string& key) {
  // The first three keys must match exactly, while rfind with position 0 matches only at the
  // start, so everything under "plugin:shell|" is left out.
  return key == "plugin:window|close" || key == "plugin:process|exit" || key == "plugin:process|restart" ||
         key.rfind("plugin:shell|", 0) == 0;
}

// Walks the access table itself, so a newly granted module command is called here without anyone
// adding it to a list. An error counts as an answer as long as it has a text and does not say that
// the command is unknown or not allowed.
TEST(Modules, EveryGrantedModuleCommandAnswers) {
  // No session bus: notifications answer that, clearly.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  // Declared after the ScopedEnv, so the application starts with the variable already set and is
  // destroyed before the ScopedEnv is.
  Started s;
  const auto& table = *s.r.app().context().access;
  size_t walked = 0;
  for (const auto& [key, grants] : table.allowed) {
    if (key.rfind("plugin:", 0) != 0 || walked_elsewhere(key)) continue;
    // Takes the module's name from between the prefix and the bar: in "plugin:window|title" the
    // bar is at index 13, so 13 - 7 = 6 characters from index 7 give "window".
    std::string mod = key.substr(7, key.find('|') - 7);
    // The modules of the file system and process control come with their own tests.
    if ((mod == "fs" || mod == "process") && !s.r.app().core()->module(mod)) continue;
    // Each command gets an empty argument object, so one that needs arguments may well refuse the
    // call. The checks below accept that.
    auto a = s.call(key);
    ++walked;
    if (a.is_error()) {
      EXPECT_NE(a.error, "<no answer>") << key;
      EXPECT_EQ(a.error.find(" not found"), std::string::npos) << key << ": " << a.error;
      EXPECT_EQ(a.error.find("not allowed by ACL"), std::string::npos) << key << ": " << a.error;
      EXPECT_FALSE(a.error.empty()) << key;
    }
  }
  // Keeps the loop from passing without testing much: an empty table, or a filter that skips too
  // many keys, would otherwise leave every check above unrun.
  EXPECT_GE(walked, 140u);
  // The window is still there to answer.
  EXPECT_FALSE(s.call("plugin:window|title").is_error());
}

// The steps share one window and run in order, so an expected answer often depends on the step
// before it: is_minimized is true only after minimize and false again after unminimize. A step
// inserted or moved can change what later ones must answer.
TEST(Modules, WindowControlsOfAFramelessWindow) {
  Started s;
  struct Step {
    std::string cmd;
    Json args;
    Json answer;  // expected answer, or null for "null"
  };
  // The position after center is what centring the 1280 x 800 window on a 1920 x 1080 area gives:
  // (1920 - 1280) / 2 = 320 and (1080 - 800) / 2 = 140. The steps after hide run on a hidden
  // window, which is still listed by get_all_windows.
  const Step steps[] = {
      {"is_decorated", Json::object(), false},
      {"show", Json::object(), nullptr},
      {"is_visible", Json::object(), true},
      {"start_dragging", Json::object(), nullptr},
      {"minimize", Json::object(), nullptr},
      {"is_minimized", Json::object(), true},
      {"unminimize", Json::object(), nullptr},
      {"is_minimized", Json::object(), false},
      {"maximize", Json::object(), nullptr},
      {"is_maximized", Json::object(), true},
      {"toggle_maximize", Json::object(), nullptr},
      {"is_maximized", Json::object(), false},
      {"internal_toggle_maximize", Json::object(), nullptr},
      {"unmaximize", Json::object(), nullptr},
      {"is_maximized", Json::object(), false},
      {"set_title", Json{{"value", "Atendimento"}}, nullptr},
      {"title", Json::object(), "Atendimento"},
      {"inner_size", Json::object(), Json{{"width", 1280}, {"height", 800}}},
      {"outer_position", Json::object(), Json{{"x", 0}, {"y", 0}}},
      {"center", Json::object(), nullptr},
      {"outer_position", Json::object(), Json{{"x", 320}, {"y", 140}}},
      {"set_focus", Json::object(), nullptr},
      {"is_focused", Json::object(), true},
      {"set_always_on_top", Json{{"value", true}}, nullptr},
      {"is_always_on_top", Json::object(), true},
      {"hide", Json::object(), nullptr},
      {"is_visible", Json::object(), false},
      {"is_resizable", Json::object(), true},
      {"get_all_windows", Json::object(), Json::array({"main"})},
      {"scale_factor", Json::object(), 1.0},
  };
  for (const auto& st : steps) {
    auto a = s.call("plugin:window|" + st.cmd, st.args);
    // Stops at the first command that fails, since the later steps build on its effect. A wrong
    // value below is only recorded, and the walk goes on.
    ASSERT_FALSE(a.is_error()) << st.cmd << ": " << a.error;
    EXPECT_EQ(a.json, st.answer) << st.cmd;
  }
  // start_dragging answers null, which proves nothing by itself, so the drag is checked by the
  // runtime's own count.
  EXPECT_EQ(s.r.rt().window_state("main")->drags, 1);
  // Errors name what failed.
  EXPECT_EQ(s.call("plugin:window|show", Json{{"label", "nenhuma"}}).error, "window `nenhuma` not found");
  // Only the start of the message is compared. The text after the colon, which describes the wrong
  // type, can change without breaking the test.
  EXPECT_EQ(s.call("plugin:window|set_title", Json{{"value", 3}}).error.rfind("invalid args `value` for command `plugin:window|set_title`: ", 0), 0u);
  // Size and position have no grant: the page cannot set them.
  EXPECT_EQ(s.call("plugin:window|set_size", Json{{"value", Json{{"width", 1}, {"height", 1}}}}).error,
            "Command plugin:window|set_size not allowed by ACL");
  // Unlike set_size, this command gets past the access check and fails with its own message.
  EXPECT_EQ(s.call("plugin:window|activity_name").error, "activity_name: an Android activity does not exist on Linux");
}

TEST(Modules, ClipboardTextAndImage) {
  Started s;
  auto& rt = s.r.rt();
  ASSERT_FALSE(s.call("plugin:clipboard-manager|write_text", Json{{"text", "olá"}}).is_error());
  // Starts as a failure, so if the lambda did not run, value_or would give "-" and the comparison
  // would fail.
  Result<std::string> text = fail("");
  // The clipboard is read on the UI thread. The result is captured by reference and used on the
  // next line, so this relies on run_on_ui returning only after the lambda has run.
  rt.run_on_ui([&] { text = rt.clipboard_read_text(); });
  EXPECT_EQ(text.value_or("-"), "olá");
  // An image the page made, by its number, and one given in place.
  Json img{{"rgba", Json::array({255, 0, 0, 255, 0, 255, 0, 128})}, {"width", 2}, {"height", 1}};
  // Two pixels of four bytes each: 2 x 1 x 4 = 8, the length of the rgba list. The answer is the
  // number by which later calls name the image.
  auto rid = s.call("plugin:image|new", img);
  ASSERT_FALSE(rid.is_error()) << rid.error;
  EXPECT_EQ(s.call("plugin:image|size", Json{{"rid", rid.json}}).json, Json({{"width", 2}, {"height", 1}}));
  // The pixels come back as raw bytes, never as a JSON list of numbers.
  auto px = s.call("plugin:image|rgba", Json{{"rid", rid.json}});
  ASSERT_EQ(px.kind, shell::IpcAnswer::Kind::Raw) << px.error;
  // Building a Json from the bytes turns them into a list of numbers, which can be compared with
  // the list that was sent.
  EXPECT_EQ(Json(px.raw), img["rgba"]);
  // Runs once with the image's number and once with the image itself. Both must put the same
  // pixels on the clipboard.
  for (const Json& arg : {rid.json, img}) {
    ASSERT_FALSE(s.call("plugin:clipboard-manager|write_image", Json{{"image", arg}}).is_error()) << arg.dump();
    Result<shell::RgbaImage> back = fail("");
    rt.run_on_ui([&] { back = rt.clipboard_read_image(); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 2u);
    EXPECT_EQ(Json(back->rgba), img["rgba"]);
  }
  ASSERT_FALSE(s.call("plugin:resources|close", Json{{"rid", rid.json}}).is_error());
  // After the close the number no longer names an image, and the error repeats it.
  EXPECT_EQ(s.call("plugin:image|size", Json{{"rid", rid.json}}).error, "resource id " + rid.json.dump() + " is invalid");
  // Bytes that do not make the image they claim, and encoded bytes that are no image.
  Json bad{{"rgba", Json::array({1, 2, 3})}, {"width", 2}, {"height", 1}};
  // A 2 x 1 image needs 8 bytes and this one brings 3.
  EXPECT_TRUE(s.call("plugin:clipboard-manager|write_image", Json{{"image", bad}}).is_error());
  EXPECT_EQ(s.call("plugin:image|from_bytes", Json{{"bytes", {1, 2, 3}}}).error.rfind("image: ", 0), 0u);
  // A path outside the application's data folder is refused before it is read.
  EXPECT_EQ(s.call("plugin:image|from_path", Json{{"path", "/etc/passwd"}}).error, "from_path: forbidden path: /etc/passwd");
}

TEST(Modules, ScriptedDialogs) {
  Started s;
  // Picks the last button. The labels are passed on with the OK label first, so the answer here is
  // the cancel label, "Não".
  s.r.rt().set_message_answerer([](const shell::MessageDialog& d) { return d.buttons.back(); });
  // An empty optional stands for a dialog that the user cancelled, which the save call below must
  // answer with null. An open dialog gets two files whether or not it asked for several.
  s.r.rt().set_file_answerer([](const shell::FileDialog& d) -> std::optional<std::vector<std::string>> {
    if (d.save) return std::nullopt;
    return std::vector<std::string>{"/tmp/a.mp4", "/tmp/b.mp4"};
  });
  auto m = s.call("plugin:dialog|message", Json{{"message", "Apagar?"}, {"title", "Confirmar"}, {"kind", "warning"},
                                                 {"okLabel", "Sim"}, {"cancelLabel", "Não"}});
  EXPECT_EQ(m.json, "Não");
  auto boxes = s.r.rt().message_dialogs();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, "warning");
  EXPECT_EQ(boxes[0].buttons, (std::vector<std::string>{"Sim", "Não"}));
  EXPECT_EQ(s.call("plugin:dialog|open", Json{{"options", Json{{"multiple", true}}}}).json, Json::array({"/tmp/a.mp4", "/tmp/b.mp4"}));
  // Without "multiple" the page gets a single string instead of a list: the first of the two files
  // the answerer gives.
  EXPECT_EQ(s.call("plugin:dialog|open", Json{{"options", Json{{"filters", Json::array({Json{{"name", "Vídeo"}, {"extensions", {"mp4"}}}})}}}}).json, "/tmp/a.mp4");
  EXPECT_EQ(s.call("plugin:dialog|save").json, Json(nullptr));
  EXPECT_EQ(s.call("plugin:dialog|message", Json{{"message", "x"}, {"kind", "grave"}}).error,
            "invalid args `kind` for command `plugin:dialog|message`: unknown variant `grave`, expected one of `info`, `warning`, `error`");
}

TEST(Modules, TheHeavyVideoFileDialogIsTheShells) {
  Started s;
  test::TempDir d;
  test::write_file(d / "versao.mp4", "not really a video");
  std::string title;
  // Keeps the title the dialog was opened with, since the page sends no title and the command must
  // supply it. The chosen file holds plain text, so the answer cannot depend on a playable video.
  s.r.rt().set_file_answerer([&](const shell::FileDialog& f) -> std::optional<std::vector<std::string>> {
    title = f.title;
    return std::vector<std::string>{(d / "versao.mp4").string()};
  });
  auto a = s.call("video_escolher_arquivo");
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_EQ(a.json["nome"], "versao.mp4");
  EXPECT_EQ(title, "Escolher o arquivo da versão");
  // Replaces the answerer with one that cancels, and the command then answers null instead of an
  // error.
  s.r.rt().set_file_answerer([](const shell::FileDialog&) { return std::optional<std::vector<std::string>>(); });
  EXPECT_EQ(s.call("video_escolher_arquivo").json, Json(nullptr));
}

TEST(Modules, GlobalShortcutsOnlyWhenThePageRegistersThem) {
  Started s;
  EXPECT_TRUE(s.r.rt().shortcuts().empty()) << "a shortcut exists after start-up";
  // The handler string names channel 4, the channel by which the deliveries are filtered below.
  auto reg = s.call("plugin:global-shortcut|register", Json{{"shortcuts", {"Ctrl+Shift+K"}}, {"handler", "__CHANNEL__:4"}});
  ASSERT_FALSE(reg.is_error()) << reg.error;
  EXPECT_EQ(s.call("plugin:global-shortcut|is_registered", Json{{"shortcut", "Ctrl+Shift+K"}}).json, true);
  // Registering a shortcut that is already held is an error, even with the same handler.
  EXPECT_TRUE(s.call("plugin:global-shortcut|register", Json{{"shortcuts", {"Ctrl+Shift+K"}}, {"handler", "__CHANNEL__:4"}}).is_error());
  ASSERT_TRUE(s.r.rt().play_shortcut("Ctrl+Shift+K"));
  // One play gives two messages, the press and the release. Waiting for both before reading the
  // deliveries keeps the comparison from seeing only the first.
  ASSERT_TRUE(s.r.rt().wait_deliveries("main", 2));
  std::vector<std::string> states;
  for (const auto& d : s.r.rt().deliveries("main"))
    if (auto* m = std::get_if<shell::ChannelMessage>(&d); m && m->channel == 4) states.push_back(m->json["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"Pressed", "Released"}));
  auto un = s.call("plugin:global-shortcut|unregister", Json{{"shortcuts", Json::array({"Ctrl+Shift+K"})}});
  ASSERT_FALSE(un.is_error()) << un.error;
  EXPECT_FALSE(s.r.rt().play_shortcut("Ctrl+Shift+K"));
  EXPECT_EQ(s.call("plugin:global-shortcut|is_registered", Json{{"shortcut", "Ctrl+Shift+K"}}).json, false);
}

TEST(Modules, PathAndStore) {
  Started s;
  // The join also resolves the parts: "../c" takes "/a/b" to "/a/c", and "d.txt" is added to that.
  EXPECT_EQ(s.call("plugin:path|join", Json{{"paths", {"/a/b", "../c", "d.txt"}}}).json, "/a/c/d.txt");
  EXPECT_EQ(s.call("plugin:path|basename", Json{{"path", "/a/b/v.mp4"}, {"ext", ".mp4"}}).json, "v");
  EXPECT_EQ(s.call("plugin:path|extname", Json{{"path", "/a/b/v.mp4"}}).json, "mp4");
  EXPECT_EQ(s.call("plugin:path|dirname", Json{{"path", "/a/b/v.mp4"}}).json, "/a/b");
  EXPECT_EQ(s.call("plugin:path|resolve_directory", Json{{"directory", 14}, {"path", "x/y"}}).json,
            (s.r.paths().roaming / "x/y").string());
  // The same directory number as above, but the path climbs out of the folder and must be refused.
  EXPECT_TRUE(s.call("plugin:path|resolve_directory", Json{{"directory", 14}, {"path", "../fora"}}).is_error());
  auto rid = s.call("plugin:store|load", Json{{"path", "page.json"}});
  ASSERT_FALSE(rid.is_error()) << rid.error;
  ASSERT_FALSE(s.call("plugin:store|set", Json{{"rid", rid.json}, {"key", "k"}, {"value", Json{{"a", 1}}}}).is_error());
  // The answer is a pair, the stored value followed by true.
  EXPECT_EQ(s.call("plugin:store|get", Json{{"rid", rid.json}, {"key", "k"}}).json, Json::array({Json{{"a", 1}}, true}));
  ASSERT_FALSE(s.call("plugin:store|save", Json{{"rid", rid.json}}).is_error());
  EXPECT_NE(test::read_file(s.r.paths().roaming / "page.json").find("\"k\""), std::string::npos);
  // A store is named by a plain file name. "a/b.json" would stay inside the folder and is refused
  // all the same.
  for (std::string bad : {"../settings.json", "/etc/passwd", "a/b.json", ".."})
    EXPECT_TRUE(s.call("plugin:store|load", Json{{"path", bad}}).is_error()) << bad;
}

}  // namespace
}  // namespace zeva
