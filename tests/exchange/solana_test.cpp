// Base58, the private-key reader and the transaction signer, checked against
// encodings and transactions made by an independent Solana library
// (solana_fixtures.hpp says how they were made).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base58.hpp"
#include "common/base64.hpp"
#include "exchange/solana/keypair.hpp"
#include "exchange/solana/transaction.hpp"
#include "solana_fixtures.hpp"

namespace zarno::exchange::solana {
namespace {

namespace fx = zarno::test::solana_fixtures;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- Base58 and Base64 ------------------------------------------------------

TEST(Base58, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 0}, "111"},
      {{0x61}, "2g"},
      {{0x62, 0x62, 0x62}, "a3gV"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      // "Hello World!" (Bitcoin's test vectors)
      {{'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'}, "2NEpo7TZRRrLZSi2U"},
      // The System Program: 32 zero bytes.
      {std::vector<std::uint8_t>(32, 0), "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58::encode(c.bytes), c.text);
    if (!c.text.empty()) { EXPECT_EQ(base58::decode(c.text), c.bytes) << c.text; }
  }
  // The wallet's address from the library's own public key bytes.
  auto secret = from_hex(fx::kWalletSecretKeyHex);
  EXPECT_EQ(base58::encode(std::span(secret).subspan(32)), fx::kWalletPublicKey);
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (const char* bad : {"", "0", "O", "I", "l", "abc ", "a+b", "3mJr7AoUXx2Wqd\n"})
    EXPECT_FALSE(base58::decode(bad).has_value()) << '"' << bad << '"';
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::vector<std::uint8_t> bytes(s.begin(), s.end());
    EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes) << s;
  }
  EXPECT_EQ(base64::encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  for (const char* bad : {"Zm9", "Zm9v=", "Zg=a", "Z===", "Zh==", "Zm9v!A==", "=Zm9"})
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
}

// ---- private keys ---------------------------------------------------------------

TEST(PrivateKey, EveryEncodingOfSeedAndSecretGivesTheSameWallet) {
  const std::string secret_hex = fx::kWalletSecretKeyHex;
  struct Case {
    std::string text;
    const char* format;
    bool seed;
  };
  const std::vector<Case> cases = {
      {fx::kSeedJson, "JSON array", true},
      {fx::kSecretJson, "JSON array", false},
      {"[ 1, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32 ]", "JSON array", true},
      {fx::kSeedHex, "hex string", true},
      {std::string("0x") + fx::kSeedHex, "hex string", true},
      {upper(fx::kSeedHex), "hex string", true},
      {secret_hex, "hex string", false},
      {"0X" + secret_hex, "hex string", false},
      {fx::kSeedBase58, "Base58", true},
      {fx::kSecretBase58, "Base58", false},
      {fx::kSeedBase64, "Base64", true},
      {fx::kSecretBase64, "Base64", false},
      {std::string("  ") + fx::kSecretBase58 + "\n", "Base58", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedKey k = parse_private_key(c.text);
    EXPECT_EQ(k.keypair.address(), fx::kWalletPublicKey);
    EXPECT_EQ(k.format, c.format);
    EXPECT_EQ(k.from_seed, c.seed);
  }
}

TEST(PrivateKey, RefusalsNameLengthAndFormatsButNoPartOfTheKey) {
  auto secret = from_hex(fx::kWalletSecretKeyHex);
  auto mismatched = secret;
  mismatched[40] ^= 1;  // public half no longer that of the seed
  std::string sixty_three = "[";
  for (int i = 0; i < 63; ++i) sixty_three += std::to_string(200 + i % 50) + (i < 62 ? "," : "]");
  struct Case {
    std::string text;
    std::vector<std::string> expected;  // fragments the message must hold
  };
  const std::vector<Case> cases = {
      {base58::encode(mismatched), {"Base58 (64 bytes): Secret key's public half does not match its seed"}},
      {base64::encode(mismatched), {"Base64 (64 bytes): Secret key's public half does not match its seed"}},
      {sixty_three, {"JSON array (63 bytes): Invalid secret key length: 63 bytes (expected 32 or 64)"}},
      {"[1,2,300]", {"JSON array: not an array of byte values (0-255)"}},
      {"correct horse battery staple!", {"none matched the text"}},
      {"3yZe7d", {"Base58 (4 bytes): Invalid secret key length: 4 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_private_key(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("Invalid private key format. Input of " + std::to_string(c.text.size()) + " characters"),
                std::string::npos) << m;
      EXPECT_NE(m.find("Supported formats: JSON array, hex (0x...), Base58, Base64."), std::string::npos);
      for (const auto& f : c.expected) EXPECT_NE(m.find(f), std::string::npos) << m;
      // No run of 6 characters of the input appears in the message.
      for (std::size_t i = 0; i + 6 <= c.text.size(); ++i)
        ASSERT_EQ(m.find(c.text.substr(i, 6)), std::string::npos) << "input leaked at " << i << ": " << m;
    }
  }
}

TEST(PrivateKey, ByteArraysOfOtherLengthsAreRefused) {
  for (std::size_t n : {0u, 31u, 33u, 63u, 65u}) {
    std::vector<std::uint8_t> bytes(n, 7);
    try {
      Keypair::from_bytes(bytes);
      ADD_FAILURE() << n;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid secret key length: " + std::to_string(n) + " bytes (expected 32 or 64)");
    }
  }
}

// ---- transactions -----------------------------------------------------------------

Keypair wallet() { return Keypair::from_bytes(from_hex(fx::kWalletSecretKeyHex)); }

Signature signature_at(const DecodedTransaction& tx, std::size_t i) {
  Signature s{};
  auto span = tx.signature(i);
  std::copy(span.begin(), span.end(), s.begin());
  return s;
}

TEST(Transaction, SignsV0AndLegacyAsTheIndependentLibraryDoes) {
  struct Case {
    const char* name;
    const char* unsigned_hex;
    const char* signed_hex;
    bool versioned;
  };
  const Case cases[] = {{"v0", fx::kV0Unsigned, fx::kV0Signed, true},
                        {"legacy", fx::kLegacyUnsigned, fx::kLegacySigned, false}};
  const Keypair key = wallet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedTransaction tx = decode_transaction(from_hex(c.unsigned_hex));
    EXPECT_EQ(tx.versioned, c.versioned);
    ASSERT_EQ(tx.signature_count, 1u);
    const std::size_t index = signer_index(tx, key.public_key());
    EXPECT_EQ(index, 0u);
    const Signature sig = key.sign(tx.message());
    // OpenSSL's own verify over the message bytes, and the library's bytes.
    EXPECT_TRUE(verify_signature(key.public_key(), tx.message(), sig));
    const std::vector<std::uint8_t> signed_bytes = with_signature(tx, index, sig);
    EXPECT_EQ(signed_bytes, from_hex(c.signed_hex));
    // The message is untouched: a flipped message byte no longer verifies.
    std::vector<std::uint8_t> tampered(tx.message().begin(), tx.message().end());
    tampered.back() ^= 1;
    EXPECT_FALSE(verify_signature(key.public_key(), tampered, sig));
  }
}

