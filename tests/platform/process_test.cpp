// Child processes: argument vectors reach the child unchanged, standard streams are what was asked,
// nothing else of the program leaks into the child, endings are reported in one text, dropped children
// are reaped, children ended together get their time to finish up to a limit, and a child never
// outlives the program that started it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "core/log.hpp"
#include "fake_ffmpeg/fake_ffmpeg.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace zeva::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeFfmpeg;

// Reads a pipe to its end (watchdog: the child must close it within 10 s).
std::string read_to_end(UniqueFd fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return out + "<timeout>";
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Command cmd(std::filesystem::path program, std::vector<std::string> args = {}, Stdio out = Stdio::Null) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = out;
  return c;
}

bool gone(uint32_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Process, ArgumentsReachTheChildAsTheyAreWithoutAShell) {
  FakeFfmpeg ff;
  ff.behave({"exit=0"});
  const std::vector<std::string> args = {"-i", "rtsp://u:p%40@10.0.0.1:554/a?b=1&c=2", "two words", "$HOME",
                                         "; rm -rf /", "'quoted'", "", "ção"};
  auto child = spawn(cmd(ff.path(), args));
  ASSERT_TRUE(child) << child.error();
  auto st = child->wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->success());
  ASSERT_EQ(ff.run_count(), 1u);
  EXPECT_EQ(ff.runs()[0].args, args);
  EXPECT_EQ(ff.runs()[0].pid, child->pid());
}

TEST(Process, EndingsHaveOneText) {
  struct Case {
    std::string behaviour;
    std::string text;
    bool success;
  };
  const Case cases[] = {
      {"exit=0", "exit status: 0", true},
      {"exit=3", "exit status: 3", false},
  };
  FakeFfmpeg ff;
  for (const auto& c : cases) {
    ff.behave({c.behaviour});
    auto child = spawn(cmd(ff.path()));
    ASSERT_TRUE(child) << child.error();
    auto st = child->wait();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->text(), c.text);
    EXPECT_EQ(st->success(), c.success);
  }
  ff.behave({"hang"});
  auto child = spawn(cmd(ff.path()));
  ASSERT_TRUE(child);
  auto none = child->try_wait();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(child->kill());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ExitStatus::signaled(11, true).text(), "signal: 11 (SIGSEGV) (core dumped)");
  // Signals and waits after the end are no errors and change nothing.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->try_wait()->value(), *st);
}

TEST(Process, AProgramThatCannotStartGivesTheSystemsText) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "data");
  auto missing = spawn(cmd(dir / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto denied = spawn(cmd(dir / "not-executable"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  auto not_on_path = spawn(cmd("zeva-no-such-program-anywhere"));
  ASSERT_FALSE(not_on_path);
  EXPECT_EQ(not_on_path.error(), "No such file or directory (os error 2)");
}

TEST(Process, StandardStreamsAreWhatWasAskedAndNothingElseLeaks) {
  // A descriptor that the program opened without O_CLOEXEC (a library could) stays out of the child.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());

  auto ls = spawn(cmd("ls", {"/proc/self/fd"}, Stdio::Pipe));
  ASSERT_TRUE(ls) << ls.error();
  std::istringstream listed(read_to_end(ls->take_stdout()));
  ASSERT_TRUE(ls->wait()->success());
  std::vector<int> fds;
  for (std::string f; listed >> f;) fds.push_back(std::stoi(f));
  // 0, 1, 2 and the folder that ls itself opened to list.
  EXPECT_EQ(fds.size(), 4u);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky.get()), 0) << "inherited fd " << leaky.get();

  // Null input reads as an immediate end; a pipe carries every byte in order.
  auto cat = spawn(cmd("cat", {}, Stdio::Pipe));
  ASSERT_TRUE(cat);
  EXPECT_EQ(read_to_end(cat->take_stdout()), "");
  EXPECT_TRUE(cat->wait()->success());

  FakeFfmpeg ff;
  ff.behave({"stdout=300000"});
  auto big = spawn(cmd(ff.path(), {}, Stdio::Pipe));
  ASSERT_TRUE(big);
  const std::string bytes = read_to_end(big->take_stdout());
  ASSERT_EQ(bytes.size(), 300000u);
  for (size_t i = 0; i < bytes.size(); i += 997) ASSERT_EQ(static_cast<uint8_t>(bytes[i]), i % 251) << i;
  EXPECT_TRUE(big->wait()->success());

  Command printenv = cmd("printenv", {"ZEVA_PROCESS_TEST"}, Stdio::Pipe);
  printenv.env = {{"ZEVA_PROCESS_TEST", "valor com espaço"}};
  auto env = spawn(printenv);
  ASSERT_TRUE(env);
  EXPECT_EQ(read_to_end(env->take_stdout()), "valor com espaço\n");
  EXPECT_TRUE(env->wait()->success());
}

TEST(Process, TerminateAsksFirstAndKillsAfterTheGrace) {
  FakeFfmpeg ff;
  // The stubborn run writes its output once it ignores SIGTERM: the test waits for that file, since
  // its record is written before its behaviour starts.
  ff.behave({"hang", "ignore_term write_output hang"});
  test::TempDir dir;
  const auto ready = dir / "ignoring-term";
  auto polite = spawn(cmd(ff.path()));
  ASSERT_TRUE(polite);
  ASSERT_TRUE(ff.wait_runs(1));
  auto st = polite->terminate(10s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->text(), "exit status: 255");
  EXPECT_TRUE(ff.runs()[0].got_term);

  auto stubborn = spawn(cmd(ff.path(), {ready.string()}));
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(ff.wait_runs(2));
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }));
  auto st2 = stubborn->terminate(100ms);
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->text(), "signal: 9 (SIGKILL)");
}

