// A throwaway certificate authority and a server certificate it signed, made at test time,
// for loopback HTTPS: the client trusts the authority through its own setting, with
// verification left on. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace bv::test {

struct TestCertificates {
  std::string caPem;          // the authority's certificate
  std::string serverCertPem;  // for "localhost" and 127.0.0.1, signed by the authority
  std::string serverKeyPem;

  // Makes a fresh authority and server certificate; throws std::runtime_error on failure.
  static TestCertificates make();
  // Writes caPem to dir/name and returns the path.
  std::filesystem::path writeCa(const std::filesystem::path& dir,
                                const std::string& name = "test-ca.pem") const;
};

}  // namespace bv::test
