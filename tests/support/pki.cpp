/*
 * Makes test certificates and CMS signatures with Python scripts, gives tests a certificate store
 * whose verdicts they set, and signs files with an appended trailer. Pki_Generate has to run
 * first: it leaves a .key, .der and .pem file per certificate in a folder, where Cms_Build and
 * Pki_AppendSignature look up their signer by name. The scripts get that folder as their argument
 * and the options as JSON on standard input. TrustStore stands apart from the files: its callbacks
 * lead from the certificate store back to Answer, which compares DER bytes with two lists.
 */
#include "tests/support/pki.h"

#include <cstring>
#include <sstream>

#include "core/certstorei.h"
#include "core/x509.h"
#include "tests/support/exe_tools.h"
#include "tests/support/python_tool.h"

namespace {

// Keys for all entries are made or loaded before the first certificate is signed, so an issuer may
// stand later in the list than what it issues. An existing .key file is reused: a second call with
// the same name renews the certificate but keeps the key. An empty issuer means self-signed; an
// issuer not in the list is read from the files of an earlier call. A negative ca leaves out the
// basic constraints, 1 marks a CA and 0 denies it. For version1 the signed part is rebuilt without
// its version field and signed again, since the old signature no longer fits.
const char kScript[] = R"PY(
import datetime, json, os, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

folder = sys.argv[1]
specs = json.load(sys.stdin)
by_name = {s["name"]: s for s in specs}

def key_for(spec):
    path = os.path.join(folder, spec["name"] + ".key")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), None)
    kind = spec["key"]
    if kind == "p256":
        key = ec.generate_private_key(ec.SECP256R1())
    elif kind == "p384":
        key = ec.generate_private_key(ec.SECP384R1())
    else:
        key = rsa.generate_private_key(65537, 2048)
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return key

def name_of(spec):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, spec["cn"] or spec["name"]),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Kvt Test")])

hashes_by_name = {"sha1": hashes.SHA1(), "sha256": hashes.SHA256(), "sha384": hashes.SHA384(),
                  "md5": hashes.MD5()}
keys = {s["name"]: key_for(s) for s in specs}

# An issuer made by an earlier call: its key and subject from the folder.
def issuer_of(spec):
    if not spec["issuer"]:
        return name_of(spec), keys[spec["name"]]
    if spec["issuer"] in by_name:
        return name_of(by_name[spec["issuer"]]), keys[spec["issuer"]]
    base = os.path.join(folder, spec["issuer"])
    with open(base + ".der", "rb") as f:
        subject = x509.load_der_x509_certificate(f.read()).subject
    with open(base + ".key", "rb") as f:
        return subject, serialization.load_pem_private_key(f.read(), None)
now = datetime.datetime.now(datetime.timezone.utc)
for serial, spec in enumerate(specs, start=int.from_bytes(os.urandom(4), "big")):
    issuer_name, issuer_key = issuer_of(spec)
    if spec["expired"]:
        start, end = now - datetime.timedelta(days=800), now - datetime.timedelta(days=365)
    else:
        start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    builder = (x509.CertificateBuilder().subject_name(name_of(spec)).issuer_name(issuer_name)
               .public_key(keys[spec["name"]].public_key()).serial_number(serial)
               .not_valid_before(start).not_valid_after(end))
    if spec["ca"] >= 0:
        builder = builder.add_extension(x509.BasicConstraints(ca=spec["ca"] == 1, path_length=None),
                                        critical=True)
    if spec["key_usage"]:
        names = spec["key_usage"].split(",")
        flags = {n: n in names for n in ["digital_signature", "content_commitment",
                 "key_encipherment", "data_encipherment", "key_agreement", "key_cert_sign",
                 "crl_sign"]}
        builder = builder.add_extension(x509.KeyUsage(encipher_only=False, decipher_only=False,
                                                      **flags), critical=True)
    if spec["eku"]:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([x509.ObjectIdentifier(o) for o in spec["eku"].split(",")]),
            critical=False)
    cert = builder.sign(issuer_key, hashes_by_name[spec["hash"]])
    der = cert.public_bytes(serialization.Encoding.DER)
    if spec["version1"]:
        # python3-cryptography writes version 3 only: rebuild the TBS without
        # its version and re-sign it.
        from cryptography.hazmat.primitives.asymmetric import padding
        tbs = cert.tbs_certificate_bytes
        def read(data, at):
            tag, length = data[at], data[at + 1]
            head = 2
            if length & 0x80:
                count = length & 0x7f
                length = int.from_bytes(data[at + 2:at + 2 + count], "big")
                head += count
            return tag, head, length
        def encode(tag, body):
            n = len(body)
            if n < 128:
                return bytes([tag, n]) + body
            raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
            return bytes([tag, 0x80 | len(raw)]) + raw + body
        _, head, length = read(tbs, 0)
        body = tbs[head:head + length]
        _, vhead, vlength = read(body, 0)
        body = body[vhead + vlength:]
        new_tbs = encode(0x30, body)
        signer = issuer_key
        h = hashes_by_name[spec["hash"]]
        if isinstance(signer, rsa.RSAPrivateKey):
            signature = signer.sign(new_tbs, padding.PKCS1v15(), h)
        else:
            signature = signer.sign(new_tbs, ec.ECDSA(h))
        _, chead, clength = read(der, 0)
        inner = der[chead:chead + clength]
        _, thead, tlength = read(inner, 0)
        rest = inner[thead + tlength:]
        _, ahead, alength = read(rest, 0)
        algorithm = rest[:ahead + alength]
        der = encode(0x30, new_tbs + algorithm + encode(0x03, b"\0" + signature))
        cert = x509.load_der_x509_certificate(der)
    with open(os.path.join(folder, spec["name"] + ".der"), "wb") as f:
        f.write(der)
    with open(os.path.join(folder, spec["name"] + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
)PY";

// Escapes quotes and backslashes only, so a"b becomes "a\"b". Control characters such as a newline
// would make the JSON invalid; binary values go through HexOf first.
std::string Quote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

} // namespace

