// Certificates: fields of openssl-made certificates and of the x509/ corpus of
// python3-cryptography-vectors against python3-cryptography; thumbprints and
// host matches against the openssl tool; signatures, PEM forms, refused
// algorithms and hostile DER.
#include "core/x509.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/asn.h"
#include "core/bigint.h"
#include "core/cryptasymmetric.h"
#include "core/hash.h"
#include "core/md5.h"
#include "core/sha.h"
#include "core/x500.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"

namespace {

// A certificate for the scope of a test.
class Cert {
public:
  // Starts with no DER loaded; tests that load a certificate themselves, such as PemForms and
  // Exercise, begin here.
  Cert() : cert_(X509_Create()) {}
  // Delegates to the default constructor so that cert_ exists before the bytes are loaded.
  // X509_SetDer takes truncated or malformed bytes too, and refuses a zero length; bad DER shows
  // up later, when X509_ParseFields returns false. EXPECT is used because gtest's ASSERT macros
  // return from the function, which a constructor cannot do.
  explicit Cert(const std::string &der) : Cert() { EXPECT_TRUE(X509_SetDer(cert_, der.data(), static_cast<int32_t>(der.size()))); }
  // Gives up this object's reference. A certificate retained through X509_AddRef lives on after
  // it.
  ~Cert() { X509_Release(&cert_); }
  // A copy would release the same reference a second time.
  Cert(const Cert &) = delete;
  Cert &operator=(const Cert &) = delete;
  X509 *get() const { return cert_; }
  X509 *operator->() const { return cert_; }

private:
  X509 *cert_;
};

// Shared by the tests of this suite, and appended to without a lock. A test clears it before it
// asserts on its contents, and the test that starts a thread installs no capture.
std::vector<std::string> g_lines;
// Has the shape of the certificate's info.output callback; the first argument is ignored. Text
// beyond 2047 characters is cut by vsnprintf, so assertions should look for short fragments.
void CaptureLine(void *, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_lines.push_back(line);
}

// The lines a certificate prints, with verbose logging for its class.
void CaptureLog(X509 *cert) {
  // Drops what earlier tests or steps left, so that an empty g_lines later means that nothing was
  // written since this call. Certificates captured before keep appending to the same list.
  g_lines.clear();
  cert->info.output = CaptureLine;
  // The highest value lets lines of any level through. Tests that want the quiet case set the
  // level to -2 instead.
  cert->info.log_level = INT32_MAX;
}

// Searches for a fragment and not for an equal line, because a captured line also carries a prefix
// such as "X509.".
bool AnyLine(const std::string &text) {
  for (const std::string &line : g_lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Collects the names in the order in which the certificate lists them. The lambda captures
// nothing, so it converts to a plain function pointer, and the vector travels through the user
// argument. Its true result lets the walk go on: the leaf certificate yields both of its names
// this way.
std::vector<std::string> DnsNames(X509 *cert) {
  std::vector<std::string> names;
  X509_ForEachDnsName(cert, &names, [](void *user, const char *name) {
    static_cast<std::vector<std::string> *>(user)->push_back(name);
    return true;
  });
  return names;
}

std::string SerialHex(X509 *cert) {
  // The marker cannot be mistaken for hex digits, so a serial that does not parse shows as a
  // mismatch in a comparison and not as an empty serial.
  if (!X509_ParseFields(cert, X509_FIELD_SERIAL)) return "<false>";
  char hex[4096];
  EXPECT_TRUE(BigInt_ToHex(cert->serial, hex, sizeof(hex)));
  return hex;
}

// Holds the keys and certificates that the tests share. They are made once for the suite, because
// key generation is slow, and are found by name in der_ and pem_. "ca", "dsa" and "md5" are
// self-signed; the others carry the EC key and are signed by "ca" with its RSA key. Tests that
// alter a certificate work on a copy of its string.
class X509Test : public ::testing::Test {
protected:
  // The order matters: the configuration and the two keys come first, then "ca", since Issue signs
  // with ca.pem and rsa.pem. An ASSERT inside Run, Keep or Issue leaves just that helper, so after
  // a failed step the later ones still run and may fail too; the first reported failure is the one
  // to look at.
  static void SetUpTestSuite() {
    // Must be a writable array: mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/kvt-x509-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(Openssl_Available());
    // Each section below [dn] is picked by name through -extensions. [ca] mixes a plain name, a
    // wildcard, a wildcard with one label after the star, a partial wildcard, IP addresses and a
    // mail address. [iponly] has alternative names but no DNS name, and [plain] has none, so in
    // both cases the common name decides a host match.
    WriteTextFile(Path("ext.cnf"),
                  "[req]\ndistinguished_name=dn\n[dn]\n"
                  "[ca]\n"
                  "basicConstraints=critical,CA:TRUE\n"
                  "keyUsage=critical,keyCertSign,digitalSignature\n"
                  "subjectAltName=DNS:www.example.test,DNS:*.example.test,DNS:*.test,DNS:f*.other.test,"
                  "IP:127.0.0.1,IP:::1,IP:10.1.2.3,email:ca@example.test\n"
                  "[leaf]\n"
                  "subjectAltName=critical,DNS:leaf.example.test,DNS:LEAF2.Example.Test\n"
                  "extendedKeyUsage=codeSigning\n"
                  "[iponly]\n"
                  "subjectAltName=IP:192.168.1.1\n"
                  "[plain]\n"
                  "keyUsage=digitalSignature\n");
    Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", Path("rsa.pem")});
    Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Path("ec.pem")});
    // This subject becomes the issuer name of the issued certificates; DescriptionLines expects
    // its common name "Test Root".
    Run({"req", "-x509", "-new", "-key", Path("rsa.pem"), "-subj", "/C=DE/O=Kavrel Test/OU=Roots/CN=Test Root",
         "-days", "30", "-sha256", "-config", Path("ext.cnf"), "-extensions", "ca", "-out", Path("ca.pem")});
    Keep("ca", "ca.pem");
    // The certificate holds an EC key but is signed with RSA and SHA-384, so the type of its own
    // key and the algorithm of its signature differ. "ca" uses SHA-256 with the same signing key.
    Issue("leaf", "ec.pem", "/CN=leaf.example.test/O=Leaf Org/OU=Leaf Unit", "leaf", "-sha384");
    Issue("wildcard-cn", "ec.pem", "/CN=*.example.test", "plain", "-sha256");
    Issue("partial-cn", "ec.pem", "/CN=f*.example.test", "plain", "-sha256");
    Issue("iponly", "ec.pem", "/CN=cn.example.test", "iponly", "-sha256");
    // An organization unit alone is enough for a subject to parse. The next certificate has just a
    // country, none of the three parts that are read, and its subject does not parse.
    Issue("country-ou", "ec.pem", "/C=DE/OU=Unit Only", "plain", "-sha256");
    Issue("country", "ec.pem", "/C=DE", "plain", "-sha256");
    Issue("sha1", "ec.pem", "/CN=sha1.example.test", "plain", "-sha1");
    // Version 1: no extensions at all.
    Run({"req", "-new", "-key", Path("ec.pem"), "-subj", "/CN=v1.example.test", "-config", "/dev/null", "-out",
         Path("v1.csr")});
    // Signed here and not through Issue, because Issue passes an extension section each time and
    // this certificate must have none.
    Run({"x509", "-req", "-in", Path("v1.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("rsa.pem"),
         "-CAcreateserial", "-days", "3", "-out", Path("v1.pem")});
    Keep("v1", "v1.pem");
    // A DSA-signed (1.2.840.10040.4.3) and an MD5-signed certificate.
    Run({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out", Path("dsap.pem")});
    // A DSA key is drawn from a parameter file, so the parameters of the step before must exist
    // first.
    Run({"genpkey", "-paramfile", Path("dsap.pem"), "-out", Path("dsa.pem")});
    Run({"req", "-x509", "-new", "-key", Path("dsa.pem"), "-subj", "/CN=dsa", "-days", "3", "-sha1", "-config",
         "/dev/null", "-out", Path("dsa-cert.pem")});
    Keep("dsa", "dsa-cert.pem");
    Run({"req", "-x509", "-new", "-key", Path("rsa.pem"), "-subj", "/CN=md5", "-days", "3", "-md5", "-config",
         "/dev/null", "-out", Path("md5-cert.pem")});
    Keep("md5", "md5-cert.pem");
  }
  static void TearDownTestSuite() { RemoveTree(dir_); }

  static std::string Path(const std::string &name) { return dir_ + "/" + name; }
  // Returns void because ASSERT_TRUE needs that. The failure message names the first two
  // arguments, enough to tell which openssl command failed.
  static void Run(const std::vector<std::string> &args) {
    std::string out;
    ASSERT_TRUE(Openssl_Run(args, "", &out)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  // Keeps the DER of a PEM certificate file.
  static void Keep(const std::string &name, const std::string &pem) {
    std::string der;
    // The openssl tool does the conversion, so the DER that the tests start from does not depend
    // on the PEM reader under test.
    ASSERT_TRUE(Openssl_Run({"x509", "-in", Path(pem), "-outform", "DER"}, "", &der)) << name;
    der_[name] = der;
    pem_[name] = ReadTextFile(Path(pem));
    // Grows in step with der_, which lets OpensslCertificatesEqualPython expect one python record
    // per map entry. That holds as long as each name is kept once; a repeated name would add a
    // path but no entry.
    paths_.push_back(Path(pem));
  }
  // Works in two steps: a request signed with the certificate's own key, then a certificate signed
  // by "ca". The section and digest apply to the second step alone. The result is stored under the
  // given name.
  static void Issue(const std::string &name, const std::string &key, const std::string &subject,
                    const std::string &section, const std::string &digest) {
    Run({"req", "-new", "-key", Path(key), "-subj", subject, "-config", Path("ext.cnf"), "-out",
         Path(name + ".csr")});
    Run({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.pem"), "-CAkey", Path("rsa.pem"),
         "-CAcreateserial", digest, "-days", "3", "-extfile", Path("ext.cnf"), "-extensions", section, "-out",
         Path(name + ".pem")});
    Keep(name, name + ".pem");
  }

  static std::string dir_;
  static std::map<std::string, std::string> der_;
  static std::map<std::string, std::string> pem_;
  static std::vector<std::string> paths_;
};

std::string X509Test::dir_;
std::map<std::string, std::string> X509Test::der_;
std::map<std::string, std::string> X509Test::pem_;
std::vector<std::string> X509Test::paths_;

// ---- Fields against python3-cryptography ----------------------------------------------

// One record per certificate: DER, serial magnitude, signature hash and
// bytes, the three name parts of issuer and subject as this program reads a
// Name (first attribute of each RDN, text types only), DNS names, key type.
const char kFieldsScript[] = R"(
import sys, os, binascii, warnings
warnings.filterwarnings('ignore')
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa, ec
OURS = {'1.3.132.0.31','1.2.840.10045.3.1.1','1.3.132.0.32','1.3.132.0.33','1.3.132.0.10',
        '1.2.840.10045.3.1.7','1.3.132.0.34','1.3.132.0.35'}
TEXT = {12: 'utf8', 19: 'ascii', 20: 'latin-1', 22: 'ascii', 30: 'bmp'}
def cut(value, kind):
    raw = value.encode('utf-8') if kind in ('utf8', 'bmp') else value.encode(kind)
    if kind == 'bmp':
        while len(raw) > 319:
            value = value[:-1]; raw = value.encode('utf-8')
        return raw
    return raw[:319]
def name(n):
    fields = {'2.5.4.3': None, '2.5.4.10': None, '2.5.4.11': None}
    for rdn in n.rdns:
        a = list(rdn)[0]
        oid = a.oid.dotted_string
        if oid not in fields: continue
        kind = TEXT.get(a._type.value)
        if kind is None or '\x00' in a.value: continue
        fields[oid] = cut(a.value, kind)
    found = any(v is not None for v in fields.values())
    return ('1' if found else '0') + ',' + ','.join(binascii.hexlify(fields[k] or b'').decode() for k in ('2.5.4.3', '2.5.4.10', '2.5.4.11'))
def hexs(b): return binascii.hexlify(b).decode()
def elements(b):
    # The (tag, content) pairs of a run of DER elements.
    out, i = [], 0
    while i < len(b):
        tag, n = b[i], b[i + 1]; i += 2
        if n & 0x80:
            k = n & 0x7f; n = int.from_bytes(b[i:i + k], 'big'); i += k
        out.append((tag, b[i:i + n])); i += n
    return out
def spki_algorithm(c):
    tbs = elements(elements(c.tbs_certificate_bytes)[0][1])
    if tbs[0][0] == 0xa0: tbs = tbs[1:]
    return elements(elements(tbs[5][1])[0][1])[0][1]
RSA_ENCRYPTION = bytes.fromhex('2a864886f70d010101')
def record(c):
    out = [hexs(c.public_bytes(serialization.Encoding.DER))]
    n = c.serial_number
    raw = n.to_bytes((n.bit_length() + 8) // 8, 'big', signed=True).lstrip(b'\x00')
    out.append(hexs(raw).upper())
    try: out.append(c.signature_hash_algorithm.name.upper().replace('-', ''))
    except Exception: out.append('-')
    out.append(hexs(c.signature))
    try: out.append(name(c.issuer))
    except Exception: out.append('ERR')
    try: out.append(name(c.subject))
    except Exception: out.append('ERR')
    try:
        dns = []
        if c.version == x509.Version.v3:
            try:
                san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
                dns = [d.encode('utf-8') for d in san.get_values_for_type(x509.DNSName)]
            except x509.ExtensionNotFound:
                pass
        out.append(';'.join(hexs(d) for d in dns if len(d) < 320 and b'\x00' not in d) or '-')
    except Exception:
        out.append('ERR')
    try:
        k = c.public_key()
        if isinstance(k, rsa.RSAPublicKey):
            out.append('RSAPSS' if spki_algorithm(c) != RSA_ENCRYPTION else 'RSA' if k.key_size <= 8192 else 'BIGRSA')
        elif isinstance(k, ec.EllipticCurvePublicKey):
            oid = [o.dotted_string for o, cls in ec._OID_TO_CURVE.items() if cls.name == k.curve.name]
            out.append('ECDSA' if oid and oid[0] in OURS else 'OTHERCURVE')
        else: out.append('OTHER')
    except Exception: out.append('ERR')
    print('\t'.join(out))
def load(path):
    data = open(path, 'rb').read()
    if b'-----BEGIN' in data:
        try: return x509.load_pem_x509_certificates(data)
        except Exception:
            try: return [x509.load_pem_x509_certificate(data)]
            except Exception: return []
    try: return [x509.load_der_x509_certificate(data)]
    except Exception: return []
for path in sys.argv[1:]:
    if os.path.isdir(path):
        files = sorted(os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs)
    else:
        files = [path]
    for f in files:
        if not f.endswith(('.pem', '.der', '.crt')): continue
        for c in load(f):
            try: record(c)
            except Exception as e: print('SKIP', f, e, file=sys.stderr)
)";

// The members stand in the order in which the script prints its columns. DER, signature and names
// are hex in the output. "-" marks a hash that python could not name or an empty DNS list, and
// "ERR" a part that python failed to read.
struct PythonRecord {
  std::string der, serial, hash, signature, issuer, subject, dns, key;
};

// Runs the script over files or directories and splits its tab-separated lines into records. Files
// that python cannot load give no line, so callers check the number of records themselves.
std::vector<PythonRecord> PythonFields(const std::vector<std::string> &paths) {
  std::string text;
  EXPECT_TRUE(Python_Run(kFieldsScript, paths, "", &text));
  std::vector<PythonRecord> records;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::istringstream fields(line);
    std::string part;
    while (std::getline(fields, part, '\t')) parts.push_back(part);
    // Skips a line that is not a full record. An empty column in the middle still counts as a
    // part, such as the serial 0, whose leading zero bytes are stripped away to nothing.
    if (parts.size() != 8) continue;
    // Just the DER is decoded to bytes, since it is loaded again; the other columns stay text and
    // are compared with text built the same way here.
    records.push_back({Hex_Decode(parts[0]), parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]});
  }
  return records;
}

// Builds the form that the script's name() prints: a found flag, then common name, organization
// and unit in hex. A subject with the common name "dsa" alone gives "1,647361,,", and a name that
// does not parse gives "0,,,".
std::string NameText(X509 *cert, int32_t field) {
  if (!X509_ParseFields(cert, field)) return "0,,,";
  // Any field other than the issuer reads the subject, so callers pass one of these two.
  X500 *name = field == X509_FIELD_ISSUER ? cert->issuer : cert->subject;
  return "1," + Hex_Encode(name->common_name) + "," + Hex_Encode(name->organization) + "," +
         Hex_Encode(name->organization_unit);
}

// Compares one certificate with python's record; returns the number of
// fields compared.
int CompareWithPython(const PythonRecord &expected) {
  // A fresh certificate for each record, so the calls below start from an unparsed state.
  Cert cert(expected.der);
  int compared = 0;
  EXPECT_EQ(SerialHex(cert.get()), expected.serial);
  compared++;
  const HashInterface *record = nullptr;
  // The hash and signature are compared where this program accepts the algorithm. A refusal is
  // checked separately below, because python names hashes of algorithms that are refused here.
  if (X509_GetSignatureHash(cert.get(), &record)) {
    // What we accept, python reads alike.
    EXPECT_EQ(std::string(record->Name), expected.hash);
    EXPECT_EQ(Hex_Encode(cert->signature, static_cast<size_t>(cert->signature_length)), expected.signature);
    compared += 2;
  } else {
    // Lists the hashes for which a refusal is allowed. SHA1 is among them because a DSA signature
    // with SHA-1 is refused although SHA-1 with RSA is accepted. SHA384 is not, so refusing a
    // certificate that python reports as SHA384 fails here.
    EXPECT_TRUE(expected.hash == "-" || expected.hash == "MD5" || expected.hash == "SHA224" ||
                expected.hash == "SHA1" || expected.hash == "SHA256" || expected.hash == "SHA512")
        << expected.hash;
  }
  if (expected.issuer != "ERR") {
    std::string issuer = expected.issuer;
    if (issuer[0] == '0') issuer = "0,,,";
    EXPECT_EQ(NameText(cert.get(), X509_FIELD_ISSUER), issuer);
    compared++;
  }
  // A failure of python on the DNS names also skips the subject, so that certificates whose
  // extensions it rejects do not count as differences.
  if (expected.subject != "ERR" && expected.dns != "ERR") {
    std::string subject = expected.subject;
    if (subject[0] == '0') subject = "0,,,";
    EXPECT_EQ(NameText(cert.get(), X509_FIELD_SUBJECT), subject);
    compared++;
    // The DNS names are compared just for a subject that parses, so a certificate without any of
    // the three name parts skips this step.
    if (subject[0] == '1') {
      std::string dns;
      // Joins with ";" as the script does, with "-" for an empty list, so that order and number of
      // the names are checked too.
      for (const std::string &name : DnsNames(cert.get())) dns += (dns.empty() ? "" : ";") + Hex_Encode(name);
      EXPECT_EQ(dns.empty() ? "-" : dns, expected.dns);
      compared++;
    }
  }
  CryptAsymmetric *key = X509_GetPublicKey(cert.get());
  // The script prints "RSA" for a plain rsaEncryption key of up to 8192 bits and "ECDSA" for a
  // curve in its OURS list; these must import. "RSAPSS", "BIGRSA", "OTHERCURVE" and "OTHER" must
  // give no key, and "ERR" is not checked.
  if (expected.key == "RSA" || expected.key == "ECDSA") {
    EXPECT_NE(key, nullptr) << expected.key;
    if (key != nullptr) {
      EXPECT_STREQ(key->interface->Name, expected.key.c_str());
    }
    compared++;
  } else if (expected.key != "ERR") {
    EXPECT_EQ(key, nullptr) << expected.key;
    compared++;
  }
  // At most 7: serial, hash, signature, issuer, subject, DNS names and key.
  return compared;
}

TEST_F(X509Test, OpensslCertificatesEqualPython) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  std::vector<PythonRecord> records = PythonFields(paths_);
  // Python must have read each generated certificate; otherwise the loop would pass over the lost
  // ones without a word.
  ASSERT_EQ(records.size(), der_.size());
  for (const PythonRecord &record : records) {
    SCOPED_TRACE(record.subject);
    CompareWithPython(record);
  }
}

TEST_F(X509Test, VectorCorpusEqualsPython) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  const std::string corpus = "/usr/lib/python3/dist-packages/cryptography_vectors/x509";
  std::vector<PythonRecord> records = PythonFields({corpus});
  // Without this bound a missing or empty corpus directory would leave the loop with nothing to do
  // and the test would pass.
  ASSERT_GT(records.size(), 400u);
  int compared = 0;
  int verified = 0;
  for (size_t n = 0; n < records.size(); n++) {
    SCOPED_TRACE("corpus certificate " + std::to_string(n) + " serial " + records[n].serial);
    compared += CompareWithPython(records[n]);
    // Loaded anew, so the self-signature check does not lean on fields that CompareWithPython has
    // parsed.
    Cert cert(records[n].der);
    if (X509_VerifySelfSigned(cert.get())) verified++;
  }
  // Guards against a comparison that skips most of its steps: over a little more than 400
  // certificates it asks for about five compared fields each.
  EXPECT_GT(compared, 2000);
  EXPECT_GT(verified, 5); // the self-signed roots among them check
}

// ---- Thumbprints, host names, signatures -----------------------------------------------

TEST_F(X509Test, ThumbprintsEqualOpenssl) {
  for (const auto &[name, der] : der_) {
    SCOPED_TRACE(name);
    Cert cert(der);
    // Pairs the openssl option with the hash record that must give the same digest.
    for (const auto &[option, record] : std::map<std::string, const HashInterface *>{
             {"-sha1", &Sha1_Interface}, {"-sha256", &Sha256_Interface}, {"-sha512", &Sha512_Interface}}) {
      std::string text;
      ASSERT_TRUE(Openssl_Run({"x509", "-inform", "DER", "-noout", "-fingerprint", option}, der, &text));
      std::string expected;
      // The output looks like "sha256 Fingerprint=AB:CD" and becomes "abcd". Reading starts after
      // the "=", since the label itself contains letters that pass as hex digits; colons and the
      // line end are dropped.
      for (char c : text.substr(text.find('=') + 1))
        if (isxdigit(static_cast<unsigned char>(c))) expected.push_back(static_cast<char>(tolower(c)));
      uint8_t digest[HASH_MAXSIZE];
      ASSERT_TRUE(X509_GetThumbprint(cert.get(), record, digest, sizeof(digest)));
      EXPECT_EQ(Hex_Encode(digest, static_cast<size_t>(record->DigestSize)), expected);
    }
    // 4- and 16-byte thumbprints are refused.
    uint8_t digest[HASH_MAXSIZE];
    // The buffer is large enough for MD5, so it is the 16-byte digest that is refused and not the
    // space for it.
    EXPECT_FALSE(X509_GetThumbprint(cert.get(), &Md5_Interface, digest, sizeof(digest)));
  }
}

// The tool prints "does match" or "does NOT match", so the lower-case phrase is found in a
// positive answer alone. The caller says whether the host is an address, as openssl has separate
// options for the two.
bool OpensslMatches(const std::string &der, const std::string &host, bool ip) {
  std::string text;
  EXPECT_TRUE(Openssl_Run({"x509", "-inform", "DER", "-noout", ip ? "-checkip" : "-checkhost", host}, der, &text));
  return text.find("does match") != std::string::npos;
}

TEST_F(X509Test, HostMatchesEqualOpenssl) {
  // Holds names in other letter case, names with too many or too few labels, a trailing dot, an
  // underscore, a punycode label, and addresses in several spellings, each tried against each
  // certificate.
  const char *hosts[] = {"www.example.test", "WWW.Example.TEST", "a.example.test", "a.b.example.test",
                         "example.test", "x.test", "test", "foo.other.test", "f.other.test",
                         "leaf.example.test", "leaf2.example.test", "cn.example.test", "v1.example.test",
                         "xn--bcher-kva.example.test", "a_b.example.test", "www.example.test.",
                         "127.0.0.1", "10.1.2.3", "10.1.2.4", "::1", "0:0:0:0:0:0:0:1", "::2", "192.168.1.1",
                         "::ffff:127.0.0.1", "127.1"};
  int matches = 0;
  for (const auto &[name, der] : der_) {
    Cert cert(der);
    for (const char *host : hosts) {
      const bool ip = strchr(host, ':') != nullptr ||
                      (strspn(host, "0123456789.") == strlen(host) && std::count(host, host + strlen(host), '.') == 3);
      const bool ours = X509_MatchHost(cert.get(), host);
      matches += ours ? 1 : 0;
      // These are the combinations where a partial wildcard could decide: the common name
      // "f*.example.test" and the name "f*.other.test" of "ca". Openssl is not asked about them
      // because its answer may rightly differ.
      if (name == "partial-cn" || (name == "ca" && strstr(host, ".other.test") != nullptr)) {
        // Partial wildcards, which the openssl tool honours, are refused.
        EXPECT_FALSE(ours) << name << " " << host;
        continue;
      }
      EXPECT_EQ(ours, OpensslMatches(der, host, ip)) << name << " " << host;
    }
  }
  // Two sides that refuse each host would agree as well, so some real matches are required.
  EXPECT_GT(matches, 10);
}

// The common name counts only without DNS names; "*" takes one whole label.
TEST_F(X509Test, HostMatchRules) {
  struct {
    const char *cert;
    const char *host;
    bool match;
  } cases[] = {
      {"wildcard-cn", "a.example.test", true},
      {"wildcard-cn", "A.EXAMPLE.TEST", true},
      {"wildcard-cn", "a.b.example.test", false},  // the star spans one label only
      {"wildcard-cn", "example.test", false},
      {"partial-cn", "foo.example.test", false},   // partial wildcards are refused
      {"iponly", "cn.example.test", true},         // no DNS names: the common name
      {"leaf", "leaf.example.test", true},
      {"ca", "Test Root", false},                  // DNS names present: the CN is not used
      {"ca", "x.test", false},                     // "*.test": one label after the star is too few
      {"ca", "127.0.0.1", true},
      {"ca", "::1", true},
      {"ca", "::0:1", true},
      {"iponly", "192.168.1.1", true},
      {"iponly", "192.168.1.01", true},
      {"leaf", "", false},
      {"leaf", ".example.test", false},            // no domain-suffix matches
      {"ca", "f.other.test", false},
  };
  for (const auto &c : cases) {
    // A misspelt name makes operator[] insert an empty string, which X509_SetDer refuses, so the
    // Cert constructor reports the mistake.
    Cert cert(der_[c.cert]);
    EXPECT_EQ(X509_MatchHost(cert.get(), c.host), c.match) << c.cert << " " << c.host;
  }
}

TEST_F(X509Test, SignaturesVerify) {
  Cert ca(der_["ca"]);
  Cert leaf(der_["leaf"]);
  EXPECT_TRUE(X509_VerifySelfSigned(ca.get()));
  // Mind the argument order: X509_VerifyIssued takes the issuer first and X509_IsIssuedBy the
  // issued certificate first. The former checks the signature with the issuer's key.
  EXPECT_TRUE(X509_VerifyIssued(ca.get(), leaf.get()));
  EXPECT_TRUE(X509_IsIssuedBy(leaf.get(), ca.get()));
  EXPECT_FALSE(X509_IsIssuedBy(ca.get(), leaf.get()));
  const HashInterface *record = nullptr;
  ASSERT_TRUE(X509_GetSignatureHash(leaf.get(), &record));
  // Compares addresses: a hash algorithm is identified by its one interface record.
  EXPECT_EQ(record, &Sha384_Interface);
  // A leaf does not sign itself, and says nothing about it.
  CaptureLog(leaf.get());
  EXPECT_FALSE(X509_VerifySelfSigned(leaf.get()));
  EXPECT_TRUE(g_lines.empty());
  // The issuer's failure to verify another certificate is logged.
  Cert other(der_["sha1"]);
  CaptureLog(leaf.get());
  // "sha1" was signed by the RSA key of "ca", so the EC key of the leaf cannot verify it.
  EXPECT_FALSE(X509_VerifyIssued(leaf.get(), other.get()));
  EXPECT_TRUE(AnyLine("Verify signature failed"));
  // One changed signature byte fails.
  std::string changed = der_["leaf"];
  // The signature is the last element of a certificate and 256 bytes long for a 2048-bit RSA key.
  // The tenth byte from the end lies inside it, so the DER structure stays intact and just the
  // signature check fails.
  changed[changed.size() - 10] ^= 1;
  Cert broken(changed);
  EXPECT_FALSE(X509_VerifyIssued(ca.get(), broken.get()));
  // Issuer and serial as PKCS#7 names a signer.
  ASSERT_TRUE(X509_ParseFields(leaf.get(), X509_FIELD_ISSUER));
  // The call below reads leaf->issuer and leaf->serial directly, so both must be parsed before it.
  ASSERT_TRUE(X509_ParseFields(leaf.get(), X509_FIELD_SERIAL));
  EXPECT_TRUE(X509_MatchesIssuerAndSerial(leaf.get(), leaf->issuer, leaf->serial));
  // Both certificates have "ca" as their issuer; the serial alone tells them apart here.
  EXPECT_FALSE(X509_MatchesIssuerAndSerial(other.get(), leaf->issuer, leaf->serial));
}

TEST_F(X509Test, RefusedSignatureAlgorithms) {
  for (const char *name : {"dsa", "md5"}) {
    SCOPED_TRACE(name);
    Cert cert(der_[name]);
    CaptureLog(cert.get());
    const HashInterface *record = nullptr;
    EXPECT_FALSE(X509_GetSignatureHash(cert.get(), &record));
    EXPECT_EQ(record, nullptr);
    // The two refused algorithms share this start of their OIDs: 1.2.840.10040.4.3 for DSA with
    // SHA-1 and 1.2.840.113549.1.1.4 for MD5 with RSA.
    EXPECT_TRUE(AnyLine("Unsupported crypto algorithm 1.2.840."));
    EXPECT_FALSE(X509_VerifySelfSigned(cert.get()));
    // The other fields still read.
    EXPECT_TRUE(X509_ParseFields(cert.get(), X509_FIELD_SUBJECT));
  }
  // Without the class named in the verbose option the line is not written.
  Cert quiet(der_["md5"]);
  g_lines.clear();
  quiet->info.output = CaptureLine;
  quiet->info.log_level = -2;
  EXPECT_FALSE(X509_ParseFields(quiet.get(), X509_FIELD_SIGNATURE));
  EXPECT_TRUE(g_lines.empty());
  // The inner and outer algorithms must agree: sha256WithRSA (..1.1.11)
  // outside, changed to sha384WithRSA (..1.1.12) inside.
  std::string der = der_["ca"];
  const std::string oid = Hex_Decode("2a864886f70d01010b");
  // The OID occurs twice, and find returns the first, which is the one inside the signed part,
  // since that part precedes the outer algorithm. The key's own OID ends in 01 and is no match.
  size_t inner = der.find(oid);
  ASSERT_NE(inner, std::string::npos);
  // Changing the last byte in place keeps the length of each element, so the certificate stays
  // well-formed and the disagreement is the one thing wrong.
  der[inner + oid.size() - 1] = 0x0c;
  Cert mixed(der);
  EXPECT_FALSE(X509_ParseFields(mixed.get(), X509_FIELD_SIGNATURE));
  // The mismatch stops the signature field alone; fields unrelated to it still read.
  EXPECT_TRUE(X509_ParseFields(mixed.get(), X509_FIELD_SERIAL));
}

// Each certificate names its own digest, whatever was read before it on the
// thread: same key and algorithm family with another digest, a refused one
// right after an accepted one of the same family, and another thread.
TEST_F(X509Test, SignatureDigestFollowsEachCertificate) {
  struct Case {
    const char *name;
    const HashInterface *record; // null: refused
  } const cases[] = {
      {"ca", &Sha256_Interface},   {"leaf", &Sha384_Interface}, {"wildcard-cn", &Sha256_Interface},
      {"md5", nullptr},            {"ca", &Sha256_Interface},   {"sha1", &Sha1_Interface},
      {"dsa", nullptr},            {"leaf", &Sha384_Interface}, {"md5", nullptr},
  };
  // Goes through the cases in order with a new certificate for each. A refused one must leave the
  // record null, whatever the certificate before it gave.
  auto check_all = [&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Cert cert(der_[c.name]);
      const HashInterface *record = nullptr;
      EXPECT_EQ(X509_GetSignatureHash(cert.get(), &record), c.record != nullptr);
      EXPECT_EQ(record, c.record);
    }
  };
  check_all();
  // The second pass starts with "ca" right after the refused "md5" that ended the first, and meets
  // each certificate after this thread has already read it once.
  check_all();
  // The lambda refers to the local cases table, so the thread is joined before the test returns.
  // This thread waits in join meanwhile, so der_ is not used by two threads at once.
  std::thread other(check_all);
  other.join();
}

// A certificate held by a second owner keeps its parse tree and its copy of
// the bytes: the first owner's release and the caller's buffer changing do
// not touch fields read afterwards (the sanitizer build sees any stale read).
TEST_F(X509Test, RetainedCertificateReadsAfterItsFirstOwnerLetsGo) {
  // A copy of the test's own, because it is overwritten below while der_ must stay intact for
  // other tests.
  std::string bytes = der_["leaf"];
  X509 *held = nullptr;
  {
    Cert cert(bytes);
    // Parsing one field before the handover means that there is a parse tree to keep; the DNS
    // names, serial and signature are first read after the first owner is gone.
    ASSERT_TRUE(X509_ParseFields(cert.get(), X509_FIELD_ISSUER));
    // Takes a second reference. The end of this block runs the destructor of cert, which drops the
    // first.
    held = X509_AddRef(cert.get());
  }
  std::fill(bytes.begin(), bytes.end(), '\0');
  EXPECT_EQ(DnsNames(held), (std::vector<std::string>{"leaf.example.test", "LEAF2.Example.Test"}));
  EXPECT_EQ(SerialHex(held).empty(), false);
  const HashInterface *record = nullptr;
  EXPECT_TRUE(X509_GetSignatureHash(held, &record));
  EXPECT_EQ(record, &Sha384_Interface);
  Cert ca(der_["ca"]);
  EXPECT_TRUE(X509_VerifyIssued(ca.get(), held));
  EXPECT_TRUE(X509_IsIssuedBy(held, ca.get()));
  // No Cert owns held, so it is released by hand; the result 0 says that no reference is left.
  EXPECT_EQ(X509_Release(&held), 0);
}

TEST_F(X509Test, VersionOneAndNames) {
  Cert v1(der_["v1"]);
  EXPECT_EQ(SerialHex(v1.get()).empty(), false);
  ASSERT_TRUE(X509_ParseFields(v1.get(), X509_FIELD_SUBJECT));
  // The version is kept as DER encodes it, where 0 stands for version 1 and 2 for version 3.
  EXPECT_EQ(v1->version, 0);
  EXPECT_EQ(v1->alt_names, nullptr);
  EXPECT_TRUE(DnsNames(v1.get()).empty());
  std::string serial_text;
  ASSERT_TRUE(Openssl_Run({"x509", "-inform", "DER", "-noout", "-serial"}, der_["v1"], &serial_text));
  // Openssl prints the serial as upper-case hex after "serial=", which is also the form that
  // SerialHex returns.
  EXPECT_EQ("serial=" + SerialHex(v1.get()) + "\n", serial_text);

  Cert country_ou(der_["country-ou"]);
  ASSERT_TRUE(X509_ParseFields(country_ou.get(), X509_FIELD_SUBJECT));
  char text[X500_FIELD_SIZE];
  X500_GetOrganizationUnit(country_ou->subject, text, sizeof(text));
  EXPECT_STREQ(text, "Unit Only");
  Cert country(der_["country"]);
  // A subject with none of the three name parts counts as a failure, but of this field alone: the
  // issuer, which is the name of "ca", still reads on the next line.
  EXPECT_FALSE(X509_ParseFields(country.get(), X509_FIELD_SUBJECT));
  EXPECT_TRUE(X509_ParseFields(country.get(), X509_FIELD_ISSUER));

  // A critical SAN reads like a plain one.
  Cert leaf(der_["leaf"]);
  EXPECT_EQ(DnsNames(leaf.get()), (std::vector<std::string>{"leaf.example.test", "LEAF2.Example.Test"}));
  // leaf->subject is read here without a call to X509_ParseFields, because DnsNames above has
  // already caused the subject to be parsed. Moving this line before it would read a field that is
  // not yet filled.
  X500_GetCommonName(leaf->subject, text, sizeof(text));
  EXPECT_STREQ(text, "leaf.example.test");
  X500_GetOrganization(leaf->subject, text, sizeof(text));
  EXPECT_STREQ(text, "Leaf Org");
}

TEST_F(X509Test, PemForms) {
  const std::string &pem = pem_["ca"];
  Cert cert;
  ASSERT_TRUE(X509_ParsePem(cert.get(), pem.data(), static_cast<int32_t>(pem.size())));
  const uint8_t *data = nullptr;
  int32_t length = 0;
  X509_GetDer(cert.get(), &data, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length)), der_["ca"]);
  // A space inside the Base64: the file form fails, the server form reads it.
  std::string spaced = pem;
  // Puts the space after the ninth Base64 character of the first body line, since find gives the
  // line end just before that line.
  spaced.insert(spaced.find('\n') + 10, " ");
  EXPECT_FALSE(X509_ParsePem(cert.get(), spaced.data(), static_cast<int32_t>(spaced.size())));
  ASSERT_TRUE(X509_ParsePemText(cert.get(), spaced.data(), static_cast<int32_t>(spaced.size())));
  // Asked for again because the certificate has been loaded anew since the first call.
  X509_GetDer(cert.get(), &data, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length)), der_["ca"]);
  // The server form stops at the first END marker.
  const std::string two = pem + pem_["leaf"];
  ASSERT_TRUE(X509_ParsePemText(cert.get(), two.data(), static_cast<int32_t>(two.size())));
  // "ca" comes first in the text and is self-signed while the leaf is not, so this success shows
  // which of the two was loaded.
  EXPECT_TRUE(X509_VerifySelfSigned(cert.get()));
  EXPECT_FALSE(X509_ParsePem(cert.get(), "", 0));
  // The pointer is valid, so it is the zero length that is refused.
  EXPECT_FALSE(X509_SetDer(cert.get(), "x", 0));
  EXPECT_FALSE(X509_ParsePem(cert.get(), "!!!!", 4));
}

