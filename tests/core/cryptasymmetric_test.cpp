// The public-key object: SubjectPublicKeyInfos made by the openssl tool bind
// the right record and curve and verify signatures the tool made; keys that
// the program does not take (DSA, Ed25519, explicit curves, unused bits,
// unknown curves) fail with their log lines; rebinding replaces the key.
#include "core/cryptasymmetric.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/asn.h"
#include "core/ecdsa.h"
#include "core/hash.h"
#include "core/sha.h"
#include "tests/support/ec_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

namespace {

// Checks the public-key object against keys and signatures produced by the openssl command line.
// Suite setup writes each generated key to a temporary directory and keeps its DER form in a map
// by name. Tests import an entry through a small wrapper, have the tool sign the message file,
// hash the same text in process and verify one against the other. Further helpers assemble DER by
// hand for infos the tool would not produce. The captured log lines are one shared global list, so
// a test clears it before the import it watches.
const std::string kMessage = "The bytes that the signatures in these tests cover.\n";

// The buffer has room for the largest digest, and the result is cut to the record's DigestSize. It
// is built from pointer and length because digest bytes may include zeros.
std::string Digest(const HashInterface *record, const std::string &bytes) {
  uint8_t out[HASH_MAXSIZE];
  EXPECT_TRUE(Hash_Compute(record, bytes.data(), static_cast<int32_t>(bytes.size()), out, sizeof(out)));
  return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(record->DigestSize));
}

// A key object and the parse tree of the SubjectPublicKeyInfo it came from.
class Key {
public:
  Key() : key_(CryptAsymmetric_Create()), tree_(Asn_Create()) {}
  ~Key() {
    CryptAsymmetric_Release(&key_);
    Asn_Release(&tree_);
  }
  // Both handles are released in the destructor, so a copied Key would release the same object and
  // tree twice.
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;

  // False means that either the parse or the import refused the bytes; callers that care which one
  // look at the log lines. Calling it again on the same Key puts the new info into the same key
  // object.
  bool Import(const std::string &spki) {
    spki_ = spki;
    Asn_Clear(tree_);
    if (!Asn_Parse(tree_, spki_.data(), static_cast<int32_t>(spki_.size()))) return false;
    return CryptAsymmetric_ImportSubjectPublicKeyInfo(key_, Asn_GetChild(tree_, 0));
  }
  // Takes a finished digest, not the message, and passes the same flag for RSA and ECDSA keys.
  bool Verify(const std::string &digest, const std::string &signature) {
    return CryptAsymmetric_Verify(key_, reinterpret_cast<const uint8_t *>(digest.data()),
                                  static_cast<int32_t>(digest.size()),
                                  reinterpret_cast<const uint8_t *>(signature.data()),
                                  static_cast<int32_t>(signature.size()), CRYPT_VERIFY_DIGEST_INFO);
  }
  // An object that has no record bound yields an empty string, so a string comparison fails
  // cleanly instead of reading through null.
  const char *Name() const { return key_->interface != nullptr ? key_->interface->Name : ""; }
  // Lends the pointer; the Key still releases it.
  CryptAsymmetric *get() const { return key_; }

private:
  CryptAsymmetric *key_;
  Asn *tree_;
  // Nodes of the tree point into the parsed buffer, so the bytes have to stay here as long as the
  // tree is in use.
  std::string spki_;
};

// The lines the object logs through its owner.
std::vector<std::string> g_owner_lines;
// Text beyond 1023 characters is cut by vsnprintf. The context check shows that the object hands
// back the very pointer given to CryptAsymmetric_SetLogger.
void OwnerLog(void *context, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  EXPECT_EQ(context, &g_owner_lines);
  g_owner_lines.push_back(line);
}

