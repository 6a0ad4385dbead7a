/*
 * Checks the bytes, ordering and decoding of two kinds of token key, bit array and main index,
 * against fixed expected values. Two helper tables each create a key descriptor, apply its size,
 * locale and layout settings, and hand out the matching engine; their Build methods turn a token
 * into a key. The tests pass such keys to the engine's comparison, variant, text and field-access
 * calls, and at the end pass keys whose stored length is larger than their token area.
 */
#include "nxsdKeyEngineToken.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IcuCollation.h"
#include "KeyTestSupport.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Being a namespace-scope constant, it is initialised before the tests run, so the environment is
// already added by then.
const auto* const kKeyEngineTokenEnvironment = nxtest::AddUnitEnvironment<TKeyEnvironment>(__FILE__);

using TTokenBytes = std::vector<uint8_t>;

struct TBitArray : TKeyTable {
  TBitArray(int32_t maxSize, bool perField, bool reverse, int32_t locale = 0, int32_t flags = 0) {
    AddField("Id", nxtInt32);
    // The key lists no record fields, since its content comes from a token handed to the builder.
    // The class info given here is what makes the downcast on the next line valid.
    AddKey({}, &TnxBitArrayTokenKeyDescriptor::ClassInfo());
    auto& d = static_cast<TnxBitArrayTokenKeyDescriptor&>(*Key);
    d.SetMaxTokenSize(maxSize);
    d.SetPerField(perField);
    d.SetReverse(reverse);
    d.SetLocale(locale);
    d.SetCompareFlags(flags);
  }
  TnxBitArrayTokenKeyEngine& E() { return static_cast<TnxBitArrayTokenKeyEngine&>(Engine()); }
  TTokenBytes Build(uint16_t prefix, std::u16string_view token, int16_t field = 0) {
    // A byte left unwritten would stay EE and show up in the hex comparison.
    TTokenBytes key(E().KeyLength(), 0xEE);  // the builder writes every byte
    E().BuildTokenKey(prefix, token, key.data(), field);
    return key;
  }
};

struct TMainIndex : TKeyTable {
  TMainIndex(int32_t maxSize, bool location, int32_t locale = 0, int32_t flags = 0) {
    AddField("Id", nxtInt32);
    AddKey({}, &TnxMainIndexTokenKeyDescriptor::ClassInfo());
    auto& d = static_cast<TnxMainIndexTokenKeyDescriptor&>(*Key);
    d.SetMaxTokenSize(maxSize);
    d.SetIncludeLocation(location);
    d.SetLocale(locale);
    d.SetCompareFlags(flags);
  }
  TnxMainIndexTokenKeyEngine& E() { return static_cast<TnxMainIndexTokenKeyEngine&>(Engine()); }
  TTokenBytes Build(std::u16string_view token, uint32_t location = 0) {
    TTokenBytes key(E().KeyLength(), 0xEE);
    E().BuildTokenKey(token, location, key.data());
    return key;
  }
};

// ---------------------------------------------------------------- layouts

TEST(TokenKeyEngine, BitArrayGoldenBytes) {
  // Two bytes of prefix, two of length and four units of two bytes make 12. The length counts
  // UTF-16 units, not bytes, and unused units are zero. The per-field layout appends two more
  // bytes, where -2 is stored as FE FF.
  TBitArray plain(4, false, false);
  EXPECT_EQ(plain.E().KeyLength(), 12);
  EXPECT_EQ(Hex(plain.Build(0x0102, u"ab")), "02 01 02 00 61 00 62 00 00 00 00 00");
  TBitArray perField(4, true, false);
  EXPECT_EQ(perField.E().KeyLength(), 14);
  EXPECT_EQ(Hex(perField.Build(7, u"ab", -2)), "07 00 02 00 61 00 62 00 00 00 00 00 FE FF");
  // Reversed: the surrogate pair (U+1F600) keeps its two units in order.
  TBitArray reverse(5, false, true);
  // The units a, D83D, DE00, b come out as b, D83D, DE00, a. Swapping the halves of the pair as
  // well would leave invalid UTF-16.
  EXPECT_EQ(Hex(reverse.Build(1, u"a\U0001F600b")), "01 00 04 00 62 00 3D D8 00 DE 61 00 00 00");
  EXPECT_EQ(Hex(reverse.Build(1, u"\U0001F600")), "01 00 02 00 3D D8 00 DE 00 00 00 00 00 00");
}

TEST(TokenKeyEngine, CutsNeverLeaveALoneHighSurrogate) {
  TBitArray b(3, false, false);
  // Three units would end on the pair's first half: two are kept.
  EXPECT_EQ(Hex(b.Build(0, u"ab\U0001F600")), "00 00 02 00 61 00 62 00 00 00");
  EXPECT_EQ(Hex(b.Build(0, u"abcdef")), "00 00 03 00 61 00 62 00 63 00");
  TMainIndex m(2, false);
  // Only one unit is free after the a, too few for the pair, so the length drops to 1 and the
  // second unit is zero. In the next case the pair fills both units exactly and is kept.
  EXPECT_EQ(Hex(m.Build(u"a\U0001F600")), "01 00 61 00 00 00");
  EXPECT_EQ(Hex(m.Build(u"\U0001F600")), "02 00 3D D8 00 DE");
}

