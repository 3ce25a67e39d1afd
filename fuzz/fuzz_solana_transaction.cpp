// Decoding arbitrary bytes as a Solana transaction: never crashes; whatever it
// accepts has its message inside the bytes and its signer slots in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "exchange/solana/transaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto tx = zarno::exchange::solana::decode_transaction(std::vector<std::uint8_t>(data, data + size));
    if (tx.message_offset > tx.bytes.size()) std::abort();
    if (tx.signatures_offset + 64 * tx.signature_count != tx.message_offset) std::abort();
    if (static_cast<std::size_t>(tx.required_signatures) > tx.account_keys.size()) std::abort();
    if (tx.signature_count > 0) {
      std::vector<std::uint8_t> zero(64, 0);
      auto out = zarno::exchange::solana::with_signature(tx, tx.signature_count - 1,
                                                         std::span<const std::uint8_t, 64>(zero.data(), 64));
      if (out.size() != tx.bytes.size()) std::abort();
    }
  } catch (const zarno::Error&) {
  }
  return 0;
}
