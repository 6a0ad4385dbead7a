#include "DB.h"

#include <gtest/gtest.h>

#include "Bcd.h"
#include "ExceptionText.h"

namespace nx {
namespace {

TEST(DBTest, FieldTypesKeepTheirNumbers) {
  EXPECT_EQ(ftWideMemo, 39);
  EXPECT_EQ(ftOraTimeStamp, 40);
  EXPECT_EQ(ftOraInterval, 41);
  EXPECT_EQ(FieldAttr(faHiddenCol) | FieldAttr(faFixed), 0x21);
  EXPECT_TRUE(HasFieldAttr(FieldAttr(faReadonly), faReadonly));
  EXPECT_FALSE(HasFieldAttr(FieldAttr(faReadonly), faRequired));
}

TEST(DBTest, ParamsByNameWithoutRegardToCase) {
  TParams params;
  TParam& date = params.CreateParam(ftDate, "lookupdate", ptInput);
  params.CreateParam(ftInteger, "Count", ptOutput);
  EXPECT_EQ(params.Count(), 2);
  EXPECT_EQ(&params.ParamByName("LOOKUPDATE"), &date);
  EXPECT_EQ(params.FindParam("count")->ParamType, ptOutput);
  EXPECT_EQ(params.FindParam("missing"), nullptr);
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { params.ParamByName("missing"); }),
            "Parameter 'missing' not found");
  EXPECT_THROW(params.Items(2), EListError);

  // A value binds the parameter; Clear unbinds it.
  EXPECT_FALSE(date.Bound);
  EXPECT_TRUE(date.IsNull());
  date.SetValue(Variant::FromDateTime(45000));
  EXPECT_TRUE(date.Bound);
  EXPECT_FALSE(date.IsNull());
  date.Clear();
  EXPECT_FALSE(date.Bound);
  EXPECT_TRUE(date.IsNull());
}

TEST(DBTest, NativeFieldBuffers) {
  struct TCase {
    TFieldType Type;
    int32_t Size;
    size_t Bytes;
  };
  const TCase cases[] = {
      {ftString, 10, 11},  {ftFixedChar, 4, 5}, {ftWideString, 10, 22}, {ftBoolean, 0, 2},
      {ftWord, 0, 2},      {ftInteger, 0, 4},   {ftLargeint, 0, 8},      {ftFloat, 0, 8},
      {ftCurrency, 0, 8},  {ftBCD, 4, 34},      {ftDate, 0, 4},          {ftTime, 0, 4},
      {ftDateTime, 0, 8},  {ftGuid, 38, 39},    {ftBytes, 16, 16},       {ftMemo, 0, 8},
      {ftTypedBinary, 0, 8}, {ftVariant, 0, 0}, {ftString, -3, 1},
  };
  for (const TCase& c : cases) EXPECT_EQ(NativeFieldBufferSize(c.Type, c.Size), c.Bytes) << c.Type;

  uint8_t b[2];
  WriteNativeBoolean(b, true);
  EXPECT_EQ(ReadNativeField<int16_t>(b), -1);
  EXPECT_TRUE(ReadNativeBoolean(b));
  WriteNativeBoolean(b, false);
  EXPECT_FALSE(ReadNativeBoolean(b));

  EXPECT_EQ(DateTimeToNativeDate(EncodeDate(1, 1, 1)), 1);
  EXPECT_EQ(NativeDateToDateTime(DateDelta), 0.0);
  EXPECT_EQ(DateTimeToNativeTime(EncodeTime(1, 0, 0, 5)), 3600005);
  EXPECT_DOUBLE_EQ(NativeTimeToDateTime(43200000), 0.5);
  EXPECT_DOUBLE_EQ(NativeDateTimeToDateTime(DateTimeToNativeDateTime(45000.5)), 45000.5);
  EXPECT_THROW(NativeDateToDateTime(0), EConvertError);
}

}  // namespace
}  // namespace nx
