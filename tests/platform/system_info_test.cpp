// The machine's figures from Linux's /proc: the readers of each file's text, case by case, and the real
// source on this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "platform/proc_linux.hpp"
#include "platform/system_info.hpp"
#include "support/desktop_locale.hpp"

namespace zeva::platform {
namespace {

TEST(ProcPidStat, TheNameRunsToTheLastParenthesis) {
  const std::string resto = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22";
  // state=S ppid=1 ... utime is the 12th field after the name, stime the 13th, starttime the 20th.
  auto linha = [](std::string cabeca) {
    return cabeca + " S 77 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 123456 1000 200 18446744073709551615\n";
  };
  struct Caso {
    std::string texto;
    std::string nome;
  };
  const Caso casos[] = {
      {linha("4242 (ffmpeg)"), "ffmpeg"},
      {linha("4242 (Web Content)"), "Web Content"},
      {linha("4242 (a) S 1 (b))"), "a) S 1 (b)"},
      {linha("4242 ()"), ""},
      {linha("4242 (\xff\xfe)"), "\xff\xfe"},
  };
  for (const auto& c : casos) {
    auto st = proc::parse_pid_stat(c.texto);
    ASSERT_TRUE(st) << c.texto;
    EXPECT_EQ(st->pid, 4242u);
    EXPECT_EQ(st->comm, c.nome);
    EXPECT_EQ(st->parent, 77u);
    EXPECT_EQ(st->cpu_ticks, 300u);
    EXPECT_EQ(st->start_ticks, 123456u);
  }
  const std::string ruins[] = {
      "", "4242", "4242 (x", "4242 x) S 1", "(x) S 1 " + resto, "abc (x) S 1" + resto,
      "4242 (x) S 1 2 3",  // cut short
      "4242 (x) S -1 1 1 0 -1 4194560 100 0 0 0 2a5 50 0 0 20 0 3 0 1 1 1",
      "4242 (x) S 1 1 1 0 -1 4194560 100 0 0 0 99999999999999999999999 50 0 0 20 0 3 0 1 1 1",
  };
  for (const auto& r : ruins) EXPECT_FALSE(proc::parse_pid_stat(r)) << r;
}

TEST(ProcStat, CpuUseIsTheShareOfTimeNotIdle) {
  auto a = proc::parse_cpu_line("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->idle, 800u);
  auto b = proc::parse_cpu_line("cpu  400 0 100 1000 100 0 0 0 50 0\n");  // guest time is already in user
  ASSERT_TRUE(b);
  EXPECT_EQ(b->total, 1600u);
  EXPECT_FLOAT_EQ(proc::cpu_use_between(*a, *b), 50.0f);  // 600 ticks, 300 idle
  EXPECT_EQ(proc::cpu_use_between(*a, *a), 0.0f);
  EXPECT_EQ(proc::cpu_use_between(*b, *a), 0.0f);  // counters that went back say nothing
  auto velho = proc::parse_cpu_line("cpu 1 2 3 4\n");  // kernels before iowait
  ASSERT_TRUE(velho);
  EXPECT_EQ(velho->total, 10u);
  EXPECT_EQ(velho->idle, 4u);
  EXPECT_FALSE(proc::parse_cpu_line("cpu0 1 2 3 4 5\n"));
  EXPECT_FALSE(proc::parse_cpu_line("cpu 1 2 x 4 5\n"));
  EXPECT_FALSE(proc::parse_cpu_line(""));
}

TEST(ProcMeminfo, SizesInKibibytes) {
  auto m = proc::parse_meminfo("MemTotal:       16314488 kB\nMemFree:         1243312 kB\n"
                               "MemAvailable:    9876543 kB\nHugePages_Total:       0\n");
  EXPECT_EQ(m.total, 16314488ull * 1024);
  EXPECT_EQ(m.free, 1243312ull * 1024);
  EXPECT_EQ(m.available, 9876543ull * 1024);
  auto velho = proc::parse_meminfo("MemTotal: 1000 kB\nMemFree: 10 kB");
  EXPECT_FALSE(velho.available);
  EXPECT_EQ(velho.free, 10240u);
  EXPECT_FALSE(proc::parse_meminfo("MemTotal: muito kB\n").total);
  EXPECT_EQ(proc::parse_statm_resident("5000 1234 300 10 0 800 0\n"), 1234u);
  EXPECT_FALSE(proc::parse_statm_resident("5000"));
}

TEST(SystemInfoLinux, ReadsThisMachineAndThisProcess) {
  auto s = make_system_info();
  EXPECT_GE(s->logical_processors(), 1u);
  EXPECT_EQ(s->own_pid(), static_cast<uint32_t>(::getpid()));
  s->refresh_memory();
  EXPECT_GT(s->total_memory(), 0u);
  EXPECT_GT(s->available_memory(), 0u);
  EXPECT_LE(s->available_memory(), s->total_memory());
  s->refresh_cpu();
  s->refresh_cpu();
  EXPECT_GE(s->cpu_usage(), 0.0f);
  EXPECT_LE(s->cpu_usage(), 100.0f);

  s->refresh_process_list();
  const ProcessInfo* eu = s->process(s->own_pid());
  ASSERT_NE(eu, nullptr);
  EXPECT_EQ(eu->name, "platform_tests");
  EXPECT_EQ(eu->parent, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(eu->memory, 0u);  // the list alone measures nothing
  EXPECT_GT(s->processes().size(), 1u);

  // Measured twice, with work in between: a working set, and a CPU share of one processor.
  const uint32_t pid = s->own_pid();
  s->refresh_processes(std::span<const uint32_t>(&pid, 1));
  volatile uint64_t x = 0;
  const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < fim) x = x + 1;
  s->refresh_processes(std::span<const uint32_t>(&pid, 1));
  eu = s->process(pid);
  ASSERT_NE(eu, nullptr);
  EXPECT_GT(eu->memory, 0u);
  EXPECT_GE(eu->cpu, 0.0f);
  EXPECT_LT(eu->cpu, 100.0f * static_cast<float>(s->logical_processors()) + 1);

  // A pid that does not exist is forgotten, not listed.
  const uint32_t nenhum = 0xfffffff0u;
  s->refresh_processes(std::span<const uint32_t>(&nenhum, 1));
  EXPECT_EQ(s->process(nenhum), nullptr);

  s->refresh_all_processes();
  ASSERT_NE(s->process(pid), nullptr);
  EXPECT_GT(s->process(pid)->memory, 0u);
}

TEST(SystemInfoLinux, ReadsTheSameUnderACommaDecimalLocale) {
  test::DesktopNumericLocale comma;
  ASSERT_EQ(comma.problem(), "");
  EXPECT_EQ(proc::parse_meminfo("MemTotal:       16314488 kB\n").total, 16314488ull * 1024);
  auto a = proc::parse_cpu_line("cpu  100 0 100 700 100 0 0 0 0 0\n");
  auto b = proc::parse_cpu_line("cpu  400 0 100 1000 100 0 0 0 50 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ(proc::cpu_use_between(*a, *b), 50.0f);
  auto s = make_system_info();
  s->refresh_memory();
  EXPECT_GT(s->total_memory(), 0u);
  const uint32_t pid = s->own_pid();
  s->refresh_processes(std::span<const uint32_t>(&pid, 1));
  ASSERT_NE(s->process(pid), nullptr);
  EXPECT_EQ(s->process(pid)->name, "platform_tests");
  EXPECT_GT(s->process(pid)->memory, 0u);
}

}  // namespace
}  // namespace zeva::platform
