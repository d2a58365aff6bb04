#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pricing::testing {

// A throw-away certificate authority and one server certificate it signed, as PEM files.
struct TestPki {
  std::string caPem;     // the CA certificate
  std::string caFile;    // path of caPem on disk: what a client is told to trust
  std::string certFile;  // server certificate, signed by the CA
  std::string keyFile;   // server private key, unencrypted
};

// Makes a fresh EC P-256 CA (with a random name, so two calls never make look-alike CAs) and a
// server certificate for the given DNS names and IP addresses, valid from an hour ago for a day.
// Writes ca.pem, server.pem and server.key into dir, which is created when missing. A CA the
// client is not told about stands in for an untrusted one.
std::expected<TestPki, std::string> makeTestPki(const std::filesystem::path& dir,
                                                const std::vector<std::string>& dnsNames,
                                                const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

}  // namespace pricing::testing
