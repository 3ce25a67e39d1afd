#include "exchange/binance_signing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/error.hpp"

namespace zarno::exchange {
namespace {

// The worked example of Binance's API documentation for signed endpoints.
TEST(BinanceSigning, MatchesThePublishedHmacExample) {
  const std::string secret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";
  const std::string query =
      "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559";
  RequestSigner signer(secret);
  EXPECT_FALSE(signer.uses_private_key());
  EXPECT_EQ(signer.sign(query), "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST(BinanceSigning, QueryStringsEncodeReservedCharacters) {
  EXPECT_EQ(query_string({{"symbol", "BTCUSDT"}, {"newClientOrderId", "a b/c+d"}, {"ids", "x,y"}}),
            "symbol=BTCUSDT&newClientOrderId=a%20b%2Fc%2Bd&ids=x%2Cy");
}

TEST(BinanceSigning, Ed25519PemSecretGivesAVerifiableSignature) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);

  RequestSigner signer(pem);
  EXPECT_TRUE(signer.uses_private_key());
  const std::string payload = "symbol=BTCUSDT&timestamp=1700000000000";
  std::string encoded = signer.sign(payload);
  // URL-decode the base64 text, then verify with the public key.
  std::string b64;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      b64.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      b64.push_back(encoded[i]);
    }
  }
  unsigned char sig[128];
  int n = EVP_DecodeBlock(sig, reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GE(n, 64);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

TEST(BinanceSigning, UnreadablePemSecretIsRefusedWithoutShowingIt) {
  const std::string bad = "-----BEGIN PRIVATE KEY-----\nnot-a-key-SECRETMATERIAL\n-----END PRIVATE KEY-----\n";
  try {
    RequestSigner signer(bad);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRETMATERIAL"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarno::exchange
