// The signature with which the service signs its session answers: header
// "quorvane-valid", hexadecimal text of an Ed25519 signature over the exact
// body bytes, checked with the build's validation key.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace qv {

// "cannot verify data from quorvane backend"
extern const ErrorKind errInvalidData;

inline constexpr std::string_view kSignatureHeader = "quorvane-valid";

// True when `sigHex` is the hexadecimal Ed25519 signature of `body` under
// the public key `keyHex` (64 hex digits).
bool verifyEd25519Hex(std::string_view keyHex, std::string_view sigHex, std::string_view body);

// Checks `header` (absent when the response had none) against `body` with
// the build's validation key; logs "Invalid sig: %v" and returns
// errInvalidData when it does not verify.
Error validateSignature(std::optional<std::string_view> header, std::string_view body);

// Hexadecimal text to bytes; nullopt for odd length or a non-hex digit.
std::optional<std::string> decodeHex(std::string_view hex);

}  // namespace qv
