/*
 * Checks the project's SHA-3 and SHAKE sponge against the standard's worked examples and against
 * OpenSSL. Inputs whose lengths sit around each rate are absorbed in pieces of several sizes, and
 * the extendable outputs are squeezed in pieces. A last test reads a long SHAKE128 stream first in
 * whole rate blocks, then two bytes at a time.
 */
#include "common/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "vector_file.h"

using namespace vexlo::common::crypto;
using vexlo::test::HexBytes;

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// OpenSSL's one-shot digest of `in` with `n` output bytes.
std::vector<uint8_t> OpenSsl(const EVP_MD* md, std::span<const uint8_t> in, size_t n) {
  std::vector<uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), n), 1);
  } else {
    unsigned len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Bytes 3, 10, 17, … wrapping modulo 256, so no run of repeated bytes can hide an offset error.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

}  // namespace

// The worked examples published with the SHA-3 standard.
TEST(Keccak, StandardExamples) {
  // 200 bytes of 0xA3 is the standard's 1600-bit example message, longer than any of the rates.
  const std::vector<uint8_t> a3(200, 0xA3);
  const auto abc = Bytes("abc");
  auto hex = [](std::span<const uint8_t> b) { return std::vector<uint8_t>(b.begin(), b.end()); };
  EXPECT_EQ(hex(Sha3_256::Hash({})), HexBytes("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
  EXPECT_EQ(hex(Sha3_256::Hash(abc)), HexBytes("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
  EXPECT_EQ(hex(Sha3_256::Hash(a3)), HexBytes("79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"));
  EXPECT_EQ(hex(Sha3_512::Hash(abc)),
            HexBytes("b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"));
  EXPECT_EQ(hex(Sha3_512::Hash(a3)),
            HexBytes("e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
                     "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"));
  std::vector<uint8_t> out(32);
  Shake128::Hash({}, out);
  EXPECT_EQ(out, HexBytes("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
  Shake128::Hash(a3, out);
  EXPECT_EQ(out, HexBytes("131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"));
  out.resize(64);
  Shake256::Hash({}, out);
  EXPECT_EQ(out, HexBytes("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
                          "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"));
}

// Input lengths around every rate boundary, absorbed in uneven pieces, and long outputs
// squeezed in uneven pieces, against OpenSSL's one-shot digests.
TEST(Keccak, IncrementalMatchesOpenSsl) {
  // The rates are 72 bytes (SHA3-512), 136 (SHA3-256 and SHAKE256) and 168 (SHAKE128), so each
  // length sits one below, at or one above a rate boundary; 336 is two SHAKE128 blocks.
  const size_t lengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 336, 1000, 4099};
  // Piece sizes include 1 and sizes that land just before, on and just past the 168-byte rate.
  const size_t pieces[] = {1, 2, 3, 5, 64, 167, 168, 169, 500};
  for (size_t len : lengths) {
    const auto in = Pattern(len);
    for (size_t piece : pieces) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", piece " << piece);
      // Pieces are taken in order and the last is clipped; an empty input absorbs nothing.
      auto absorb = [&](KeccakSponge& s) {
        for (size_t off = 0; off < in.size(); off += piece)
          s.Absorb(std::span(in).subspan(off, std::min(piece, in.size() - off)));
      };
      Sha3_256 h256;
      absorb(h256);
      auto d256 = h256.Final();
      EXPECT_EQ(std::vector<uint8_t>(d256.begin(), d256.end()), OpenSsl(EVP_sha3_256(), in, 32));
      Sha3_512 h512;
      absorb(h512);
      auto d512 = h512.Final();
      EXPECT_EQ(std::vector<uint8_t>(d512.begin(), d512.end()), OpenSsl(EVP_sha3_512(), in, 64));

      struct Xof {
        KeccakSponge sponge;
        const EVP_MD* md;
      } xofs[] = {{Shake128(), EVP_shake128()}, {Shake256(), EVP_shake256()}};
      for (auto& x : xofs) {
        absorb(x.sponge);
        // 1500 output bytes run past several rate blocks for both SHAKE variants.
        std::vector<uint8_t> got(1500);
        // Squeezing in the same uneven pieces must give the same stream as OpenSSL's single read.
        for (size_t off = 0; off < got.size(); off += piece)
          x.sponge.Squeeze(std::span(got).subspan(off, std::min(piece, got.size() - off)));
        EXPECT_EQ(got, OpenSsl(x.md, in, got.size()));
      }
    }
  }
}

// The way a length mask reads the stream: two bytes at a time for a long connection, mixed with
// whole-block reads, never running dry.
TEST(Keccak, UnboundedStream) {
  const auto iv = Pattern(16);
  const size_t total = 2 * 100000;
  // The reference stream covers the three whole blocks read first plus the 200000 bytes read in
  // pairs.
  const auto want = OpenSsl(EVP_shake128(), iv, total + 3 * Shake128::kRate);
  // The constructor absorbs iv, since the result must equal OpenSSL's SHAKE128 of iv.
  Shake128 s(iv);
  std::vector<uint8_t> got(want.size());
  // SqueezeBlocks is given exactly three rate-sized blocks.
  s.SqueezeBlocks(std::span(got).first(3 * Shake128::kRate));
  // 100000 two-byte reads follow; the blocks must join without a gap or a repeat.
  for (size_t off = 3 * Shake128::kRate; off < got.size(); off += 2) s.Squeeze(std::span(got).subspan(off, 2));
  EXPECT_EQ(got, want);
}
