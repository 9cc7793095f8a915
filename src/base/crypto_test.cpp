/*
 * Checks the hashes and the Ed25519 calls against fixed vectors, then against properties such as
 * refusing altered input and making different keys each time. Expected values are written as
 * hexadecimal text, and one helper turns them into bytes for the hash and signature tests alike.
 * The signature tests share one vector table, so the tampering test starts from a signature that
 * the vector test expects to verify.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yvo::crypto {
namespace {

// Reads two digits per byte: "72" becomes the single byte 0x72. An empty string gives no bytes,
// and an odd last digit is dropped.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Sha, KnownVectors) {
  struct Case {
    std::string in;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Sha1(tc.in), Hex(tc.sha1)) << tc.in;
    EXPECT_EQ(Sha256(tc.in), Hex(tc.sha256)) << tc.in;
  }
  // The length counts, not a terminating NUL.
  EXPECT_NE(Sha256(std::string_view("a\0b", 3)), Sha256("a"));
}

// Pieces of any size, empty ones too, add up to the whole message.
TEST(Sha, StreamAddsUpItsPieces) {
  struct Case {
    std::vector<std::string> pieces;
    int repeat;
    std::string sha256;
  };
  // The empty list never calls Add and must give the digest of empty input. The last case feeds
  // 999 + 1 bytes a thousand times, one million in all, in pieces that do not line up with
  // SHA-256's 64-byte blocks.
  const Case cases[] = {
      {{}, 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"a", "", "bc"}, 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{std::string(999, 'a'), "a"}, 1000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& tc : cases) {
    Sha256Stream h;
    for (int i = 0; i < tc.repeat; ++i) {
      for (const std::string& p : tc.pieces) h.Add(p);
    }
    EXPECT_EQ(h.HexDigest(), tc.sha256) << tc.pieces.size() << " pieces";
  }
}

struct Rfc8032Case {
  const char* name;
  const char* secret;
  const char* pub;
  const char* msg;  // hex
  const char* sig;
};

const Rfc8032Case kRfc8032[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
};

std::string Msg(const char* hex) {
  Bytes b = Hex(hex);
  return std::string(b.begin(), b.end());
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& tc : kRfc8032) {
    SCOPED_TRACE(tc.name);
    auto sig = SignEd25519(Hex(tc.secret), Msg(tc.msg));
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    // Ed25519 signatures are deterministic, so the bytes themselves can be compared.
    EXPECT_EQ(*sig, Hex(tc.sig));
    EXPECT_TRUE(VerifyEd25519(Hex(tc.pub), Msg(tc.msg), Hex(tc.sig)));
  }
}

TEST(Ed25519, VerifyRefusesTampering) {
  // The vector with a one-byte message: with the empty one, swapping in "" below would change
  // nothing.
  const auto& tc = kRfc8032[1];
  const Bytes pub = Hex(tc.pub), sig = Hex(tc.sig);
  const std::string msg = Msg(tc.msg);

  EXPECT_FALSE(VerifyEd25519(pub, msg + "x", sig));
  EXPECT_FALSE(VerifyEd25519(pub, "", sig));
  Bytes flipped = sig;
  // The length stays 64, so the refusal must come from the signature check and not from the size
  // test.
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(pub, msg, flipped));
  EXPECT_FALSE(VerifyEd25519(Hex(kRfc8032[0].pub), msg, sig)) << "another key";
  // A 31-byte key, a 63-byte signature and two empty inputs are refused by length, before OpenSSL
  // sees them.
  EXPECT_FALSE(VerifyEd25519(Bytes(pub.begin(), pub.end() - 1), msg, sig));
  EXPECT_FALSE(VerifyEd25519(pub, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(VerifyEd25519(Bytes{}, msg, Bytes{}));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = GenerateEd25519();
  auto b = GenerateEd25519();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Private.size(), 32u);
  EXPECT_EQ(a->Public.size(), 32u);
  EXPECT_NE(a->Private, b->Private);
  auto sig = SignEd25519(a->Private, "grant");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(VerifyEd25519(a->Public, "grant", *sig));
  EXPECT_FALSE(VerifyEd25519(b->Public, "grant", *sig));

  // A seed must be exactly 32 bytes: from 31 or none OpenSSL makes no key, and signing returns an
  // error.
  EXPECT_FALSE(SignEd25519(Bytes(31, 1), "x").has_value());
  EXPECT_FALSE(SignEd25519(Bytes{}, "x").has_value());
}

TEST(RandomBytes, LengthAndFreshness) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace yvo::crypto
