// The server check in the TLS handshake, against real nginx servers on
// 127.0.0.1 whose keys and certificates the openssl tool makes here: which
// chains pass, which are refused with 950/1 and the check's text, and that a
// refused server never sees a request (its access log stays without one).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/certstorei.h"
#include "core/certstorethumbprint.h"
#include "core/curlshare.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/interop.h"
#include "core/auth.h"
#include "core/linux/platform-certs.h"
#include "core/webrequest-response.h"
#include "core/webrequest.h"
#include "core/x509.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/server_trust.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

// openssl "ca" time text for now + days.
std::string CaTime(int days) {
  // The day count is widened to time_t before it is multiplied, and a negative count gives a past
  // moment: -30 is 2592000 seconds ago. The text is UTC in the form YYYYMMDDHHMMSSZ, 15
  // characters, which fits the buffer with its terminator.
  time_t when = time(nullptr) + static_cast<time_t>(days) * 86400;
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[32];
  strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &parts);
  return text;
}

// A folder of keys and certificates made with the openssl tool.
class Pki {
public:
  explicit Pki(const std::string &dir) : dir_(dir) {}

  // A certificate is known by its name alone: name.pem and name.key in the folder. Making a second
  // one under the same name replaces the first, so each case below uses a name of its own.
  std::string Pem(const std::string &name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string &name) const { return dir_ + "/" + name + ".key"; }

  // A self-signed certificate; ext holds its extension lines.
  bool Root(const std::string &name, const std::string &ext) {
    // The extension lines must come last in the config text, because they fall into its [x]
    // section, the one -extensions selects. The [dn] section stays empty since the subject comes
    // from -subj. If the write fails, openssl is not run and the result is false.
    std::string out;
    std::string ext_file = dir_ + "/" + name + ".ext";
    return WriteTextFile(ext_file, "[req]\ndistinguished_name=dn\n[dn]\n[x]\n" + ext) &&
           Openssl_Run({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Key(name), "-out",
                        Pem(name), "-subj", "/CN=" + name, "-days", "3", "-config", ext_file,
                        "-extensions", "x"},
                       "", &out);
  }

  // A certificate issued by issuer, valid from now + from to now + to days.
  bool Issue(const std::string &name, const std::string &issuer, const std::string &ext,
             int from = -1, int to = 3) {
    // Works in two steps: "req" makes the key and a signing request, then "ca" signs that request
    // with the issuer's key. The ca command takes explicit start and end dates, so a certificate
    // can lie wholly in the past (from -400 to -30) or in the future (10 to 40). The issuer's .pem
    // and .key must exist already.
    std::string out;
    std::string csr = dir_ + "/" + name + ".csr", ext_file = dir_ + "/" + name + ".ext";
    // The config path is the same for every certificate and is rewritten on each call, so calls
    // must follow one another and not overlap.
    std::string config = dir_ + "/ca.cnf";
    // Each certificate gets a database folder of its own with an empty index.txt, which the ca
    // command expects to find. The serial file is made by -create_serial, so no state carries over
    // from one issue to the next.
    std::string db = dir_ + "/db-" + name;
    mkdir(db.c_str(), 0755);
    // The && order is the order of need: index, extension file and config are written before
    // openssl reads them, and the request exists before it is signed. The policy asks for a
    // commonName only, which -subj supplies.
    return WriteTextFile(db + "/index.txt", "") && WriteTextFile(ext_file, "[x]\n" + ext) &&
           WriteTextFile(config, "[ca]\ndefault_ca=t\n[t]\ndatabase=" + db +
                                     "/index.txt\nnew_certs_dir=" + db + "\nserial=" + db +
                                     "/serial\ndefault_md=sha256\npolicy=p\n"
                                     "unique_subject=no\n[p]\ncommonName=supplied\n") &&
           Openssl_Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", Key(name), "-out", csr, "-subj", "/CN=" + name},
                       "", &out) &&
           Openssl_Run({"ca", "-batch", "-notext", "-config", config, "-create_serial", "-in", csr,
                        "-out", Pem(name), "-cert", Pem(issuer), "-keyfile", Key(issuer),
                        "-startdate", CaTime(from), "-enddate", CaTime(to), "-extfile",
                        ext_file, "-extensions", "x"},
                       "", &out);
  }

  // A chain file: the named certificates' PEM in order.
  std::string Chain(const std::string &file, const std::vector<std::string> &names) {
    // The order of names is the order of the certificates in the file, and so the order in which
    // nginx sends them; the leaf goes first. Chain files end in .chain and cannot overwrite a
    // certificate's .pem.
    std::string text;
    for (const std::string &name : names) text += ReadTextFile(Pem(name));
    std::string path = dir_ + "/" + file + ".chain";
    WriteTextFile(path, text);
    return path;
  }

