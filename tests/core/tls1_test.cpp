// The minimum TLS version: texts of the configuration and the clamp of the
// stored value.
#include "core/tls1.h"

#include <gtest/gtest.h>

namespace {

TEST(TlsVersionTest, TextsOfTheConfiguration) {
  struct Case {
    const char *text;
    int32_t value;
  };
  const Case cases[] = {{"1.0", 4}, {"1.1", 5}, {"1.2", 6}, {"1.3", 0},  {"1", 0},
                        {"1.00", 0}, {" 1.2", 0}, {"", 0},  {nullptr, 0}};
  for (const Case &c : cases) EXPECT_EQ(TlsVersion_FromText(c.text), c.value) << (c.text ? c.text : "NULL");
}

TEST(TlsVersionTest, StoredValueIsClampedAndAnUnknownTextChangesNothing) {
  struct Case {
    int32_t set;
    int32_t stored;
  };
  const Case cases[] = {{5, 5}, {9, 6}, {6, 6}, {3, 4}, {-1, 4}, {4, 4}};
  int32_t value = 0;
  for (const Case &c : cases) {
    EXPECT_TRUE(TlsVersion_SetMinimum(c.set));
    ASSERT_TRUE(TlsVersion_GetMinimum(&value));
    EXPECT_EQ(value, c.stored) << c.set;
  }
  // The configuration applies a text only when it names a version.
  ASSERT_TRUE(TlsVersion_SetMinimum(5));
  int32_t parsed = TlsVersion_FromText("1.3");
  if (parsed > 0) TlsVersion_SetMinimum(parsed);
  ASSERT_TRUE(TlsVersion_GetMinimum(&value));
  EXPECT_EQ(value, 5);
  TlsVersion_SetMinimum(4);
}

} // namespace
