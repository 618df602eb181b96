#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>

#include "core/error.hpp"
#include "core/log.hpp"

namespace zeva {

ThreadPool::ThreadPool(std::string name, size_t min_threads, size_t max_threads)
    : name_(std::move(name)), min_(min_threads), max_(std::max(max_threads, size_t{1})) {}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

size_t ThreadPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

size_t ThreadPool::waiting() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

size_t ThreadPool::drop_waiting() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(q_);
  }
  return dropped.size();  // destroyed here, outside the lock: a job's destructor may post again
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  q_.push_back(std::move(job));
  if (idle_ >= q_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void ThreadPool::worker() {
  set_current_thread_name(name_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (q_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !q_.empty() || stopping_; });
      --idle_;
      if (!got && threads_ > min_) break;  // idle above the minimum: retire
      continue;
    }
    auto job = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logf(Level::Error, "zeva_crm_lib", "[ZEVA Desktop] task failed: {}", e.what());
    } catch (...) {
      log(Level::Error, "zeva_crm_lib", "[ZEVA Desktop] task failed");
    }
    lk.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

Runtime::Runtime(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      async_("zeva-async", std::max(2u, std::thread::hardware_concurrency()), 1024),
      blocking_("zeva-blocking", 0, 1024),
      heavy_("zeva-heavy", 0, heavy_workers()) {}

Runtime::~Runtime() {
  async_.shutdown();
  blocking_.shutdown();
  heavy_.shutdown();
}

size_t Runtime::heavy_workers() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxHeavyWorkers);
}

void set_current_thread_name(const std::string& name) {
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
  StackThreadArgs args{name, std::move(body)};
  pthread_t t;
  int e = pthread_create(&t, &attr, stack_thread_main, &args);
  pthread_attr_destroy(&attr);
  if (e != 0) return fail(os_error_text("pthread_create", e));
  pthread_join(t, nullptr);
  return {};
}

}  // namespace zeva