private:
  std::string dir_;
};

const char kLeafExt[] = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
// An issuer needs both properties, CA:TRUE and keyCertSign. The notca and nosign certificates each
// lack exactly one of them, which tests the two conditions apart.
const char kCaExt[] = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";

// The certificates are made once for the whole suite and only read by the tests. The harness, the
// trust store and the log files belong to one test each, while the verified cache and the server
// store live in the process and carry over, so a test that depends on them must use an unseen
// certificate or put the store back.
class WebRequestTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Returning here leaves ready_ false, which makes SetUp skip each test instead of failing it.
    if (!NginxPeer::Available() || !Openssl_Available()) return;
    home_ = new TempHome();
    pki_ = new Pki(home_->path());
    // The extension value is 66 * 1024 = 67584 bytes, so this certificate is larger than the 66561
    // byte block that the malformed-chain test also sees refused.
    std::string big = "1.2.3.4.5=ASN1:UTF8String:" + std::string(66 * 1024, 'x') + "\n";
    // Issuers come before what they sign: root before inter, inter before its leaves, notca before
    // undernotca. The first failure stops the rest and leaves ready_ false. The names cached,
    // switched and fresh are kept for one test each, so the verified cache has not seen them when
    // that test runs.
    ready_ =
        pki_->Root("root", kCaExt) && pki_->Root("otherroot", kCaExt) &&
        pki_->Issue("inter", "root", kCaExt) &&
        pki_->Issue("good", "inter", kLeafExt) && pki_->Issue("cached", "inter", kLeafExt) &&
        pki_->Issue("switched", "inter", kLeafExt) && pki_->Issue("fresh", "inter", kLeafExt) &&
        pki_->Issue("expired", "inter", kLeafExt, -400, -30) &&
        pki_->Issue("future", "inter", kLeafExt, 10, 40) &&
        pki_->Issue("otherhost", "inter",
                    "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.example.test\n") &&
        pki_->Root("selfsigned", "subjectAltName=IP:127.0.0.1\n") &&
        pki_->Issue("notca", "root",
                    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign\n") &&
        pki_->Issue("undernotca", "notca", kLeafExt) &&
        pki_->Issue("nosign", "root", "basicConstraints=critical,CA:TRUE\n"
                                      "keyUsage=critical,digitalSignature\n") &&
        pki_->Issue("undernosign", "nosign", kLeafExt) &&
        pki_->Issue("foreign", "otherroot", kLeafExt) &&
        pki_->Issue("expiredinter", "root", kCaExt, -400, -30) &&
        pki_->Issue("underexpired", "expiredinter", kLeafExt) &&
        pki_->Issue("huge", "inter", std::string(kLeafExt) + big);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works after a set-up that returned early.
    delete pki_;
    delete home_;
    pki_ = nullptr;
    home_ = nullptr;
  }

  void SetUp() override {
    // The skip also covers a certificate that could not be made, as ready_ is true only when the
    // whole set exists. TearDown still runs then, and resetting the empty trust_ is harmless.
    if (!ready_) GTEST_SKIP() << "nginx or the openssl tool is missing";
    // Only root is trusted by default. Whatever hangs under otherroot, and the self-signed
    // certificate, must therefore be refused unless a test changes the store.
    trust_ = std::make_unique<ServerTrust>(pki_->Pem("root"));
    ASSERT_TRUE(trust_->ok());
  }
  void TearDown() override { trust_.reset(); }

  // Starts nginx with the chain (leaf first; its key is the first name's).
  std::unique_ptr<NginxPeer> Serve(const std::string &label,
                                   const std::vector<std::string> &chain) {
    // The label names the server's folder, so it must differ between servers of one test;
    // otherwise they would share content and logs.
    auto nginx = std::make_unique<NginxPeer>(harness_.home.Join("nginx-" + label));
    WriteTextFile(nginx->content() + "/index.html", std::string(1024, 'k'));
    // nginx needs the private key that belongs to the first certificate in the chain file, hence
    // the key of chain.front().
    nginx->UseCertificate(pki_->Chain(label, chain), pki_->Key(chain.front()));
    // This member follows the server started last. A test with two servers must start the one
    // whose log it wants to read after the other.
    access_log_ = harness_.home.Join("nginx-" + label) + "/access.log";
    // No session resumption: every connection runs a full handshake.
    bool started = nginx->Start("    access_log " + access_log_ +
                                    ";\n    ssl_session_cache off;\n    ssl_session_tickets off;\n"
                                    "    keepalive_timeout 0;\n",
                                true);
    // A server that did not start gives nullptr along with its error log in the failure text, so
    // callers check the pointer before asking for a URL.
    EXPECT_TRUE(started) << nginx->ErrorLog();
    return started ? std::move(nginx) : nullptr;
  }

  // A copy of what the tests look at, taken before Fetch drops the request and its log capture.
  struct Result {
    int32_t error = 0;
    int32_t extended = 0;
    int32_t status = 0;
    bool verified = false;
    std::string log;
  };

  Result Fetch(const std::string &url) {
    // The capture opens before the request is made, so all lines of the handshake land in it. Each
    // fetch has a log file of its own, and a text found there cannot stem from an earlier fetch.
    LogCapture capture(NextLogPath());
    auto request = harness_.Make(url);
    EXPECT_TRUE(request->Submit());
    EXPECT_TRUE(harness_.RunToCompletion({request.get()}));
    Result result;
    result.error = WebPoolHarness::Error(request.get(), &result.extended);
    result.status = WebRequest_GetStatus(request.get());
    result.verified = request->certificate_verified;
    result.log = Joined(capture);
    return result;
  }

  std::string AccessLog() const { return ReadTextFile(access_log_); }
  // The counter is raised before use, so the first file is log-1.txt, and no two captures of one
  // test share a path.
  std::string NextLogPath() { return harness_.home.Join("log-" + std::to_string(++logs_) + ".txt"); }
  static std::string Joined(const LogCapture &capture) {
    std::string text;
    for (const std::string &line : capture.Lines()) text += line + "\n";
    return text;
  }

  static TempHome *home_;
  static Pki *pki_;
  static bool ready_;
  WebPoolHarness harness_;
  std::unique_ptr<ServerTrust> trust_;
  std::string access_log_;
  int logs_ = 0;
};

