/*
 * Fetches an update feed, downloads a newer package beside the running program, verifies its
 * signature and renames it over the program file. Updater::build turns the configuration into one
 * shared, read-only state that the updater and its updates hold together. check() asks the
 * endpoints in order and yields at most one Update, whose download_and_install() tests the
 * signature's own fields first, then streams the body to disk and into a digest, and renames only
 * after the package verified. A restart is a separate step: the module records the program to
 * start, and exec_program replaces the process with it.
 */
#include "shell/modules/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "shell/modules/minisign.hpp"
#include "zeva_version.hpp"

namespace zeva::shell {

namespace fs = std::filesystem;

// Filled once by Updater::build and read through pointers to const from then on. An Update holds
// the same pointer, so it can still download after the Updater that found it is gone.
struct UpdaterShared {
  UpdaterEnvironment env;
  std::vector<std::string> endpoints;
  minisign::PublicKey key;
  config::SemVer current;
  std::shared_ptr<net::HttpClient> client;
  // The owner of the flag may set it from outside while a download runs; the body callback reads
  // it at each chunk.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

namespace {

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends. `from` must not be empty, since an empty text is found at
// every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string status_text(const net::HttpResponse& r) { return fmt::format("HTTP {} {}", r.status, r.reason); }

// The feed's text members; a missing or ill-typed one is named.
Result<std::string> feed_text(const Json& feed, const char* key) {
  auto it = feed.find(key);
  if (it == feed.end()) return fail(fmt::format("invalid update feed: missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid update feed: `{}` is not a string", key));
  return it->get<std::string>();
}

// The signed trusted comment names this version, target and architecture.
Result<void> check_trusted_fields(const std::string& comment,
                                  const std::vector<std::pair<std::string, std::string>>& wanted) {
  // Splits the comment at spaces and tabs, then each token at its first colon, so a value may
  // itself contain colons: "version:1.2.0 arch:x86_64" gives version = 1.2.0 and arch = x86_64.
  std::map<std::string, std::string> fields;
  size_t i = 0;
  while (i < comment.size()) {
    size_t end = comment.find_first_of(" \t", i);
    if (end == std::string::npos) end = comment.size();
    std::string token = comment.substr(i, end - i);
    i = end + 1;
    size_t colon = token.find(':');
    // Free words are skipped, and so are the empty tokens between two separators in a row.
    if (colon == std::string::npos) continue;
    auto [it, fresh] = fields.emplace(token.substr(0, colon), token.substr(colon + 1));
    // Two values for one field would let a reader pick either: refuse the comment.
    if (!fresh && it->second != token.substr(colon + 1))
      return fail(fmt::format("the update signature names `{}` twice", it->first));
  }
  // Each wanted field must be present and equal as text; fields nobody asked for are ignored.
  for (const auto& [key, value] : wanted) {
    auto it = fields.find(key);
    if (it == fields.end()) return fail(fmt::format("the update signature does not name its {}", key));
    if (it->second != value)
      return fail(fmt::format("the update signature is for {} {}, not {}", key, it->second, value));
  }
  return {};
}

// A temporary file beside the program: the rename that installs it stays on one file system. It is
// removed unless committed.
class TempBeside {
 public:
  static Result<TempBeside> create(const fs::path& program) {
    // For /opt/app/zeva the pattern is /opt/app/.zeva.update-XXXXXX. mkostemp writes the chosen
    // letters into this same string, which is why it serves as the path afterwards.
    std::string pattern = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot write the update beside the program: " + os_error_text("mkostemp", errno));
    return TempBeside(UniqueFd(fd), fs::path(pattern));
  }
  // The moved-from path is cleared explicitly, because a move alone does not promise an empty path
  // and the old object's destructor would then unlink the file the new one owns.
  TempBeside(TempBeside&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) { o.path_.clear(); }
  TempBeside(const TempBeside&) = delete;
  ~TempBeside() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Gives the file the program's mode, flushes it and renames it over the program.
  Result<void> commit_over(const fs::path& program) {
    struct stat st {};
    // The permission bits come from the program being replaced, set-id and sticky bits included;
    // 0755 applies when it cannot be examined. Without this the file would keep the private mode
    // mkostemp gives it and other users could not run it.
    mode_t mode = ::stat(program.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::fchmod(fd_.get(), mode) != 0) return fail("cannot replace the program: " + os_error_text("fchmod", errno));
    // The contents must be on disk before the name points at them, or a crash after the rename
    // could leave a truncated program.
    if (::fsync(fd_.get()) != 0) return fail("cannot replace the program: " + os_error_text("fsync", errno));
    // Closed before the file takes the program's name, since Linux refuses to execute a file that
    // is still open for writing.
    fd_.reset();
    if (::rename(path_.c_str(), program.c_str()) != 0)
      return fail("cannot replace the program: " + os_error_text("rename", errno));
    // The temporary name no longer exists, so the destructor has nothing to remove.
    path_.clear();
    // The rename itself reaches the disk with the folder.
    UniqueFd dir(::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored: the program is already replaced at this point, and reporting an error
    // would say otherwise.
    if (dir) (void)::fsync(dir.get());
    return {};
  }

 private:
  TempBeside(UniqueFd fd, fs::path p) : fd_(std::move(fd)), path_(std::move(p)) {}
  UniqueFd fd_;
  fs::path path_;
};

// The file's bytes, read back through the descriptor that wrote them (the legacy algorithm signs the
// whole file, not a digest).
Result<std::string> read_back(int fd, uint64_t size) {
  // Holds the whole package in memory; the size is the received count, which the download has
  // already held to max_package_bytes.
  std::string data(size, '\0');
  uint64_t at = 0;
  while (at < size) {
    // Reads at explicit offsets, so the descriptor's own position, left at the end by the writes,
    // does not matter. Short reads continue from `at`.
    ssize_t n = ::pread(fd, data.data() + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot read the downloaded update: " + (n < 0 ? os_error_text("pread", errno) : "short file"));
    at += static_cast<uint64_t>(n);
  }
  return data;
}

}  // namespace

UpdaterEnvironment UpdaterEnvironment::for_this_program() {
  UpdaterEnvironment env;
  env.guard = net::GuardaDeRede::producao();
  std::error_code ec;
  // On failure the path stays empty, and download_and_install refuses to start. Once the file has
  // been replaced, Linux shows this link with " (deleted)" appended, so it has to be read early.
  env.program = fs::read_symlink("/proc/self/exe", ec);
  env.arch = std::string(build::kArch);
  return env;
}

Result<Updater> Updater::build(const config::AppConfiguration& config, const config::SemVer& current,
                               UpdaterEnvironment env, std::shared_ptr<const std::atomic<bool>> cancelled) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end() || !it->is_object()) return fail(std::string("the updater is not configured"));
  const Json& cfg = *it;

