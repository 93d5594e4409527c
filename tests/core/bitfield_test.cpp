// Bit fields: the byte layout, the running set count through every
// operation, ranges cut at the end, the Base64 form, the decode error lines
// in a real log file, and the aborts of misuse.
#include "core/bitfield.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/core.h"
#include "core/log.h"
#include "tests/support/temp_home.h"

namespace {

// The field's bits as a text of 0 and 1, read through the public tests.
std::string Bits(BitField *field) {
  std::string bits;
  for (int32_t i = 0; i < BitField_GetBitCount(field); i++)
    bits.push_back(BitField_IsSet(field, i) ? '1' : '0');
  return bits;
}

// Fills a field from a text of 0 and 1.
void SetBits(BitField *field, const std::string &bits) {
  ASSERT_TRUE(BitField_SetSize(field, static_cast<int32_t>(bits.size())));
  BitField_ClearAll(field);
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i] == '1') BitField_Set(field, static_cast<int32_t>(i));
}

int32_t Ones(const std::string &bits) {
  return static_cast<int32_t>(std::count(bits.begin(), bits.end(), '1'));
}

// The set count must always match the bits, and the spare bits of the last
// byte must stay clear.
void ExpectConsistent(BitField *field) {
  std::string bits = Bits(field);
  EXPECT_EQ(BitField_GetSetCount(field), Ones(bits)) << bits;
  EXPECT_EQ(field->byte_count, (field->bit_count + 7) / 8);
  if (field->byte_count > 0) {
    int32_t spare = field->byte_count * 8 - field->bit_count;
    uint8_t mask = static_cast<uint8_t>((1u << spare) - 1);
    EXPECT_EQ(field->data[field->byte_count - 1] & mask, 0) << bits;
  }
}

class BitFieldTest : public ::testing::Test {
protected:
  void SetUp() override {
    field_ = BitField_Create();
    other_ = BitField_Create();
  }
  void TearDown() override {
    if (field_ != nullptr) BitField_Release(&field_);
    if (other_ != nullptr) BitField_Release(&other_);
  }
  BitField *field_ = nullptr;
  BitField *other_ = nullptr;
};

// ---- Layout and size -----------------------------------------------------------------------

TEST_F(BitFieldTest, FirstBitIsTheHighBitOfTheFirstByte) {
  ASSERT_TRUE(BitField_SetSize(field_, 10));
  EXPECT_EQ(field_->byte_count, 2);
  BitField_Set(field_, 9);
  EXPECT_EQ(field_->data[0], 0x00);
  EXPECT_EQ(field_->data[1], 0x40);
  BitField_Set(field_, 0);
  EXPECT_EQ(field_->data[0], 0x80);
  EXPECT_EQ(BitField_GetSetCount(field_), 2);
  // Setting a set bit and clearing a clear one leave the count alone.
  BitField_Set(field_, 0);
  BitField_Clear(field_, 5);
  EXPECT_EQ(BitField_GetSetCount(field_), 2);
  BitField_Clear(field_, 0);
  EXPECT_TRUE(BitField_IsClear(field_, 0));
  EXPECT_TRUE(BitField_IsSet(field_, 9));
  EXPECT_EQ(BitField_GetSetCount(field_), 1);
}

TEST_F(BitFieldTest, SetSizeKeepsBitsOnlyForTheSameCount) {
  EXPECT_EQ(BitField_GetBitCount(field_), 0);
  EXPECT_TRUE(BitField_IsEmpty(field_));
  EXPECT_TRUE(BitField_IsFull(field_));
  EXPECT_FALSE(BitField_SetSize(field_, -1));

  ASSERT_TRUE(BitField_SetSize(field_, 20));
  BitField_SetRange(field_, 3, 5);
  ASSERT_TRUE(BitField_SetSize(field_, 20));
  EXPECT_EQ(BitField_GetSetCount(field_), 5);
  ASSERT_TRUE(BitField_SetSize(field_, 21));
  EXPECT_EQ(BitField_GetSetCount(field_), 0);
  EXPECT_EQ(Bits(field_), std::string(21, '0'));
  ASSERT_TRUE(BitField_SetSize(field_, 0));
  EXPECT_EQ(field_->data, nullptr);
  EXPECT_EQ(field_->byte_count, 0);
}

