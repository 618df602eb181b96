#include "shell/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/url.hpp"

namespace zeva::shell {
namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

}  // namespace

std::optional<UrlParts> UrlParts::of_page(std::string_view url) {
  auto u = net::Url::parse(url);
  if (!u) return std::nullopt;
  UrlParts p;
  p.scheme = u->scheme();
  p.has_authority = u->has_host();
  // Compared as parsed: "crm.example." is another host than "crm.example" (its own cookies, its own
  // certificate name), so it never borrows that host's grants.
  p.host = u->host();
  if (u->port()) p.port = std::to_string(*u->port());
  p.path = u->path();
  return p;
}

std::optional<UrlParts> UrlParts::of_pattern(std::string_view url) {
  url = trim_ws(url);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i])) return std::nullopt;
  UrlParts p;
  p.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    p.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return p;
  }
  p.has_authority = true;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#\\");
  std::string_view auth = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view tail = auth.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros do not make another port.
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  p.host = ascii_lower(host);
  p.port = std::string(port);
  if (p.port == default_port(p.scheme)) p.port.clear();
  p.path.assign(after.data(), std::min(after.size(), after.find_first_of("?#")));
  if (p.path.empty()) p.path = "/";
  std::replace(p.path.begin(), p.path.end(), '\\', '/');
  return p;
}

bool glob_match(std::string_view pat, std::string_view s) {
  size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < pat.size()) {
      char pc = pat[pi];
      if (pc == '*') {
        star_p = pi++;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == '[') {
        size_t j = pi + 1;
        bool neg = false;
        if (j < pat.size() && (pat[j] == '!' || pat[j] == '^')) { neg = true; ++j; }
        bool hit = false, closed = false;
        size_t k = j;
        for (; k < pat.size(); ++k) {
          if (pat[k] == ']' && k > j) { closed = true; break; }
          if (k + 2 < pat.size() && pat[k + 1] == '-' && pat[k + 2] != ']') {
            if (s[si] >= pat[k] && s[si] <= pat[k + 2]) hit = true;
            k += 2;
          } else if (pat[k] == s[si]) {
            hit = true;
          }
        }
        if (closed && hit != neg) {
          pi = k + 1;
          ++si;
          continue;
        }
        if (!closed && pc == s[si]) {  // an unclosed '[' stands for itself
          ++pi;
          ++si;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < pat.size() && pat[pi] == '*') ++pi;
  return pi == pat.size();
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto parts = UrlParts::of_pattern(text);
  if (!parts || !parts->has_authority || parts->host.empty())
    return fail(fmt::format("URL pattern `{}` is not an absolute address with a host", text));
  UrlPattern p;
  p.text_ = std::string(text);
  p.parts_ = *parts;
  if (starts_with(parts->host, "*.")) {
    p.any_subdomain_ = true;
    p.host_suffix_ = parts->host.substr(1);
    if (p.host_suffix_.find('*') != std::string::npos) return fail(fmt::format("URL pattern `{}`: only a leading `*.` is supported in the host", text));
  } else if (parts->host.find('*') != std::string::npos) {
    return fail(fmt::format("URL pattern `{}`: only a leading `*.` is supported in the host", text));
  }
  // An empty path or "/" matches every path, as "/*" does.
  p.path_glob_ = (parts->path.empty() || parts->path == "/") ? "/*" : parts->path;
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto u = UrlParts::of_page(url);
  if (!u || !u->has_authority) return false;
  if (u->scheme != parts_.scheme || u->port != parts_.port) return false;
  if (any_subdomain_) {
    if (u->host.size() <= host_suffix_.size() || !ends_with(u->host, host_suffix_)) return false;
  } else if (u->host != parts_.host) {
    return false;
  }
  return glob_match(path_glob_, u->path);
}

PageOrigin classify_page(std::string_view url, std::string_view frontend_url) {
  PageOrigin o{false, std::string(url)};
  auto u = UrlParts::of_page(url);
  if (!u || !u->has_authority) return o;
  if (u->scheme == kLocalContentScheme && u->host == kLocalContentHost) {
    o.local = true;
    return o;
  }
  if (auto f = UrlParts::of_page(frontend_url); f && f->has_authority) {
    if (u->scheme == f->scheme && u->host == f->host && u->port == f->port) o.local = true;
  }
  return o;
}

Result<std::unique_ptr<Authority>> Authority::build(std::shared_ptr<const config::AccessTable> table,
                                                    std::string frontend_url) {
  std::unique_ptr<Authority> a(new Authority());
  a->table_ = std::move(table);
  a->frontend_url_ = std::move(frontend_url);
  auto compile = [](const std::map<std::string, std::vector<config::CommandGrant>>& from,
                    std::map<std::string, std::vector<Compiled>, std::less<>>& to) -> Result<void> {
    for (const auto& [key, grants] : from) {
      auto& list = to[key];
      for (const auto& g : grants) {
        Compiled c{&g, std::nullopt};
        if (g.context.remote) c.pattern = TRY(UrlPattern::compile(g.context.url_pattern));
        list.push_back(std::move(c));
      }
    }
    return {};
  };
  TRY_VOID(compile(a->table_->allowed, a->allowed_));
  TRY_VOID(compile(a->table_->denied, a->denied_));
  return a;
}

std::optional<std::vector<config::CommandGrant>> Authority::check(std::string_view key, std::string_view window,
                                                                  std::string_view webview,
                                                                  std::string_view page_url) const {
  const PageOrigin page = classify_page(page_url, frontend_url_);
  auto matches = [&](const Compiled& c) {
    if (c.grant->context.remote) {
      if (page.local || !c.pattern->matches(page.url)) return false;
    } else if (!page.local) {
      return false;
    }
    for (const auto& w : c.grant->webviews)
      if (glob_match(w, webview)) return true;
    for (const auto& w : c.grant->windows)
      if (glob_match(w, window)) return true;
    return false;
  };
  if (auto d = denied_.find(key); d != denied_.end()) {
    for (const auto& c : d->second)
      if (matches(c)) return std::nullopt;
  }
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<config::CommandGrant> kept;
  for (const auto& c : it->second)
    if (matches(c)) kept.push_back(*c.grant);
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace zeva::shell