  auto shared = std::make_shared<UpdaterShared>();
  auto endpoints = cfg.find("endpoints");
  if (endpoints == cfg.end() || !endpoints->is_array() || endpoints->empty())
    return fail(std::string("no update endpoint is configured"));
  // One bad endpoint fails the whole build, even when the others are usable. What is stored is the
  // parsed address with its placeholders filled.
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return fail(std::string("an update endpoint is not a string"));
    std::string filled = e.get<std::string>();
    filled = replace_all(filled, "{{target}}", env.target);
    filled = replace_all(filled, "{{arch}}", env.arch);
    filled = replace_all(filled, "{{current_version}}", current.to_string());
    auto url = net::Url::parse(filled);
    if (!url) return fail(fmt::format("invalid update endpoint {}: {}", filled, url.error()));
    if (url->scheme() != "https" && url->scheme() != "http")
      return fail(fmt::format("invalid update endpoint {}: not http or https", filled));
    shared->endpoints.push_back(url->href());
  }
  auto pubkey = cfg.find("pubkey");
  if (pubkey == cfg.end() || !pubkey->is_string()) return fail(std::string("no updater public key is configured"));
  auto key = minisign::PublicKey::parse_base64_file(pubkey->get<std::string>());
  if (!key) return fail("invalid updater public key: " + key.error());
  shared->key = *key;

