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

// An RSA key (PKCS#1 v1.5 with SHA-256 is deterministic, so the signature is
// fixed). Key and signature made once with the openssl command line:
//   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem
//   printf '%s' '<payload>' | openssl dgst -sha256 -sign rsa.pem | base64 -w0
// (OpenSSL 3.0.19), then URL-encoded ("+" %2B, "/" %2F, "=" %3D).
TEST(BinanceSigning, RsaPemSecretMatchesTheOpensslCommandLine) {
  const std::string pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBALGnI7gSuwbi96Qo\n"
    "up4nPw7vVN2wNsvV5IEF7vSAwGWwY7fylFoH15i+tpaXGjeBv9QlJqCP1WkwLaBg\n"
    "ovx/WSHhytn0Z0NIlqo77uoco0zAgZgC34Q/PHT4Zalug5sYcz32i6jU8nh+sKsY\n"
    "fIuMz7LsJj7npfjaDbCwX/FhEScRAgMBAAECgYB25o3Cik7A2jGynkvgxBWxUj+z\n"
    "rFfQb1TjgewfmviqVrc3C1V9OFh089fSzEkQs3eHbmH+/qVwJH21JFiRtE4bgLlp\n"
    "9jVR70UskUU7l1U6xEdg0C27D1I7XshGzAMnNFOLF0i08Uf0mEHkp8fj6Q6jlWj0\n"
    "oI7DkPuSSpVHK3mSPQJBANjQvC+h4BUtMSbQ4SBMlmZXMBnCaeu81ua2zo+yI9gw\n"
    "NSiN3q0fye1w/nwL8EkNzs0dQi90Gs+IK0133CU9gG8CQQDRwn9mwGcFK4DmjlnH\n"
    "5+0SJmhPYAbkC7iPaW2bN02YGzXkOSThup0OnFsnrjALmkUq96Ew2PMkGH2SERut\n"
    "sJB/AkEAyiLxD8dvTs7vQC0FdkNxBMDMi3eBoNJR2I8eTUHbwTZQmRqLPASjEceC\n"
    "usu2naVN5FUe23b3d/yPwo24pM+N6QJBAKeHBaWVCTKR2jNJgd8tFqSmVC0A7r/3\n"
    "tIGlnEqZUrmnEdWi5hf6qTFgI1V/wxOhNJjqiayvuREdFj0wuMByAhUCQBaJVQTr\n"
    "esJIPc/SSWTAOSJ7j9DPKw80aZhl/8OoZrxqtjDy7QvBz+s4OgvRwaKCj+C/hlzs\n"
    "9N/T5UVweRU3zaM=\n"
    "-----END PRIVATE KEY-----\n";
  const std::string payload = "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.001&timestamp=1700000000000";
  RequestSigner signer(pem);
  EXPECT_TRUE(signer.uses_private_key());
  EXPECT_EQ(signer.sign(payload),
            "LX9tg1FYoTUpI5eOgJDKurwa3b6Fn%2BCCMsdKbAKfTjP1anBzgUBwXs9d8%2ByOT0njkHjxPUcCMlNaO7Zl%2FUQtmpg1A1AWRRo5ypJkv%2F5bBbLFHDfYDbOtdQXBrCEzoqkSNhiS8OSGbbxWY0AtPNGMC%2BRqed5pjRAjC18dYmga2iE%3D");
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
