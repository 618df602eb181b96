// The access check of every IPC call: the resolved grants of the access table, with their window
// globs and URL patterns compiled once, decide which window on which page may call which command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_table.hpp"
#include "core/result.hpp"

namespace zeva::shell {

// The parts of an address that the check compares. Scheme and host are lower case (a trailing dot stays:
// it makes another host); a default port (80 for http, 443 for https) is dropped. An address without "//"
// (about:blank) has no host.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // empty for the default port
  std::string path;
  bool has_authority = false;
  // A page's address, through the program's one URL parser (as the engine normalises it).
  static std::optional<UrlParts> of_page(std::string_view url);
  // A grant's URL pattern ("https://*.domain/*"): our own constant data, not an address, so '*' may
  // stand in the host and the path.
  static std::optional<UrlParts> of_pattern(std::string_view pattern);
};

// Glob over a label: '*' any run, '?' one character, "[...]" a set (with ranges, "!" or "^" negates);
// the whole label must match; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// "https://*.domain/*", "https://host[:port]/*": scheme exact; a host of "*." + domain matches any
// subdomain (not the bare domain); the port must match (no port: the default one); a path "/*" matches
// every path, query and fragment.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  UrlParts parts_;
  bool any_subdomain_ = false;
  std::string host_suffix_;  // ".domain" when any_subdomain_
  std::string path_glob_;
};

// The shell's own local-content address: pages served by the program itself.
inline constexpr std::string_view kLocalContentScheme = "zeva";
inline constexpr std::string_view kLocalContentHost = "localhost";

struct PageOrigin {
  bool local = false;
  std::string url;
};

// Local: the shell's local-content address, or the scheme, host and port of the configured frontend
// address; remote otherwise, with its full address.
PageOrigin classify_page(std::string_view url, std::string_view frontend_url);

class Authority {
 public:
  // Compiles every pattern of the table; a pattern that does not compile is an error of the build.
  static Result<std::unique_ptr<Authority>> build(std::shared_ptr<const config::AccessTable> table,
                                                  std::string frontend_url);

  // The kept grants, in the order of the allowed list, or nullopt: "Command {} not allowed by ACL".
  std::optional<std::vector<config::CommandGrant>> check(std::string_view key, std::string_view window,
                                                         std::string_view webview, std::string_view page_url) const;

  const config::AccessTable& table() const { return *table_; }

 private:
  struct Compiled {
    const config::CommandGrant* grant;
    std::optional<UrlPattern> pattern;
  };
  std::shared_ptr<const config::AccessTable> table_;
  std::string frontend_url_;
  std::map<std::string, std::vector<Compiled>, std::less<>> allowed_, denied_;
};

}  // namespace zeva::shell