  net::HttpClientConfig c;
  c.user_agent = fmt::format("{}/{}", config.identifier, current.to_string());
  c.guard = env.guard;
  c.ca_file = env.ca_file;
  c.no_proxy = true;
  c.redirects = net::RedirectPolicy::follow(10);
  c.body_cap = kMaxUpdateFeedBytes;
  auto client = net::HttpClient::build(std::move(c));
  if (!client) return fail(client.error().describe());
  shared->client = std::move(client).value();
  shared->current = current;
  // Moved only now, because the placeholders, the guard and the CA file above are still read from
  // env.
  shared->env = std::move(env);
  // Without a caller's flag, one that stays false stands in, so the download can read it without a
  // null check.
  shared->cancelled = cancelled ? std::move(cancelled) : std::make_shared<const std::atomic<bool>>(false);

  Updater u;
  u.shared_ = std::move(shared);
  return u;
}

const std::vector<std::string>& Updater::endpoints() const { return shared_->endpoints; }

Result<UpdateFeed> read_update_feed(std::string_view body) {
  auto feed = json_parse(body);
  if (!feed || !feed->is_object()) return fail(std::string("invalid update feed: not a JSON object"));
  UpdateFeed f;
  f.version = TRY(feed_text(*feed, "version"));
  f.url = TRY(feed_text(*feed, "url"));
  f.signature = TRY(feed_text(*feed, "signature"));
  // Both forms are kept: the parsed one orders versions, the text is compared with the signed
  // comment.
  auto semver = config::SemVer::parse(f.version);
  if (!semver) return fail(fmt::format("invalid update feed: version {}: {}", f.version, semver.error()));
  f.semver = *semver;
  return f;
}

Result<std::optional<Update>> Updater::check() const {
  std::string last_error;
  // Only a failure moves on to the next endpoint. If the first times out and the second answers
  // 204, the result is no update and a third is not asked. build() refuses an empty list, so
  // last_error is set whenever the loop runs out.
  for (const auto& endpoint : shared_->endpoints) {
    // Dereferenced unchecked because build() stored only addresses that had parsed.
    net::HttpRequest req(*net::Url::parse(endpoint));
    req.headers.push_back({"Accept", "application/json"});
    req.timeout = shared_->env.check_timeout;
    auto resp = shared_->client->send(std::move(req));
    if (!resp) {
      last_error = resp.error().describe();
      continue;
    }
    if (resp->status == 204) return std::optional<Update>();
    if (!resp->success()) {
      last_error = "the update server answered " + status_text(*resp);
      continue;
    }
    auto feed = read_update_feed(resp->body);
    if (!feed) {
      last_error = std::move(feed).error();
      continue;
    }
    // Only a newer version is an update: an older or equal one is never installed.
    if (feed->semver.compare(shared_->current) <= 0) return std::optional<Update>();
    Update u;
    u.shared_ = shared_;
    u.version_ = std::move(feed->version);
    u.current_ = shared_->current.to_string();
    u.url_ = std::move(feed->url);
    u.signature_ = std::move(feed->signature);
    return std::optional<Update>(std::move(u));
  }
  return fail(last_error);
}

Result<void> Update::download_and_install(const UpdateProgress& on_progress) const {
  const UpdaterShared& s = *shared_;
  // Everything that can be checked without the package is checked before it is fetched: the key,
  // the trusted comment's own signature, and that it names this version for this platform.
  auto sig = minisign::Signature::parse_base64_file(signature_);
  if (!sig) return fail("invalid update signature: " + sig.error());
  auto trusted = minisign::verify_trusted_comment(s.key, *sig);
  if (!trusted) return fail("update signature: " + trusted.error());
  // Compared with the feed's own version text: a feed offering 1.3.0 with a signature whose
  // comment says version:1.2.0 stops here, before any download.
  TRY_VOID(check_trusted_fields(sig->trusted_comment,
                                {{"version", version_}, {"target", s.env.target}, {"arch", s.env.arch}}));

  auto url = net::Url::parse(url_);
  if (!url) return fail(fmt::format("invalid update URL {}: {}", url_, url.error()));
  if (s.env.program.empty()) return fail(std::string("the program's own file is unknown"));

  // From here on each early return removes the temporary file through its destructor.
  TempBeside temp = TRY(TempBeside::create(s.env.program));
  minisign::Prehash digest;
  uint64_t received = 0;
  bool too_large = false;
  std::string write_error;
  net::HttpRequest req(*url);
  req.timeout = s.env.download_timeout;
  // A refusal returns false and leaves its reason in a local variable, which is examined after
  // send() returns.
  req.on_body = [&](std::string_view chunk) {
    if (s.cancelled->load()) return false;
    received += chunk.size();
    // Counted before writing, so the file does not grow past the limit. With a limit of 100 and 90
    // received, a chunk of 20 makes 110 and is refused; exactly 100 passes.
    if (received > s.env.max_package_bytes) {
      too_large = true;
      return false;
    }
    if (auto w = write_all(temp.fd(), chunk); !w) {
      write_error = w.error();
      return false;
    }
    digest.update(chunk);
    if (on_progress) on_progress(received);
    return true;
  };
  auto resp = s.client->send(std::move(req));
  // The specific causes come before the general transfer error, which would hide them.
  // Cancellation counts only when the transfer failed: a package that arrived whole goes on to
  // verification.
  if (too_large) return fail(fmt::format("the update package is larger than {} bytes", s.env.max_package_bytes));
  if (!write_error.empty()) return fail("cannot write the update beside the program: " + write_error);
  if (!resp && s.cancelled->load()) return fail(std::string("the download was cancelled"));
  if (!resp) return fail("download failed: " + resp.error().describe());
  if (!resp->success()) return fail("the download answered " + status_text(*resp));

  // A prehashed signature uses the digest built during the download; the other algorithm needs the
  // whole message, read back from the temporary file.
  Result<void> verified = sig->algorithm == minisign::Algorithm::Prehashed
                              ? minisign::verify_digest(s.key, *sig, digest.finish())
                              : minisign::verify_message(s.key, *sig, TRY(read_back(temp.fd(), received)));
  if (!verified) return fail("update signature: " + verified.error());
  return temp.commit_over(s.env.program);
}

Result<Updater> UpdaterModule::updater(const AppHandle& app) const {
  // Each call builds anew from the configuration but passes the module's own flag, so stop()
  // reaches the downloads of every updater made here.
  return Updater::build(app.config(), app.package().version, env_, cancelled_);
}

void UpdaterModule::restart(const AppHandle& app) {
  {
    // Recorded before the loop is asked to end, so restart_program() has its answer by then. The
    // lock is released before calling into the application.
    std::lock_guard lk(mu_);
    restart_into_ = env_.program;
  }
  app.restart_into(env_.program);
}

std::optional<fs::path> UpdaterModule::restart_program() const {
  std::lock_guard lk(mu_);
  return restart_into_;
}

std::string exec_program(const fs::path& program, const std::vector<std::string>& args) {
  // execv takes pointers to mutable characters, hence the copies. The list must not change once
  // the pointers are taken, so the missing argv[0] is added first.
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // exec discards the process's memory, and buffered output that was not flushed would be lost
  // with it.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return os_error_text("execv", errno);
}

}  // namespace zeva::shell