// Key generation is slow, so directory and keys are static and made once for the whole suite.
// Tests look keys up with operator[], which inserts an empty string for an unknown name; some
// therefore check for emptiness first.
class CryptAsymmetricTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kvt-cryptasym-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(Openssl_Available());
    WriteTextFile(Path("message.txt"), kMessage);
    // RSA, the eight named curves, and the keys the program refuses.
    Generate("rsa", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    // The openssl curve name is also the map key and the file name, so tests can go from a table
    // entry straight to its key and signature.
    for (const EcTestCurve &curve : kEcTestCurves)
      Generate(curve.openssl_name, {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                    std::string("ec_paramgen_curve:") + curve.openssl_name});
    // DSA needs two runs: parameters first, then a key from that file. The parameter file holds no
    // key, so the public export is switched off with false.
    Generate("dsa-params", {"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024"},
             false);
    Generate("dsa", {"genpkey", "-paramfile", Path("dsa-params.pem")});
    Generate("ed25519", {"genpkey", "-algorithm", "ED25519"});
    Generate("sect163k1", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:sect163k1"});
    std::string out;
    // Writes the public half of the P-256 key again with its curve spelled out in full. It reads
    // prime256v1.pem, so it has to come after the curve loop.
    ASSERT_TRUE(Openssl_Run({"ec", "-in", Path("prime256v1.pem"), "-param_enc", "explicit", "-pubout",
                             "-outform", "DER", "-out", Path("explicit.spki")},
                            "", &out));
    spki_["explicit"] = ReadTextFile(Path("explicit.spki"));
  }
  static void TearDownTestSuite() { RemoveTree(dir_); }

  static std::string Path(const std::string &name) { return dir_ + "/" + name; }
  // Leaves the private key in name.pem for Sign and its public half in the map. The arguments come
  // by value because the output option is appended to them. A failed ASSERT_TRUE returns from this
  // helper only, not from the setup that called it.
  static void Generate(const std::string &name, std::vector<std::string> args, bool spki = true) {
    std::string out;
    args.push_back("-out");
    args.push_back(Path(name + ".pem"));
    ASSERT_TRUE(Openssl_Run(args, "", &out)) << name;
    if (!spki) return;
    ASSERT_TRUE(Openssl_Run({"pkey", "-in", Path(name + ".pem"), "-pubout", "-outform", "DER", "-out",
                             Path(name + ".spki")},
                            "", &out))
        << name;
    spki_[name] = ReadTextFile(Path(name + ".spki"));
  }
  // `openssl dgst -sign` over the message: the signature bytes.
  static std::string Sign(const std::string &name, const char *digest) {
    std::string out;
    // The tool hashes message.txt itself, so that file and kMessage must hold the same bytes.
    // Signing again with the same key overwrites name.sig, which is why the result is read back at
    // once.
    EXPECT_TRUE(Openssl_Run({"dgst", std::string("-") + digest, "-sign", Path(name + ".pem"), "-out",
                             Path(name + ".sig"), Path("message.txt")},
                            "", &out));
    return ReadTextFile(Path(name + ".sig"));
  }

  static std::string dir_;
  static std::map<std::string, std::string> spki_;
};

std::string CryptAsymmetricTest::dir_;
std::map<std::string, std::string> CryptAsymmetricTest::spki_;

TEST_F(CryptAsymmetricTest, EcKeysBindEcdsaWithTheirCurve) {
  const std::string digest = Digest(&Sha256_Interface, kMessage);
  for (const EcTestCurve &curve : kEcTestCurves) {
    SCOPED_TRACE(curve.openssl_name);
    Key key;
    ASSERT_TRUE(key.Import(spki_[curve.openssl_name]));
    EXPECT_STREQ(key.Name(), "ECDSA");
    // Comparing the address proves that the one shared record is bound, which an equal name would
    // not.
    EXPECT_EQ(key.get()->interface, &Ecdsa_Interface);
    EXPECT_FALSE(CryptAsymmetric_HasPrivateKey(key.get()));
    const std::string signature = Sign(curve.openssl_name, "sha256");
    EXPECT_TRUE(key.Verify(digest, signature));
    std::string changed = digest;
    // ECDSA uses just the leftmost bits of a digest longer than the curve order. A flip in the
    // sixth byte lies within the bits used, while one at the end could be dropped on a short
    // curve.
    changed[5] ^= 1;
    EXPECT_FALSE(key.Verify(changed, signature));
  }
}

