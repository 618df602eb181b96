// A resolver the test scripts: each name answers its list of addresses, or an error text; every
// call is counted. Names without an answer fail as an unknown name would.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/resolver.hpp"

namespace zeva::net::testing_support {

class FakeResolver final : public Resolver {
 public:
  // The answers for one name, one list per call; the last list repeats.
  void answer_per_call(const std::string& name, std::vector<std::vector<std::string>> per_call) {
    std::lock_guard lk(mu_);
    answers_[name] = std::move(per_call);
  }
  void answer(const std::string& name, std::vector<std::string> addrs) { answer_per_call(name, {std::move(addrs)}); }
  void fail_with(const std::string& name, std::string error) {
    std::lock_guard lk(mu_);
    errors_[name] = std::move(error);
  }

  Result<std::vector<IpAddress>> resolve(std::string_view host, uint16_t) override {
    std::lock_guard lk(mu_);
    std::string h(host);
    size_t n = calls_[h]++;
    if (auto e = errors_.find(h); e != errors_.end()) return fail(e->second);
    auto it = answers_.find(h);
    if (it == answers_.end()) return fail("Name or service not known");
    const auto& lists = it->second;
    std::vector<IpAddress> out;
    for (const auto& t : lists[std::min(n, lists.size() - 1)]) out.push_back(*IpAddress::from_text(t));
    return out;
  }

  size_t calls(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }
  size_t total_calls() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [k, v] : calls_) n += v;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::vector<std::string>>> answers_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, size_t> calls_;
};

}  // namespace zeva::net::testing_support