TEST_F(X509Test, FreedTreeKeepsParsedFields) {
  Cert cert(der_["leaf"]);
  // Must come before the tree is freed: the host match below works from the names parsed here.
  ASSERT_TRUE(X509_ParseFields(cert.get(), X509_FIELD_SUBJECT));
  X509_FreeParseTree(cert.get());
  EXPECT_TRUE(X509_MatchHost(cert.get(), "leaf.example.test"));
  // The public key was not read while the tree existed, so it cannot be had any more. This is the
  // counterpart to the subject above.
  EXPECT_FALSE(X509_ParseFields(cert.get(), X509_FIELD_PUBLIC_KEY));
  EXPECT_EQ(X509_GetPublicKey(cert.get()), nullptr);
  // Loading again starts over.
  ASSERT_TRUE(X509_SetDer(cert.get(), der_["leaf"].data(), static_cast<int32_t>(der_["leaf"].size())));
  EXPECT_NE(X509_GetPublicKey(cert.get()), nullptr);
  // A key read before the tree goes is imported from the certificate's own
  // bytes when it is first used.
  Cert ca(der_["ca"]);
  ASSERT_TRUE(X509_ParseFields(ca.get(), X509_FIELD_PUBLIC_KEY));
  X509_FreeParseTree(ca.get());
  // The key of "ca" is first used here, after its tree has gone. cert holds the leaf again since
  // the reload above, and "ca" has signed it.
  EXPECT_TRUE(X509_VerifyIssued(ca.get(), cert.get()));
  EXPECT_NE(X509_GetPublicKey(ca.get()), nullptr);
}