TempHome *WebRequestTls::home_ = nullptr;
Pki *WebRequestTls::pki_ = nullptr;
bool WebRequestTls::ready_ = false;

TEST_F(WebRequestTls, AChainToTheStoresCaPassesAndIsThenAnsweredFromTheVerifiedCache) {
  // The cached certificate is served by this test alone. With one used elsewhere, the first fetch
  // could already be answered from the cache and the walk count would stay at 0.
  auto nginx = Serve("cached", {"cached", "inter"});
  ASSERT_NE(nginx, nullptr);
  CurlShare *share = CurlShare_Get();
  // The share outlives single tests and its counters only grow here, so the checks compare
  // differences from these starting values.
  int64_t walks = share->chain_walks, hits = share->cache_hits;

  Result first = Fetch(nginx->Url("/index.html"));
  EXPECT_EQ(first.error, 0) << first.log;
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.verified);
  EXPECT_EQ(share->chain_walks - walks, 1);
  EXPECT_EQ(share->cache_hits - hits, 0);
  // The first fetch must have asked the store at least once. The same number after the second
  // fetch shows that the cache answered without asking the store again.
  int asked = trust_->asked();
  EXPECT_GT(asked, 0);

  // A new connection with a full handshake: checked again, from the cache.
  Result second = Fetch(nginx->Url("/index.html"));
  EXPECT_EQ(second.error, 0) << second.log;
  EXPECT_EQ(second.status, 200);
  // Still 1 in total since the start: the second handshake added a cache hit and no chain walk.
  EXPECT_EQ(share->chain_walks - walks, 1);
  EXPECT_EQ(share->cache_hits - hits, 1);
  EXPECT_EQ(trust_->asked(), asked);
  std::string access = AccessLog();
  // nginx writes one line per request, so two newlines mean that both requests reached the server.
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 2) << access;
}

