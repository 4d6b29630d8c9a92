/*
 * Makes test certificates by running the openssl command, and reads certificate bytes back out of
 * PEM text. Every openssl step goes through ok, which prints the tool's output to stderr on a
 * non-zero exit, so a failed MakeCa or MakeLeaf explains itself. MakeLeaf expects the signer's
 * NAME.pem and NAME.key, as MakeCa writes them, in the same folder.
 */
#include "support/test_pki.h"

#include <cctype>

#include "common/encoding/base64.h"
#include "support/subprocess.h"

namespace vexlo::test {

namespace {
bool ok(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.exit_code != 0) fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.out.c_str());
  return r.exit_code == 0;
}
}  // namespace

bool MakeCa(const std::string& dir, const std::string& name) {
  return ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name,
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "30"});
}

bool MakeLeaf(const std::string& dir, const LeafSpec& s) {
  std::string base = dir + "/" + s.name;
  // Any key value other than "rsa" or "ed25519" falls back to P-256.
  std::vector<std::string> gen = {"openssl", "genpkey", "-out", base + ".key"};
  if (s.key == "rsa")
    gen.insert(gen.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  else if (s.key == "ed25519")
    gen.insert(gen.end(), {"-algorithm", "ED25519"});
  else
    gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  if (!ok(gen)) return false;
  // The extension file sets the SAN and marks the leaf as not a CA; the signing step reads it
  // through -extfile.
  WriteFile(base + ".ext", "subjectAltName=" + s.san + "\nbasicConstraints=CA:FALSE\n");
  if (!ok({"openssl", "req", "-new", "-key", base + ".key", "-subj", "/CN=" + s.name, "-out", base + ".csr"})) return false;
  std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", base + ".csr", "-days", std::to_string(s.days), "-extfile",
                                   base + ".ext", "-out", base + ".pem"};
  // Without a CA the leaf signs itself with its own key; with one, -CAcreateserial lets openssl
  // create the CA's serial file when there is none.
  if (s.ca.empty())
    sign.insert(sign.end(), {"-signkey", base + ".key"});
  else
    sign.insert(sign.end(), {"-CA", dir + "/" + s.ca + ".pem", "-CAkey", dir + "/" + s.ca + ".key", "-CAcreateserial"});
  return ok(sign);
}

std::vector<std::vector<uint8_t>> PemCertificates(const std::string& pem) {
  std::vector<std::vector<uint8_t>> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t at = 0;
  // Each BEGIN pairs with the next END. A BEGIN without an END stops the scan, and a block whose
  // base64 fails to decode is skipped, so the result can hold fewer entries than there are blocks.
  while ((at = pem.find(begin, at)) != std::string::npos) {
    size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    std::string b64;
    for (size_t i = at + begin.size(); i < stop; ++i)
      if (!std::isspace(static_cast<unsigned char>(pem[i]))) b64 += pem[i];
    if (auto der = common::encoding::Base64Decode(b64)) out.emplace_back(der->begin(), der->end());
    at = stop + end.size();
  }
  return out;
}

std::string CertSha256(const std::string& pem_path) {
  // sha256sum prints 64 hex digits followed by the input name; substr keeps only the digits.
  auto r = run({"sh", "-c", "openssl x509 -in '" + pem_path + "' -outform DER | sha256sum"});
  return r.out.substr(0, 64);
}

}  // namespace vexlo::test