TEST_F(X509Test, DescriptionLines) {
  Cert cert(der_["leaf"]);
  CaptureLog(cert.get());
  // Replaces the level that CaptureLog has just set, so it must follow that call.
  cert->info.log_level = -2; // the description is written whatever the level
  X509_LogDescription(cert.get());
  std::string fingerprint;
  ASSERT_TRUE(Openssl_Run({"x509", "-inform", "DER", "-noout", "-fingerprint", "-sha256"}, der_["leaf"], &fingerprint));
  std::string hex;
  for (char c : fingerprint.substr(fingerprint.find('=') + 1))
    if (isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(tolower(c)));
  EXPECT_TRUE(AnyLine("Common Name - leaf.example.test"));
  EXPECT_TRUE(AnyLine("Issued - Test Root"));
  EXPECT_TRUE(AnyLine("Alt Name - leaf.example.test"));
  EXPECT_TRUE(AnyLine("Alt Name - LEAF2.Example.Test"));
  EXPECT_TRUE(AnyLine("Organization - Leaf Org"));
  EXPECT_TRUE(AnyLine("Organization Unit - Leaf Unit"));
  EXPECT_TRUE(AnyLine("Serial Number - " + SerialHex(cert.get())));
  EXPECT_TRUE(AnyLine("SHA256 Thumbprint - " + hex));
  EXPECT_TRUE(AnyLine("SHA1 Base64 Thumbprint - "));
  EXPECT_TRUE(AnyLine("SHA256 Base64 Thumbprint - "));
  // The exact count catches an extra or repeated line that AnyLine would miss. It depends on this
  // certificate: each of its two alternative names takes a line of its own.
  EXPECT_EQ(g_lines.size(), 11u);
  // rfind with position 0 tests for a prefix without searching the rest of the line.
  EXPECT_EQ(g_lines[0].rfind("X509.", 0), 0u) << g_lines[0];
}

