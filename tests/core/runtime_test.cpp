#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "support/test_support.hpp"

using namespace zeva;

TEST(Runtime, BlockingPoolGrowsSoLongWaitsNeverStarveIt) {
  Runtime rt;
  // 64 jobs that all wait for one another: only a pool that grows can finish them.
  constexpr int kJobs = 64;
  std::latch all(kJobs);
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    (void)rt.spawn_blocking([&] {
      all.arrive_and_wait();
      done++;
    });
  }
  EXPECT_TRUE(test::wait_until([&] { return done == kJobs; }));
}

TEST(Runtime, AsyncTasksWaitingOnBlockingWorkDoNotDeadlock) {
  Runtime rt;
  std::atomic<int> done{0};
  const int n = 3 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::latch gate(n);
  for (int i = 0; i < n; ++i) {
    rt.spawn([&] {
      auto r = rt.run_blocking([&] {
        gate.arrive_and_wait();
        return 7;
      });
      if (r && *r == 7) done++;
    });
  }
  EXPECT_TRUE(test::wait_until([&] { return done == n; }));
}

// Heavy work never runs on more than its few workers, whatever is asked at once; the rest waits,
// while the other pools keep working; work not started can be dropped, and whoever waits for
// it learns so.
TEST(Runtime, HeavyWorkRunsOnABoundedNumberOfWorkersAndTheRestWaitsItsTurn) {
  Runtime rt;
  const size_t workers = Runtime::heavy_workers();
  ASSERT_GE(workers, 1u);
  ASSERT_LE(workers, Runtime::kMaxHeavyWorkers);
  const size_t jobs = 4 * workers + 3;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t running = 0, most = 0;
  std::atomic<size_t> done{0};
  for (size_t i = 0; i < jobs; ++i) {
    (void)rt.spawn_heavy([&] {
      std::unique_lock lk(mu);
      most = std::max(most, ++running);
      cv.wait(lk, [&] { return open; });
      --running;
      done++;
    });
  }
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lk(mu);
    return running == workers;
  }));
  EXPECT_EQ(rt.heavy_pool().waiting(), jobs - workers);
  EXPECT_EQ(rt.heavy_pool().threads(), workers);
  // The other pools are not held by it.
  EXPECT_EQ(rt.run_blocking([] { return 5; }).value_or(0), 5);
  std::promise<int> async_ran;
  rt.spawn([&] { async_ran.set_value(6); });
  EXPECT_EQ(async_ran.get_future().get(), 6);

  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::wait_until([&] { return done == jobs; }));
  EXPECT_EQ(most, workers);
}

// The program's end closes the heavy pool with the others: heavy work not started is dropped and its
// waiter told at once, while the work that runs is waited for only until the deadline.
TEST(Runtime, TheEndDropsHeavyWorkNotStartedAndItsWaiterIsTold) {
  Runtime rt;
  std::latch release(1);
  std::atomic<size_t> started{0};
  for (size_t i = 0; i < Runtime::heavy_workers(); ++i)
    (void)rt.spawn_heavy([&] {
      started++;
      release.wait();
    });
  ASSERT_TRUE(test::wait_until([&] { return started == Runtime::heavy_workers(); }));
  std::atomic<bool> ran{false};
  std::promise<Result<int>> waited;
  rt.spawn([&] { waited.set_value(rt.run_heavy([&] { ran = true; return 1; })); });
  ASSERT_TRUE(test::wait_until([&] { return rt.heavy_pool().waiting() == 1; }));
  // The waiter's task ends at once; the held heavy workers outlast the deadline.
  EXPECT_EQ(rt.close_until(std::chrono::steady_clock::now() + std::chrono::seconds(1)), Runtime::heavy_workers());
  auto r = waited.get_future().get();
  release.count_down();
  // The abandoned workers end before what they use goes.
  EXPECT_EQ(rt.heavy_pool().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the task was dropped before it ran");
  EXPECT_FALSE(ran);
}

TEST(Runtime, ExceptionInBlockingWorkBecomesAnError) {
  Runtime rt;
  auto r = rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "task panicked: boom");
}

// The bounded end of a pool: closed, it takes no more work and drops what has not started (whose
// waiters learn it at once); its wait ends at the deadline with the jobs still running counted; and a
// job that outlives the pool object finishes on its own thread without touching the pool.
TEST(ThreadPool, ClosedItDropsWhatWaitsAndLeavesWhatRunsPastTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false}, finished{false};
  std::future<int> queued;
  {
    ThreadPool pool("teste-fim", 0, 1);  // one thread: a second job has to wait in the queue
    (void)pool.submit([&, released] {
      running = true;
      released.wait();
      finished = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return running.load(); }));
    queued = pool.submit([] { return 7; });

    pool.close();
    EXPECT_THROW(queued.get(), std::future_error) << "a job that had not started ran after the close";
    auto refused = pool.submit([] { return 8; });
    EXPECT_THROW(refused.get(), std::future_error) << "a closed pool took work";
    EXPECT_EQ(pool.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), 1u);
  }  // the pool goes while its job still runs: nothing waits for it
  EXPECT_FALSE(finished.load());
  release.set_value();
  EXPECT_TRUE(test::wait_until([&] { return finished.load(); }));
}

TEST(ThreadPool, ItsWaitEndsAsSoonAsTheLastRunningJobDoes) {
  Runtime rt;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  (void)rt.spawn_blocking([released, &started] {
    started = true;
    released.wait();
  });
  // The job runs before the end is asked (else the close drops it), and ends while the end waits.
  ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t left = 99;
  std::thread end([&] { left = rt.close_until(deadline); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  end.join();
  EXPECT_EQ(left, 0u);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the wait outlived the job";
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedOrStopped) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> woke{0};
  NamedThread t("zeva-test-sleep", [&](std::stop_token st) {
    if (clock->sleep_for(std::chrono::seconds(18), st)) woke = 1;
    else woke = 2;
  });
  ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; }));
  clock->advance(std::chrono::seconds(17));
  EXPECT_EQ(woke.load(), 0);
  clock->advance(std::chrono::seconds(1));
  t.join();
  EXPECT_EQ(woke.load(), 1);

  NamedThread t2("zeva-test-stop", [&](std::stop_token st) { woke = clock->sleep_for(std::chrono::hours(1), st) ? 3 : 4; });
  ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; }));
  t2.request_stop();
  t2.join();
  EXPECT_EQ(woke.load(), 4);
}

// A sleeper told to stop leaves the count in the requesting thread, and the stop wins even when the
// time passes its deadline before the sleeper runs again (a loaded machine may not run it for a while).
TEST(ManualClock, AStoppedSleeperLeavesTheCountAtOnceAndTheStopWins) {
  auto clock = std::make_shared<ManualClock>();
  std::stop_source stop;
  std::atomic<int> woke{0};
  std::thread t([&, tok = stop.get_token()] { woke = clock->sleep_for(std::chrono::seconds(15), tok) ? 1 : 2; });
  ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; }));
  stop.request_stop();
  EXPECT_EQ(clock->sleepers(), 0);
  clock->advance(std::chrono::seconds(20));
  t.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST(StackThread, RunsTheBodyOnABigStack) {
  size_t seen = 0;
  auto r = run_on_thread_with_stack("zeva-gen-ctx", 8 * 1024 * 1024, [&] {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &seen);
    pthread_attr_destroy(&a);
  });
  ASSERT_TRUE(r);
  EXPECT_GE(seen, size_t{8 * 1024 * 1024});
}
