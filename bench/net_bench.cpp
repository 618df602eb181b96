// URL parsing throughput: Url::parse next to libcurl's CURLU API, on the same mix of addresses
// (plain, with credentials and query, IPv4 in numeric forms, IPv6, international names, relative
// references resolved against a base). Each benchmark parses and serializes the whole mix once per
// iteration; items/s is parses per second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include "net/url.hpp"

namespace {

const std::vector<std::string>& absolute_inputs() {
  static const std::vector<std::string> v = {
      "https://example.com/",
      "http://www.example.com:8080/path/to/page.html?query=1&b=2#frag",
      "https://user:pass@sub.domain.example.org/a/b/../c/./d?x=y",
      "http://127.0.0.1:3000/api/v1/items",
      "http://0x7f.1/",
      "http://2130706433/index",
      "http://[::1]:8443/x",
      "http://[2001:db8::1]/path",
      "https://xn--mnchen-3ya.de/stra%C3%9Fe",
      "https://münchen.de/straße",
      "https://crm.zeva.invalid/api/auth/desktop-poll?requestId=abc-123_DEF",
      "HTTPS://EXAMPLE.COM:443/UPPER/Case?Q=1",
  };
  return v;
}

const std::vector<std::string>& relative_inputs() {
  static const std::vector<std::string> v = {"/login", "../up/one", "next?page=2", "//cdn.example.net/a.js",
                                             "?only=query", "https://other.example/abs"};
  return v;
}
constexpr const char* kBase = "https://example.com/dir/sub/page.html?x=1";

void BM_OurUrlParse(benchmark::State& state) {
  const auto& in = absolute_inputs();
  for (auto _ : state) {
    for (const auto& s : in) {
      auto u = zeva::net::Url::parse(s);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_OurUrlParse);

void BM_CurlUrlParse(benchmark::State& state) {
  const auto& in = absolute_inputs();
  CURLU* h = curl_url();
  for (auto _ : state) {
    for (const auto& s : in) {
      CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
      char* out = nullptr;
      if (rc == CURLUE_OK && curl_url_get(h, CURLUPART_URL, &out, CURLU_PUNYCODE) == CURLUE_OK) curl_free(out);
      benchmark::DoNotOptimize(rc);
    }
  }
  curl_url_cleanup(h);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CurlUrlParse);

void BM_OurUrlJoin(benchmark::State& state) {
  const auto& in = relative_inputs();
  auto base = *zeva::net::Url::parse(kBase);
  for (auto _ : state) {
    for (const auto& s : in) {
      auto u = base.join(s);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_OurUrlJoin);

void BM_CurlUrlJoin(benchmark::State& state) {
  const auto& in = relative_inputs();
  CURLU* base = curl_url();
  curl_url_set(base, CURLUPART_URL, kBase, 0);
  for (auto _ : state) {
    for (const auto& s : in) {
      CURLU* h = curl_url_dup(base);
      CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.c_str(), 0);
      char* out = nullptr;
      if (rc == CURLUE_OK && curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK) curl_free(out);
      curl_url_cleanup(h);
      benchmark::DoNotOptimize(rc);
    }
  }
  curl_url_cleanup(base);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CurlUrlJoin);

}  // namespace
