#pragma once
// The server side of the reply cipher and of the certificate look-up.
#include <optional>
#include <string>
#include <string_view>

namespace dodar::sim {

// AES-CBC with PKCS#7 padding; key and IV are texts whose bytes are used as they are (16 bytes
// each for the reply fields). Empty result when OpenSSL refuses.
std::optional<std::string> encipher(std::string_view plain, std::string_view key, std::string_view iv);

// A fresh initialisation vector of 16 letters and digits.
std::string randomIvText();

std::string hexUpper(std::string_view bytes);

// Lower-case hexadecimal SHA-256 (64 characters).
std::string sha256Hex(std::string_view bytes);

struct CertSubject {
  std::string commonName;
  std::string error;  // why the bytes are not exactly one DER certificate
};
// `field` names the uploaded part in the reasons.
CertSubject certificateCommonName(std::string_view der, std::string_view field = "certfile");

}  // namespace dodar::sim