// ---- Ranges --------------------------------------------------------------------------------

TEST_F(BitFieldTest, RangesAreCutAtTheLastBit) {
  struct Case {
    int32_t bits;
    int32_t first;
    int32_t count;
    std::string expected;
  };
  const Case cases[] = {
      {10, 8, 5, "0000000011"},
      {10, 0, 10, "1111111111"},
      {10, 2, 3, "0011100000"},
      {10, 9, 1, "0000000001"},
      {10, 4, 0, "0000000000"},
      {10, 4, -3, "0000000000"},
      {10, 10, 3, "0000000000"}, // starts past the last bit
      {10, 500, 3, "0000000000"},
      {40, 3, 30, "0001111111111111111111111111111110000000"},
      {40, 8, 16, "0000000011111111111111110000000000000000"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(BitField_SetSize(field_, c.bits));
    BitField_ClearAll(field_);
    BitField_SetRange(field_, c.first, c.count);
    EXPECT_EQ(Bits(field_), c.expected) << c.first << "+" << c.count;
    ExpectConsistent(field_);
    EXPECT_TRUE(BitField_IsRangeSet(field_, c.first, c.count));

    // Clearing the same range from a full field gives the complement.
    BitField_SetRange(field_, 0, c.bits);
    BitField_ClearRange(field_, c.first, c.count);
    std::string complement = c.expected;
    for (char &bit : complement) bit = bit == '1' ? '0' : '1';
    EXPECT_EQ(Bits(field_), complement) << c.first << "+" << c.count;
    ExpectConsistent(field_);
  }
}

TEST_F(BitFieldTest, IsRangeSetLooksAtEveryBitOfTheRange) {
  SetBits(field_, "0111111111111111111101");
  EXPECT_TRUE(BitField_IsRangeSet(field_, 1, 19));
  EXPECT_FALSE(BitField_IsRangeSet(field_, 0, 2));
  EXPECT_FALSE(BitField_IsRangeSet(field_, 1, 20));
  EXPECT_TRUE(BitField_IsRangeSet(field_, 21, 100));
  EXPECT_TRUE(BitField_IsRangeSet(field_, 5, 0));
  // Ranges that mix partial and whole bytes.
  SetBits(field_, "11111111111111110111111111111111");
  EXPECT_FALSE(BitField_IsRangeSet(field_, 2, 28));
  EXPECT_TRUE(BitField_IsRangeSet(field_, 17, 15));
  EXPECT_TRUE(BitField_IsRangeSet(field_, 0, 16));
}

// ---- Whole fields ----------------------------------------------------------------------------

TEST_F(BitFieldTest, InvertKeepsTheSpareBitsClear) {
  ASSERT_TRUE(BitField_SetSize(field_, 10));
  BitField_Invert(field_);
  EXPECT_EQ(BitField_GetSetCount(field_), 10);
  EXPECT_EQ(field_->data[0], 0xff);
  EXPECT_EQ(field_->data[1], 0xc0);
  EXPECT_TRUE(BitField_IsFull(field_));
  BitField_Clear(field_, 4);
  BitField_Invert(field_);
  EXPECT_EQ(Bits(field_), "0000100000");
  ExpectConsistent(field_);
}

TEST_F(BitFieldTest, CombineExceptAndCopyRecount) {
  SetBits(field_, "1100110011001");
  SetBits(other_, "1010101010101");
  BitField_Combine(field_, other_);
  EXPECT_EQ(Bits(field_), "1110111011101");
  ExpectConsistent(field_);

  SetBits(field_, "1100110011001");
  BitField_Except(field_, other_);
  EXPECT_EQ(Bits(field_), "0100010001000");
  ExpectConsistent(field_);

  ASSERT_TRUE(BitField_Copy(other_, field_));
  EXPECT_EQ(Bits(other_), "0100010001000");
  EXPECT_EQ(BitField_GetSetCount(other_), 3);
  ASSERT_TRUE(BitField_Copy(other_, other_));
  EXPECT_EQ(Bits(other_), "0100010001000");

  BitField_ClearAll(field_);
  EXPECT_TRUE(BitField_IsEmpty(field_));
  EXPECT_FALSE(BitField_IsFull(field_));
}

TEST_F(BitFieldTest, SetBytesLoadsTheLayoutAndDropsSpareBits) {
  ASSERT_TRUE(BitField_SetSize(field_, 12));
  const uint8_t bytes[] = {0xa5, 0xff};
  EXPECT_FALSE(BitField_SetBytes(field_, bytes, 1));
  EXPECT_FALSE(BitField_SetBytes(field_, bytes, 3));
  ASSERT_TRUE(BitField_SetBytes(field_, bytes, 2));
  EXPECT_EQ(Bits(field_), "101001011111");
  EXPECT_EQ(field_->data[1], 0xf0);
  ExpectConsistent(field_);
}

// A random sequence of operations checked against a plain model.
TEST_F(BitFieldTest, RandomOperationsMatchAModel) {
  std::mt19937 random(99);
  const int32_t size = 77;
  ASSERT_TRUE(BitField_SetSize(field_, size));
  std::string model(size, '0');
  for (int step = 0; step < 3000; step++) {
    int32_t first = static_cast<int32_t>(random() % size);
    int32_t count = static_cast<int32_t>(random() % 40);
    int32_t end = std::min(size, first + count);
    switch (random() % 5) {
    case 0:
      BitField_Set(field_, first);
      model[first] = '1';
      break;
    case 1:
      BitField_Clear(field_, first);
      model[first] = '0';
      break;
    case 2:
      BitField_SetRange(field_, first, count);
      for (int32_t i = first; i < end; i++) model[i] = '1';
      break;
    case 3:
      BitField_ClearRange(field_, first, count);
      for (int32_t i = first; i < end; i++) model[i] = '0';
      break;
    case 4:
      BitField_Invert(field_);
      for (char &bit : model) bit = bit == '1' ? '0' : '1';
      break;
    }
    bool model_range = model.find('0', first) >= static_cast<size_t>(end);
    ASSERT_EQ(BitField_IsRangeSet(field_, first, count), model_range) << step;
    ASSERT_EQ(BitField_GetSetCount(field_), Ones(model)) << step;
  }
  EXPECT_EQ(Bits(field_), model);
  ExpectConsistent(field_);
}

// ---- Base64 form -------------------------------------------------------------------------------

TEST_F(BitFieldTest, RoundTripsThroughBase64) {
  for (int32_t size : {1, 7, 8, 9, 16, 17, 100, 1000}) {
    std::mt19937 random(static_cast<uint32_t>(size));
    ASSERT_TRUE(BitField_SetSize(field_, size));
    BitField_ClearAll(field_);
    for (int32_t i = 0; i < size; i++)
      if (random() & 1) BitField_Set(field_, i);
    std::vector<char> text(static_cast<size_t>(Base64_GetEncodedSize(field_->byte_count)));
    int32_t length = 0;
    ASSERT_TRUE(Base64_Encode(field_->data, field_->byte_count, text.data(),
                              static_cast<int32_t>(text.size()), &length));

    ASSERT_TRUE(BitField_SetSize(other_, size));
    ASSERT_TRUE(BitField_Decode(other_, text.data())) << size;
    EXPECT_EQ(Bits(other_), Bits(field_));
    EXPECT_EQ(BitField_GetSetCount(other_), BitField_GetSetCount(field_));
    ASSERT_TRUE(BitField_DecodeN(other_, text.data(), length));
    EXPECT_EQ(Bits(other_), Bits(field_));
  }
}

TEST_F(BitFieldTest, DecodeChecksTheTextAndTheSize) {
  // "AQI=" is the two bytes 01 02.
  ASSERT_TRUE(BitField_SetSize(field_, 16));
  ASSERT_TRUE(BitField_Decode(field_, "AQI="));
  EXPECT_EQ(Bits(field_), "0000000100000010");
  // Bits past the bit count in the text are dropped.
  ASSERT_TRUE(BitField_SetSize(field_, 15));
  ASSERT_TRUE(BitField_Decode(field_, "//8="));
  EXPECT_EQ(BitField_GetSetCount(field_), 15);
  ExpectConsistent(field_);

  struct Case {
    int32_t bits;
    const char *text;
    bool ok;
  };
  const Case cases[] = {
      {17, "AQI=", false},                      // 3 bytes wanted, 2 given
      {8, "AQI=", false},   {16, "AQI", false}, // not Base64
      {16, "AQ I=", false}, {16, "", false},
      {0, "", true}, // only a field of 0 bits takes the empty text
      {0, "AA==", false},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(BitField_SetSize(field_, c.bits));
    EXPECT_EQ(BitField_Decode(field_, c.text), c.ok) << c.bits << " " << c.text;
  }
  EXPECT_FALSE(BitField_DecodeN(field_, "AQI=", -1));
}

// The decode errors go to the log through the class's wrappers, only when the
// "BitField" tag is enabled.
TEST(BitFieldLogTest, DecodeErrorsAreLoggedUnderTheClassTag) {
  TempHome home;
  std::string path = home.Join("bitfield.log");
  for (bool enabled : {false, true}) {
    Debug_SetFlags(DEBUG_FLAG_FILE);
    Log_Open(Log_Get(), enabled ? "prog --debug --verbose=BitField" : "prog --debug", path.c_str(),
             LOG_DEBUG);
    BitField *field = BitField_Create();
    ASSERT_TRUE(BitField_SetSize(field, 17));
    EXPECT_FALSE(BitField_Decode(field, "AQI="));
    EXPECT_FALSE(BitField_Decode(field, "AQ*="));
    BitField_Release(&field);
    Debug_SetFlags(0);
    Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);

    std::string log = ReadTextFile(path);
    bool has_read = log.find("DEBUG - BitField.") != std::string::npos &&
                    log.find(" - Error: Unable to read bitfield") != std::string::npos;
    bool has_decode = log.find(" - Error: Unable to decode bitfield (2 / 0)") != std::string::npos;
    EXPECT_EQ(has_read, enabled) << log;
    EXPECT_EQ(has_decode, enabled) << log;
    std::remove(path.c_str());
  }
}

