#include "core/webserver.h"

#include <gtest/gtest.h>

namespace {

TEST(WebServerTest, StatusTextsOfTheTableAndEmptyOtherwise) {
  struct Case {
    int32_t status;
    const char *text;
  };
  const Case cases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {302, "Moved Temporarily"},
      {304, "Not Modified"},
      {401, "Authorization Required"},
      {404, "Object Not Found"},
      {416, "Requested Range Not Satisfiable"},
      {509, "Bandwidth Limit Exceeded"},
      {0, ""},
      {405, ""},
      {100, ""},
      {-1, ""},
      {999, ""},
  };
  for (const Case &c : cases) EXPECT_STREQ(WebServer_GetStatusText(c.status), c.text) << c.status;
}

} // namespace
