#pragma once
// Solana transactions as they travel (a "versioned" transaction): a compact
// array of 64-byte signatures followed by the message. Pure, no I/O, no keys.
//
// Wire form:
//   compact-u16 n, n × 64-byte signatures, message
//   message   = [0x80 | version] (v0 only; a first byte below 0x80 is a legacy
//               message, which has no version byte), header (3 bytes:
//               required signatures, read-only signed, read-only unsigned),
//               compact-u16 m, m × 32-byte account keys, 32-byte recent
//               blockhash, compact-u16 k instructions (program index,
//               compact array of account indexes, compact array of data
//               bytes), and for v0 a compact array of address-table lookups
//               (32-byte table key, compact array of writable indexes,
//               compact array of read-only indexes).
//   compact-u16: 1 to 3 bytes, 7 bits each, least significant first, the high
//               bit saying another byte follows; only the shortest form of a
//               value up to 0xffff is accepted.
//
// `decode_transaction` reads the whole message so that nothing unread trails
// it, and throws Error "Invalid Solana transaction: <what>" otherwise.
// Signing replaces only the wallet's 64 bytes: every other byte, other
// signatures included, stays as it came.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zarno::exchange::solana {

struct DecodedTransaction {
  std::vector<std::uint8_t> bytes;   // the whole transaction, as received
  std::size_t signatures_offset = 0; // where the first signature starts
  std::size_t signature_count = 0;   // signatures the transaction carries
  std::size_t message_offset = 0;    // where the message starts (to the end)
  bool versioned = false;            // v0 (false: legacy)
  int required_signatures = 0;       // the message header's first byte
  std::vector<std::array<std::uint8_t, 32>> account_keys;  // static keys, signers first

  std::span<const std::uint8_t> message() const {
    return std::span<const std::uint8_t>(bytes).subspan(message_offset);
  }
  std::span<const std::uint8_t, 64> signature(std::size_t index) const {
    return std::span<const std::uint8_t>(bytes).subspan(signatures_offset + 64 * index).first<64>();
  }
};

// Reads a compact-u16 at `pos`, moving `pos` past it. Throws on a truncated,
// overlong or too large value.
std::uint16_t read_compact_u16(std::span<const std::uint8_t> bytes, std::size_t& pos);
void write_compact_u16(std::vector<std::uint8_t>& out, std::uint16_t value);

DecodedTransaction decode_transaction(std::vector<std::uint8_t> bytes);

// The index of `key` among the required signers, after the checks a signer
// must make: the transaction carries exactly as many signature slots as its
// message requires, and `key` is one of the required signers. Throws Error
// "Refusing to sign: ..." otherwise.
std::size_t signer_index(const DecodedTransaction& tx, const std::array<std::uint8_t, 32>& key);

// The transaction's bytes with `signature` in slot `index`.
std::vector<std::uint8_t> with_signature(const DecodedTransaction& tx, std::size_t index,
                                         std::span<const std::uint8_t, 64> signature);

}  // namespace zarno::exchange::solana
