// The script-call glue: compile-time method hashes against the runtime CRC-32,
// the method read-out, typed parameters with their messages, and Base64
// buffers. Calls are built the way the registry builds them: parsed from the
// JSON a page sends, with the hidden "methodHash" added.
#include "core/apigen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/crc.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// The check value of the standard CRC-32, computed by the compiler.
static_assert(ApiGen_MethodHash("123456789") == 0xCBF43926u);
static_assert(ApiGen_MethodHash("") == 0u);

// A parsed call: the document's root object, with "methodHash" added as the
// registry adds it.
class Call {
public:
  explicit Call(const char *json) {
    root_ = Dictionary_Create();
    JSON *reader = Json_Create();
    Json_SetDictionary(reader, root_);
    parsed_ = Json_ReadString(reader, json);
    Json_Release(&reader);
    call_ = Dictionary_Unwrap(root_);
    const char *method = nullptr;
    int32_t length = 0;
    int32_t kind = 0;
    if (Dictionary_GetKind(call_, "method", &kind) && kind == DICTIONARY_KIND_STRING &&
        Dictionary_GetText(call_, "method", &method, &length))
      Dictionary_SetInt64(call_, "#methodHash", Crc_Compute(0, method, length));
  }
  ~Call() { Dictionary_Release(&root_); }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  Dictionary *get() const { return call_; }
  bool parsed() const { return parsed_; }

private:
  Dictionary *root_ = nullptr;
  Dictionary *call_ = nullptr;
  bool parsed_ = false;
};

// A log capture whose file exists from the start, so that a capture in which
// nothing is logged reads its own empty file rather than an earlier one.
class Capture : public LogCapture {
public:
  explicit Capture(const std::string &path) : LogCapture(path) { Debug_Print("capture"); }
};

class ApiGenTest : public ::testing::Test {
protected:
  // A fresh log file for each capture: lines never carry over.
  std::string NextLog() { return home_.Join("log" + std::to_string(++logs_) + ".log"); }

  TempHome home_;
  int logs_ = 0;
};

// ---- Method hashes ----------------------------------------------------------------

TEST(ApiGenHash, CompileTimeHashEqualsRuntimeCrc) {
  // Names of every shape a script method has, and the awkward bytes.
  constexpr uint32_t kCompiled[] = {
      ApiGen_MethodHash("a"),          ApiGen_MethodHash("abc"),
      ApiGen_MethodHash("getValue"),   ApiGen_MethodHash("setStringParameterWithLongName"),
      ApiGen_MethodHash("\xC3\xA9t\xC3\xA9"), ApiGen_MethodHash("with space"),
  };
  const char *names[] = {"a", "abc", "getValue", "setStringParameterWithLongName",
                         "\xC3\xA9t\xC3\xA9", "with space"};
  for (size_t i = 0; i < std::size(names); i++)
    EXPECT_EQ(kCompiled[i], Crc_Compute(0, names[i], static_cast<int64_t>(std::strlen(names[i]))))
        << names[i];
}

TEST(ApiGenHash, RuntimeFormAgreesOnRandomDataAndContinuation) {
  std::mt19937 random(7);
  for (size_t length : {0u, 1u, 3u, 15u, 256u, 4099u}) {
    std::vector<char> data(length + 1); // never an empty vector's NULL data
    for (char &byte : data) byte = static_cast<char>(random());
    uint32_t expected = Crc_Compute(0, data.data(), static_cast<int64_t>(length));
    EXPECT_EQ(ApiGen_Crc32(data.data(), length), expected) << length;
    // Continuing from a part gives the CRC of the whole.
    size_t half = length / 2;
    uint32_t first = ApiGen_Crc32(data.data(), half);
    EXPECT_EQ(ApiGen_Crc32(data.data() + half, length - half, first), expected) << length;
  }
}

// ---- The method of a call ----------------------------------------------------------

TEST_F(ApiGenTest, MethodIsReadWithItsHash) {
  Call call(R"({"method": "getValue", "x": 1})");
  const char *method = nullptr;
  EXPECT_EQ(ApiGen_GetMethod(call.get(), "Platform", &method), ApiGen_MethodHash("getValue"));
  EXPECT_STREQ(method, "getValue");

  // Hashes with the top bit set come back whole (the low 32 bits of the Int64).
  Call high(R"({"method": "x"})");
  Dictionary_SetInt64(high.get(), "#methodHash", 0xF0000001ll);
  EXPECT_EQ(ApiGen_GetMethod(high.get(), "Platform", &method), 0xF0000001u);
}