TEST_F(WebRequestTls, APrivateCaOnlyTheStoreHoldsIsTheOnlyOneAccepted) {
  auto own = Serve("good", {"good", "inter"});
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(Fetch(own->Url("/index.html")).error, 0);

  // A CA the library's bundle holds (the handle's and the process's bundle
  // files name it) but the store does not: refused.
  std::string bundle = pki_->Chain("bundle", {"otherroot"});
  // OpenSSL reads this variable for its default trust, and CURLOPT_CAINFO below names the same
  // file for the one transfer. The foreign chain would verify against either, so a refusal shows
  // that only the program's store counts.
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  auto foreign = Serve("foreign", {"foreign"});
  ASSERT_NE(foreign, nullptr);
  // Fetch is not used here because an option has to be set on the transfer handle between
  // submitting the request and running it.
  LogCapture capture(NextLogPath());
  auto request = harness_.Make(foreign->Url("/index.html"));
  ASSERT_TRUE(request->Submit());
  // A queued request has no transfer handle yet: made here, it is the one
  // the pool starts.
  ASSERT_EQ(WebRequest_Prepare(request.get(), nullptr), 0);
  curl_easy_setopt(request->handle, CURLOPT_CAINFO, bundle.c_str());
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  unsetenv("SSL_CERT_FILE");
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), 950);
  EXPECT_EQ(extended, 1);
  EXPECT_NE(Joined(capture).find("Failed to verify certificate chain"), std::string::npos);
  // access_log_ now points to the foreign server, the last one started. An empty log means that
  // the handshake ended before any request was sent.
  EXPECT_EQ(AccessLog(), "");

  // Without any store nothing passes (a certificate not verified before).
  trust_.reset();
  // fresh is served nowhere else. A certificate such as good may already be in the verified cache
  // and would not show what happens without a store.
  auto fresh = Serve("nostore", {"fresh", "inter"});
  ASSERT_NE(fresh, nullptr);
  Result none = Fetch(fresh->Url("/index.html"));
  EXPECT_EQ(none.error, 950);
  EXPECT_NE(none.log.find("Failed to verify certificate chain"), std::string::npos);
}

// One server that must be refused: the label names its folder and the trace, and text is the log
// line that proves which check turned it down.
struct Refusal {
  const char *label;
  std::vector<std::string> chain;
  const char *host; // in the URL; empty: 127.0.0.1
  const char *text;
};

TEST_F(WebRequestTls, RefusedServersGetNoRequestByte) {
  // Each chain departs from a passing one in a single point. In underexpired the leaf is valid and
  // only its issuer has run out; toolong sends 11 certificates, although good with one inter
  // passes elsewhere. Checking the log text matters because all rows end in the same 950/1.
  const Refusal cases[] = {
      {"wronghost", {"otherhost", "inter"}, "", "Failed to validate host [127.0.0.1]"},
      {"expired", {"expired", "inter"}, "", "Failed to verify certificate chain"},
      {"future", {"future", "inter"}, "", "Failed to verify certificate chain"},
      {"selfsigned", {"selfsigned"}, "", "Failed to verify certificate chain"},
      {"notca", {"undernotca", "notca"}, "", "Failed to verify certificate chain"},
      {"nosign", {"undernosign", "nosign"}, "", "Failed to verify certificate chain"},
      {"expiredinter", {"underexpired", "expiredinter"}, "", "Failed to verify certificate chain"},
      // The leaf names another host; a valid certificate for this one follows.
      {"attack", {"otherhost", "good", "inter"}, "", "Failed to validate host [127.0.0.1]"},
      {"otherroot", {"foreign", "otherroot"}, "", "Failed to verify certificate chain"},
      {"toolong",
       {"good", "inter", "inter", "inter", "inter", "inter", "inter", "inter", "inter", "inter",
        "inter"},
       "",
       "Failed to verify certificate chain"},
      {"huge", {"huge", "inter"}, "", "Failed to build certificate"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.label);
    // The server lives for one round of the loop, and the label gives each its own access log, so
    // the empty log checked at the end belongs to this case.
    auto nginx = Serve(c.label, c.chain);
    ASSERT_NE(nginx, nullptr);
    std::string url = nginx->Url("/index.html");
    if (c.host[0] != '\0') url.replace(url.find("127.0.0.1"), 9, c.host);
    Result result = Fetch(url);
    EXPECT_EQ(result.error, 950);
    EXPECT_EQ(result.extended, 1);
    EXPECT_FALSE(result.verified);
    EXPECT_NE(result.log.find(c.text), std::string::npos) << result.log;
    EXPECT_EQ(AccessLog(), "");
  }
}

