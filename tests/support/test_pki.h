#pragma once
// Test certificates made with the openssl command: a CA and leaves signed by it.
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::test {

// In `dir`: NAME.pem and NAME.key, a self-signed CA (ECDSA P-256) with common name NAME.
bool MakeCa(const std::string& dir, const std::string& name = "ca");

struct LeafSpec {
  std::string name = "leaf";       // files NAME.pem, NAME.key
  std::string key = "ec";          // "ec" (P-256), "rsa" (2048), "ed25519"
  std::string san = "DNS:test.example,IP:127.0.0.1";
  std::string ca = "ca";           // signer in the same folder; empty: self-signed
  int days = 30;                   // negative: already expired
};
bool MakeLeaf(const std::string& dir, const LeafSpec& spec);

// The DER bytes of every certificate in PEM text, in order.
std::vector<std::vector<uint8_t>> PemCertificates(const std::string& pem);

// The SHA-256 of a PEM certificate's DER bytes, as hex.
std::string CertSha256(const std::string& pem_path);

}  // namespace vexlo::test
