/*
 * Walks a serialized transaction with one cursor, checking bounds before each read, and records
 * where the signatures and message start. The normal order is to decode, find the wallet's slot
 * with signer_index, then let with_signature fill that slot in a copy of the bytes. The recorded
 * offsets refer to the stored bytes, so changing those afterwards would make the offsets wrong.
 */
#include "exchange/solana/transaction.hpp"

#include <algorithm>

namespace zarno::exchange::solana {

namespace {

[[noreturn]] void invalid(const std::string& what) { throw Error("Invalid Solana transaction: " + what); }

// The first test keeps the subtraction from wrapping when pos is past the end, and comparing the
// remainder with n avoids an overflow in pos + n.
void need(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t n, const char* what) {
  if (pos > bytes.size() || bytes.size() - pos < n) invalid(std::string("truncated ") + what);
}

// Skips a compact array of `item_size`-byte items; answers its length.
std::size_t skip_compact_array(std::span<const std::uint8_t> bytes, std::size_t& pos, std::size_t item_size,
                               const char* what) {
  // The length is at most 65535, so the product below stays small for the one-byte items used
  // here.
  const std::size_t n = read_compact_u16(bytes, pos);
  need(bytes, pos, n * item_size, what);
  pos += n * item_size;
  return n;
}

}  // namespace

std::uint16_t read_compact_u16(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    need(bytes, pos, 1, "length");
    const std::uint8_t b = bytes[pos++];
    // Each byte adds seven bits above the previous ones: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= std::uint32_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte adds nothing, so 0x80 0x00 would be a second spelling of 0; a lone 0x00
      // is the valid one.
      if (i > 0 && b == 0) invalid("length not in its shortest form");
      // Three bytes can carry 21 bits, more than the 16 allowed, so the range needs its own test.
      if (value > 0xffff) invalid("length above 65535");
      return static_cast<std::uint16_t>(value);
    }
  }
  invalid("length longer than three bytes");
}

void write_compact_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  unsigned v = value;
  // Runs at least once, so 0 is written as one zero byte. For 300 the first pass writes 44 | 0x80
  // = 0xAC and the second writes 0x02.
  for (;;) {
    const std::uint8_t low = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    if (v == 0) {
      out.push_back(low);
      return;
    }
    out.push_back(static_cast<std::uint8_t>(low | 0x80));
  }
}

DecodedTransaction decode_transaction(std::vector<std::uint8_t> input) {
  DecodedTransaction tx;
  // Moved in before the span is made, so that the span views the stored bytes and not the emptied
  // parameter.
  tx.bytes = std::move(input);
  const std::span<const std::uint8_t> b(tx.bytes);
  std::size_t pos = 0;
  tx.signature_count = read_compact_u16(b, pos);
  tx.signatures_offset = pos;
  need(b, pos, tx.signature_count * 64, "signatures");
  pos += tx.signature_count * 64;
  tx.message_offset = pos;

  need(b, pos, 1, "message");
  // A set high bit marks a version byte: 0x80 is version 0, 0x81 is refused as version 1.
  // Otherwise the byte is already the header's first and pos must not move.
  if (b[pos] & 0x80) {
    const int version = b[pos] & 0x7f;
    if (version != 0) invalid("message version " + std::to_string(version) + " is not supported");
    tx.versioned = true;
    ++pos;
  }
  need(b, pos, 3, "message header");
  tx.required_signatures = b[pos];
  const int readonly_signed = b[pos + 1];
  const int readonly_unsigned = b[pos + 2];
  pos += 3;
  const std::size_t key_count = read_compact_u16(b, pos);
  need(b, pos, key_count * 32, "account keys");
  for (std::size_t i = 0; i < key_count; ++i) {
    std::array<std::uint8_t, 32> key{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(pos), 32, key.begin());
    tx.account_keys.push_back(key);
    pos += 32;
  }
  // The first test must come before the subtraction in the last one, which could wrap. With 3 keys
  // and 1 required signer, at most 1 signer and 2 other keys may be read-only.
  if (static_cast<std::size_t>(tx.required_signatures) > key_count ||
      readonly_signed > tx.required_signatures ||
      static_cast<std::size_t>(readonly_unsigned) > key_count - static_cast<std::size_t>(tx.required_signatures))
    invalid("message header does not fit its account keys");
  need(b, pos, 32, "recent blockhash");
  pos += 32;
  const std::size_t instructions = read_compact_u16(b, pos);
  // Instructions are walked only to find where they end; their contents are not kept.
  for (std::size_t i = 0; i < instructions; ++i) {
    need(b, pos, 1, "instruction");
    ++pos;  // program id index
    skip_compact_array(b, pos, 1, "instruction accounts");
    skip_compact_array(b, pos, 1, "instruction data");
  }
  if (tx.versioned) {
    const std::size_t lookups = read_compact_u16(b, pos);
    for (std::size_t i = 0; i < lookups; ++i) {
      need(b, pos, 32, "address table key");
      pos += 32;
      skip_compact_array(b, pos, 1, "address table indexes");
      skip_compact_array(b, pos, 1, "address table indexes");
    }
  }
  if (pos != b.size()) invalid(std::to_string(b.size() - pos) + " bytes after the message");
  return tx;
}

std::size_t signer_index(const DecodedTransaction& tx, const std::array<std::uint8_t, 32>& key) {
  if (tx.signature_count != static_cast<std::size_t>(tx.required_signatures))
    throw Error("Refusing to sign: the message requires " + std::to_string(tx.required_signatures) +
                " signatures but the transaction carries " + std::to_string(tx.signature_count));
  // Relies on decode_transaction having checked that the required signers fit in account_keys;
  // otherwise this iterator could pass the end.
  const auto signers_end = tx.account_keys.begin() + tx.required_signatures;
  const auto it = std::find(tx.account_keys.begin(), signers_end, key);
  if (it == signers_end) throw Error("Refusing to sign: the wallet is not a required signer of this transaction");
  // Signatures stand in the same order as the signer keys, so the key's position is also its
  // signature slot.
  return static_cast<std::size_t>(it - tx.account_keys.begin());
}

std::vector<std::uint8_t> with_signature(const DecodedTransaction& tx, std::size_t index,
                                         std::span<const std::uint8_t, 64> signature) {
  if (index >= tx.signature_count) throw Error("Signature slot " + std::to_string(index) + " does not exist");
  // Works on a copy, so tx keeps its original bytes. With signatures_offset 1, slot 1 starts at
  // byte 1 + 64 = 65.
  std::vector<std::uint8_t> out = tx.bytes;
  std::copy(signature.begin(), signature.end(), out.begin() + static_cast<std::ptrdiff_t>(tx.signatures_offset + 64 * index));
  return out;
}

}  // namespace zarno::exchange::solana