TEST(TokenKeyEngine, MainIndexGoldenBytesAndLocation) {
  TMainIndex plain(3, false);
  EXPECT_EQ(plain.E().KeyLength(), 8);
  EXPECT_EQ(Hex(plain.Build(u"hello")), "03 00 68 00 65 00 6C 00");
  TMainIndex located(3, true);
  EXPECT_EQ(located.E().KeyLength(), 12);
  const TTokenBytes key = located.Build(u"hi", 0x01020304);
  // The location starts after the whole token area, at byte 2 + 3 * 2 = 8, however short the token
  // is, and is stored low byte first.
  EXPECT_EQ(Hex(key), "02 00 68 00 69 00 00 00 04 03 02 01");
  std::vector<Variant> values;
  located.E().KeyToVariants(key.data(), 1, values);
  EXPECT_EQ(values.at(0).AsInt64(), 0x01020304);
  // Index -1 asks for all values, yet yields the token alone; the location is returned only when
  // asked for by its own index, 1.
  located.E().KeyToVariants(key.data(), -1, values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].AsWideString(), u"hi");
  EXPECT_THROW(located.E().KeyToVariants(key.data(), 2, values), EnxBaseKeyEngineException);
  // Index 1 exists only when the descriptor includes the location.
  EXPECT_THROW(plain.E().KeyToVariants(key.data(), 1, values), EnxBaseKeyEngineException);
  // No key is built from a record.
  const TTokenBytes r = located.NewRecord();
  TTokenBytes k(located.E().KeyLength());
  EXPECT_EQ(located.E().BuildKey(r.data(), k.data(), false, 0), nxKeyFiltered);
}

// -------------------------------------------------------------- comparisons

TEST(TokenKeyEngine, BitArrayOrder) {
  TBitArray b(6, true, false);
  auto cmp = [&](const TTokenBytes& x, const TTokenBytes& y) {
    return b.E().CompareKeysFull(x.data(), y.data());
  };
  // Prefix first, then the token, then the field value.
  EXPECT_EQ(cmp(b.Build(1, u"zz"), b.Build(2, u"aa")), -1);
  EXPECT_EQ(cmp(b.Build(1, u"ab"), b.Build(1, u"abc")), -1);
  EXPECT_EQ(cmp(b.Build(1, u""), b.Build(1, u"a")), -1);
  EXPECT_EQ(cmp(b.Build(1, u"ab", 3), b.Build(1, u"ab", -1)), 1);
  EXPECT_EQ(cmp(b.Build(1, u"ab", 3), b.Build(1, u"ab", 3)), 0);
  // Without a locale the bytes decide: U+0100 (00 01) before U+0061 (61 00).
  EXPECT_EQ(cmp(b.Build(1, u"\u0100"), b.Build(1, u"a")), -1);
  TBitArray l(6, false, false, 1033, NORM_IGNORECASE);
  // The temporary keys live until the end of the full expression, so their data pointers stay
  // valid during the call.
  EXPECT_EQ(l.E().CompareKeysFull(l.Build(1, u"ABC").data(), l.Build(1, u"abc").data()), 0);
  EXPECT_EQ(l.E().CompareKeysFull(l.Build(1, u"\u0100").data(), l.Build(1, u"b").data()), -1);
}

TEST(TokenKeyEngine, MainIndexOrderAndPartialLength) {
  TMainIndex m(8, true);
  const TTokenBytes a = m.Build(u"abcdef", 1), b = m.Build(u"abcxyz", 2), e = m.Build(u"", 3);
  EXPECT_EQ(m.E().CompareKeysFull(a.data(), b.data()), -1);
  // The last argument limits the comparison to that many characters: "abc" equals "abc" at 3,
  // while at 4 the d meets the x.
  EXPECT_EQ(m.E().CompareKeys(a.data(), b.data(), 0, 3), 0);
  EXPECT_EQ(m.E().CompareKeys(a.data(), b.data(), 0, 4), -1);
  EXPECT_EQ(m.E().CompareKeysFull(e.data(), a.data()), -1);
  // The location takes no part.
  EXPECT_EQ(m.E().CompareKeysFull(m.Build(u"x", 1).data(), m.Build(u"x", 9).data()), 0);
  TMainIndex l(8, false, 1033, NORM_IGNORECASE);
  EXPECT_EQ(l.E().CompareKeysFull(l.Build(u"Hello").data(), l.Build(u"hello").data()), 0);
  InxFieldInfo* info = l.E().GetFieldInterface(0);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->GetLocale(), nullptr);
  EXPECT_EQ(info->GetLocale()->GetLocale(), 1033u);
}

// ------------------------------------------------------------------- fields