TEST_F(ApiGenTest, BadMethodsGiveZeroAndTheirMessage) {
  struct Case {
    const char *json;
    bool drop_hash;
    const char *message;
  };
  const Case cases[] = {
      {R"({"path": "/tmp"})", false, "Class invoker unable to find method (Platform)"},
      {R"({"method": 12})", false, "Method type is not a string (Platform)"},
      {R"({"method": {"name": "x"}})", false, "Method type is not a string (Platform)"},
      {R"({"method": "getValue"})", true, "Method lookup hash not found (Platform.getValue)"},
  };
  for (const Case &c : cases) {
    Capture log(NextLog());
    Call call(c.json);
    if (c.drop_hash) Dictionary_Remove(call.get(), "methodHash");
    const char *method = nullptr;
    EXPECT_EQ(ApiGen_GetMethod(call.get(), "Platform", &method), 0u) << c.json;
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(log.Count(c.message), 1) << c.json;
    EXPECT_EQ(log.Count("ERROR"), 1) << c.json;
  }
}

// ---- Parameters ----------------------------------------------------------------------

TEST_F(ApiGenTest, TypedGettersReadTheirKindsOnly) {
  Call call(R"({"method": "m", "text": "hello", "flag": true, "n": 3.7, "big": 1099511627776,
                "neg": -2, "ratio": 2.5, "obj": {"k": 1}})");
  ASSERT_TRUE(call.parsed());
  Dictionary *d = call.get();
  const char *text = nullptr;
  EXPECT_TRUE(ApiGen_GetStringParameter(d, "C", "m", "text", false, &text));
  EXPECT_STREQ(text, "hello");
  char buffer[16];
  EXPECT_TRUE(ApiGen_CopyStringParameter(d, "C", "m", "text", false, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "hello");
  bool flag = false;
  EXPECT_TRUE(ApiGen_GetBoolParameter(d, "C", "m", "flag", false, &flag));
  EXPECT_TRUE(flag);
  int32_t n = 0;
  EXPECT_TRUE(ApiGen_GetIntParameter(d, "C", "m", "n", false, &n));
  EXPECT_EQ(n, 3); // the number's text read as an integer
  EXPECT_TRUE(ApiGen_GetIntParameter(d, "C", "m", "neg", false, &n));
  EXPECT_EQ(n, -2);
  int64_t big = 0;
  EXPECT_TRUE(ApiGen_GetInt64Parameter(d, "C", "m", "big", false, &big));
  EXPECT_EQ(big, 1099511627776ll);
  double ratio = 0;
  EXPECT_TRUE(ApiGen_GetDoubleParameter(d, "C", "m", "ratio", false, &ratio));
  EXPECT_DOUBLE_EQ(ratio, 2.5);
  Dictionary *obj = nullptr;
  EXPECT_TRUE(ApiGen_GetDictionaryParameter(d, "C", "m", "obj", false, &obj));
  int32_t k = 0;
  EXPECT_TRUE(Dictionary_GetInt32(obj, "k", &k));
  EXPECT_EQ(k, 1);
}

