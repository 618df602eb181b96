// An update server for tests: TLS on 127.0.0.1 under the name "updates.teste" (resolved by the test's
// own resolver, certificate made at test time), serving the feed at the endpoint of the built-in
// configuration's path and the packages it names, signed by a key made for the test.
//
//   test::UpdateServer srv;
//   srv.publish(srv.release("1.0.52125", "#!/bin/sh\n..."));
//   auto updater = shell::Updater::build(srv.context().config, current, srv.environment(copy_of_program));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/context.hpp"
#include "net/fake_resolver.hpp"
#include "peers/http_server/http_server.hpp"
#include "peers/http_server/test_guard.hpp"
#include "peers/update_signer/minisign_signer.hpp"
#include "shell/modules/updater.hpp"

namespace zeva::test {

class UpdateServer {
 public:
  static constexpr std::string_view kHost = "updates.teste";

  struct Release {
    std::string version;
    std::string package;
    std::string minisig;  // the .minisig file; the feed carries it in base64
    int package_status = 200;
  };

  UpdateServer();

  MinisignSigner signer = MinisignSigner::generate();

  HttpServer& http() { return http_; }
  // "https://updates.teste:<port>/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"
  std::string endpoint() const;
  // The feed's path as the running version 1.0.52124 asks for it.
  std::string feed_path() const;
  std::string package_url(const std::string& version) const;
  // The trusted comment a real release carries: its version, target and architecture.
  static std::string trusted_comment(const std::string& version);

  // A release signed by `signer` with the usual trusted comment.
  Release release(const std::string& version, const std::string& package) const;
  // The feed offers `r`; its package is served at package_url(r.version).
  void publish(const Release& r);
  // The feed answers with this status and body (204 for no update, errors, bad feeds).
  void feed(int status, std::string body = "");

  // The built-in configuration with this server's endpoint and the signer's public key.
  config::Context context() const;
  // A guard that lets this server through (by name), its CA, and `program` as the file to replace.
  shell::UpdaterEnvironment environment(const std::filesystem::path& program) const;

 private:
  HttpServer http_;
  std::shared_ptr<net::testing_support::FakeResolver> resolver_;
  std::shared_ptr<LoopbackGuard> guard_;
};

}  // namespace zeva::test