bool AuthenticationOff() { return false; }

TEST_F(WebRequestTls, TheAuthenticationSwitchDoesNotTurnTheCheckOff) {
  // The hook applies to the whole process. One server that must fail and one that must pass are
  // tried under it: the first shows that the check still runs, the second that it does not simply
  // refuse everything.
  Interop_SetAuthenticateEnabledFunction(AuthenticationOff);
  auto refused = Serve("switchrefused", {"foreign", "otherroot"});
  auto passed = Serve("switchpassed", {"switched", "inter"});
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(passed, nullptr);
  Result no = Fetch(refused->Url("/index.html"));
  Result yes = Fetch(passed->Url("/index.html"));
  // Both fetches are done, so the hook is cleared here for the tests that follow; the fixture does
  // not do it.
  Interop_SetAuthenticateEnabledFunction(nullptr);
  EXPECT_EQ(no.error, 950);
  EXPECT_NE(no.log.find("Failed to verify certificate chain"), std::string::npos);
  EXPECT_EQ(yes.error, 0) << yes.log;
  EXPECT_EQ(yes.status, 200);
}

TEST_F(WebRequestTls, APinnedCertificateInAThumbprintStoreIsTrusted) {
  X509 *cert = X509_Create();
  // This is the certificate that the refusal test sees rejected while only root is trusted. Here
  // the pin alone makes the difference.
  std::string pem = ReadTextFile(pki_->Pem("selfsigned"));
  ASSERT_TRUE(X509_ParsePem(cert, pem.data(), static_cast<int32_t>(pem.size())));
  // A SHA-256 digest has 32 bytes. In Base64 that makes 44 characters, and 45 with the terminator,
  // so the 64 byte text buffer below is large enough.
  uint8_t digest[32];
  ASSERT_TRUE(X509_GetThumbprint(cert, Hash_GetInterfaceByName("SHA256"), digest, sizeof(digest)));
  X509_Release(&cert);
  char text[64] = {};
  int32_t written = 0;
  ASSERT_TRUE(Base64_Encode(digest, sizeof(digest), text, sizeof(text), &written));
  Dictionary *list = Dictionary_Create();
  Dictionary_AddString(list, nullptr, text, nullptr);
  CertStoreThumbprint *pins = CertStoreThumbprint_Create();
  ASSERT_TRUE(CertStoreThumbprint_AddThumbprints(pins, list));
  Dictionary_Release(&list);
  // Dropping the trust leaves no server store set, as the private CA test shows. It must therefore
  // happen before the pins are installed, or it would take them away again.
  trust_.reset();
  CertStore *record = CertStoreThumbprint_GetCertStore(pins);
  ASSERT_TRUE(WebGet_SetServerCertStore(record));
  CertStore_Release(&record);

  auto nginx = Serve("pinned", {"selfsigned"});
  ASSERT_NE(nginx, nullptr);
  Result result = Fetch(nginx->Url("/index.html"));
  // The server store is cleared before the pins are released, so no request can ask a store whose
  // owner is gone.
  WebGet_SetServerCertStore(nullptr);
  CertStoreThumbprint_Release(&pins);
  EXPECT_EQ(result.error, 0) << result.log;
  EXPECT_EQ(result.status, 200);
}