// Writes one JSON object per certificate, with the member names the script looks up; a new PkiCert
// field needs a change in both places. The folder must exist, as the script only creates files in
// it. False when the Python run failed, and files written before the failure then stay.
bool Pki_Generate(const std::string &dir, const std::vector<PkiCert> &certs) {
  std::ostringstream json;
  json << "[";
  for (size_t i = 0; i < certs.size(); i++) {
    const PkiCert &c = certs[i];
    json << (i ? "," : "") << "{\"name\":" << Quote(c.name) << ",\"issuer\":" << Quote(c.issuer)
         << ",\"cn\":" << Quote(c.cn) << ",\"key\":" << Quote(c.key)
         << ",\"hash\":" << Quote(c.hash) << ",\"ca\":" << c.ca
         << ",\"key_usage\":" << Quote(c.key_usage) << ",\"eku\":" << Quote(c.eku)
         << ",\"expired\":" << (c.expired ? "true" : "false")
         << ",\"version1\":" << (c.version1 ? "true" : "false") << "}";
  }
  json << "]";
  std::string output;
  return Python_Run(kScript, {dir}, json.str(), &output);
}

// ---- TrustStore ------------------------------------------------------------------

namespace {

// Taking a reference returns the same store and counts nothing, because the TrustStore object owns
// it. It must therefore outlive everything that was given the store.
CertStore *KeepStore(CertStore *store, void *) { return store; }
// Only clears the caller's pointer; the store itself lives on until the TrustStore destructor.
void DropStore(CertStore **store, void *) { *store = nullptr; }
// Passes the question to the TrustStore behind user, with the certificate as DER bytes. A
// certificate that yields no DER is answered with false and not rejected, and Answer neither
// counts it nor calls on_ask for it.
bool VerifyByDer(CertStore *, void *user, X509 *cert, bool *rejected) {
  const uint8_t *der = nullptr;
  int32_t length = 0;
  *rejected = false;
  if (!X509_GetDer(cert, &der, &length)) return false;
  return static_cast<TrustStore *>(user)->Answer(
      std::string(reinterpret_cast<const char *>(der), static_cast<size_t>(length)), rejected);
}

// The store holds no keys: each search ends with a null key and false, but without a rejection.
bool NoKey(CertStore *, void *, Dictionary *, CryptAsymmetric **key, bool *rejected) {
  *key = nullptr;
  *rejected = false;
  return false;
}

} // namespace

// The callbacks keep this as their user pointer, so the object must stay at its address for as
// long as the store is in use.
TrustStore::TrustStore() : store_(CertStore_Create()) {
  CertStore_SetAddRef(store_, this, KeepStore);
  CertStore_SetRelease(store_, this, DropStore);
  CertStore_SetVerifyCertificate(store_, this, VerifyByDer);
  CertStore_SetFindKey(store_, this, NoKey);
}

// Freed here directly, since the release callback never frees anything.
TrustStore::~TrustStore() { CertStore_Free(&store_); }

