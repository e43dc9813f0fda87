/*
 * Checks that a response body was signed with the key matching the build's validation key.
 * validateSignature passes the header text to verifyEd25519Hex, which decodes key and signature
 * with decodeHex and lets OpenSSL verify the body. Malformed input and a wrong signature give the
 * same result, so callers see a single error kind.
 */
#include "service/signature.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/build_settings.hpp"
#include "core/log.hpp"

namespace qv {

const ErrorKind errInvalidData{"cannot verify data from quorvane backend"};

std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

bool verifyEd25519Hex(std::string_view keyHex, std::string_view sigHex, std::string_view body) {
  auto key = decodeHex(keyHex);
  auto sig = decodeHex(sigHex);
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate one.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

Error validateSignature(std::optional<std::string_view> header, std::string_view body) {
  // A missing header becomes empty text, which decodes to zero bytes and fails the 64-byte length
  // check.
  std::string_view text = header.value_or("");
  if (verifyEd25519Hex(buildSettings().validationKeyHex, text, body)) return {};
  logf("Invalid sig: %.*s", static_cast<int>(text.size()), text.data());
  return errInvalidData;
}

}  // namespace qv
