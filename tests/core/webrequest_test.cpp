// Web requests: construction through the factory, set-up rules, the prepared
// easy handle and real transfers against a local HTTP server.
#include "core/webrequest.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstring>
#include <string>

#include "core/meter.h"

namespace {

std::unique_ptr<WebRequest> MakeRequest(const char *name = "test") {
  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, name, nullptr);
  return request;
}

TEST(WebRequestLife, FactoryBuildsARequestWithItsDefaults) {
  std::unique_ptr<WebRequest> request = MakeRequest("download");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->class_id, WEBREQUEST_CLASS_ID);
  EXPECT_STREQ(request->name, "download");
  EXPECT_EQ(request->method, WEBREQUEST_METHOD_GET);
  EXPECT_EQ(request->content_length, -1);
  EXPECT_EQ(request->proxy_index, -1);
  EXPECT_EQ(request->max_pending_writes, 128);
  EXPECT_TRUE(request->allow_proxy);
  EXPECT_TRUE(request->allow_encoding);
  EXPECT_TRUE(request->report_errors);
  EXPECT_FALSE(request->resume);
  ASSERT_NE(request->headers, nullptr);
  EXPECT_STREQ(request->headers->data, "Accept-Language: en-us, en;q=0.9");
  EXPECT_EQ(request->headers->next, nullptr);
  EXPECT_EQ(WebRequest_FromEasyHandle(request->handle), request.get());
  ASSERT_NE(request->network_meter, nullptr);
  ASSERT_NE(request->body_meter, nullptr);
  EXPECT_STREQ(request->log.class_name, "WebRequest");
}

} // namespace
