// The task types that change what later tasks see: "Macro" (workflow and
// application macros), "URLRedirect" and "URLRedirectMacro" (rules and
// macros of the web layer, checked through the web layer's own rewriting)
// and "Analytics" (analytics fields). Real YAML workflows run in the
// workflow application as the program runs it.
#include "workflow/macro.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/analytics.h"
#include "core/dictionary.h"
#include "core/webget.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "workflow/urlredirect.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Gives a test its own home folder, runtime and workflow. The members are initialised in the order
// they are declared: flow needs runtime and home, and workflow is read out of flow, so reordering
// them would use objects that don't exist yet.
struct EnvironmentFixture : ::testing::Test {
  TempHome home;
  AppRuntime runtime;
  std::unique_ptr<TaskLibWorkflow> flow = std::make_unique<TaskLibWorkflow>(runtime, home.path());
  Workflow *workflow = flow->workflow;

  // The YAML values below use "{appName}", and the expected texts hold "Demo" wherever it is
  // expanded.
  void SetUp() override { Workflow_AddMacro(workflow, "appName", "Demo"); }
  // workflow was taken from flow, so nothing may use it after this reset.
  void TearDown() override { flow.reset(); }
  // Makes a second workflow that no YAML is loaded into. The caller owns it and gives it back with
  // Workflow_Release.
  Workflow *NewWorkflow() {
    Workflow *created = TaskLib_NewWorkflow();
    Workflow_AddMacro(created, "appName", "Demo");
    return created;
  }
  void Load(const std::string &yaml) { ASSERT_TRUE(flow->Load(yaml)); }
  std::string Run(const char *event) { return flow->Run(event); }
  // A macro the target doesn't know stays in the text as written, so a result equal to the input
  // shows that the macro is absent.
  std::string Expand(Workflow *target, const char *text) {
    char buffer[1024];
    Workflow_Expand(target, text, buffer, sizeof(buffer));
    return buffer;
  }
};

// Searches the described result, so a result without the field counts as failed, just like one
// that says false.
bool Succeeded(const std::string &result) {
  return result.find("successful:true") != std::string::npos;
}

// ---- Macro ---------------------------------------------------------------------------------------

TEST_F(EnvironmentFixture, MacrosReachTheirWorkflowOrWithGlobalEveryWorkflow) {
  // The first literal ends inside the quotes of the last value, so that 1100 x's can be joined on
  // before the closing quote.
  Load(R"(global:
  type: Macro
  global: true
  key: channel
  value: "beta-{appName}"
local:
  type: Macro
  key: local
  value: 7
  keyValuePairs: {pairA: "a-{appName}", pairB: 2}
neither:
  type: Macro
  global: true
tooLong:
  type: Macro
  key: long
  value: ")" + std::string(1100, 'x') + "\"\n");
  // Exists before the global task runs, so the task has to reach a workflow other than its own.
  Workflow *other = NewWorkflow();
  EXPECT_TRUE(Succeeded(Run("global")));
  EXPECT_EQ(Expand(other, "{channel}"), "beta-Demo");
  // The logged value is already "beta-Demo", so "{appName}" has been expanded by the time the
  // macro is added.
  EXPECT_EQ(flow->Logged("Adding macro channel=beta-Demo (global)"), 1);

  EXPECT_TRUE(Succeeded(Run("local")));
  // One task may give key/value and keyValuePairs together, and both are applied. The YAML numbers
  // 7 and 2 come out as plain text.
  EXPECT_EQ(Expand(workflow, "{local}|{pairA}|{pairB}"), "7|a-Demo|2");
  EXPECT_EQ(Expand(other, "{local}"), "{local}");

  std::string result = Run("neither");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("key/keyValuePairs argument not defined"), 1);
  // A value of 1100 characters is refused whole rather than cut: "{long}" remains unexpanded
  // afterwards.
  result = Run("tooLong");
  EXPECT_NE(result.find("Task_Error_InvalidArg"), std::string::npos) << result;
  EXPECT_EQ(Expand(workflow, "{long}"), "{long}");
  Workflow_Release(&other);
}

// A document fetched over plain HTTP must be signed: a key of our own signs
// it (python3-jwcrypto) and an application key store holds the public half.
const char kSignedDocumentScript[] = R"(
import base64, json, os, sys, warnings
warnings.simplefilter("ignore")
from jwcrypto import jwk, jws
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
key = rsa.generate_private_key(65537, 2048)
spki = key.public_key().public_bytes(serialization.Encoding.DER,
    serialization.PublicFormat.SubjectPublicKeyInfo)