TEST_F(CryptAsymmetricTest, OidLookup) {
  const CryptAsymmetricInterface *record = nullptr;
  EXPECT_TRUE(CryptAsymmetric_GetInterfaceByOid("1.2.840.10045.2.1", &record));
  EXPECT_EQ(record, &Ecdsa_Interface);
  EXPECT_TRUE(CryptAsymmetric_GetInterfaceByOid("1.2.840.113549.1.1.1", &record));
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->Name, "RSA");
  LogCapture log(Path("lookup.log"));
  EXPECT_FALSE(CryptAsymmetric_GetInterfaceByOid("1.2.840.10040.4.1", &record));
  // The pointer still held the RSA record from the lookup before, so this shows that a failed
  // lookup clears its output.
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(log.Count("Unsupported asymmetric cryptographic algorithm 1.2.840.10040.4.1"), 1);
}

// Keys the program does not take fail, each with the line that says why.
TEST_F(CryptAsymmetricTest, RefusedKeys) {
  // A null line means that just the failure is checked, not what is logged.
  struct {
    const char *name;
    const char *line;
  } cases[] = {
      {"dsa", "Unsupported public key algorithm 1.2.840.10040.4.1"},
      {"ed25519", "Unsupported public key algorithm 1.3.101.112"},
      {"explicit", nullptr},   // parameters are a SEQUENCE, not a named curve
      {"sect163k1", nullptr},  // a named curve the program does not have
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(spki_[c.name].empty());
    LogCapture log(Path(std::string(c.name) + ".log"));
    Key key;
    // The level decides whether the owner's logger is called at all; the highest value lets the
    // lines through.
    key.get()->info.log_level = INT32_MAX;
    g_owner_lines.clear();
    CryptAsymmetric_SetLogger(key.get(), &g_owner_lines, OwnerLog);
    EXPECT_FALSE(key.Import(spki_[c.name]));
    if (c.line != nullptr) {
      ASSERT_EQ(g_owner_lines.size(), 1u);
      EXPECT_NE(g_owner_lines[0].find(c.line), std::string::npos) << g_owner_lines[0];
      // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
      EXPECT_EQ(g_owner_lines[0].rfind("CryptAsymmetric.", 0), 0u) << g_owner_lines[0];
      // The OID lookup writes its own line to the general log, apart from the one sent to the
      // owner, so one refusal shows up once in each place.
      EXPECT_EQ(log.Count("Unsupported asymmetric cryptographic algorithm"), 1);
    }
  }
}

TEST_F(CryptAsymmetricTest, UnusedBitsInTheKeyFail) {
  std::string spki = spki_["prime256v1"];
  // The BIT STRING is the SPKI's second element; its first content byte
  // counts the unused bits.
  Asn *tree = Asn_Create();
  ASSERT_TRUE(Asn_Parse(tree, spki.data(), static_cast<int32_t>(spki.size())));
  Asn *bits = Asn_GetChild(Asn_GetChild(tree, 0), 1);
  // Node data points into the parsed string, so the difference of the two pointers is the byte's
  // offset. It has to be taken before the tree is released.
  const size_t at = static_cast<size_t>(Asn_GetData(bits) - reinterpret_cast<const uint8_t *>(spki.data()));
  Asn_Release(&tree);
  // Changing the count in place leaves the DER lengths as they were, so the info still parses and
  // the refusal comes from the import, as the logged line confirms.
  spki[at] = 1;
  Key key;
  key.get()->info.log_level = INT32_MAX;
  g_owner_lines.clear();
  CryptAsymmetric_SetLogger(key.get(), &g_owner_lines, OwnerLog);
  EXPECT_FALSE(key.Import(spki));
  ASSERT_EQ(g_owner_lines.size(), 1u);
  EXPECT_NE(g_owner_lines[0].find("Unsupported BIT STRING unused bits count (1)"), std::string::npos);
  // Without the class enabled nothing is logged.
  Key quiet;
  quiet.get()->info.log_level = -2;
  g_owner_lines.clear();
  CryptAsymmetric_SetLogger(quiet.get(), &g_owner_lines, OwnerLog);
  EXPECT_FALSE(quiet.Import(spki));
  EXPECT_TRUE(g_owner_lines.empty());
}