// Gives one of three answers: rejected (false, with *rejected set), trusted (true), or unknown
// (false alone). on_ask runs before the count goes up and before the lists are read, so a change
// it makes to them already applies to this question.
bool TrustStore::Answer(const std::string &der, bool *rejected) {
  if (on_ask) on_ask();
  asked_++;
  *rejected = false;
  // The rejected list is searched first, so a certificate on both lists is rejected.
  for (const std::string &r : rejected_)
    if (r == der) {
      *rejected = true;
      return false;
    }
  // Only a byte-for-byte equal certificate matches; being issued by a listed one does not count
  // here.
  for (const std::string &t : trusted_)
    if (t == der) return true;
  return false;
}

// ---- Hand-made CMS -----------------------------------------------------------------

namespace {

// Encodes the CMS structure by hand, so that a test can ask for forms a normal tool would not
// write, such as a wrong message digest or a broken signature. With attributes, the signature
// covers them under the SET tag 0x31, although they are stored under 0xA0, as CMS demands; without
// them it covers the content itself. A broken signer has the lowest bit of its first signature
// byte flipped. It can stand before or after the good signer, and is the same certificate. The
// result is printed as hex, which passes through text output unharmed.
const char kCmsScript[] = R"PY(
import hashlib, json, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

folder = sys.argv[1]
spec = json.load(sys.stdin)

def tlv(tag, body):
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(raw)]) + raw + body

def oid(text):
    parts = [int(p) for p in text.split(".")]
    out = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7f]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7f))
            p >>= 7
        out += bytes(chunk)
    return tlv(0x06, out)

def integer(value):
    raw = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return tlv(0x02, raw)

seq = lambda *items: tlv(0x30, b"".join(items))
digest_oids = {"sha1": "1.3.14.3.2.26", "sha256": "2.16.840.1.101.3.4.2.1",
               "sha384": "2.16.840.1.101.3.4.2.2", "md5": "1.2.840.113549.2.5"}
hash_objects = {"sha1": hashes.SHA1(), "sha256": hashes.SHA256(), "sha384": hashes.SHA384(),
                "md5": hashes.MD5()}