TEST(TokenKeyEngine, MainIndexFields) {
  TMainIndex m(4, true);
  InxFieldsSource& source = m.E();
  EXPECT_EQ(source.FieldCount(), 2);
  EXPECT_EQ(source.GetFieldIndexByName("token"), 0);
  EXPECT_EQ(source.GetFieldIndexByName("LOCATION"), 1);
  EXPECT_EQ(source.GetFieldIndexByName("RefNr"), -1);
  EXPECT_EQ(source.GetFieldInterface(0)->GetType(), nxtWideString);
  // This is the capacity from the descriptor, 4. GetFieldDataInfo below reports the length of the
  // token actually stored, 2 for "ab", and points past the length word.
  EXPECT_EQ(source.GetFieldInterface(0)->GetUnits(), 4);
  EXPECT_EQ(source.GetFieldInterface(1)->GetType(), nxtAutoInc);
  const TTokenBytes key = m.Build(u"ab", 77);
  uint16_t type, units;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(source.GetFieldDataInfo(0, key.data(), type, units, isNull, data));
  EXPECT_EQ(type, nxtWideString);
  EXPECT_EQ(units, 2);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, key.data() + 2);
  ASSERT_TRUE(source.GetFieldDataInfo(1, key.data(), type, units, isNull, data));
  // The length word and four units come first: 2 + 4 * 2 = 10.
  EXPECT_EQ(data, key.data() + 10);
  EXPECT_EQ(units, 4);
  const TTokenBytes empty = m.Build(u"");
  ASSERT_TRUE(source.GetFieldDataInfo(0, empty.data(), type, units, isNull, data));
  // A token of length zero counts as null, both here and through GetFieldValue.
  EXPECT_TRUE(isNull);
  Variant v;
  source.GetFieldValue(empty.data(), 0, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(m.E().KeyToText(key.data()), "'ab'");
  EXPECT_THROW(source.GetDataOffset(), EnxBaseKeyEngineException);
}

TEST(TokenKeyEngine, BitArrayValues) {
  TBitArray b(4, true, false);
  const TTokenBytes key = b.Build(5, u"ab", -7);
  std::vector<Variant> values;
  b.E().KeyToVariants(key.data(), -1, values);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].AsInteger(), 5);
  EXPECT_EQ(values[1].AsWideString(), u"ab");
  EXPECT_EQ(values[2].AsInteger(), -7);
  // The vector still holds three values from the call before; asking for one index replaces them,
  // so the result is at position 0.
  b.E().KeyToVariants(key.data(), 2, values);
  EXPECT_EQ(values.at(0).AsInteger(), -7);
  EXPECT_THROW(b.E().KeyToVariants(key.data(), 3, values), EnxBaseKeyEngineException);
  EXPECT_EQ(b.E().KeyToText(key.data()), "5, 'ab', -7");
  b.E().KeyToVariants(b.Build(5, u"").data(), 1, values);
  EXPECT_TRUE(values.at(0).IsNull());
  const TTokenBytes r = b.NewRecord();
  TTokenBytes k(b.E().KeyLength());
  // This engine refuses with an error code, whereas the main index engine answers nxKeyFiltered.
  EXPECT_EQ(b.E().BuildKey(r.data(), k.data(), false, 0), DBIERR_NOTSUPPORTED);
  EXPECT_THROW(b.E().FieldCount(), EnxBaseKeyEngineException);
}

TEST(TokenKeyEngine, DamagedLengthsStayInTheArea) {
  TBitArray b(3, true, false);
  TMainIndex m(3, true, 1033, 0);
  for (TnxBaseKeyEngine* e :
       {static_cast<TnxBaseKeyEngine*>(&b.E()), static_cast<TnxBaseKeyEngine*>(&m.E())}) {
    SCOPED_TRACE(e->ClassName());
    // The buffer is exactly one key long, so a read that trusted the stored length of FFFF would
    // leave the allocation.
    auto key = std::make_unique<uint8_t[]>(e->KeyLength());
    std::memset(key.get(), 0xFF, e->KeyLength());
    EXPECT_EQ(e->CompareKeysFull(key.get(), key.get()), 0);
    std::vector<Variant> values;
    e->KeyToVariants(key.get(), -1, values);
    // The main index yields only its token; the bit array yields prefix, token and field value,
    // with the token second.
    const Variant& token = values.size() == 1 ? values[0] : values[1];
    // The stored length is 65535, but it is limited to the maximum token size of 3.
    EXPECT_EQ(token.AsWideString().size(), 3u);
    EXPECT_FALSE(e->KeyToText(key.get()).empty());
  }
  auto key = std::make_unique<uint8_t[]>(m.E().KeyLength());
  std::memset(key.get(), 0xFF, m.E().KeyLength());
  uint16_t type, units;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(m.E().GetFieldDataInfo(0, key.get(), type, units, isNull, data));
  EXPECT_EQ(units, 3);
}

}  // namespace
}  // namespace nx::test