// Broken SubjectPublicKeyInfos fail without touching anything outside them.
TEST_F(CryptAsymmetricTest, MalformedInfosFail) {
  // The lengths add up in each row, so the content is at fault and not the framing. In the third,
  // the inner SEQUENCE takes 11 bytes and the empty BIT STRING 2, which gives 13, or 0D. That BIT
  // STRING lacks even its unused bits byte.
  const char *cases[] = {
      "30 00",                                             // nothing inside
      "30 05 30 03 06 01 2A",                              // no key
      "30 0D 30 09 06 07 2A 86 48 CE 3D 02 01 03 00",      // EC without parameters, empty key
      "30 0F 30 09 06 07 2A 86 48 CE 3D 02 01 04 02 00 04", // key in an OCTET STRING
      "30 0B 30 09 02 07 2A 86 48 CE 3D 02 01",            // algorithm is no OID
  };
  for (const char *hex : cases) {
    std::string compact;
    for (const char *p = hex; *p != 0; p++)
      if (*p != ' ') compact.push_back(*p);
    Key key;
    EXPECT_FALSE(key.Import(Hex_Decode(compact))) << hex;
  }
  // Every truncation of a real key fails inside the parse or the import.
  const std::string &spki = spki_["secp521r1"];
  ASSERT_FALSE(spki.empty());
  // This key's info is longer than 127 bytes, so its outer length is in the long form (30 81 9B)
  // and some cuts fall inside a length field. The loop stops one byte short of the whole key,
  // which would import.
  for (size_t cut = 1; cut < spki.size(); cut++) {
    Key key;
    EXPECT_FALSE(key.Import(spki.substr(0, cut))) << cut;
  }
}

