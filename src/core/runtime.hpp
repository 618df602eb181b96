// Threads of the program. Two elastic pools: the async pool runs command tasks, the blocking pool
// runs work that waits (files, SQLite, sockets, DNS, printing, ffmpeg). Both grow a thread whenever
// every thread is busy, so a long wait never starves a pool; idle threads above the minimum retire.
// A third pool is bounded: the long work a page asks for (decoding its pictures, reading large files,
// making answers of many bytes) runs there on a few workers that every window shares, and the rest
// waits its turn, so that many calls at once take no more memory than those few workers hold. Small
// work never goes there (it would wait behind long work): the shell judges which is which. Watchers are NamedThreads with a stop
// token.
//
// The program's end does not wait for every job: a pool is closed (it takes no more work and drops
// what has not started), waited for until a moment, and whatever still runs then is abandoned. An
// abandoned job finishes on its own thread; the pool's state lives as long as any of its threads,
// so the pool object itself may go first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace zeva {

class ThreadPool {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  ThreadPool(std::string name, size_t min_threads, size_t max_threads);
  // Drains (waits for queued and running jobs), unless the pool was closed: then it waits for nothing.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Dropped once the pool has stopped taking work (shutdown or close): a job of submit() then breaks
  // its future, which its waiter sees as an error.
  void post(std::function<void()> job);
  // Runs f on the pool; the future carries its value (or its exception).
  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }
  size_t threads() const;
  // Jobs posted and not started yet.
  size_t waiting() const;
  // Stops taking work, runs what is queued, and waits for every job (on a closed pool: returns at once).
  void shutdown();

  // The bounded end, in two steps. close(): the pool takes no more work, and the jobs queued but not
  // started are dropped (destroyed on the calling thread). wait_until(): waits until no job runs or the
  // deadline passes, and answers how many still run; those are abandoned, and nothing waits for them
  // again. Either may be called more than once.
  void close();
  size_t wait_until(Deadline deadline);

 private:
  struct State;
  static void worker(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

class Runtime {
 public:
  explicit Runtime(std::shared_ptr<Clock> clock = Clock::real());
  ~Runtime();

  // A task of the async runtime.
  void spawn(std::function<void()> task) { async_.post(std::move(task)); }
  // Blocking work; the caller may wait on the future.
  template <class F>
  auto spawn_blocking(F&& f) { return blocking_.submit(std::forward<F>(f)); }
  // Runs f on the blocking pool and waits for its value. An exception inside f becomes an error text.
  template <class F>
  auto run_blocking(F&& f) -> Result<std::invoke_result_t<F>> {
    return wait_for_value(blocking_.submit(std::forward<F>(f)));
  }
  // Heavy page work, at most heavy_workers() at a time; the rest waits in the order it came. A job
  // dropped before it ran (close_until at the program's end) breaks its future.
  template <class F>
  auto spawn_heavy(F&& f) { return heavy_.submit(std::forward<F>(f)); }
  // Runs f as heavy work and waits for its value (for a command body that already runs on a pool
  // thread; never on the UI thread). A job dropped before it ran is an error.
  template <class F>
  auto run_heavy(F&& f) -> Result<std::invoke_result_t<F>> {
    return wait_for_value(heavy_.submit(std::forward<F>(f)));
  }
  // The number of heavy workers: the processors, at most kMaxHeavyWorkers (each may hold a whole
  // file or a decoded picture of the largest size a call allows).
  static constexpr size_t kMaxHeavyWorkers = 4;
  static size_t heavy_workers();

  Clock& clock() { return *clock_; }
  std::shared_ptr<Clock> clock_ptr() { return clock_; }
  ThreadPool& async_pool() { return async_; }
  ThreadPool& blocking_pool() { return blocking_; }
  ThreadPool& heavy_pool() { return heavy_; }

  // The program's end: every pool closed at once (heavy work not started is dropped with the rest),
  // then waited for until the deadline (real time, not the injected clock). Answers the jobs still
  // running then, which are abandoned.
  size_t close_until(ThreadPool::Deadline deadline);

 private:
  template <class R>
  static Result<R> wait_for_value(std::future<R> fut) {
    try {
      if constexpr (std::is_void_v<R>) {
        fut.get();
        return {};
      } else {
        return fut.get();
      }
    } catch (const std::future_error&) {
      return fail("the task was dropped before it ran");
    } catch (const std::exception& e) {
      return fail(std::string("task panicked: ") + e.what());
    } catch (...) {
      return fail("task panicked");
    }
  }

  std::shared_ptr<Clock> clock_;
  ThreadPool async_;
  ThreadPool blocking_;
  ThreadPool heavy_;
};

// A dedicated OS thread with a name (as the system shows it, cut to 15 bytes) and a stop token.
// The destructor requests stop and joins.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void(std::stop_token)> body);
  NamedThread(NamedThread&&) = default;
  NamedThread& operator=(NamedThread&&) = default;
  ~NamedThread() = default;

  void request_stop() { t_.request_stop(); }
  void join() { if (t_.joinable()) t_.join(); }
  void detach() { if (t_.joinable()) t_.detach(); }
  bool joinable() const { return t_.joinable(); }
  std::stop_source stop_source() { return t_.get_stop_source(); }

 private:
  std::jthread t_;
};

// Sets the calling thread's name (cut to 15 bytes).
void set_current_thread_name(const std::string& name);

// Runs body on a new thread with the given stack size and waits for it. An error when the thread
// cannot be created; the body's own outcome travels through its captures.
Result<void> run_on_thread_with_stack(const std::string& name, size_t stack_bytes, std::function<void()> body);

}  // namespace zeva
