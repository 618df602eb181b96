/*
 * Runs posted jobs on three pools whose detached threads start on demand, and provides helpers for
 * named threads and for a thread with a chosen stack size. post queues a job and wakes or starts a
 * worker; workers take jobs oldest first and keep the counters in the shared State under its
 * mutex. A pool ends in one of two ways: shutdown lets queued jobs run and waits for the threads,
 * while close drops them, after which wait_until bounds the wait and shutdown no longer blocks.
 */
#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>

#include "core/error.hpp"
#include "core/log.hpp"

namespace zeva {

// Shared by the pool and its threads: a thread holds it for as long as it runs, so that a job
// abandoned at the end never touches a pool that is gone.
struct ThreadPool::State {
  State(std::string name, size_t min, size_t max) : name(std::move(name)), min(min), max(max) {}
  const std::string name;
  const size_t min, max;
  std::mutex mu;
  std::condition_variable cv;       // work came, or the pool stops
  std::condition_variable done_cv;  // a job ended or a thread left
  std::deque<std::function<void()>> q;
  // Guarded by `mu`. `threads` counts every live worker, `idle` those waiting for work, `running`
  // those inside a job.
  size_t threads = 0, idle = 0, running = 0;
  bool stopping = false;  // takes no more work
  bool closed = false;    // ...and waits for nothing past a deadline
};

// A maximum of 0 becomes 1, or posted jobs would never get a thread. The minimum starts no
// threads; it only stops idle ones from retiring.
ThreadPool::ThreadPool(std::string name, size_t min_threads, size_t max_threads)
    : s_(std::make_shared<State>(std::move(name), min_threads, std::max(max_threads, size_t{1}))) {}

ThreadPool::~ThreadPool() { shutdown(); }

// A job must not call this on its own pool unless it is closed: its thread would wait for itself
// to leave.
void ThreadPool::shutdown() {
  std::unique_lock lk(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  if (s_->closed) return;
  s_->done_cv.wait(lk, [&] { return s_->threads == 0; });
}

void ThreadPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    s_->closed = true;
    dropped.swap(s_->q);
    s_->cv.notify_all();
  }
  // Outside the lock: a dropped job may break a promise, and its waiter may post again.
  dropped.clear();
}

// Returns the jobs still running or queued when the wait ends, so 0 means all finished in time.
size_t ThreadPool::wait_until(Deadline deadline) {
  std::unique_lock lk(s_->mu);
  s_->done_cv.wait_until(lk, deadline, [&] { return s_->running == 0 && s_->q.empty(); });
  return s_->running + s_->q.size();
}

size_t ThreadPool::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

size_t ThreadPool::waiting() const {
  std::lock_guard lk(s_->mu);
  return s_->q.size();
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lk(s_->mu);
  if (s_->stopping) return;
  s_->q.push_back(std::move(job));
  // A woken thread counts as idle until it gets the lock, so idle threads are compared with the
  // whole queue. With 2 idle and 3 jobs queued, 2 >= 3 is false and another thread is started.
  if (s_->idle >= s_->q.size()) {
    s_->cv.notify_one();
    return;
  }
  if (s_->threads < s_->max) {
    // Counted before it starts, so that a shutdown in between waits for it too.
    ++s_->threads;
    std::thread([s = s_] { worker(s); }).detach();
  } else {
    s_->cv.notify_one();
  }
}

void ThreadPool::worker(std::shared_ptr<State> s) {
  set_current_thread_name(s->name);
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->q.empty()) {
      // Looked at only when the queue is empty, so jobs queued before a shutdown still run.
      if (s->stopping) break;
      ++s->idle;
      // False only when ten seconds pass with no work and no stop. With a minimum of 2 and 3
      // threads, one retires and the other two keep waiting.
      bool got = s->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !s->q.empty() || s->stopping; });
      --s->idle;
      if (!got && s->threads > s->min) break;  // idle above the minimum: retire
      continue;
    }
    auto job = std::move(s->q.front());
    s->q.pop_front();
    ++s->running;
    lk.unlock();
    // An exception leaving a thread's function would terminate the process, so it is logged and
    // the worker goes on.
    try {
      job();
    } catch (const std::exception& e) {
      logf(Level::Error, "zeva_crm_lib", "[ZEVA Desktop] task failed: {}", e.what());
    } catch (...) {
      log(Level::Error, "zeva_crm_lib", "[ZEVA Desktop] task failed");
    }
    // What the job held goes before the job counts as ended.
    job = nullptr;
    lk.lock();
    --s->running;
    s->done_cv.notify_all();
  }
  --s->threads;
  s->done_cv.notify_all();
}

// hardware_concurrency may return 0 when unknown; the async pool then still keeps two threads.
Runtime::Runtime(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      async_("zeva-async", std::max(2u, std::thread::hardware_concurrency()), 1024),
      blocking_("zeva-blocking", 0, 1024),
      heavy_("zeva-heavy", 0, heavy_workers()) {}

Runtime::~Runtime() {
  // Async jobs finish first, while the other pools still accept what they post.
  async_.shutdown();
  blocking_.shutdown();
  heavy_.shutdown();
}

size_t Runtime::heavy_workers() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxHeavyWorkers);
}

size_t Runtime::close_until(ThreadPool::Deadline deadline) {
  // All three stop accepting work before the first wait. The deadline is one point in time, so
  // three waits do not add up to three times the delay.
  async_.close();
  blocking_.close();
  heavy_.close();
  return async_.wait_until(deadline) + blocking_.wait_until(deadline) + heavy_.wait_until(deadline);
}

void set_current_thread_name(const std::string& name) {
  // Linux allows 15 bytes plus the terminator and rejects longer names, so the name is cut.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : t_([name = std::move(name), body = std::move(body)](std::stop_token st) {
        set_current_thread_name(name);
        body(st);
      }) {}

namespace {
struct StackThreadArgs {
  std::string name;
  std::function<void()> body;
};
void* stack_thread_main(void* p) {
  auto* a = static_cast<StackThreadArgs*>(p);
  set_current_thread_name(a->name);
  a->body();
  return nullptr;
}
}  // namespace

Result<void> run_on_thread_with_stack(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return fail(os_error_text("pthread_attr_init", e));
  if (int e = pthread_attr_setstacksize(&attr, stack_bytes); e != 0) {
    pthread_attr_destroy(&attr);
    return fail(os_error_text("pthread_attr_setstacksize", e));
  }
  // Lives on this stack frame and is used by the new thread; the join below keeps it valid until
  // the body has returned.
  StackThreadArgs args{name, std::move(body)};
  pthread_t t;
  int e = pthread_create(&t, &attr, stack_thread_main, &args);
  pthread_attr_destroy(&attr);
  if (e != 0) return fail(os_error_text("pthread_create", e));
  pthread_join(t, nullptr);
  return {};
}

}  // namespace zeva