// A DER element of tag around content (lengths below 65536).
std::string Der(uint8_t tag, const std::string &content) {
  // The length form follows the content size: 100 bytes give 64, 200 give 81 C8, and 270 give 82
  // 01 0E, high byte first.
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

// Both integers go in exactly as given, with no sign byte added and no zeros removed, so callers
// can pass empty, padded or top-bit-set values. With a 256-byte n and a 3-byte e the inner
// SEQUENCE holds 260 + 5 = 265 bytes and starts 30 82 01 09.
std::string RsaInfo(const std::string &n, const std::string &e) {
  const std::string algorithm = Der(0x30, Der(0x06, Hex_Decode("2A864886F70D010101")) + Der(0x05, ""));
  return Der(0x30, algorithm + Der(0x03, std::string(1, '\0') + Der(0x30, Der(0x02, n) + Der(0x02, e))));
}

// Unlike the RSA form, the algorithm's parameter is the curve's OID, and the point follows the
// unused bits byte directly with no SEQUENCE around it.
std::string EcInfo(const std::string &curve_oid, const std::string &point) {
  const std::string algorithm = Der(0x30, Der(0x06, Hex_Decode("2A8648CE3D0201")) + Der(0x06, curve_oid));
  return Der(0x30, algorithm + Der(0x03, std::string(1, '\0') + point));
}

// The check a certificate makes when it reads its key says yes exactly when
// an import would, and a key it leaves unbound imports later.
TEST_F(CryptAsymmetricTest, CheckAgreesWithImport) {
  // A list of pairs and not a map, because the labels "cut" and "changed" occur many times.
  std::vector<std::pair<std::string, std::string>> infos;
  for (const auto &[name, spki] : spki_) infos.emplace_back(name, spki);
  // RSA keys around the import's limits.
  const std::string odd(255, '\x5A');
  // One byte C5, 254 bytes 5A and one byte 01 make 256 bytes. C5 has its top bit set, so the
  // number has the full 2048 bits. Nothing is signed with it, so its factors do not matter.
  const std::string n = "\xC5" + odd.substr(1) + "\x01"; // 2048 bits, odd
  infos.emplace_back("rsa e 65537", RsaInfo(n, Hex_Decode("010001")));
  infos.emplace_back("rsa n led by zeros", RsaInfo(std::string(2, '\0') + n, Hex_Decode("03")));
  infos.emplace_back("rsa n even", RsaInfo(n.substr(0, n.size() - 1) + "\x02", Hex_Decode("03")));
  infos.emplace_back("rsa n zero", RsaInfo(std::string(1, '\0'), Hex_Decode("03")));
  infos.emplace_back("rsa n empty", RsaInfo("", Hex_Decode("03")));
  infos.emplace_back("rsa e zero", RsaInfo(n, std::string(1, '\0')));
  infos.emplace_back("rsa e empty", RsaInfo(n, ""));
  infos.emplace_back("rsa e = n", RsaInfo(n, n));
  infos.emplace_back("rsa e = n - 1", RsaInfo(n, n.substr(0, n.size() - 1) + "\x00"));
  // n ends in 01, so ending in 03 makes e = n + 2 at the same length; a length comparison alone
  // cannot tell that it is too large.
  infos.emplace_back("rsa e above n", RsaInfo(n, n.substr(0, n.size() - 1) + "\x03"));
  infos.emplace_back("rsa e longer than n", RsaInfo(n, "\x01" + n));
  // 1 + 1022 + 1 = 1024 bytes with the top bit set is 8192 bits. The next case has 1025 bytes led
  // by 01, which is 1024 * 8 + 1 = 8193 bits, one more.
  infos.emplace_back("rsa 8192 bits", RsaInfo("\x80" + std::string(1022, '\x11') + "\x01", Hex_Decode("03")));
  infos.emplace_back("rsa 8193 bits", RsaInfo("\x01" + std::string(1023, '\x11') + "\x01", Hex_Decode("03")));
  // EC points: the real P-256 key uncompressed and compressed, and broken ones.
  const std::string p256 = Hex_Decode("2A8648CE3D030107");
  Asn *tree = Asn_Create();
  const std::string &real = spki_["prime256v1"];
  ASSERT_TRUE(Asn_Parse(tree, real.data(), static_cast<int32_t>(real.size())));
  Asn *bits = Asn_GetChild(Asn_GetChild(tree, 0), 1);
  // The first content byte counts the unused bits and is skipped. What remains is the format byte
  // 04, then x and y of 32 bytes each, 65 in all.
  const std::string q(reinterpret_cast<const char *>(Asn_GetData(bits)) + 1,
                      static_cast<size_t>(Asn_GetLength(bits) - 1));
  Asn_Release(&tree);
  ASSERT_EQ(q.size(), 65u);
  // A compressed point starts with 2 for an even y and 3 for an odd one. y is stored high byte
  // first, so its parity is in q[64].
  const char y_odd = static_cast<char>((q[64] & 1) != 0 ? 3 : 2);
  infos.emplace_back("p256", EcInfo(p256, q));
  infos.emplace_back("p256 compressed", EcInfo(p256, y_odd + q.substr(1, 32)));
  // 5 - 2 = 3 and 5 - 3 = 2, so this swaps the prefix and names the other y for the same x, which
  // is also on the curve.
  infos.emplace_back("p256 compressed, other root", EcInfo(p256, static_cast<char>(5 - y_odd) + q.substr(1, 32)));
  infos.emplace_back("p256 y changed", EcInfo(p256, q.substr(0, 64) + static_cast<char>(q[64] ^ 1)));
  // 32 bytes of FF exceed the P-256 prime, so this x is outside the field.
  infos.emplace_back("p256 x all ones", EcInfo(p256, "\x04" + std::string(32, '\xFF') + q.substr(33)));
  infos.emplace_back("p256 format 5", EcInfo(p256, "\x05" + q.substr(1)));
  infos.emplace_back("p256 odd length", EcInfo(p256, q.substr(0, 64)));
  infos.emplace_back("p256 two bytes", EcInfo(p256, q.substr(0, 2)));
  // The extra zeros leave both values unchanged but make each coordinate 33 bytes, 67 with the
  // format byte.
  infos.emplace_back("p256 coordinates led by zeros", EcInfo(p256, "\x04" + std::string(1, '\0') + q.substr(1, 32) +
                                                                      std::string(1, '\0') + q.substr(33)));
  infos.emplace_back("unknown curve", EcInfo(Hex_Decode("2B8104000A"), q));
  // The first eight of these sixteen bytes are the P-256 OID, so a comparison that stopped at the
  // shorter length would take it for that curve.
  infos.emplace_back("long curve OID", EcInfo(Hex_Decode("2A8648CE3D0301078182838485868708"), q));
  // Every truncation and many byte changes of two real keys.
  for (const char *name : {"rsa", "prime256v1"}) {
    const std::string &spki = spki_[name];
    for (size_t cut = 1; cut < spki.size(); cut++) infos.emplace_back("cut", spki.substr(0, cut));
    // The fixed start makes the sequence repeat in each run, though the keys themselves are new.
    // The first step wraps to 3429651764; for a 91-byte P-256 info that picks byte 13397077 % 91 =
    // 57 and bit 3.
    uint32_t seed = 7;
    for (int n = 0; n < 400; n++) {
      seed = seed * 1103515245u + 12345u;
      std::string changed = spki;
      changed[(seed >> 8) % changed.size()] ^= static_cast<char>(1u << ((seed >> 4) % 8));
      infos.emplace_back("changed", changed);
    }
  }
  int accepted = 0;
  for (const auto &[name, spki] : infos) {
    SCOPED_TRACE(name);
    Asn *parsed = Asn_Create();
    // Bytes that do not parse give no node to compare, so they are passed over.
    if (Asn_Parse(parsed, spki.data(), static_cast<int32_t>(spki.size()))) {
      Asn *info = Asn_GetChild(parsed, 0);
      // Two new objects, so that what the import binds cannot influence the check.
      CryptAsymmetric *imported = CryptAsymmetric_Create();
      CryptAsymmetric *checked = CryptAsymmetric_Create();
      const bool import = CryptAsymmetric_ImportSubjectPublicKeyInfo(imported, info);
      // Only agreement is asserted, so the cases above need no expected result of their own.
      ASSERT_EQ(CryptAsymmetric_CheckSubjectPublicKeyInfo(checked, info), import);
      if (import) {
        accepted++;
        // The check may succeed and still leave the object unbound. The import must then work on
        // that same object and end with the same record as the direct one.
        if (checked->interface == nullptr) {
          EXPECT_TRUE(CryptAsymmetric_ImportSubjectPublicKeyInfo(checked, info));
        }
        EXPECT_EQ(checked->interface, imported->interface);
      }
      CryptAsymmetric_Release(&imported);
      CryptAsymmetric_Release(&checked);
    }
    Asn_Release(&parsed);
  }
  // Guards against empty agreement, where both functions refuse everything. The RSA key and the
  // eight curves account for nine, so some of the built or changed infos must pass too.
  EXPECT_GT(accepted, 10);
}

TEST_F(CryptAsymmetricTest, RsaKeyVerifiesItsSignatures) {
  Key key;
  ASSERT_TRUE(key.Import(spki_["rsa"]));
  EXPECT_STREQ(key.Name(), "RSA");
  // Verify is not told which hash was used; the same key has to take digests of 20, 32 and 64
  // bytes.
  for (const auto &[name, record] : std::map<std::string, const HashInterface *>{
           {"sha1", &Sha1_Interface}, {"sha256", &Sha256_Interface}, {"sha512", &Sha512_Interface}}) {
    SCOPED_TRACE(name);
    const std::string signature = Sign("rsa", name.c_str());
    const std::string digest = Digest(record, kMessage);
    EXPECT_TRUE(key.Verify(digest, signature));
    std::string changed = signature;
    // Here the signature is altered and the digest kept, the reverse of the EC test.
    changed[17] ^= 0x40;
    EXPECT_FALSE(key.Verify(digest, changed));
  }
}

// Importing a second key into the same object replaces key and algorithm.
TEST_F(CryptAsymmetricTest, SecondImportReplacesTheKey) {
  Key key;
  ASSERT_TRUE(key.Import(spki_["secp384r1"]));
  const std::string sha256 = Digest(&Sha256_Interface, kMessage);
  // Kept so that it can be tried again after each later import, when it must no longer verify.
  const std::string ec_signature = Sign("secp384r1", "sha256");
  EXPECT_TRUE(key.Verify(sha256, ec_signature));
  ASSERT_TRUE(key.Import(spki_["rsa"]));
  EXPECT_STREQ(key.Name(), "RSA");
  EXPECT_TRUE(key.Verify(sha256, Sign("rsa", "sha256")));
  EXPECT_FALSE(key.Verify(sha256, ec_signature));
  ASSERT_TRUE(key.Import(spki_["secp521r1"]));
  EXPECT_STREQ(key.Name(), "ECDSA");
  EXPECT_FALSE(key.Verify(sha256, ec_signature)); // another curve's key
  EXPECT_TRUE(key.Verify(sha256, Sign("secp521r1", "sha256")));
}

// A certificate's signature checks with its issuer's key (here its own).
TEST_F(CryptAsymmetricTest, CertificateSignatureVerifies) {
  for (const char *name : {"rsa", "prime256v1"}) {
    SCOPED_TRACE(name);
    std::string out;
    // The certificate is self-signed, so the key inside it is the one that checks it. Reading
    // /dev/null as configuration keeps the machine's own openssl settings out.
    ASSERT_TRUE(Openssl_Run({"req", "-x509", "-new", "-key", Path(std::string(name) + ".pem"), "-subj",
                             "/CN=self", "-days", "3", "-sha256", "-config", "/dev/null", "-outform",
                             "DER", "-out", Path(std::string(name) + ".cer")},
                            "", &out));
    const std::string der = ReadTextFile(Path(std::string(name) + ".cer"));
    Asn *tree = Asn_Create();
    ASSERT_TRUE(Asn_Parse(tree, der.data(), static_cast<int32_t>(der.size())));
    Asn *certificate = Asn_GetChild(tree, 0);
    Asn *tbs = Asn_GetChild(certificate, 0);
    // Version 1 certificates have no [0] version element.
    Asn *spki = Asn_GetChild(tbs, Asn_GetTag(Asn_GetChild(tbs, 0)) == 0xA0 ? 6 : 5);
    // A certificate has three parts: the signed body, the algorithm and the signature.
    Asn *bits = Asn_GetChild(certificate, 2);
    CryptAsymmetric *key = CryptAsymmetric_Create();
    ASSERT_TRUE(CryptAsymmetric_ImportSubjectPublicKeyInfo(key, spki));
    // The signature covers the body's whole encoding, tag and length included, so the raw bytes
    // are hashed and not just the content.
    const std::string digest = Digest(
        &Sha256_Interface, std::string(reinterpret_cast<const char *>(Asn_GetRaw(tbs)),
                                       static_cast<size_t>(Asn_GetRawLength(tbs))));
    // Skips the BIT STRING's unused bits byte, which is not part of the signature.
    const uint8_t *signature = Asn_GetData(bits) + 1;
    const int32_t signature_length = Asn_GetLength(bits) - 1;
    EXPECT_TRUE(CryptAsymmetric_Verify(key, reinterpret_cast<const uint8_t *>(digest.data()),
                                       static_cast<int32_t>(digest.size()), signature,
                                       signature_length, CRYPT_VERIFY_DIGEST_INFO));
    // Release returns the references left and clears the pointer passed in: two references become
    // 1 here, and the release of key brings them to 0.
    CryptAsymmetric *other = CryptAsymmetric_AddRef(key);
    EXPECT_EQ(CryptAsymmetric_Release(&other), 1);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(CryptAsymmetric_Release(&key), 0);
    Asn_Release(&tree);
  }
}

// Binding a record again starts without a key.
TEST_F(CryptAsymmetricTest, RebindingForgetsTheKey) {
  Key key;
  ASSERT_TRUE(key.Import(spki_["prime256v1"]));
  const std::string digest = Digest(&Sha256_Interface, kMessage);
  const std::string signature = Sign("prime256v1", "sha256");
  // Must succeed first, or the failures below would prove nothing about rebinding.
  ASSERT_TRUE(key.Verify(digest, signature));
  // Even binding the record that is already bound drops the key.
  EXPECT_TRUE(CryptAsymmetric_SetInterface(key.get(), &Ecdsa_Interface));
  EXPECT_FALSE(key.Verify(digest, signature));
  // This is the OID of the key's own curve, but a curve without a public point is still no key, so
  // verifying goes on failing.
  EXPECT_TRUE(CryptAsymmetric_SetCurve(key.get(), "1.2.840.10045.3.1.7"));
  EXPECT_FALSE(key.Verify(digest, signature));
  EXPECT_TRUE(CryptAsymmetric_Reset(key.get()));
}

} // namespace