// Every getter against a value of the wrong kind and a missing one: false,
// the out value cleared, and the message only for a required parameter.
TEST_F(ApiGenTest, WrongKindsAndMissingParametersFailWithTheirMessages) {
  Call call(R"({"method": "open", "path": 5, "flag": "yes", "n": "3", "obj": 7})");
  Dictionary *d = call.get();
  // A native caller may add an Int64 item, which JSON never produces.
  Dictionary_SetInt64(d, "count", 4);

  enum Getter { kString, kCopy, kBool, kInt, kInt64, kDouble, kDict, kInstance };
  struct Case {
    Getter getter;
    const char *name;
    const char *message; // for a required parameter
  };
  const Case cases[] = {
      {kString, "path", "Incorrect parameter type (Path.open::path)"},
      {kCopy, "path", "Incorrect parameter type (Path.open::path)"},
      {kInstance, "path", "Incorrect parameter type (Path.open::path)"},
      {kBool, "flag", "Incorrect parameter type (Path.open::flag)"},
      {kInt, "n", "Incorrect parameter type (Path.open::n)"},
      {kInt, "count", "Incorrect parameter type (Path.open::count)"},
      {kInt64, "count", "Incorrect parameter type (Path.open::count)"},
      {kDouble, "count", "Incorrect parameter type (Path.open::count)"},
      {kDict, "obj", "Incorrect parameter type (Path.open::obj)"},
      {kString, "absent", "Parameter missing (Path.open::absent)"},
      {kBool, "absent", "Parameter missing (Path.open::absent)"},
      {kInt, "absent", "Parameter missing (Path.open::absent)"},
      {kInt64, "absent", "Parameter missing (Path.open::absent)"},
      {kDouble, "absent", "Parameter missing (Path.open::absent)"},
      {kDict, "absent", "Parameter missing (Path.open::absent)"},
  };
  for (const Case &c : cases) {
    for (bool optional : {false, true}) {
      Capture log(NextLog());
      bool got = true;
      bool cleared = true;
      switch (c.getter) {
      case kString: {
        const char *text = "x";
        got = ApiGen_GetStringParameter(d, "Path", "open", c.name, optional, &text);
        cleared = text == nullptr;
        break;
      }
      case kCopy: {
        char buffer[8] = "x";
        got = ApiGen_CopyStringParameter(d, "Path", "open", c.name, optional, buffer, 8);
        cleared = buffer[0] == '\0';
        break;
      }
      case kBool: {
        bool value = true;
        got = ApiGen_GetBoolParameter(d, "Path", "open", c.name, optional, &value);
        cleared = !value;
        break;
      }
      case kInt: {
        int32_t value = 9;
        got = ApiGen_GetIntParameter(d, "Path", "open", c.name, optional, &value);
        cleared = value == 0;
        break;
      }
      case kInt64: {
        int64_t value = 9;
        got = ApiGen_GetInt64Parameter(d, "Path", "open", c.name, optional, &value);
        cleared = value == 0;
        break;
      }
      case kDouble: {
        double value = 9;
        got = ApiGen_GetDoubleParameter(d, "Path", "open", c.name, optional, &value);
        cleared = value == 0;
        break;
      }
      case kDict: {
        Dictionary *value = d;
        got = ApiGen_GetDictionaryParameter(d, "Path", "open", c.name, optional, &value);
        cleared = value == nullptr;
        break;
      }
      case kInstance: {
        void *value = d;
        got = ApiGen_GetInstanceParameter(d, "Path", "open", c.name, optional, &value);
        cleared = value == nullptr;
        break;
      }
      }
      EXPECT_FALSE(got) << c.name << " optional=" << optional;
      EXPECT_TRUE(cleared) << c.name << " optional=" << optional;
      EXPECT_EQ(log.Count(c.message), optional ? 0 : 1) << c.name << " optional=" << optional;
      EXPECT_EQ(log.Count("ERROR"), optional ? 0 : 1) << c.name;
    }
  }
}

TEST_F(ApiGenTest, DictionaryParameterAcceptsTheTextOfAnObject) {
  Call call(R"({"method": "m", "asObject": {"a": 1, "b": {"c": "d"}},
                "asText": "{\"a\": 1, \"b\": {\"c\": \"d\"}}", "notJson": "{a:"})");
  Dictionary *d = call.get();
  Dictionary *object = nullptr;
  Dictionary *text = nullptr;
  ASSERT_TRUE(ApiGen_GetDictionaryParameter(d, "C", "m", "asObject", false, &object));
  ASSERT_TRUE(ApiGen_GetDictionaryParameter(d, "C", "m", "asText", false, &text));
  // Both read the same way.
  for (Dictionary *dict : {object, text}) {
    int32_t a = 0;
    EXPECT_TRUE(Dictionary_GetInt32(dict, "a", &a));
    EXPECT_EQ(a, 1);
    const char *c = nullptr;
    EXPECT_TRUE(Dictionary_GetStringPath(dict, "b.c", &c));
    EXPECT_STREQ(c, "d");
    EXPECT_EQ(Dictionary_GetCount(dict), 2);
  }
  // The parsed tree lives inside the call, beside the text.
  EXPECT_TRUE(Dictionary_HasKey(d, "_asText"));
  const char *kept = nullptr;
  EXPECT_TRUE(Dictionary_GetString(d, "asText", &kept));

  // Text that is not JSON falls back to the ordinary look-up, which reports
  // the String; the scratch child is gone again.
  Capture log(NextLog());
  Dictionary *bad = d;
  EXPECT_FALSE(ApiGen_GetDictionaryParameter(d, "C", "m", "notJson", false, &bad));
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(log.Count("Incorrect parameter type (C.m::notJson)"), 1);
  EXPECT_FALSE(Dictionary_HasKey(d, "_notJson"));
}