// ---- Other encodings of a certificate -------------------------------------------------------

// Header and whole size of the definite-length element at offset at.
struct Span {
  // Bytes of tag and length together, that is, the offset of the content within the element.
  size_t header;
  // Header and content together, that is, the distance to the next element.
  size_t size;
};
// Expects a tag of one byte. The bytes 30 0D give a header of 2 and a size of 15. In 30 82 01 0A
// the low bits of 82 announce two length bytes, which read as 266, so the header is 4 and the size
// 270. Reading through at() throws if the header runs past the end.
Span ElementAt(const std::string &der, size_t at) {
  const uint8_t first = static_cast<uint8_t>(der.at(at + 1));
  if (first < 0x80) return {2, 2u + first};
  size_t length = 0;
  const size_t count = first & 0x7F;
  for (size_t n = 0; n < count; n++) length = (length << 8) | static_cast<uint8_t>(der.at(at + 2 + n));
  return {2 + count, 2 + count + length};
}

// DER of one element: tag, the fewest length bytes, content.
std::string DerElement(uint8_t tag, const std::string &content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n >= 0x80) {
    std::string digits;
    // Inserts each byte in front, so the most significant ends up first: 300 gives 2C, then 01
    // before it, and the element starts with the tag and 82 01 2C. Contents below 128 bytes skip
    // this and take a single length byte.
    for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(0x80 | digits.size()));
    return out + digits + content;
  }
  out.push_back(static_cast<char>(n));
  return out + content;
}

