/*
 * Checks the HPKE base mode against vectors for each AEAD. Both key pairs come from fixed input
 * keying material; the sender is set up with a fixed ephemeral key, and the receiver with the
 * resulting enc. Each message is sealed and opened in order, after a tampered copy is refused.
 * Both contexts must then export equal secrets. A second test checks that unsupported suites,
 * malformed keys and a wrong recipient fail.
 */
#include "common/crypto/hpke.h"

#include <gtest/gtest.h>

#include <vector>

#include "vector_file.h"

using namespace vexlo::common::crypto;
using vexlo::test::HexOf;
using vexlo::test::V;

// Key derivation, encapsulation from a fixed ephemeral key, three messages in sequence both
// ways and exported secrets, for each AEAD, against an independent implementation.
TEST(Hpke, KnownAnswers) {
  auto file = vexlo::test::LoadVectors("hpke.json");
  const auto* cases = file.find("cases");
  ASSERT_TRUE(cases && cases->items().size() >= 6);
  for (const auto& c : cases->items()) {
    auto aead_id = static_cast<uint16_t>(c.find("aead")->AsUint64().value());
    SCOPED_TRACE(aead_id);
    // Deriving from ikmR must reproduce both halves of the expected key pair before any setup is
    // tried.
    auto recipient = hpke::DeriveKeyPair(HexOf(c, "ikmR"));
    ASSERT_EQ(V(recipient.private_key), HexOf(c, "skR"));
    ASSERT_EQ(V(recipient.public_key), HexOf(c, "pkR"));
    auto ephemeral = hpke::DeriveKeyPair(HexOf(c, "ikmE"));
    ASSERT_EQ(V(ephemeral.private_key), HexOf(c, "skE"));
    const auto info = HexOf(c, "info");

    // Passing the ephemeral private key makes enc deterministic, so it can match the vector;
    // without it, a fresh one is used.
    auto sender = hpke::SetupBaseS(recipient.public_key, info, hpke::kKdfHkdfSha256, aead_id, ephemeral.private_key);
    ASSERT_TRUE(sender.ok()) << sender.error().String();
    EXPECT_EQ(V(sender->enc), HexOf(c, "enc"));
    auto receiver = hpke::SetupBaseR(sender->enc, recipient.private_key, info, hpke::kKdfHkdfSha256, aead_id);
    ASSERT_TRUE(receiver.ok()) << receiver.error().String();

    for (const auto& m : c.find("msgs")->items()) {
      auto pt = HexOf(m, "pt"), aad = HexOf(m, "aad"), ct = HexOf(m, "ct");
      std::vector<uint8_t> buf = pt;
      buf.resize(pt.size() + kAeadTagSize);
      // Sealing happens in place, with space for the tag; it must equal the vector's ciphertext,
      // which depends on the context's current sequence number.
      ASSERT_FALSE(sender->context.Seal(aad, buf, pt.size()));
      EXPECT_EQ(buf, ct);
      // A changed byte is refused and does not use up the sequence number.
      auto bad = ct;
      bad.back() ^= 1;
      EXPECT_FALSE(receiver->Open(aad, bad).ok());
      auto n = receiver->Open(aad, ct);
      ASSERT_TRUE(n.ok()) << n.error().String();
      ct.resize(*n);
      EXPECT_EQ(ct, pt);
    }
    // This count of 3 assumes each case lists three messages; the refused tampered opens must not
    // have moved it.
    EXPECT_EQ(receiver->seq(), 3u);
    for (const auto& x : c.find("exports")->items()) {
      std::vector<uint8_t> out(x.find("length")->AsUint64().value());
      ASSERT_FALSE(sender->context.Export(HexOf(x, "context"), out));
      EXPECT_EQ(out, HexOf(x, "secret"));
      std::vector<uint8_t> theirs(out.size());
      // The receiver exports from its own context and must get the sender's secret for the same
      // context string and length.
      ASSERT_FALSE(receiver->Export(HexOf(x, "context"), theirs));
      EXPECT_EQ(theirs, out);
    }
  }
}

// Unsupported suites and malformed keys are errors, not crashes; a wrong private key cannot open.
TEST(Hpke, RefusesBadInput) {
  auto r = hpke::DeriveKeyPair(std::vector<uint8_t>(32, 7));
  // An unknown AEAD identifier must make setup fail.
  EXPECT_FALSE(hpke::SetupBaseS(r.public_key, {}, hpke::kKdfHkdfSha256, 0x0004).ok());
  // An unsupported KDF identifier must also fail.
  EXPECT_FALSE(hpke::SetupBaseS(r.public_key, {}, 0x0002, hpke::kAeadAes128Gcm).ok());
  // A 31-byte public key is malformed.
  EXPECT_FALSE(hpke::SetupBaseS(std::vector<uint8_t>(31, 1), {}, hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm).ok());
  EXPECT_FALSE(hpke::SetupBaseR(std::vector<uint8_t>(32, 0), r.private_key, {}, hpke::kKdfHkdfSha256, 1).ok());  // zero DH
  auto s = hpke::SetupBaseS(r.public_key, {}, hpke::kKdfHkdfSha256, hpke::kAeadChaCha20Poly1305);
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> buf(5 + kAeadTagSize, 9);
  ASSERT_FALSE(s->context.Seal({}, buf, 5));
  auto other = hpke::DeriveKeyPair(std::vector<uint8_t>(32, 8));
  // Setup with the wrong private key still succeeds, because the error only shows when a message
  // is opened.
  auto wrong = hpke::SetupBaseR(s->enc, other.private_key, {}, hpke::kKdfHkdfSha256, hpke::kAeadChaCha20Poly1305);
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->Open({}, buf).ok());
}
