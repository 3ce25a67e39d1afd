#pragma once
// A Solana wallet's Ed25519 key pair (OpenSSL), and the reader of the private
// key text a user configures.
//
// Accepted texts, tried in this order after trimming: a JSON array of byte
// values ("[12,34,...]"); 64 or 128 hexadecimal digits, with or without "0x";
// Base58; Base64. The bytes are either a 32-byte seed or a 64-byte secret key
// (seed then public key), whose public half must be the public key of its
// seed. The first candidate that gives a key wins.
//
// The key is a secret: no error of this unit repeats any part of the text or
// of the bytes. A refusal names only the input's length and, per candidate,
// the format tried, its byte count and why it was refused.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zarno::exchange::solana {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class Keypair {
 public:
  // Throws "Invalid secret key length: <n> bytes (expected 32 or 64)", or
  // "Secret key's public half does not match its seed" for a 64-byte key.
  static Keypair from_bytes(std::span<const std::uint8_t> bytes);
  static Keypair from_seed(std::span<const std::uint8_t, 32> seed);

  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair&) = default;
  ~Keypair();

  const PublicKey& public_key() const noexcept { return public_key_; }
  // The public key in Base58: the wallet's address.
  std::string address() const;
  // Ed25519 signature of `message` (RFC 8032, pure Ed25519).
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Keypair() = default;
  std::array<std::uint8_t, 32> seed_{};
  PublicKey public_key_{};
};

// Ed25519 verification with OpenSSL (tests and the fake Jupiter use it too).
bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);

struct ParsedKey {
  Keypair keypair;
  std::string format;  // "JSON array", "hex string", "Base58", "Base64"
  bool from_seed = false;
};

// Throws Error "Invalid private key format. ..." (several lines; see above)
// when no candidate gives a key.
ParsedKey parse_private_key(std::string_view text);

}  // namespace zarno::exchange::solana
