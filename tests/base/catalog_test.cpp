// Catalogs served by a real local HTTP server: the URL of a base with
// remote and local ids (percent-encoded, so an id cannot add segments, a
// query or a fragment), the fall-back from a missing delta catalog to the
// plain one without the owner hearing of it, documents that lack a usable
// "id" or a "metafile" failing with (976, 0) unless the owner's catalog
// callback mends them, and the members read from a loaded catalog.
#include "base/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/linux/clock.h"
#include "core/webget.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/webpool_harness.h"

namespace {

using Codes = std::pair<int32_t, int32_t>;

// One entry for each call of OnResult, so an empty vector proves that a failed load was kept from
// the owner.
struct Owner {
  std::vector<Codes> calls;
};

// Keeps the code and the extended code and answers a resume time 30 seconds ahead. That is longer
// than a test runs, so a catalog whose failure came through here stays not loaded until it is
// reset or loaded again.
int32_t OnResult(AsyncHTTP *, void *user, int32_t, int32_t, int32_t code, int32_t code_ex, double *resume) {
  static_cast<Owner *>(user)->calls.push_back({code, code_ex});
  *resume = Time_GetMonotonicSeconds() + 30;
  return 3;
}

// Needs no server: Catalog_BuildUrl works on strings alone, and each row checks the result, the
// text and the delta flag together.
TEST(CatalogUrlTest, BaseUrlsNameTheCatalogByRemoteAndLocalId) {
  struct Case {
    const char *name;
    const char *url;
    const char *remote;
    const char *local;
    // What the caller asks for; delta_catalog below is what the built URL turned out to be. The
    // two differ when the local id is empty or equals the remote id up to case, or when the URL
    // already names a .json document.
    bool delta;
    int32_t result;
    const char *expected;
    bool delta_catalog;
  };
  // The encoding row traced: "a b?#%" becomes "a%20b%3F%23%25" and "x/y" becomes "x%2Fy", so each
  // id stays one path segment. The percent sign is encoded too, otherwise an id holding "%2F"
  // could not be told from one holding a slash.
  const Case cases[] = {
      {"a .json URL is used as it is", "http://h/x/Cat.JSON", "", "A", true, CATALOG_URL_OK, "http://h/x/Cat.JSON", false},
      {"delta form", "http://h/base", "B", "A", true, CATALOG_URL_OK, "http://h/base/B/A/catalog.json", true},
      {"a slash is not doubled", "http://h/base/", "B", "A", true, CATALOG_URL_OK, "http://h/base/B/A/catalog.json", true},
      {"plain when delta is not asked", "http://h/base", "B", "A", false, CATALOG_URL_OK, "http://h/base/B/catalog.json", false},
      {"local id equal up to case", "http://h/base", "Set", "sET", true, CATALOG_URL_OK, "http://h/base/Set/catalog.json", false},
      {"no local id", "http://h/base", "B", "", true, CATALOG_URL_OK, "http://h/base/B/catalog.json", false},
      {"ids are percent-encoded", "file:///srv/c", "a b?#%", "x/y", true, CATALOG_URL_OK,
       "file:///srv/c/a%20b%3F%23%25/x%2Fy/catalog.json", true},
      {"no remote id for a base", "http://h/base", "", "A", true, CATALOG_URL_NO_REMOTE_ID, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[CATALOG_URL_SIZE];
    // Starts as the opposite of the expected value, so a flag that Catalog_BuildUrl leaves
    // unwritten fails the check, in the row without a remote id as well.
    bool delta_catalog = !c.delta_catalog;
    EXPECT_EQ(Catalog_BuildUrl(c.url, c.remote, c.local, c.delta, buffer, sizeof(buffer), &delta_catalog), c.result);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(delta_catalog, c.delta_catalog);
  }
  // A URL that does not fit is no URL.
  char small[32];
  // The whole URL would take 50 characters and a terminator, against a buffer of 32. The buffer
  // must come back empty, not cut, because a cut URL could name another document.
  bool delta_catalog = true;
  EXPECT_EQ(Catalog_BuildUrl("http://h/base", "a-rather-long-remote-id", "", true, small, sizeof(small), &delta_catalog),
            CATALOG_URL_TOO_LONG);
  EXPECT_STREQ(small, "");
}

// This test decides which failures start the fall-back to the plain catalog. For OS and network
// errors the first code is not enough: the extended code separates a missing document from other
// failures, as with OS 2 and 3 against 5.
TEST(CatalogUrlTest, MissingDocumentsAreTold) {
  EXPECT_TRUE(Catalog_IsMissingError(404, 0));
  EXPECT_TRUE(Catalog_IsMissingError(WEBGET_ERROR_OS, 2));
  EXPECT_TRUE(Catalog_IsMissingError(WEBGET_ERROR_OS, 3));
  EXPECT_TRUE(Catalog_IsMissingError(WEBGET_ERROR_NETWORK, 37));
  EXPECT_FALSE(Catalog_IsMissingError(WEBGET_ERROR_OS, 5));
  EXPECT_FALSE(Catalog_IsMissingError(WEBGET_ERROR_NETWORK, 7));
  EXPECT_FALSE(Catalog_IsMissingError(500, 0));
}

// The handler answers from documents_ and notes each request in targets_. The test body uses both
// as well, so every access goes through lock_.
class CatalogTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    catalog_ = Catalog_Create();
    Catalog_SetResultCallback(catalog_, &owner_, OnResult);
    server_.SetHandler([this](const HttpTestRequest &request) {
      std::lock_guard<std::mutex> guard(lock_);
      // Noted before the lookup, so requests for documents that do not exist are seen too, and in
      // the encoded form in which they were sent.
      targets_.push_back(request.target);
      HttpTestResponse response;
      auto found = documents_.find(request.target);
      if (found == documents_.end()) {
        response.status = missing_status_;
        return response;
      }
      response.body = found->second;
      response.headers = {{"Content-Type", "application/json"}};
      return response;
    });
  }
  void TearDown() override {
    // The reverse of SetUp: the catalog goes first, then the queued events, and the worker last,
    // so neither of them outlives what it was started with.
    Catalog_Release(&catalog_);
    EventQueue_Flush(nullptr);
    IOWorker_Uninit();
  }
  void Serve(const std::string &target, const std::string &document) {
    std::lock_guard<std::mutex> guard(lock_);
    documents_[target] = document;
  }
  // Builds the URL for the base "/base" as the repository does, loads it and
  // waits; the load's codes.
  Codes Load(const char *remote, const char *local) {
    char url[CATALOG_URL_SIZE];
    bool delta = false;
    // The catalog's own flag is the wish for a delta catalog. Once a fall-back has cleared it, the
    // same call with the same ids builds the plain URL.
    EXPECT_EQ(Catalog_BuildUrl(server_.Url("/base").c_str(), remote, local, Catalog_IsDeltaCatalog(catalog_), url,
                               sizeof(url), &delta),
              CATALOG_URL_OK);
    Catalog_SetDeltaCatalog(catalog_, delta);
    // Off for a delta catalog, which still has the plain one behind it. This does not silence the
    // result callback: a delta catalog answered with 500 still reaches OnResult.
    Catalog_SetReportError(catalog_, !delta);
    return LoadUrl(url);
  }
  // Leaves the delta flag as it is, so a test that calls this directly sets the flag itself when
  // it matters.
  Codes LoadUrl(const std::string &url) {
    EXPECT_TRUE(Catalog_Load(catalog_, url.c_str(), false));
    EXPECT_TRUE(harness_.PumpUntil([&] { return !Catalog_IsBusy(catalog_); }));
    // Events may still be queued when the catalog stops being busy; they are worked off before a
    // test looks at the codes and at owner_.
    EventQueue_Flush(nullptr);
    Codes codes{-1, -1};
    AsyncHTTP_GetError(&catalog_->http, &codes.first, &codes.second);
    return codes;
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on.
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> guard(lock_);
    return targets_;
  }

