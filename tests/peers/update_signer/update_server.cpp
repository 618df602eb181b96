#include "peers/update_signer/update_server.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "zeva_version.hpp"

namespace zeva::test {

namespace {
HttpServer::Options tls_for(std::string_view host) {
  HttpServer::Options o;
  o.tls = true;
  o.extra_names = {std::string(host)};
  return o;
}
}  // namespace

UpdateServer::UpdateServer()
    : http_(tls_for(kHost)),
      resolver_(std::make_shared<net::testing_support::FakeResolver>()),
      guard_(std::make_shared<LoopbackGuard>(resolver_)) {
  resolver_->answer(std::string(kHost), {"127.0.0.1"});
  guard_->allow_port(http_.port());
}

std::string UpdateServer::endpoint() const {
  return fmt::format("https://{}:{}/api/desktop/update/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", kHost,
                     http_.port());
}

std::string UpdateServer::feed_path() const {
  return fmt::format("/api/desktop/update/linux/{}/{}", build::kArch, config::kVersionText);
}

std::string UpdateServer::package_url(const std::string& version) const {
  return fmt::format("https://{}:{}/pacotes/zeva-crm-desktop-{}", kHost, http_.port(), version);
}

std::string UpdateServer::trusted_comment(const std::string& version) {
  return fmt::format("timestamp:1767225600\tfile:zeva-crm-desktop\tversion:{}\ttarget:linux\tarch:{}", version,
                     build::kArch);
}

UpdateServer::Release UpdateServer::release(const std::string& version, const std::string& package) const {
  return Release{version, package, signer.sign(package, trusted_comment(version)), 200};
}

void UpdateServer::publish(const Release& r) {
  Json feed = {{"version", r.version},
               {"url", package_url(r.version)},
               {"signature", base64_encode(r.minisig)},
               {"notes", "Correções"},
               {"pub_date", "2026-01-01T00:00:00Z"}};
  http_.route(feed_path(), [body = feed.dump()](const SeenRequest&) { return Reply::ok(body, "application/json"); });
  http_.route("/pacotes/zeva-crm-desktop-" + r.version, [r](const SeenRequest&) {
    Reply rep = Reply::status_only(r.package_status, r.package);
    rep.headers.emplace_back("Content-Type", "application/octet-stream");
    rep.piece = 4096;  // several pieces: progress is seen more than once
    return rep;
  });
}

void UpdateServer::feed(int status, std::string body) {
  http_.route(feed_path(), [status, body](const SeenRequest&) { return Reply::status_only(status, body); });
}

config::Context UpdateServer::context() const {
  config::Context c = config::build_app_context(config::AssetStore{});
  c.config.plugins["updater"]["endpoints"] = Json::array({endpoint()});
  c.config.plugins["updater"]["pubkey"] = signer.public_key_base64();
  return c;
}

shell::UpdaterEnvironment UpdateServer::environment(const std::filesystem::path& program) const {
  shell::UpdaterEnvironment env;
  env.guard = guard_;
  env.ca_file = http_.ca_file();
  env.program = program;
  env.arch = std::string(build::kArch);
  return env;
}

}  // namespace zeva::test