def served(name, document):
    signer = jws.JWS(json.dumps(document).encode())
    signer.add_signature(jwk.JWK.from_pyca(key), alg="RS256", protected=json.dumps({"alg": "RS256"}))
    with open(os.path.join(sys.argv[1], name), "w") as f: f.write(signer.serialize(compact=True))
served("macros.json", {"fetched": "from-{appName}", "count": 3})
with open(os.path.join(sys.argv[1], "key"), "w") as f: f.write(base64.b64encode(spki).decode())
with open(os.path.join(sys.argv[1], "plain.json"), "w") as f: f.write('{"unsigned": 1}')
)";

TEST_F(EnvironmentFixture, MacrosFromAFetchedDocument) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is missing";
  std::string folder = home.Join("served");
  std::filesystem::create_directories(folder);
  std::string output;
  // The script must finish before the key is read below. It leaves macros.json (signed), key (the
  // public half in base64) and plain.json (unsigned) in the folder.
  ASSERT_TRUE(Python_Run(kSignedDocumentScript, {folder}, "", &output)) << output;
  PythonServer server;
  ASSERT_TRUE(Python_StartFileServer(&server, folder));
  // The store name has to equal the "store: macros" of the tasks, which is how they find the key.
  ASSERT_TRUE(WorkflowApp_AddKeyStore("macros", ReadTextFile(folder + "/key").c_str()));
  // The text is put together here because the addresses come from the server that has just been
  // started.
  Load("fetch:\n  type: Macro\n  store: macros\n  url: \"" + server.Url("/macros.json") +
                     "\"\nunsigned:\n  type: Macro\n  store: macros\n  url: \"" +
                     server.Url("/plain.json") + "\"\nabsent:\n  type: Macro\n  url: \"" +
                     server.Url("/absent.json") + "\"\n");
  std::string result = Run("fetch");
  EXPECT_TRUE(Succeeded(result)) << result;
  // Each top-level member of the document becomes a macro: the string is expanded to "from-Demo"
  // and the number 3 reads as "3".
  EXPECT_EQ(Expand(workflow, "{fetched}|{count}"), "from-Demo|3");
  result = Run("unsigned");
  // plain.json is valid JSON, so the error comes from its missing signature, and its member must
  // not become a macro.
  EXPECT_NE(result.find("Json_Error"), std::string::npos) << result;
  EXPECT_EQ(Expand(workflow, "{unsigned}"), "{unsigned}");
  // The script writes no absent.json, so here the download itself fails.
  result = Run("absent");
  EXPECT_NE(result.find("successful:false"), std::string::npos) << result;
}

// ---- URLRedirect -----------------------------------------------------------------------------

std::string Rewrite(const char *url) {
  char buffer[4096];
  // An URL that no rule touches comes back with "=" in front, which tells it apart from one that
  // was rewritten to the same text.
  if (!WebGet_ApplyRedirectsTo(0, url, buffer, sizeof(buffer))) return std::string("=") + url;
  return buffer;
}