// Certificates that never make it through the library's own parsing are
// refused by the check itself when handed over.
TEST_F(WebRequestTls, MalformedOrMissingChainsEndWithTheCheckError) {
  // The request is never submitted, so nothing has to listen on that port; it only carries the
  // error fields that the direct calls below fill in.
  auto request = harness_.Make("https://127.0.0.1:1/");
  std::string junk = "\x30\x82\x01\x00 not a certificate";
  std::string huge(65 * 1024 + 1, '\x30');
  const uint8_t *one[] = {reinterpret_cast<const uint8_t *>(junk.data())};
  int32_t one_length[] = {static_cast<int32_t>(junk.size())};
  const uint8_t *big[] = {reinterpret_cast<const uint8_t *>(huge.data())};
  int32_t big_length[] = {static_cast<int32_t>(huge.size())};
  // The last two rows both have a count of 0, once with valid arrays and once with null pointers,
  // and must give the same message.
  struct Case {
    const uint8_t *const *ders;
    const int32_t *lengths;
    int32_t count;
    const char *text;
  } cases[] = {
      {one, one_length, 1, "Failed to build certificate"},
      {big, big_length, 1, "Failed to build certificate"},
      {one, one_length, 0, "Certificate data is missing"},
      {nullptr, nullptr, 0, "Certificate data is missing"},
  };
  for (const Case &c : cases) {
    LogCapture capture(NextLogPath());
    // One request serves all cases. Without this reset the 950/1 of the previous round would
    // satisfy the checks even if the call set nothing.
    request->error = 0;
    request->error_ex = 0;
    EXPECT_FALSE(WebRequest_GetCertificates(request.get(), c.ders, c.lengths, c.count));
    EXPECT_EQ(request->error, 950);
    EXPECT_EQ(request->error_ex, 1);
    EXPECT_NE(Joined(capture).find(c.text), std::string::npos) << c.text;
  }
}

TEST_F(WebRequestTls, AServerThatClosesInTheHandshakeIsAConnectFailure) {
  // The port is left at 0, so the system picks one, and getsockname reads it back into address for
  // the URL. The socket listens before the thread starts, so the client can connect even if accept
  // has not been called yet.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t size = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  std::atomic<bool> got_bytes{false};
  // Reads the client's hello, answers half a server hello and closes.
  std::thread server([fd, &got_bytes] {
    int peer = accept(fd, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[4096];
    got_bytes = read(peer, buffer, sizeof(buffer)) > 0;
    const char partial[] = "\x16\x03\x03\x00\x40\x02\x00\x00";
    // The length comes from sizeof less the terminator, 8 bytes, because the data holds zero bytes
    // at which a string function would stop.
    ssize_t sent = write(peer, partial, sizeof(partial) - 1);
    (void)sent;
    close(peer);
  });
  Result result = Fetch("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  // The thread still uses fd in accept, so it is joined before the socket is closed. The join also
  // makes got_bytes final.
  server.join();
  close(fd);
  EXPECT_TRUE(got_bytes);
  // Only a nonzero error is asked for, not a certain code: the connection broke before any
  // certificate could be checked.
  EXPECT_NE(result.error, 0);
  EXPECT_FALSE(result.verified);
}

// The program's own trust, as it starts: the authentication module's "app"
// stores, whose platform store holds the system's anchors (SSL_CERT_FILE
// here). A server under a system anchor passes; one under another root does
// not, and is never sent the request.
TEST_F(WebRequestTls, TheProgramsDefaultStoresTrustTheSystemAnchors) {
  trust_.reset();
  // The anchors file holds root and nothing else, so inter's chain passes and the one under
  // otherroot does not.
  std::string anchors = pki_->Chain("anchors", {"root"});
  setenv("SSL_CERT_FILE", anchors.c_str(), 1);
  // Anchors may already be cached from an earlier read. The flush makes the stores created below
  // read the file that the variable now names.
  Platform_FlushCertificateCache();
  ASSERT_TRUE(Auth_Initialize());
  CertStore *app = nullptr;
  Auth_GetCertStore(&app, "app");
  ASSERT_NE(app, nullptr);
  WebGet_SetServerCertStore(app);
  CertStore_Release(&app);

  auto system = Serve("systemanchor", {"good", "inter"});
  // Started last on purpose of the log: access_log_ then names this server, and the text read
  // after the fetches shows whether it got a request.
  auto foreign = Serve("systemforeign", {"foreign", "otherroot"});
  ASSERT_NE(system, nullptr);
  ASSERT_NE(foreign, nullptr);
  Result yes = Fetch(system->Url("/index.html"));
  Result no = Fetch(foreign->Url("/index.html"));
  std::string refused_log = AccessLog();

  // Undone in reverse: the store leaves the requests before the module that owns it shuts down.
  // The second flush keeps this test's anchors from outliving the variable.
  WebGet_SetServerCertStore(nullptr);
  Auth_Uninitialize();
  unsetenv("SSL_CERT_FILE");
  Platform_FlushCertificateCache();
  EXPECT_EQ(yes.error, 0) << yes.log;
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(no.error, 950);
  EXPECT_NE(no.log.find("Failed to verify certificate chain"), std::string::npos) << no.log;
  EXPECT_EQ(refused_log, "");
}

} // namespace