  WebPoolHarness harness_;
  HttpTestServer server_;
  Catalog *catalog_ = nullptr;
  Owner owner_;
  std::mutex lock_;
  std::map<std::string, std::string> documents_;
  std::vector<std::string> targets_;
  int missing_status_ = 404;
};

const char kPlain[] = "{\"id\": \"B\", \"metafile\": \"http://h/B/metafile.json\", \"config\": {\"requests\": 4}}";

TEST_F(CatalogTest, AMissingDeltaCatalogFallsBackToThePlainOne) {
  Serve("/base/B/catalog.json", kPlain);
  EXPECT_TRUE(Catalog_IsDeltaCatalog(catalog_));
  // The delta catalog answers 404: the load ends, unsuccessful, and the
  // owner hears nothing of it.
  EXPECT_EQ(Load("B", "A").first, 404);
  EXPECT_TRUE(Catalog_IsLoaded(catalog_));
  EXPECT_FALSE(Catalog_IsSuccess(catalog_));
  // The cleared flag is the whole memory of the fall-back; the next Load reads it.
  EXPECT_FALSE(Catalog_IsDeltaCatalog(catalog_));
  EXPECT_TRUE(owner_.calls.empty());
  // The next attempt asks for the plain catalog.
  EXPECT_EQ(Load("B", "A"), Codes(0, 0));
  EXPECT_TRUE(Catalog_IsSuccess(catalog_));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/base/B/A/catalog.json", "/base/B/catalog.json"}));
  char id[CATALOG_ID_SIZE];
  EXPECT_TRUE(Catalog_GetId(catalog_, id, sizeof(id)));
  EXPECT_STREQ(id, "B");
  EXPECT_STREQ(Catalog_GetMetafile(catalog_), "http://h/B/metafile.json");
  Dictionary *config = Catalog_GetConfig(catalog_);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(TestDict_Describe(config), "{requests:4}");
  // A reset asks for the delta catalog again.
  Catalog_Reset(catalog_);
  EXPECT_TRUE(Catalog_IsDeltaCatalog(catalog_));
  EXPECT_FALSE(Catalog_IsLoaded(catalog_));
}

