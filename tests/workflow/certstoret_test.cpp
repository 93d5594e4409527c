// The "CertStoreLoad" task type in the workflow application as the program
// runs it: a key set and a thumbprint list made by python3-jwcrypto and
// python3-cryptography, served by python3's http.server on 127.0.0.1,
// loaded into a workflow's store table and then used to verify documents
// signed outside the program.
#include "workflow/certstoret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/auth.h"
#include "core/certstorei.h"
#include "core/certstoretable.h"
#include "tests/support/python_tool.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Writes into the folder given: "jwks.json" (an RSA key set) and "rs256"
// (a JWS its key signed), "thumbs.json" (the SHA-256 thumbprint of a CA) and
// "es256" (a JWS whose x5c chain ends at that CA), "empty.json" and "bad.json".
// The served documents are themselves signed, as documents fetched over
// plain HTTP must be, by a key whose SubjectPublicKeyInfo goes to "fetch.key".
const std::string kDocumentsScript = std::string(kPythonJwsPrelude) + R"(
out = sys.argv[1]
def write(name, text):
    with open(os.path.join(out, name), "w") as f: f.write(text)

fetch_key = rsa.generate_private_key(65537, 2048)
write("fetch.key", b64(fetch_key.public_key().public_bytes(serialization.Encoding.DER,
    serialization.PublicFormat.SubjectPublicKeyInfo)))
def served(name, document): write(name, sign(fetch_key, "RS256", {}, json.dumps(document)))

rsa_key = rsa.generate_private_key(65537, 2048)
public = jwk.JWK.from_pyca(rsa_key.public_key())
entry = json.loads(public.export_public())
entry.update(kid="docs-1", use="sig", alg="RS256")
served("jwks.json", {"keys": [entry]})
write("rs256", sign(rsa_key, "RS256", {"kid": "docs-1"}))
ca_key = ec.generate_private_key(ec.SECP256R1())
leaf_key = ec.generate_private_key(ec.SECP256R1())
ca = cert("Vendor Root", "Vendor Root", ca_key, ca_key, True)
leaf = cert("Vendor Docs", "Vendor Root", leaf_key, ca_key, False)
served("thumbs.json", [b64(hashlib.sha256(der(ca)).digest())])
write("es256", sign(leaf_key, "ES256", {"x5c": [b64(der(leaf)), b64(der(ca))]}))
served("empty.json", {"keys": []})
served("bad.json", ["abc", "not base64 at all!"])
write("malformed.json", "{\"keys\": [")
write("deep.json", sign(fetch_key, "RS256", {}, "[" * 5000 + "]" * 5000))
write("huge.json", sign(fetch_key, "RS256", {}, "[" + "1," * (1024 * 1024)))
)";

// Declaration order matters, as members are built from top to bottom: flow takes runtime and the
// path of home, and workflow is a pointer borrowed from flow.
struct CertStoreFixture : ::testing::Test {
  TempHome home;
  AppRuntime runtime;
  std::unique_ptr<TaskLibWorkflow> flow = std::make_unique<TaskLibWorkflow>(runtime, home.path());
  Workflow *workflow = flow->workflow;
  PythonServer server;
  std::string folder;

  // The steps build on each other: the script fills the folder, the server offers it, and the
  // script's fetch.key becomes the key store "fetch" that the YAML tasks name to check what they
  // download. A skip here leaves out the test body, but TearDown still runs.
  void SetUp() override {
    if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is missing";
    folder = home.Join("served");
    std::filesystem::create_directories(folder);
    std::string output;
    ASSERT_TRUE(Python_Run(kDocumentsScript, {folder}, "", &output)) << output;
    ASSERT_TRUE(Python_StartFileServer(&server, folder));
    ASSERT_TRUE(WorkflowApp_AddKeyStore("fetch", ReadTextFile(folder + "/fetch.key").c_str()));
  }
  void TearDown() override {
    // The workflow is released while the runtime and home folder it was built on still exist. The
    // Auth switch is process-wide state, so it is left on for the next test.
    flow.reset();
    Auth_SetEnabled(true);
  }
  std::string Run(const char *event) { return flow->Run(event); }
  // CertStoreTable_Find returns a reference that the caller has to give back, so the store is
  // released here and only the answer is kept. A workflow without a table counts as having no
  // store.
  bool HasStore(const char *name) {
    if (Workflow_GetCertStoreTable(workflow) == nullptr) return false;
    CertStore *store = CertStoreTable_Find(Workflow_GetCertStoreTable(workflow), name);
    if (store == nullptr) return false;
    CertStore_Release(&store);
    return true;
  }
  // ASSERT_TRUE works only in a function that returns void, so loading is wrapped here and not
  // checked through a return value.
  void Load(const std::string &yaml) { ASSERT_TRUE(flow->Load(yaml)); }
};