TEST(Transaction, WalletAsSecondSignerKeepsTheFirstSignature) {
  const Keypair key = wallet();
  DecodedTransaction tx = decode_transaction(from_hex(fx::kV0SecondSignerPartlySigned));
  ASSERT_EQ(tx.signature_count, 2u);
  const Signature first = signature_at(tx, 0);
  const std::size_t index = signer_index(tx, key.public_key());
  ASSERT_EQ(index, 1u);
  const Signature sig = key.sign(tx.message());
  DecodedTransaction done = decode_transaction(with_signature(tx, index, sig));
  EXPECT_EQ(signature_at(done, 0), first);
  EXPECT_TRUE(verify_signature(key.public_key(), done.message(), signature_at(done, 1)));
  // The other signer's signature still verifies over the same message bytes.
  auto other = base58::decode(fx::kOtherPublicKey);
  PublicKey other_key{};
  std::copy(other->begin(), other->end(), other_key.begin());
  EXPECT_TRUE(verify_signature(other_key, done.message(), signature_at(done, 0)));
  EXPECT_EQ(done.bytes, from_hex(fx::kV0SecondSignerSigned));
}

TEST(Transaction, RefusesToSignWhereTheWalletIsNoSignerOrSlotsAreMissing) {
  const Keypair key = wallet();
  {
    DecodedTransaction tx = decode_transaction(from_hex(fx::kV0WalletAbsent));
    EXPECT_THROW(
        {
          try {
            signer_index(tx, key.public_key());
          } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Refusing to sign: the wallet is not a required signer of this transaction");
            throw;
          }
        },
        Error);
  }
  {
    // The two-signer message with only one signature slot left in front of it.
    auto bytes = from_hex(fx::kV0SecondSignerPartlySigned);
    bytes[0] = 1;
    bytes.erase(bytes.begin() + 1 + 64, bytes.begin() + 1 + 128);
    DecodedTransaction tx = decode_transaction(bytes);
    try {
      signer_index(tx, key.public_key());
      ADD_FAILURE() << "signed a transaction short of signature slots";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Refusing to sign: the message requires 2 signatures but the transaction carries 1");
    }
  }
}

TEST(Transaction, RefusesMalformedBytes) {
  const auto good = from_hex(fx::kV0Unsigned);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* what;
  };
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "truncated length"},
      {"signatures cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 40), "truncated signatures"},
      {"trailing byte", with([](auto& b) { b.push_back(0); }), "1 bytes after the message"},
      {"cut short", with([](auto& b) { b.pop_back(); }), "truncated"},
      {"version 1", with([](auto& b) { b[65] = 0x81; }), "message version 1 is not supported"},
      {"overlong length", {0x80, 0x00}, "length not in its shortest form"},
      {"four-byte length", {0xff, 0xff, 0xff, 0x01}, "length longer than three bytes"},
      {"signers above keys", with([](auto& b) { b[66] = 9; }), "message header does not fit its account keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_transaction(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
}

TEST(Transaction, CompactU16AcceptsOnlyTheShortestForm) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    unsigned value;
  };
  for (const Case& c : std::vector<Case>{{{0x00}, 0}, {{0x7f}, 127}, {{0x80, 0x01}, 128}, {{0xff, 0x7f}, 16383},
                                         {{0x80, 0x80, 0x01}, 16384}, {{0xff, 0xff, 0x03}, 65535}}) {
    std::size_t pos = 0;
    EXPECT_EQ(read_compact_u16(c.bytes, pos), c.value);
    EXPECT_EQ(pos, c.bytes.size());
    std::vector<std::uint8_t> written;
    write_compact_u16(written, static_cast<std::uint16_t>(c.value));
    EXPECT_EQ(written, c.bytes);
  }
  for (const auto& bad : std::vector<std::vector<std::uint8_t>>{{0x80, 0x00}, {0xff, 0xff, 0x04}, {0x80}}) {
    std::size_t pos = 0;
    EXPECT_THROW(read_compact_u16(bad, pos), Error);
  }
}

}  // namespace
}  // namespace zarno::exchange::solana