TEST_F(CatalogTest, AMissingLocalDeltaCatalogFallsBackToo) {
  TempTree tree;
  tree.Write("B/catalog.json", kPlain);
  const std::string &base = tree.root();
  char url[CATALOG_URL_SIZE];
  bool delta = false;
  ASSERT_EQ(Catalog_BuildUrl(("file://" + base).c_str(), "B", "A", true, url, sizeof(url), &delta), CATALOG_URL_OK);
  ASSERT_TRUE(delta);
  Catalog_SetDeltaCatalog(catalog_, true);
  // The exact code is left open, since a file URL has no HTTP status; what matters is that the
  // failure counts as missing.
  EXPECT_NE(LoadUrl(url).first, 0);
  EXPECT_TRUE(Catalog_IsLoaded(catalog_));
  EXPECT_FALSE(Catalog_IsDeltaCatalog(catalog_));
  EXPECT_TRUE(owner_.calls.empty());
  ASSERT_EQ(Catalog_BuildUrl(("file://" + base).c_str(), "B", "A", false, url, sizeof(url), &delta), CATALOG_URL_OK);
  EXPECT_EQ(LoadUrl(url), Codes(0, 0));
  EXPECT_STREQ(Catalog_GetMetafile(catalog_), "http://h/B/metafile.json");
}