TEST_F(CertStoreFixture, LoadedStoresVerifyLaterDocuments) {
  // Each task loads a different document. bad.json is signed like the good ones, so it gets
  // through the fetch and fails only when the store is built from it. "missing" has no name, which
  // is reported ahead of its absent file.
  Load("keys:\n  type: CertStoreLoad\n  store: fetch\n  name: docs\n  url: \"" + server.Url("/jwks.json") +
       "\"\nthumbs:\n  type: CertStoreLoad\n  store: fetch\n  name: vendor\n  url: \"" +
       server.Url("/thumbs.json") + "\"\nempty:\n  type: CertStoreLoad\n  store: fetch\n  name: none\n  url: \"" +
       server.Url("/empty.json") + "\"\nbad:\n  type: CertStoreLoad\n  store: fetch\n  name: broken\n  url: \"" +
       server.Url("/bad.json") + "\"\nmissing:\n  type: CertStoreLoad\n  url: \"" +
       server.Url("/absent.json") + "\"\n");
  std::string result = Run("keys");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("Add JWKS certificate store (docs)"), 1);
  result = Run("thumbs");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("Add thumbprint certificate store (vendor)"), 1);

  CertStoreTable *table = Workflow_GetCertStoreTable(workflow);
  std::string rs256 = ReadTextFile(folder + "/rs256");
  std::string es256 = ReadTextFile(folder + "/es256");
  // rs256 names the key "docs-1" found in the docs key set, while es256 brings a certificate chain
  // ending at the CA whose thumbprint is in vendor. Swapping the stores must fail both ways, which
  // shows that the named store decides and not the table as a whole.
  EXPECT_TRUE(WorkflowApp_VerifyJws(rs256.c_str(), table, "docs"));
  EXPECT_TRUE(WorkflowApp_VerifyJws(es256.c_str(), table, "vendor"));
  EXPECT_FALSE(WorkflowApp_VerifyJws(es256.c_str(), table, "docs"));
  EXPECT_FALSE(WorkflowApp_VerifyJws(rs256.c_str(), table, "vendor"));

  result = Run("empty");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_TRUE(HasStore("none"));
  // An empty key set is a valid store that is added under its name, but it verifies nothing.
  EXPECT_FALSE(WorkflowApp_VerifyJws(rs256.c_str(), table, "none"));

  result = Run("bad");
  EXPECT_NE(result.find("CertStore_Error_Load"), std::string::npos) << result;
  EXPECT_FALSE(HasStore("broken"));
  result = Run("missing");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("\"name\" argument not defined"), 1);
}

// Malformed documents, one nested 5000 deep and a 2 MB one that never
// closes, fail with the fetch's own errors.
TEST_F(CertStoreFixture, MalformedDeepAndHugeDocumentsAddNothing) {
  // One word serves as task name, store name and file name, so the loop below can run "deep",
  // fetch deep.json and look for a store called deep.
  std::string yaml;
  for (const char *name : {"malformed", "deep", "huge"})
    yaml += std::string(name) + ":\n  type: CertStoreLoad\n  store: fetch\n  name: " + name +
            "\n  url: \"" + server.Url(std::string("/") + name + ".json") + "\"\n";
  Load(yaml);
  for (const char *name : {"malformed", "deep", "huge"}) {
    SCOPED_TRACE(name);
    // malformed.json is written unsigned. deep.json and huge.json carry a good signature from the
    // fetch key, so a wrong signature is not why those two are refused.
    std::string result = Run(name);
    EXPECT_NE(result.find("successful:false"), std::string::npos) << result;
    // CertStore_Error_Load is the error bad.json gets after a successful fetch; its absence here
    // places the failure earlier.
    EXPECT_EQ(result.find("CertStore_Error_Load"), std::string::npos) << "the fetch failed first";
    EXPECT_FALSE(HasStore(name));
  }
}

TEST_F(CertStoreFixture, FailedFetchesAndLongUrlsAddNothing) {
  // The path of "long" alone has 8201 characters. The task must end with InvalidArg after logging
  // the truncation, not go on to fetch the shortened address, and must leave no store behind.
  Load("absent:\n  type: CertStoreLoad\n  store: fetch\n  name: gone\n  url: \"" + server.Url("/absent.json") +
       "\"\nlong:\n  type: CertStoreLoad\n  store: fetch\n  name: long\n  url: \"" +
       server.Url("/" + std::string(8200, 'a')) + "\"\nnoUrl:\n  type: CertStoreLoad\n  store: fetch\n  name: x\n");
  std::string result = Run("absent");
  EXPECT_NE(result.find("successful:false"), std::string::npos) << result;
  EXPECT_FALSE(HasStore("gone"));
  result = Run("long");
  EXPECT_NE(result.find("Task_Error_InvalidArg"), std::string::npos) << result;
  // At least one match is asked for, so the test does not depend on how often the truncation is
  // logged.
  EXPECT_GE(flow->Logged("Url is too long - truncated"), 1);
  EXPECT_FALSE(HasStore("long"));
  result = Run("noUrl");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("\"url\" argument not defined"), 1);
}

} // namespace
