#pragma once
// Certificates made at test time, so no test depends on a key checked into the tree or on a date.

#include <filesystem>
#include <string>
#include <vector>

namespace halvora::testing {

/// A CA and a server certificate (EC P-256, valid from an hour ago for two days) as PEM files in dir.
struct TestPki {
  std::filesystem::path dir, ca_pem, cert_pem, key_pem;  // ca_pem is what SSL_CERT_FILE names
  std::string ca_text, cert_text, key_text;              // the same PEM texts
};

/// A fresh CA and a leaf signed by it whose subject alternative names are the DNS names and IP
/// addresses given. Throws std::runtime_error when OpenSSL or the file system fails.
TestPki make_test_pki(const std::filesystem::path& dir, std::vector<std::string> dns_names = {"localhost"},
                      std::vector<std::string> ips = {"127.0.0.1"});

/// A self-signed leaf with the same names, issued by no CA, for refusal tests. ca_pem names the
/// leaf itself; nobody is meant to trust it.
TestPki make_untrusted_pki(const std::filesystem::path& dir, std::vector<std::string> dns_names = {"localhost"},
                           std::vector<std::string> ips = {"127.0.0.1"});

}  // namespace halvora::testing