TEST(Process, DroppedAndBackgroundEndedChildrenLeaveNoZombie) {
  FakeFfmpeg ff;
  // As above, the stubborn run writes its output once it ignores SIGTERM, and the test waits for it.
  ff.behave({"exit=0", "ignore_term write_output hang", "hang"});
  test::TempDir dir;
  const auto ready = dir / "ignoring-term";
  uint32_t dropped = 0;
  {
    auto c = spawn(cmd(ff.path()));
    ASSERT_TRUE(c);
    dropped = c->pid();
  }  // never waited for
  ASSERT_TRUE(ff.wait_runs(1));  // so that the next child is the second run, the stubborn one
  auto stubborn = spawn(cmd(ff.path(), {ready.string()}));
  ASSERT_TRUE(stubborn);
  const uint32_t stubborn_pid = stubborn->pid();
  ASSERT_TRUE(ff.wait_runs(2));
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }));
  end_in_background(std::move(stubborn).value(), 100ms);

  auto plain = spawn(cmd(ff.path()));
  ASSERT_TRUE(plain);
  const uint32_t plain_pid = plain->pid();
  end_in_background(std::move(plain).value(), 0ms);

  // Gone entirely: not even a zombie is left in /proc.
  EXPECT_TRUE(test::wait_until([&] { return gone(dropped) && gone(stubborn_pid) && gone(plain_pid); }));
  EXPECT_TRUE(ff.runs()[1].got_term == false);  // it ignored SIGTERM and was killed
}

TEST(Process, AChildMayLeadAProcessGroupOutOfTheTerminalsReach) {
  FakeFfmpeg ff;
  ff.behave({"hang"});
  Command own = cmd(ff.path());
  own.own_process_group = true;
  auto alone = spawn(own);
  auto plain = spawn(cmd(ff.path()));
  ASSERT_TRUE(alone && plain);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(alone->pid())), static_cast<pid_t>(alone->pid()));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(plain->pid())), ::getpgrp());
  EXPECT_TRUE(alone->kill() && plain->kill());
  EXPECT_TRUE(alone->wait() && plain->wait());
}

TEST(Process, EndingTogetherLetsChildrenFinishThenKillsWhatIsLeftAtTheLimit) {
  FakeFfmpeg ff;
  test::TempDir dir;
  // Two children take a moment to finish after SIGTERM, two ignore it; one of each is handed over
  // directly, the other was asked earlier by end_in_background with a grace far beyond the limit.
  ff.behave({"slow_term=300 hang", "slow_term=300 hang", "ignore_term write_output hang", "ignore_term write_output hang"});
  std::vector<Child> handed;
  std::vector<uint32_t> pids;
  for (int i = 1; i <= 4; ++i) {
    auto c = spawn(cmd(ff.path(), {(dir / ("ready-" + std::to_string(i))).string()}));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(ff.wait_runs(static_cast<size_t>(i)));
    pids.push_back(c->pid());
    if (i >= 3) {
      ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir / ("ready-" + std::to_string(i))); }));
    }
    if (i % 2 == 0) end_in_background(std::move(c).value(), 600s);
    else handed.push_back(std::move(c).value());
  }
  ScopedLogCapture log;
  const auto start = std::chrono::steady_clock::now();
  end_together(std::move(handed), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "waited for the long grace";

  // Every one has ended and been reaped when it returns: those that finish on SIGTERM did so.
  for (uint32_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  const auto runs = ff.runs();
  EXPECT_TRUE(runs[0].got_term);
  EXPECT_TRUE(runs[1].got_term);
  EXPECT_FALSE(runs[2].got_term);
  EXPECT_FALSE(runs[3].got_term);
  for (int i : {2, 3})
    EXPECT_TRUE(log->contains(fmt::format("[processo_filho] pid {} não terminou após SIGTERM: SIGKILL", pids[static_cast<size_t>(i)])));

  // Nothing to wait for: back at once.
  const auto again = std::chrono::steady_clock::now();
  end_together({}, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);
}

TEST(Process, ChildrenDieWithTheProgramWhateverKillsIt) {
  FakeFfmpeg ff;
  ff.behave({"hang"});
  auto helper = spawn(cmd(ZEVA_PROCESS_PARENT_HELPER, {ff.path().string()}, Stdio::Pipe));
  ASSERT_TRUE(helper) << helper.error();
  UniqueFd out = helper->take_stdout();
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0) << "the helper said nothing";
    ASSERT_EQ(::read(out.get(), &ch, 1), 1) << "the helper ended: " << helper->wait()->text();
    line.push_back(ch);
  }
  ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
  const uint32_t grandchild = static_cast<uint32_t>(std::stoul(line.substr(6)));
  ASSERT_TRUE(test::process_running(grandchild));

  ASSERT_TRUE(helper->send_signal(SIGKILL));
  EXPECT_EQ(helper->wait()->text(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(grandchild); }))
      << "the child of a killed program still runs";
}

}  // namespace
}  // namespace zeva::platform