// The same element with one more length byte than DER writes: 81 0D becomes
// 82 00 0D, 0D becomes 81 0D.
std::string LongerLength(const std::string &element) {
  const uint8_t first = static_cast<uint8_t>(element.at(1));
  if (first < 0x80) return element.substr(0, 1) + "\x81" + element.substr(1);
  // Counts one length byte more and puts a zero before the old ones, so the length keeps its value
  // and the content is untouched.
  return element.substr(0, 1) + static_cast<char>(first + 1) + std::string(1, '\0') + element.substr(2);
}

// A certificate has one encoding. Its BER forms, with the signed part left
// as it was and so with a signature that still checks, read as nothing: no
// field, no key, no signature; a thumbprint names one certificate only.
TEST_F(X509Test, OnlyTheDerFormOfACertificateReads) {
  const std::string der = der_["ca"];
  {
    Cert cert(der);
    // The unchanged bytes verify, so the refusals below are due to the encoding alone.
    ASSERT_TRUE(X509_VerifySelfSigned(cert.get()));
  }
  const Span outer = ElementAt(der, 0);
  ASSERT_EQ(outer.size, der.size());
  const std::string content = der.substr(outer.header);
  const Span tbs_span = ElementAt(content, 0);
  const Span algorithm_span = ElementAt(content, tbs_span.size);
  const Span bits_span = ElementAt(content, tbs_span.size + algorithm_span.size);
  // The certificate consists of exactly three elements: signed part, algorithm and signature. If
  // the sizes did not add up, the pieces cut out below would be wrong.
  ASSERT_EQ(tbs_span.size + algorithm_span.size + bits_span.size, content.size());
  const std::string tbs = content.substr(0, tbs_span.size);
  const std::string algorithm = content.substr(tbs_span.size, algorithm_span.size);
  const std::string bits = content.substr(tbs_span.size + algorithm_span.size);
  // The algorithm is an OID and a NULL: 30 0D 06 09 ... 05 00.
  ASSERT_EQ(algorithm.substr(algorithm.size() - 2), std::string("\x05\x00", 2));
  // Drops the two header bytes in front and the two bytes of the NULL at the end: of 15 bytes, the
  // 11 of the OID element remain.
  const std::string oid = algorithm.substr(2, algorithm.size() - 4);
  // The serial follows the version in the signed part.
  const std::string tbs_content = tbs.substr(tbs_span.header);
  // The tag A0 marks the explicit version, which a version 3 certificate has. Without it the
  // serial would be the first element and the offsets below would be off by one.
  ASSERT_EQ(static_cast<uint8_t>(tbs_content[0]), 0xA0);
  const Span version_span = ElementAt(tbs_content, 0);
  const Span serial_span = ElementAt(tbs_content, version_span.size);
  // The serial's content without its header, so that a case can wrap it again with a zero byte in
  // front.
  const std::string serial = tbs_content.substr(version_span.size + serial_span.header,
                                                serial_span.size - serial_span.header);
  // A string object and not a literal, because appending "\0" as a C string would add nothing.
  const std::string zero(1, '\0');

  struct Case {
    const char *name;
    std::string der;
    bool ber = true; // the BER reader takes it
  } cases[] = {
      {"certificate length in a byte more", LongerLength(der)},
      {"certificate of indefinite length", "\x30\x80" + content + zero + zero},
      // X.690 keeps the high-number form to numbers from 31 on in BER too.
      {"certificate tag in the high-number form", "\x3f\x10" + der.substr(1), false},
      {"a zero byte after the certificate", der + zero},
      {"signature algorithm length in the long form",
       DerElement(0x30, tbs + LongerLength(algorithm) + bits)},
      {"algorithm's NULL length in the long form",
       DerElement(0x30, tbs + DerElement(0x30, oid + "\x05\x81" + zero) + bits)},
      {"signature length in a byte more", DerElement(0x30, tbs + algorithm + LongerLength(bits))},
      {"signature as a constructed BIT STRING",
       DerElement(0x30, tbs + algorithm + DerElement(0x23, bits))},
      {"serial led by a zero byte",
       DerElement(0x30, DerElement(0x30, tbs_content.substr(0, version_span.size) +
                                             DerElement(0x02, zero + serial) +
                                             tbs_content.substr(version_span.size + serial_span.size)) +
                            algorithm + bits)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that the case really changed the bytes; an unchanged certificate would be
    // accepted.
    ASSERT_NE(c.der, der);
    // The BER reader takes each of them but one.
    Asn *tree = Asn_Create();
    // Parsing with the general reader shows that the altered bytes are still valid BER, so the
    // refusals below come from the certificate's stricter rule and not from broken data.
    EXPECT_EQ(Asn_Parse(tree, c.der.data(), static_cast<int32_t>(c.der.size())), c.ber);
    Asn_Release(&tree);
    Cert cert(c.der);
    // Fields whose own bytes were not altered must fail as well, since the encoding is judged for
    // the certificate as a whole.
    for (int32_t field = 0; field < X509_FIELD_COUNT; field++)
      EXPECT_FALSE(X509_ParseFields(cert.get(), field)) << "field " << field;
    EXPECT_EQ(X509_GetPublicKey(cert.get()), nullptr);
    EXPECT_FALSE(X509_VerifySelfSigned(cert.get()));
    // In its DER form this certificate lists the name, so a match here would mean that the altered
    // form had been read.
    EXPECT_FALSE(X509_MatchHost(cert.get(), "www.example.test"));
  }
}

// ---- Hostile DER ----------------------------------------------------------------------------

void Exercise(const std::string &der) {
  // Runs the reading functions over arbitrary bytes. Their results are ignored: a crash or a
  // sanitizer report is what would fail the test. The extra byte keeps the allocation above zero
  // for empty input.
  uint8_t *copy = static_cast<uint8_t *>(malloc(der.size() + 1));
  memcpy(copy, der.data(), der.size());
  Cert cert;
  if (X509_SetDer(cert.get(), copy, static_cast<int32_t>(der.size()))) {
    for (int32_t field = 0; field < X509_FIELD_COUNT; field++) X509_ParseFields(cert.get(), field);
    X509_MatchHost(cert.get(), "www.example.test");
    X509_MatchHost(cert.get(), "127.0.0.1");
    X509_VerifySelfSigned(cert.get());
    // Set after the calls above, so g_lines collects the lines of the description and not those of
    // the parsing.
    cert->info.output = CaptureLine;
    X509_LogDescription(cert.get());
  }
  // Freed while cert still exists, which is fine because a certificate keeps its own copy of the
  // bytes.
  free(copy);
}

TEST_F(X509Test, HostileCertificatesFailCleanly) {
  // Certificates missing the elements each field reads.
  for (const char *hex : {"300c3005a003020102300003010", "3007300030000301 00", "3003300100",
                          "30113007a00302010202010130000301000500", "30023000"}) {
    std::string compact;
    for (const char *p = hex; *p != 0; p++)
      if (*p != ' ') compact.push_back(*p);
    // Hex_Decode needs whole bytes, so text with an odd number of digits gets a zero at the end.
    if (compact.size() % 2 != 0) compact += "0";
    Exercise(Hex_Decode(compact));
    Cert cert(Hex_Decode(compact));
    for (int32_t field = 0; field < X509_FIELD_COUNT; field++) {
      // The validity is read in Exercise, but no result is demanded for it here.
      if (field == X509_FIELD_VALIDITY) continue;
      EXPECT_FALSE(X509_ParseFields(cert.get(), field)) << hex << " field " << field;
    }
  }
  const std::string &der = der_["ca"];
  // Tries each proper prefix, from one byte to one short of the whole. The serial must fail even
  // where its own bytes are complete, because the outer length then reaches past the end of the
  // data.
  for (size_t cut = 1; cut < der.size(); cut++) {
    Exercise(der.substr(0, cut));
    Cert cert(der.substr(0, cut));
    if (cut > 0) {
      EXPECT_FALSE(X509_ParseFields(cert.get(), X509_FIELD_SERIAL)) << cut;
    }
  }
  // The fixed seed repeats the same sequence of random numbers in each run. The certificates
  // themselves differ between runs, as their keys are made anew.
  std::mt19937 random(20);
  for (int round = 0; round < 3000; round++) {
    std::string changed = der_[round % 2 ? "ca" : "leaf"];
    // The bound is drawn again at each turn, which gives one to three changed bytes: the first
    // turn always runs, and n = 3 can never stay below it.
    for (int n = 0; n < 1 + static_cast<int>(random() % 3); n++)
      changed[random() % changed.size()] = static_cast<char>(random() & 0xFF);
    Exercise(changed);
  }
  // Exercise has added description lines over thousands of rounds; they are dropped here.
  g_lines.clear();
}

} // namespace
