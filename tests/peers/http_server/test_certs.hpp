// Certificates made at test time: a CA and a leaf signed by it, for loopback TLS servers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zeva::test {

struct TestCertificates {
  std::filesystem::path ca_file;    // the CA certificate (PEM): what a client must trust
  std::filesystem::path cert_file;  // the leaf certificate (PEM)
  std::filesystem::path key_file;   // the leaf's private key (PEM)

  // Writes the three files into `folder`. The leaf names localhost, 127.0.0.1 and ::1 plus
  // `extra_names` (DNS names or IP literals). Aborts the test on an OpenSSL failure.
  static TestCertificates make(const std::filesystem::path& folder, const std::vector<std::string>& extra_names = {});
};

}  // namespace zeva::test
