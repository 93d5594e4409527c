// Elliptic-curve test material: key pairs made by the openssl tool (d and Q
// read back from `openssl pkey -text`), and a reader for the NIST response
// files (.rsp) of the crypto vectors.
#pragma once

#include <map>
#include <string>
#include <vector>

// The eight named curves: our OID and the openssl tool's name.
struct EcTestCurve {
  const char *oid;
  const char *openssl_name;
};
extern const EcTestCurve kEcTestCurves[8];

struct EcTestKey {
  std::string pem_path;    // PKCS #8 private key file, for `openssl dgst -sign`
  std::string public_path; // SubjectPublicKeyInfo PEM, for `openssl dgst -verify`
  std::string private_der; // ECPrivateKey (SEC 1) DER
  std::string d;           // private scalar, big-endian bytes
  std::string q;           // uncompressed public point, 04 x y
};

// Generates a key on the curve into the folder; false when the tool fails.
bool EcTestKey_Generate(const std::string &openssl_name, const std::string &folder,
                        const std::string &stem, EcTestKey *key);

// Hexadecimal text to bytes; an odd digit count reads as if led by a 0.
std::string EcHex_Decode(const std::string &hex);

// One record of a response file: its [section] and its "name = value" lines.
struct RspRecord {
  std::string section;
  std::map<std::string, std::string> fields;
};
// The records of a file, in order; empty when it cannot be read.
std::vector<RspRecord> Rsp_Read(const std::string &path);

// Where python3-cryptography-vectors keeps its ECDSA files.
std::string EcVectors_Path(const std::string &relative);
