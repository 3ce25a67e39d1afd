/*
 * Builds the encoded parameter text of a request and the signature over such a text. Parameters
 * keep their given order, and names and values are encoded separately, so a '&' or '=' inside a
 * value cannot split it. The signer settles its method at construction: without PEM text it uses
 * HMAC, otherwise it signs through OpenSSL and encodes the result for the URL. Since the signature
 * covers exact bytes, reordering or re-encoding the parameters afterwards makes it invalid.
 */
#include "exchange/binance_signing.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>

#include "common/error.hpp"

namespace zarno::exchange {

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char from UTF-8 text would index outside the hex table.
  // A space becomes %20, not '+'.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string query_string(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view secret, std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first, so byte 0xA7 gives "a7" and the 32-byte digest gives 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Returns null when the text holds no readable key. The BIO only views `pem`, and the parsed key
// does not depend on it, so the BIO can be freed at once.
KeyPtr read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return KeyPtr(key);
}

std::string base64(const unsigned char* data, std::size_t len) {
  // Four characters for every three bytes started, plus the zero EVP_EncodeBlock appends. A
  // 64-byte signature gives 88 characters in a buffer of 89; the resize drops the zero.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

RequestSigner::RequestSigner(std::string secret) : secret_(std::move(secret)) {
  // The key is parsed here only to fail early, at construction instead of at the first signed
  // request.
  if (secret_.find("-----BEGIN") != std::string::npos && secret_.find("PRIVATE KEY-----") != std::string::npos) {
    pem_ = secret_;
    if (!read_key(pem_)) throw Error("BINANCE_SECRET holds a PEM block that is not a readable private key");
  }
}

std::string RequestSigner::sign(std::string_view payload) const {
  // Hex digits need no URL encoding, so this result is returned as it is.
  if (pem_.empty()) return hmac_sha256_hex(secret_, payload);
  KeyPtr key = read_key(pem_);
  if (!key) throw Error("Binance private key cannot be read");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it; other keys sign with
  // SHA-256.
  const bool ed25519 = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519;
  std::string out;
  if (EVP_DigestSignInit(ctx, nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key.get()) == 1) {
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    // The first call, without a buffer, only asks for the signature's size; the second writes it.
    if (EVP_DigestSign(ctx, nullptr, &len, data, payload.size()) == 1) {
      std::string sig(len, '\0');
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, data, payload.size()) == 1)
        out = base64(reinterpret_cast<const unsigned char*>(sig.data()), len);
    }
  }
  // Failures above leave `out` empty instead of throwing, so the context is freed on each path
  // before the error is raised.
  EVP_MD_CTX_free(ctx);
  if (out.empty()) throw Error("Binance request signing with the private key failed");
  // Base64 may contain '+', '/' and '=', and an unencoded '+' would be read as a space in form
  // data.
  return url_encode(out);
}

}  // namespace zarno::exchange
