#pragma once
// Binance request signing and query strings.
//
// The signed payload is the query string exactly as sent (for POST, the form
// body). An HMAC secret gives a lower-case hex HMAC-SHA256; a secret that holds
// a PEM private key signs with that key instead (Ed25519, or RSA with
// SHA-256 for RSA keys), giving base64 text, which the caller URL-encodes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarno::exchange {

using Params = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded text of the parameters, in order.
std::string url_encode(std::string_view text);
std::string query_string(const Params& params);

std::string hmac_sha256_hex(std::string_view secret, std::string_view payload);

class RequestSigner {
 public:
  // Throws Error when the secret looks like a PEM key that cannot be read.
  explicit RequestSigner(std::string secret);
  // The value of the `signature` parameter, already URL-encoded.
  std::string sign(std::string_view payload) const;
  bool uses_private_key() const { return !pem_.empty(); }

 private:
  std::string secret_;
  std::string pem_;
};

}  // namespace zarno::exchange