TEST_F(EnvironmentFixture, RedirectRulesRewriteOnlyUrlsThatBeginWithThePrefix) {
  // The rules live in the web layer and not in the workflow, so they are cleared here for the
  // exact count below and again at the end.
  WebGet_ClearRedirects();
  Load(R"(replace:
  type: URLRedirect
  beginsWith: "https://Example.com/a?b"
  replace: "https://mirror.test/$1"
append:
  type: URLRedirect
  beginsWith: ["http://cdn.test/", "http://cdn2.test/"]
  append: "?v=$x"
again:
  type: URLRedirect
  beginsWith: "https://Example.com/a?b"
  replace: "https://second.test/"
symbols:
  type: URLRedirect
  beginsWith: " #$()*+./?[\\^{|"
  replace: "matched"
noText:
  type: URLRedirect
  beginsWith: "http://x.test/"
noPrefix:
  type: URLRedirect
  replace: "y"
)");
  EXPECT_TRUE(Succeeded(Run("replace")));
  // The prefix matches whatever its case, and the replacement takes the place of the whole URL,
  // "/file" included. "$1" arrives as written and isn't read as a capture group.
  EXPECT_EQ(Rewrite("HTTPS://EXAMPLE.COM/a?b/file"), "https://mirror.test/$1");
  EXPECT_EQ(Rewrite("https://exampleXcom/a?b"), "=https://exampleXcom/a?b") << "'.' is literal";
  // The prefix occurs in the query only, so a match that wasn't tied to the start would rewrite
  // this URL.
  EXPECT_EQ(Rewrite("http://other.test/?u=https://example.com/a?b"),
            "=http://other.test/?u=https://example.com/a?b");

  EXPECT_TRUE(Succeeded(Run("append")));
  // Appending keeps the URL and its case and adds the text at the end, again with "$" taken
  // literally.
  EXPECT_EQ(Rewrite("http://cdn.test/app.js"), "http://cdn.test/app.js?v=$x");
  EXPECT_EQ(Rewrite("http://CDN2.test/b"), "http://CDN2.test/b?v=$x");
  int32_t rules = WebGet_GetRedirectCount();
  // One rule from "replace" and two from "append", which makes one for each prefix in its list.
  EXPECT_EQ(rules, 3);

  EXPECT_TRUE(Succeeded(Run("again")));
  EXPECT_EQ(WebGet_GetRedirectCount(), rules) << "the same prefix replaces its rule";
  EXPECT_EQ(Rewrite("https://example.com/a?b"), "https://second.test/");

  // The prefix is made of characters with a meaning in regular expressions; "\\" in the YAML is a
  // single backslash. The second URL has "x" in place of ".", which an unescaped "." would accept.
  EXPECT_TRUE(Succeeded(Run("symbols")));
  EXPECT_EQ(Rewrite(" #$()*+./?[\\^{|tail"), "matched");
  EXPECT_EQ(Rewrite(" #$()*+x/?[\\^{|tail"), "= #$()*+x/?[\\^{|tail");

  std::string result = Run("noText");
  EXPECT_NE(result.find("Task_Error_InvalidArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("append/replace argument invalid or not defined"), 1);
  result = Run("noPrefix");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("beginsWith argument not defined"), 1);

  // The rule's name is fixed by the prefix's SHA-1.
  char name[64], pattern[256], replacement[256];
  ASSERT_TRUE(UrlRedirect_MakeRule("abc", nullptr, "x", name, sizeof(name), pattern,
                                   sizeof(pattern), replacement, sizeof(replacement)));
  // "URLRedirectTask_" is followed by the 40 hex digits of the SHA-1 of "abc". The same prefix
  // thus gives the same name, which is why "again" replaced a rule instead of adding one.
  EXPECT_STREQ(name, "URLRedirectTask_a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_STREQ(pattern, "^(abc.*)");
  WebGet_ClearRedirects();
}

TEST_F(EnvironmentFixture, RedirectMacrosGoToTheWebLayer) {
  Load(R"(web:
  type: URLRedirectMacro
  keyValuePairs: {cdnHost: "{appName}.cdn.test", region: eu}
none:
  type: URLRedirectMacro
)");
  EXPECT_TRUE(Succeeded(Run("web")));
  char out[256];
  // These macros are read back with WebGet_ExpandMacros, not through the workflow. "{appName}" is
  // already "Demo" in what the web layer holds.
  ASSERT_TRUE(WebGet_ExpandMacros("https://{cdnHost}/{region}", out, sizeof(out)));
  EXPECT_STREQ(out, "https://Demo.cdn.test/eu");
  EXPECT_EQ(flow->Logged("Adding url redirect macro cdnHost = Demo.cdn.test"), 1);
  std::string result = Run("none");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("keyValuePairs/key argument not defined"), 1);
}

// ---- Analytics -----------------------------------------------------------------------------

TEST_F(EnvironmentFixture, AnalyticsValuesKeepTheirKind) {
  Load(R"(count:
  type: Analytics
  key: count
  value: 5
label:
  type: Analytics
  key: label
  value: "{appName}"
everywhere:
  type: Analytics
  global: true
  keyValuePairs: {channel: "{appName}-beta"}
none:
  type: Analytics
)");
  EXPECT_TRUE(Succeeded(Run("count")));
  EXPECT_TRUE(Succeeded(Run("label")));
  // The description puts strings in quotes and leaves numbers bare, so count:5 shows that the
  // value is still a number.
  std::string fields = TestDict_Describe(Workflow_GetAnalytics(workflow));
  EXPECT_NE(fields.find("count:5"), std::string::npos) << fields;
  EXPECT_NE(fields.find("label:\"{appName}\""), std::string::npos) << "as written: " << fields;
  // With "global" the value goes to the shared extra fields and is expanded first, while "label"
  // above kept its "{appName}" in the workflow's own fields.
  EXPECT_TRUE(Succeeded(Run("everywhere")));
  std::string extra = TestDict_Describe(Analytics_GetExtraFields());
  EXPECT_NE(extra.find("channel:\"Demo-beta\""), std::string::npos) << extra;
  // The extra fields don't belong to this workflow, so the entry is taken out by hand to keep it
  // from later tests.
  Dictionary_Remove(Analytics_GetExtraFields(), "channel");
  std::string result = Run("none");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
}

} // namespace
