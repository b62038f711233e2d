// Detached Ed25519 signatures: "catalog.txt.sig" holds the 64 raw bytes of
// the signature over the exact bytes of "catalog.txt".
#pragma once

#include <string>

namespace vurrelay {

constexpr const char kSignatureFile[] = "catalog.txt.sig";
constexpr size_t kSignatureSize = 64;

// True when pem holds an Ed25519 public key (as "openssl pkey -pubout" writes).
bool IsEd25519PublicKey(const std::string& pem);

// True when signature is a valid Ed25519 signature of data by the public key
// in pem.
bool VerifySignature(const std::string& pem, const std::string& data, const std::string& signature);

// Signs data with the Ed25519 private key in pem (as "openssl genpkey
// -algorithm ed25519" writes); false when pem holds no such key.
bool SignData(const std::string& pem, const std::string& data, std::string* signature);

}  // namespace vurrelay