// A 500 does not say that the delta catalog is absent, so the flag stays set and the next attempt
// would ask for the delta form again.
TEST_F(CatalogTest, ADeltaCatalogThatFailsOtherwiseReachesTheOwner) {
  missing_status_ = 500;
  EXPECT_EQ(Load("B", "A").first, 500);
  ASSERT_EQ(owner_.calls.size(), 1u);
  EXPECT_EQ(owner_.calls[0].first, 500);
  EXPECT_TRUE(Catalog_IsDeltaCatalog(catalog_));
  EXPECT_FALSE(Catalog_IsLoaded(catalog_));
}

TEST_F(CatalogTest, IdsInTheUrlArePercentEncoded) {
  Serve("/base/set%20one%3F/v%2F1/catalog.json",
        "{\"id\": \"set one?\", \"metafile\": \"m.json\"}");
  EXPECT_EQ(Load("set one?", "v/1"), Codes(0, 0));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/base/set%20one%3F/v%2F1/catalog.json"}));
}

TEST_F(CatalogTest, DocumentsWithoutAUsableIdOrMetafileFailWith976) {
  const std::pair<const char *, const char *> cases[] = {
      {"no id", "{\"metafile\": \"m.json\"}"},
      {"no metafile", "{\"id\": \"B\"}"},
      {"id not a String", "{\"id\": 7, \"metafile\": \"m.json\"}"},
      {"metafile not a String", "{\"id\": \"B\", \"metafile\": {}}"},
      {"id with a slash", "{\"id\": \"B/..\", \"metafile\": \"m.json\"}"},
      {"id with a backslash", "{\"id\": \"B\\\\x\", \"metafile\": \"m.json\"}"},
      {"id of two dots", "{\"id\": \"..\", \"metafile\": \"m.json\"}"},
      {"empty id", "{\"id\": \"\", \"metafile\": \"m.json\"}"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    owner_.calls.clear();
    // A target of its own for each row, so no row can be answered with the document of another.
    std::string target = "/doc" + std::to_string(++n) + ".json";
    Serve(target, c.second);
    // Clears the failure of the row before, so the state checked below comes from this load.
    Catalog_Reset(catalog_);
    EXPECT_EQ(LoadUrl(server_.Url(target)), Codes(WEBGET_ERROR_INVALID_CONTENT, 0));
    EXPECT_EQ(owner_.calls, (std::vector<Codes>{{WEBGET_ERROR_INVALID_CONTENT, 0}}));
    EXPECT_FALSE(Catalog_IsLoaded(catalog_));
  }
}

// The document lacks "metafile" and would fail with 976 as served. The load succeeds only because
// the callback runs before the members are checked.
TEST_F(CatalogTest, TheCatalogCallbackMayMendTheDocumentFirst) {
  Serve("/c.json", "{\"id\": \"B\"}");
  Catalog_SetCatalogCallback(catalog_, nullptr, [](Catalog *, void *, Dictionary *document, int32_t *) {
    Dictionary_SetString(Dictionary_Unwrap(document), "metafile", "from-callback.json");
  });
  EXPECT_EQ(LoadUrl(server_.Url("/c.json")), Codes(0, 0));
  EXPECT_STREQ(Catalog_GetMetafile(catalog_), "from-callback.json");
  // A ".json" URL is no delta catalog: a 404 there is the owner's.
  Catalog_Reset(catalog_);
  char url[CATALOG_URL_SIZE];
  // Starts true, so Catalog_BuildUrl has to clear it; with the flag left set the 404 would be
  // taken for a missing delta catalog and hidden from the owner.
  bool delta = true;
  ASSERT_EQ(Catalog_BuildUrl(server_.Url("/gone.json").c_str(), "", "A", true, url, sizeof(url), &delta), CATALOG_URL_OK);
  Catalog_SetDeltaCatalog(catalog_, delta);
  EXPECT_EQ(LoadUrl(url).first, 404);
  EXPECT_EQ(owner_.calls, (std::vector<Codes>{{404, 0}}));
}

} // namespace
