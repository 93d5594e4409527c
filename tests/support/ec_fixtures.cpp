#include "tests/support/ec_fixtures.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

const EcTestCurve kEcTestCurves[8] = {
    {"1.3.132.0.31", "secp192k1"}, {"1.2.840.10045.3.1.1", "prime192v1"},
    {"1.3.132.0.32", "secp224k1"}, {"1.3.132.0.33", "secp224r1"},
    {"1.3.132.0.10", "secp256k1"}, {"1.2.840.10045.3.1.7", "prime256v1"},
    {"1.3.132.0.34", "secp384r1"}, {"1.3.132.0.35", "secp521r1"},
};

std::string EcHex_Decode(const std::string &hex) {
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
  return Hex_Decode(digits);
}

namespace {

// The hex block under a label of `openssl pkey -text` ("priv:", "pub:").
std::string TextBlock(const std::string &text, const std::string &label) {
  std::istringstream in(text);
  std::string line;
  std::string hex;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind(label, 0) == 0) {
      inside = true;
      continue;
    }
    if (inside) {
      if (line.empty() || line[0] != ' ') break;
      hex += line;
    }
  }
  return EcHex_Decode(hex);
}

} // namespace

bool EcTestKey_Generate(const std::string &openssl_name, const std::string &folder,
                        const std::string &stem, EcTestKey *key) {
  std::string pem;
  std::string text;
  std::string public_pem;
  if (!Openssl_Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + openssl_name},
                   "", &pem) ||
      !Openssl_Run({"pkey", "-text", "-noout"}, pem, &text) ||
      !Openssl_Run({"pkey", "-pubout"}, pem, &public_pem) ||
      !Openssl_Run({"ec", "-outform", "DER"}, pem, &key->private_der))
    return false;
  key->pem_path = folder + "/" + stem + ".pem";
  key->public_path = folder + "/" + stem + ".pub.pem";
  if (!WriteTextFile(key->pem_path, pem) || !WriteTextFile(key->public_path, public_pem))
    return false;
  key->d = TextBlock(text, "priv:");
  key->q = TextBlock(text, "pub:");
  while (key->d.size() > 1 && key->d[0] == 0) key->d.erase(0, 1);
  return !key->d.empty() && key->q.size() > 1 && key->q[0] == 4;
}

std::vector<RspRecord> Rsp_Read(const std::string &path) {
  std::vector<RspRecord> records;
  std::ifstream in(path);
  std::string line;
  std::string section;
  RspRecord current;
  auto flush = [&]() {
    if (!current.fields.empty()) records.push_back(current);
    current = RspRecord();
    current.section = section;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      size_t end = line.find(']');
      // "[B.4.2 ...]" lines name a method, not a curve: keep the curve section.
      std::string name = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      if (name.find(' ') == std::string::npos) section = name;
      current.section = section;
      continue;
    }
    size_t equals = line.find(" = ");
    if (equals == std::string::npos) continue;
    current.fields[line.substr(0, equals)] = line.substr(equals + 3);
  }
  flush();
  return records;
}

std::string EcVectors_Path(const std::string &relative) {
  return "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/ECDSA/" + relative;
}
