/*
 * Turns secret bytes or text into an Ed25519 key pair, signs with it, and verifies signatures
 * through OpenSSL. Text parsing hands each decoded candidate to from_bytes, which builds the pair
 * through from_seed, so the public key is derived from the seed and not taken from the input. A
 * Keypair holds only raw bytes; the OpenSSL key object is rebuilt for each operation and released
 * by a smart pointer.
 */
#include "exchange/solana/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "common/base58.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"

namespace zarno::exchange::solana {

namespace {

// These deleters release the OpenSSL objects on the throwing paths too, so no function below needs
// cleanup code.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A null result from OpenSSL becomes an Error here, so callers can use the returned key without a
// check.
PkeyPtr private_pkey(const std::array<std::uint8_t, 32>& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw Error("OpenSSL could not build an Ed25519 key");
  return key;
}

// Bytes wiped when they go out of scope: candidates of a private key.
struct SecretBytes {
  std::vector<std::uint8_t> bytes;
  ~SecretBytes() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that passed is_hex_digit; anything else would fall into the last branch and
// give a meaningless number. 'b' gives 1 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "[1, 2, 3]": integers 0..255 separated by commas and blanks. None for
// anything else; the reason never quotes the text.
std::optional<std::vector<std::uint8_t>> json_byte_array(std::string_view text, std::string& reason) {
  std::vector<std::uint8_t> out;
  // Starts after the opening bracket, which the caller has already checked.
  std::size_t i = 1;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_blanks();
  // "[]" is a valid empty array here; from_bytes then refuses it for its length of 0.
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_blanks();
      unsigned value = 0;
      std::size_t digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
        // Stopping at the fourth digit keeps value below 10000, so long digit runs cannot overflow
        // it. "1234" leaves digits at 4 and is refused; "007" passes as 7.
        if (++digits > 3) break;
      }
      if (digits == 0 || digits > 3 || value > 255) {
        reason = "not an array of byte values (0-255)";
        return std::nullopt;
      }
      out.push_back(static_cast<std::uint8_t>(value));
      skip_blanks();
      // After a comma the loop demands another number, so "[1,]" fails with no digits read.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      reason = "not an array of byte values (0-255)";
      return std::nullopt;
    }
  }
  skip_blanks();
  if (i != text.size()) {
    reason = "text after the array";
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text) {
  // The prefix goes before the length test, so "0x" plus 64 digits counts as 64.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() != 64 && text.size() != 128) return std::nullopt;
  for (char c : text)
    if (!is_hex_digit(c)) return std::nullopt;
  // Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  return out;
}

}  // namespace

// Copies of a Keypair hold their own seed, and each wipes it when destroyed.
Keypair::~Keypair() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Keypair Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
  Keypair k;
  std::copy(seed.begin(), seed.end(), k.seed_.begin());
  PkeyPtr key = private_pkey(k.seed_);
  // In and out parameter: the buffer's capacity going in, the number of bytes written coming out,
  // hence the comparison after the call.
  std::size_t len = k.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), k.public_key_.data(), &len) != 1 || len != k.public_key_.size())
    throw Error("OpenSSL could not derive the Ed25519 public key");
  return k;
}

Keypair Keypair::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32 && bytes.size() != 64)
    throw Error("Invalid secret key length: " + std::to_string(bytes.size()) + " bytes (expected 32 or 64)");
  // The first 32 bytes alone determine the pair; the second half of a 64-byte key is only compared
  // with the derived public key.
  Keypair k = from_seed(bytes.first<32>());
  if (bytes.size() == 64 && !std::equal(k.public_key_.begin(), k.public_key_.end(), bytes.begin() + 32))
    throw Error("Secret key's public half does not match its seed");
  return k;
}

std::string Keypair::address() const { return base58::encode(public_key_); }

Signature Keypair::sign(std::span<const std::uint8_t> message) const {
  PkeyPtr key = private_pkey(seed_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  // The digest argument is null because Ed25519 has its hashing built in, and the message is
  // signed in one call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    throw Error("OpenSSL Ed25519 signing failed");
  return sig;
}

// A key OpenSSL rejects, a failed setup and a wrong signature all give false, so callers cannot
// tell them apart.
bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

ParsedKey parse_private_key(std::string_view raw) {
  const std::string text = trim(std::string(raw));
  std::vector<std::string> attempts;
  // Takes the candidate by value so that its bytes are wiped when the attempt ends, whether it
  // gives a key or not. A refusal is recorded and lets the next format run.
  auto try_bytes = [&](const char* format, SecretBytes candidate) -> std::optional<ParsedKey> {
    try {
      Keypair k = Keypair::from_bytes(candidate.bytes);
      return ParsedKey{k, format, candidate.bytes.size() == 32};
    } catch (const std::exception& e) {
      attempts.push_back(std::string(format) + " (" + std::to_string(candidate.bytes.size()) + " bytes): " + e.what());
      return std::nullopt;
    }
  };
  if (!text.empty() && text.front() == '[') {
    std::string reason;
    auto bytes = json_byte_array(text, reason);
    if (!bytes) attempts.push_back("JSON array: " + reason);
    else if (auto k = try_bytes("JSON array", SecretBytes{std::move(*bytes)})) return std::move(*k);
  }
  // Hex goes before Base58 and Base64 because a run of hex digits can also be valid text in those
  // alphabets, where it would decode to different bytes.
  if (auto bytes = hex_bytes(text))
    if (auto k = try_bytes("hex string", SecretBytes{std::move(*bytes)})) return std::move(*k);
  if (auto bytes = base58::decode(text))
    if (auto k = try_bytes("Base58", SecretBytes{std::move(*bytes)})) return std::move(*k);
  if (auto bytes = base64::decode(text); bytes && !bytes->empty())
    if (auto k = try_bytes("Base64", SecretBytes{std::move(*bytes)})) return std::move(*k);

  std::string message = "Invalid private key format. Input of " + std::to_string(text.size()) +
                        " characters (not shown).\n"
                        "Supported formats: JSON array, hex (0x...), Base58, Base64.\n"
                        "Solana keys must be 64 bytes (or 32-byte seed).\n"
                        "Attempted formats:";
  // Reached when no reader produced bytes to try and the text did not start with a bracket.
  if (attempts.empty()) message += "\n  - none matched the text";
  for (const auto& a : attempts) message += "\n  - " + a;
  throw Error(message);
}

}  // namespace zarno::exchange::solana