def load(name):
    with open(os.path.join(folder, name + ".der"), "rb") as f:
        cert = x509.load_der_x509_certificate(f.read())
    with open(os.path.join(folder, name + ".key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    return cert, key

def signer_info(name, broken):
    cert, key = load(name)
    digest = spec["digest"]
    content = bytes.fromhex(spec["content"])
    body = [integer(1), seq(cert.issuer.public_bytes(), integer(cert.serial_number)),
            seq(oid(digest_oids[digest]), tlv(0x05, b""))]
    if spec["attributes"]:
        md = bytes.fromhex(spec["message_digest"]) if spec["message_digest"] else \
            hashlib.new(digest, content).digest()
        attrs = seq(oid("1.2.840.113549.1.9.3"),
                    tlv(0x31, oid(spec["attribute_type"] or spec["content_type"]))) + \
                seq(oid("1.2.840.113549.1.9.4"), tlv(0x31, tlv(0x04, md)))
        signed = tlv(0x31, attrs)
        body.append(tlv(0xA0, attrs))
    else:
        signed = content
    if isinstance(key, rsa.RSAPrivateKey):
        signature = key.sign(signed, padding.PKCS1v15(), hash_objects[digest])
        algorithm = seq(oid("1.2.840.113549.1.1.1"), tlv(0x05, b""))
    else:
        signature = key.sign(signed, ec.ECDSA(hash_objects[digest]))
        algorithm = seq(oid("1.2.840.10045.4.3.2"))
    if broken:
        signature = bytes([signature[0] ^ 1]) + signature[1:]
    body += [algorithm, tlv(0x04, signature)]
    return seq(*body)

encap = [oid(spec["content_type"])]
if spec["embedded"]:
    encap.append(tlv(0xA0, tlv(0x04, bytes.fromhex(spec["content"]))))
certs = b""
for name in spec["certs"]:
    with open(os.path.join(folder, name + ".der"), "rb") as f:
        certs += f.read()
signed_data = [integer(1), tlv(0x31, seq(oid(digest_oids[spec["digest"]]), tlv(0x05, b""))),
               seq(*encap)]
if certs:
    signed_data.append(tlv(0xA0, certs))
if spec["crls"]:
    signed_data.append(tlv(0xA1, b""))
signers = []
if spec["bad_first_signer"]:
    signers.append(signer_info(spec["signer"], True))
signers.append(signer_info(spec["signer"], False))
if spec["second_signer"]:
    signers.append(signer_info(spec["signer"], True))
signed_data.append(tlv(0x31, b"".join(signers)))
out = seq(oid("1.2.840.113549.1.7.2"), tlv(0xA0, seq(*signed_data)))
sys.stdout.write(out.hex())
)PY";

// The loop variable is unsigned on purpose: with a signed char, a byte such as 0xf0 would shift to
// a negative index.
std::string HexOf(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

} // namespace

// Turns the options into JSON, runs the script and decodes the hex it prints. The signer and each
// name in certs must have been generated in dir before. The signer's certificate is included only
// when certs names it. An empty string means that the script failed.
std::string Cms_Build(const std::string &dir, const CmsSpec &spec) {
  std::ostringstream json;
  json << "{\"signer\":" << Quote(spec.signer) << ",\"certs\":[";
  for (size_t i = 0; i < spec.certs.size(); i++) json << (i ? "," : "") << Quote(spec.certs[i]);
  // Content and digest may hold any bytes, which JSON strings cannot carry, so they travel as hex.
  // An empty message_digest makes the script compute the true one.
  json << "],\"digest\":" << Quote(spec.digest) << ",\"content\":" << Quote(HexOf(spec.content))
       << ",\"embedded\":" << (spec.embedded ? "true" : "false")
       << ",\"attributes\":" << (spec.attributes ? "true" : "false")
       << ",\"content_type\":" << Quote(spec.content_type)
       << ",\"attribute_type\":" << Quote(spec.attribute_type)
       << ",\"message_digest\":" << Quote(HexOf(spec.message_digest))
       << ",\"crls\":" << (spec.crls ? "true" : "false")
       << ",\"bad_first_signer\":" << (spec.bad_first_signer ? "true" : "false")
       << ",\"second_signer\":" << (spec.second_signer ? "true" : "false") << "}";
  std::string output;
  if (!Python_Run(kCmsScript, {dir}, json.str(), &output)) return "";
  std::string bytes;
  // Two digits make a byte: "3082" gives 0x30 and 0x82. A single character left at the end is
  // ignored, but other text that is not hex would make std::stoi throw.
  for (size_t i = 0; i + 1 < output.size(); i += 2)
    bytes += static_cast<char>(std::stoi(output.substr(i, 2), nullptr, 16));
  return bytes;
}

// ---- Appended signatures ------------------------------------------------------------

std::string Pki_SignatureTrailer(uint32_t length) {
  // The explicit length is needed because the literal contains NUL bytes; without it the string
  // would end before the first of them.
  std::string trailer("\0\0\x02\0\0\0\0\0", 8);
  // Four bytes, highest first: a length of 1500 gives 00 00 05 dc. With the 8 bytes before and the
  // 28 of the marker the trailer has 40, so a reader can find the signature from the end of the
  // file.
  for (int shift = 24; shift >= 0; shift -= 8) trailer += static_cast<char>((length >> shift) & 0xff);
  return trailer + "~Module signature appended~\n";
}

bool Pki_AppendSignature(const std::string &dir, const std::string &input,
                         const std::string &output, const std::string &signer,
                         const std::vector<std::string> &certs,
                         const std::vector<std::string> &extra) {
  std::string cms = output + ".cms";
  // -binary keeps openssl from converting line ends, so the signature covers the exact bytes of
  // the file. The content is left out of the signature by default, as it already stands in front
  // of it.
  std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-outform", "DER",
                                   "-in", input, "-signer", dir + "/" + signer + ".pem",
                                   "-inkey", dir + "/" + signer + ".key", "-out", cms};
  // -certfile takes a single file, so the PEM texts are joined into one bundle.
  if (!certs.empty()) {
    std::string bundle = output + ".certs";
    std::string text;
    for (const std::string &c : certs) text += ReadBinaryFile(dir + "/" + c + ".pem");
    if (!WriteBinaryFile(bundle, text)) return false;
    argv.push_back("-certfile");
    argv.push_back(bundle);
  }
  // The caller's options come after the fixed ones, so they can add to the command built above.
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!Tool_Run(argv)) return false;
  std::string signature = ReadBinaryFile(cms);
  if (signature.empty()) return false;
  // The length in the trailer is that of the signature alone: 1000 bytes of input with a signature
  // of 1500 give a file of 2540 bytes.
  return WriteBinaryFile(output, ReadBinaryFile(input) + signature +
                                     Pki_SignatureTrailer(static_cast<uint32_t>(signature.size())));
}