// ---- Programming errors ------------------------------------------------------------------------

TEST(BitFieldDeathTest, MisuseAborts) {
  BitField *field = BitField_Create();
  BitField *other = BitField_Create();
  ASSERT_TRUE(BitField_SetSize(field, 10));
  ASSERT_TRUE(BitField_SetSize(other, 11));
  EXPECT_DEATH(BitField_Set(field, 10), "Bit outside boundary 10 >= 10");
  EXPECT_DEATH(BitField_Clear(field, -1), "Bit outside boundary -1 >= 10");
  EXPECT_DEATH(BitField_IsSet(field, 11), "Bit outside boundary 11 >= 10");
  EXPECT_DEATH(BitField_IsClear(field, 10), "Bit outside boundary 10 >= 10");
  EXPECT_DEATH(BitField_SetRange(field, -2, 5), "Bit outside boundary -2 >= 10");
  EXPECT_DEATH(BitField_Combine(field, other), "Bit mismatch on combine \\(10 != 11\\)");
  EXPECT_DEATH(BitField_Except(field, other), "Bit mismatch on except \\(10 != 11\\)");
  EXPECT_DEATH(BitField_SetSize(nullptr, 1), "Pointer is NULL");
  EXPECT_DEATH(BitField_Release(nullptr), "Pointer is NULL");
  // Another class's object is refused by its tag.
  uint32_t not_a_field[16] = {};
  EXPECT_DEATH(BitField_GetBitCount(reinterpret_cast<BitField *>(not_a_field)),
               "Class mismatch pointer .*expected 0x2efcb6e2 but was 0x00000000");
  BitField_Release(&field);
  BitField_Release(&other);
}

TEST(BitFieldReleaseTest, ReleaseClearsThePointerAndDestroysAtTheLastReference) {
  BitField *field = BitField_Create();
  BitField *second = static_cast<BitField *>(Class_AddRef(field));
  EXPECT_FALSE(BitField_Release(&second));
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(BitField_Release(&field));
  EXPECT_EQ(field, nullptr);
}

} // namespace