TEST_F(ApiGenTest, InstanceParameterResolvesTrackedObjects) {
  struct Tracked {
    ClassObject header;
  };
  Tracked object{};
  Class_GenerateInstanceId(object.header.InstanceId);
  ASSERT_TRUE(Class_TrackInstance(&object));
  std::string json = std::string(R"({"method": "m", "target": ")") + object.header.InstanceId +
                     R"(", "stale": "0123456789abcdef0123456789abcdef"})";
  Call call(json.c_str());
  void *found = nullptr;
  EXPECT_TRUE(ApiGen_GetInstanceParameter(call.get(), "C", "m", "target", false, &found));
  EXPECT_EQ(found, &object);
  EXPECT_FALSE(ApiGen_GetInstanceParameter(call.get(), "C", "m", "stale", false, &found));
  EXPECT_EQ(found, nullptr);
  Class_UntrackInstance(&object);
  EXPECT_FALSE(ApiGen_GetInstanceParameter(call.get(), "C", "m", "target", false, &found));
}

// ---- Base64 buffers ---------------------------------------------------------------------

TEST(ApiGenBase64, DecodesIntoATerminatedBuffer) {
  struct Case {
    const char *text;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"AQID", {1, 2, 3}},
      {"AAEC/w==", {0, 1, 2, 255}},
      {"aGk=", {'h', 'i'}},
      {"", {}},
  };
  for (const Case &c : cases) {
    ApiGenBuffer buffer{};
    ASSERT_TRUE(ApiGen_DecodeBase64(c.text, &buffer)) << c.text;
    ASSERT_EQ(buffer.size, static_cast<int32_t>(c.bytes.size())) << c.text;
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(buffer.data, buffer.data + buffer.size), c.bytes) << c.text;
    EXPECT_EQ(buffer.data[buffer.size], 0) << c.text;
    EXPECT_TRUE(ApiGen_FreeBuffer(&buffer));
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0);
  }
  for (const char *bad : {"A", "AQI*", "A===", "AQ=D"}) {
    ApiGenBuffer buffer{};
    EXPECT_FALSE(ApiGen_DecodeBase64(bad, &buffer)) << bad;
    EXPECT_EQ(buffer.data, nullptr) << bad;
    EXPECT_EQ(buffer.size, 0) << bad;
  }
}

TEST(ApiGenBase64, EncodesWithPaddingIntoALargerBuffer) {
  const uint8_t three[] = {1, 2, 3};
  ApiGenBuffer buffer{};
  ASSERT_TRUE(ApiGen_EncodeBase64(three, 3, &buffer));
  EXPECT_EQ(buffer.size, 15);
  EXPECT_STREQ(reinterpret_cast<char *>(buffer.data), "AQID");
  ApiGen_FreeBuffer(&buffer);

  const uint8_t four[] = {0, 1, 2, 255};
  ASSERT_TRUE(ApiGen_EncodeBase64(four, 4, &buffer));
  EXPECT_STREQ(reinterpret_cast<char *>(buffer.data), "AAEC/w==");
  // The round trip gives the bytes back.
  ApiGenBuffer back{};
  ASSERT_TRUE(ApiGen_DecodeBase64(reinterpret_cast<char *>(buffer.data), &back));
  EXPECT_EQ(std::vector<uint8_t>(back.data, back.data + back.size),
            std::vector<uint8_t>(four, four + 4));
  ApiGen_FreeBuffer(&back);
  ApiGen_FreeBuffer(&buffer);

  EXPECT_FALSE(ApiGen_EncodeBase64(three, 0, &buffer));
  EXPECT_FALSE(ApiGen_EncodeBase64(nullptr, 3, &buffer));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_TRUE(ApiGen_FreeBuffer(nullptr));
  EXPECT_TRUE(ApiGen_FreeBuffer(&buffer)); // an empty record
}

// ---- Programming errors ------------------------------------------------------------------

TEST(ApiGenDeathTest, NullOutPointersEndTheProcess) {
  Call call(R"({"method": "m", "a": "b"})");
  Dictionary *d = call.get();
  EXPECT_DEATH(ApiGen_GetStringParameter(d, "C", "m", "a", false, nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetBoolParameter(d, "C", "m", "a", false, nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetIntParameter(d, "C", "m", "a", false, nullptr), "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetDictionaryParameter(d, "C", "m", "a", false, nullptr),
               "Pointer is NULL");
  EXPECT_DEATH(ApiGen_GetMethod(d, "C", nullptr), "Pointer is NULL");
}

} // namespace
