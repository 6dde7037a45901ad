#pragma once
// Test certificates for a persona, issued by a card test CA: the user-authentication certificate
// (subject only CN and C) and the signature certificate (card-face items as otherName entries).
#include <string>

#include "sim/card/CardModel.h"
#include "sim/card/Persona.h"

namespace dodar::sim {

struct PersonaCerts {
  Bytes auth;  // DER
  Bytes sign;  // DER
};

// Generates RSA-2048 certificates. With a cache directory the CA and the certificates are kept
// there (card-ca.pem, card-ca.key, <id>-<hash>-{auth,sign}.der) and reused by later runs.
// Throws std::runtime_error when OpenSSL fails.
PersonaCerts makePersonaCerts(const Persona& persona, const std::string& cacheDir);

}  // namespace dodar::sim
