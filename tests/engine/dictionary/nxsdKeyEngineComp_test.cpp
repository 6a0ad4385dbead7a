/*
 * Pins down the composite key: the bytes it consists of, how two keys compare, and the shortcuts
 * that have to agree with the full comparison. Records go through the table helper into key bytes,
 * which are then checked against literal hex, turned back into text and values, or compared. Where
 * a quicker way exists, such as comparing records directly, an inline integer compare or a sort
 * prefix, its result is set against the slower one over many pairs of values. The randomised tests
 * print their seed on failure, so that a run can be repeated.
 */
#include "nxsdKeyEngineComp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FilterTestSupport.h"
#include "KeyTestSupport.h"
#include "nxsdFilterEngineCallback.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The registration runs while the static objects are initialised, so the environment is known
// before the first test starts.
const auto* const kKeyEngineCompEnvironment = nxtest::AddUnitEnvironment<TKeyEnvironment>(__FILE__);

using TCompBytes = std::vector<uint8_t>;

Variant Null() { return Variant::Null(); }

// Name ShortString(10), Age Int32, Id Int32.
struct TPeople : TKeyTable {
  explicit TPeople(const std::vector<TKeyFieldSpec>& key) {
    AddField("Name", nxtShortString, 10);
    AddField("Age", nxtInt32);
    AddField("Id", nxtInt32);
    AddKey(key);
  }
  TnxCompKeyEngine& Comp() { return static_cast<TnxCompKeyEngine&>(Engine()); }
};

// ------------------------------------------------------------- layouts

TEST(CompKeyEngine, GoldenKeyWithANullField) {
  TPeople t({{0}, {1}, {2}});
  EXPECT_STREQ(t.Engine().ClassName().c_str(), "TnxCompKeyEngine");
  // One flag byte, then a slot for each key field: the short string takes its length byte and all
  // 10 characters however short the text is, and the integers take 4 bytes each, 20 in all.
  EXPECT_EQ(t.Engine().KeyLength(), 1 + 11 + 4 + 4);
  const TCompBytes key = t.KeyOf(t.Record({Variant("Smith"), Null(), Variant(int32_t(42))}));
  // Flags: Age null, the spare high bits set; Age's slot zero.
  EXPECT_EQ(Hex(key), "FA 05 53 6D 69 74 68 00 00 00 00 00 00 00 00 00 2A 00 00 00");
  EXPECT_TRUE(t.Engine().KeyHasNullField(key.data()));
  EXPECT_EQ(t.Engine().KeyToText(key.data()), "'Smith', NULL, 42");
  EXPECT_EQ(t.Engine().GetKeyDataOffset(), 1);

  const TCompBytes full =
      t.KeyOf(t.Record({Variant("O'Brien"), Variant(int32_t(7)), Variant(int32_t(1))}));
  EXPECT_FALSE(t.Engine().KeyHasNullField(full.data()));
  // The quote inside the text is doubled, as in an SQL literal, so the end of the text stays
  // clear.
  EXPECT_EQ(t.Engine().KeyToText(full.data()), "'O''Brien', 7, 1");
}

TEST(CompKeyEngine, InitKeySetsEveryNullFlag) {
  // Nine key fields: two flag bytes, the spare bits of the second set.
  TKeyTable t;
  std::vector<TKeyFieldSpec> key;
  for (int i = 0; i < 9; ++i) {
    t.AddField("F" + std::to_string(i), nxtByte);
    key.push_back({i});
  }
  t.AddKey(key);
  uint8_t* k = t.Engine().AllocKey();
  // A fresh key is the key of a record with nothing but nulls: both flag bytes full and the nine
  // one-byte slots zero.
  EXPECT_EQ(Hex(k, t.Engine().KeyLength()), "FF FF 00 00 00 00 00 00 00 00 00");
  t.Engine().FreeKey(k);
  // FreeKey takes the pointer by reference and clears it, so the caller is not left with a pointer
  // to a key that is back in the pool.
  EXPECT_EQ(k, nullptr);
  std::vector<Variant> values(9, Variant(int32_t(1)));
  values[8] = Null();
  // The first flag byte covers fields 0 to 7, which all hold 1, so it is 00. In the second, bit 0
  // is the null of field 8 and bits 1 to 7 are spare and set, which gives FF.
  EXPECT_EQ(Hex(t.KeyOf(t.Record(values))), "00 FF 01 01 01 01 01 01 01 01 00");
}

TEST(CompKeyEngine, NullSortsFirstOrLastByItsBehaviour) {
  // nbTop and nbBottom fix the place of nulls whatever the direction of the field. nbAsAscend
  // treats null as the lowest value, so a descending field moves it to the end: the last two rows
  // differ only in direction and have opposite signs.
  struct TCase {
    TnxNullBehaviour Nulls;
    bool Ascending;
    int32_t NullAgainstValue;
  } cases[] = {
      {nbTop, true, -1},    {nbTop, false, -1},     {nbBottom, true, 1},
      {nbBottom, false, 1}, {nbAsAscend, true, -1}, {nbAsAscend, false, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Nulls) << "/" << c.Ascending);
    TPeople t({{0, c.Ascending, c.Nulls}, {1, false}});
    const TCompBytes n = t.KeyOf(t.Record({Null(), Variant(int32_t(30))}));
    const TCompBytes v = t.KeyOf(t.Record({Variant("Adams"), Variant(int32_t(30))}));
    // Name is the first key field and so owns bit 0. Its slot, bytes 1 to 11, has to be zero, so
    // that no bytes of an earlier value stay behind a null.
    EXPECT_EQ(n[0] & 1, 1);
    EXPECT_EQ(Hex(TCompBytes(n.begin() + 1, n.begin() + 12)), "00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(t.Engine().CompareKeysFull(n.data(), v.data()), c.NullAgainstValue);
    EXPECT_EQ(t.Engine().CompareKeysFull(v.data(), n.data()), -c.NullAgainstValue);
    EXPECT_EQ(t.Engine().CompareKeysFull(n.data(), n.data()), 0);
    // The same pair is compared straight from the records, because that path handles nulls without
    // the flags of a built key and must place them alike.
    const TCompBytes rn = t.Record({Null(), Variant(int32_t(30))});
    const TCompBytes rv = t.Record({Variant("Adams"), Variant(int32_t(30))});
    EXPECT_EQ(t.Engine().CompareRecordKeys(rn.data(), rv.data()), c.NullAgainstValue);
  }
  // Age descending decides between equal names.
  TPeople t({{0}, {1, false}});
  const TCompBytes young = t.KeyOf(t.Record({Variant("A"), Variant(int32_t(20))}));
  const TCompBytes old = t.KeyOf(t.Record({Variant("A"), Variant(int32_t(60))}));
  // The name ties, and the descending Age puts 60 before 20, so the older person's key is the
  // smaller one.
  EXPECT_EQ(t.Engine().CompareKeysFull(old.data(), young.data()), -1);
}

// ---------------------------------------------------- counts and prefixes

TEST(CompKeyEngine, FieldCountAndPartialLength) {
  TKeyTable t;
  t.AddField("Name", nxtShortString, 10);
  t.AddField("City", nxtShortString, 10);
  t.AddField("Code", nxtShortString, 10);
  t.AddKey({{0}, {1}, {2}});
  auto key = [&](const char* a, const char* b, const char* c) {
    return t.KeyOf(t.Record({Variant(a), Variant(b), Variant(c)}));
  };
  const TCompBytes a = key("Smith", "Paris", "abcdef");
  const TCompBytes b = key("Smith", "Paris", "abcxyz");
  const TCompBytes c = key("Smithers", "Rome", "abc");
  const TCompBytes d = key("Smith", "Pawn", "zzz");
  // Count is the number of whole fields to compare and Partial the number of characters to compare
  // in the field after them. A count of 0 with no partial length means the whole key; with one, it
  // means the first field over that many characters. For example, count 1 and partial 2 take Smith
  // whole and then Pa from Paris and from Pawn, which tie; a third character sets r against w and
  // gives -1.
  struct TCase {
    const TCompBytes* X;
    const TCompBytes* Y;
    int32_t Count, Partial, Expected;
  } cases[] = {
      {&a, &b, 0, 0, -1},  // everything
      {&a, &b, 2, 3, 0},   // two fields, then three characters of the third
      {&a, &b, 2, 4, -1},
      {&a, &c, 0, 3, 0},  // only the first field, over three characters
      {&a, &c, 0, 6, -1},
      {&a, &c, 1, 0, -1},
      {&a, &b, 1, 0, 0},
      {&a, &b, 2, 0, 0},
      {&a, &b, 3, 0, -1},
      {&a, &b, 9, 0, -1},  // more fields than the key has
      {&a, &b, 3, 3, 0},   // the partial field is the last one
      {&a, &d, 1, 2, 0},   // Paris against Pawn over two characters
      {&a, &d, 1, 3, -1},
      {&a, &b, 2, nxPartialLengthOfFirst, -1},
      {&c, &a, 2, nxPartialLengthOfFirst, 1},
  };
  // With nxPartialLengthOfFirst the length comes from the first key's own text. For a against b
  // that is all six characters of abcdef, so d against x decides. In the last row Smithers against
  // Smith decides in a whole field, before the partial one is reached.
  for (const TCase& k : cases) {
    SCOPED_TRACE(testing::Message() << k.Count << "/" << k.Partial);
    EXPECT_EQ(t.Engine().CompareKeys(k.X->data(), k.Y->data(), k.Count, k.Partial), k.Expected);
  }
}

// ------------------------------------------------------------------ filters

bool EvenIds(int32_t, const void* record) {
  int32_t id;
  std::memcpy(&id, static_cast<const uint8_t*>(record) + 15, 4);  // Name 11, Age 4
  return id % 2 == 0;
}

TEST(CompKeyEngine, KeyFilterAndNullFilters) {
  TPeople t({{0}, {2}});
  // The filter goes onto the descriptor before the first call of Engine(), since that call creates
  // the engine and the tests below expect its filter to be there and active.
  t.Key->SetFilter(std::make_unique<TnxCallbackFilterDescriptor>(0, &EvenIds));
  ASSERT_NE(t.Engine().KeyFilter(), nullptr);
  EXPECT_TRUE(t.Engine().KeyFilter()->GetActive());
  const TCompBytes odd = t.Record({Variant("x"), Variant(int32_t(1)), Variant(int32_t(3))});
  const TCompBytes even = t.Record({Variant("x"), Variant(int32_t(1)), Variant(int32_t(4))});
  t.KeyOf(odd, false, nxKeyFiltered);
  // Ignoring filters lets the odd record through, so the refusal just before came from the filter
  // and not from the record.
  t.KeyOf(odd, true, 0);
  t.KeyOf(even, false, 0);
  TCompBytes key(t.Engine().KeyLength());
  // Without a record there is nothing to build from, and this comes back as an error code of its
  // own, distinct from a filtered key.
  EXPECT_EQ(t.Engine().BuildKey(nullptr, key.data(), false, 0), DBIERR_INVALIDPARAM);

  // Here the null handling of the Age field does the filtering, with no filter object on the key:
  // a null Age keeps the record out of the index.
  TPeople nulls({{0}, {1, true, nbFilterNull}});
  const TCompBytes noAge = nulls.Record({Variant("x"), Null(), Variant(int32_t(1))});
  nulls.KeyOf(noAge, false, nxKeyFiltered);
  const TCompBytes built = nulls.KeyOf(noAge, true, 0);
  // Age is the second key field and so bit 1, value 2. With filters ignored the null is stored
  // like any other null.
  EXPECT_EQ(built[0] & 2, 2);
  // The null is now in Id, which is no part of this key, so nothing is filtered.
  nulls.KeyOf(nulls.Record({Variant("x"), Variant(int32_t(5)), Null()}), false, 0);

  // The opposite rule: a record with an Age is left out and one without is kept. Id is not given,
  // as the key does not use it.
  TPeople nonNulls({{0}, {1, true, nbFilterNonNull}});
  nonNulls.KeyOf(nonNulls.Record({Variant("x"), Variant(int32_t(5))}), false, nxKeyFiltered);
  nonNulls.KeyOf(nonNulls.Record({Variant("x"), Null()}), false, 0);
}

// Two records whose key source is the same build the same key with the same
// answer; a key field's value or null flag changed, or a key filter that
// may read any field, is no longer the same source (each such pair here
// builds another key or answer).
TEST(CompKeyEngine, TheSameKeySourceBuildsTheSameKey) {
  const auto i = [](int32_t v) { return Variant(v); };
  const Variant x("x"), xy("xy");
  // Same states both what SameKeySource must answer and whether the two records really build the
  // same key, so a row with a wrong expectation fails as well. In the row where zeros become null,
  // Age has the same zero slot in both keys and the flag bit alone tells them apart. In the filter
  // row Id goes from 2 to 3, which turns an accepted record into a filtered one.
  struct TCase {
    const char* Name;
    std::vector<TKeyFieldSpec> Key;
    bool NoNull;
    bool Filter;  // EvenIds
    std::vector<Variant> A, B;
    bool Same;
  };
  const std::vector<TCase> cases = {
      {"a field outside the key changed", {{2}}, false, false, {x, i(1), i(2)}, {xy, i(9), i(2)}, true},
      {"the one key field changed", {{2}}, false, false, {x, i(1), i(2)}, {x, i(1), i(3)}, false},
      {"the second key field changed", {{0}, {1}}, false, false, {x, i(1), i(2)}, {x, i(5), i(2)}, false},
      {"a text key field changed", {{0}, {1}}, false, false, {x, i(1), i(2)}, {xy, i(1), i(2)}, false},
      {"a key field of zeros made null", {{0}, {1}}, false, false, {x, i(0), i(2)}, {x, Null(), i(2)}, false},
      {"a key field null in both", {{1}}, false, false, {x, Null(), i(2)}, {xy, Null(), i(3)}, true},
      {"a filtered null in both", {{1, true, nbFilterNull}}, false, false, {x, Null(), i(2)}, {xy, Null(), i(3)}, true},
      {"a descending key left alone", {{1, false}, {0}}, false, false, {x, i(1), i(2)}, {x, i(1), i(4)}, true},
      {"a key filter reading a field outside the key", {{0}}, false, true, {x, i(1), i(2)}, {x, i(1), i(3)}, false},
      {"no nulls, a field outside the key changed", {{1}}, true, false, {x, i(1), i(2)}, {xy, i(1), i(3)}, true},
      {"no nulls, the key field changed", {{1}}, true, false, {x, i(1), i(2)}, {x, i(4), i(2)}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyTable t;
    t.AddField("Name", nxtShortString, 10, c.NoNull);
    t.AddField("Age", nxtInt32, 0, c.NoNull);
    t.AddField("Id", nxtInt32, 0, c.NoNull);
    t.AddKey(c.Key, c.NoNull ? &TnxNoNullCompKeyDescriptor::ClassInfo() : nullptr);
    if (c.Filter) t.Key->SetFilter(std::make_unique<TnxCallbackFilterDescriptor>(0, &EvenIds));
    const TCompBytes a = t.Record(c.A), b = t.Record(c.B);
    EXPECT_EQ(t.Engine().SameKeySource(a.data(), b.data(), 1, 1), c.Same);
    // Both buffers start as zeros, so any bytes that a filtered build may leave alone are equal
    // and cannot make two like keys look different.
    TCompBytes keyA(t.Engine().KeyLength()), keyB(t.Engine().KeyLength());
    const TnxResult builtA = t.Engine().BuildKey(a.data(), keyA.data(), false, 1);
    const TnxResult builtB = t.Engine().BuildKey(b.data(), keyB.data(), false, 1);
    // The answer counts along with the bytes: two records with the same key fields are not alike
    // if one of them is filtered.
    EXPECT_EQ(builtA == builtB && keyA == keyB, c.Same) << Hex(keyA) << " / " << Hex(keyB);
  }
}

TEST(CompKeyEngine, RecordComparisonsIgnoreReferencesAndFilters) {
  TPeople t({{0}, {1, true, nbFilterNull}});
  const TCompBytes a = t.Record({Variant("Smith"), Null(), Variant(int32_t(1))});
  const TCompBytes b = t.Record({Variant("Smith"), Null(), Variant(int32_t(2))});
  // Both ages are null under nbFilterNull, so building either key with filters on would report it
  // as filtered, yet the comparison still answers. The arguments 1 and 2 differ and so does Id,
  // and neither may break the tie.
  EXPECT_EQ(t.Engine().CompareRecordKeysWithRefs(a.data(), b.data(), 1, 2), 0);
  EXPECT_EQ(t.Engine().CompareRecordKeys(a.data(), b.data()), 0);
  // The base builds keys: it agrees.
  EXPECT_EQ(t.Engine().TnxBaseKeyEngine::CompareRecordKeysWithRefs(a.data(), b.data(), 1, 2), 0);
}

// ---------------------------------------------------------------- the fields

TEST(CompKeyEngine, FieldsSourceOverKeys) {
  TKeyTable t;
  t.AddField("Name", nxtShortString, 10);
  t.AddField("Phone", nxtNullString, 12);
  // The second key field names a field engine, NumbersOnly, which keeps the digits of the text and
  // drops the rest. Its name within the key becomes the field name, an underscore and the engine
  // name, so the lookups below find it under that name in any letter case and do not find plain
  // Phone.
  t.AddKey({{0, true, nbTop, true}, {1, true, nbTop, false, "NumbersOnly"}});
  auto& comp = static_cast<TnxCompKeyEngine&>(t.Engine());
  InxFieldsSource& source = comp;
  EXPECT_EQ(source.FieldCount(), 2);
  EXPECT_EQ(source.GetFieldIndexByName("NAME"), 0);
  EXPECT_EQ(source.GetFieldIndexByName("phone_numbersonly"), 1);
  EXPECT_EQ(source.GetFieldIndexByName("Phone"), -1);
  EXPECT_EQ(source.GetDataOffset(), 1);
  EXPECT_EQ(source.GetFieldInterface(0), &comp.GetKeyFieldEngine(0));
  // An index past the end is answered in two ways: the interface and data lookups return null or
  // false, while GetKeyFieldEngine and GetFieldValue throw.
  EXPECT_EQ(source.GetFieldInterface(2), nullptr);
  // Different phone texts can give the same digits, so equal keys do not prove equal fields.
  EXPECT_FALSE(comp.GetKeyFieldEngine(1).IsExact());
  EXPECT_THROW(comp.GetKeyFieldEngine(2), EnxBaseKeyEngineException);

  // Without its punctuation the phone becomes 155501, and that is what the key holds; the original
  // text cannot be read back from it.
  const TCompBytes key = t.KeyOf(t.Record({Variant("Ann"), Variant("+1 (555) 01")}));
  uint16_t type = 0, units = 0;
  bool isNull = true;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(source.GetFieldDataInfo(0, key.data(), type, units, isNull, data));
  EXPECT_EQ(type, nxtShortString);
  // For a short string the units are the characters in use, and the data pointer is already past
  // the length byte, which is why three characters from it read Ann.
  EXPECT_EQ(units, 3);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), units), "Ann");
  // With a negative index the field is looked up by its name instead.
  ASSERT_TRUE(comp.GetKeyFieldInfo(-5, "Phone_NumbersOnly", key.data(), data, isNull, units, type));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data)), "155501");
  EXPECT_FALSE(source.GetFieldDataInfo(2, key.data(), type, units, isNull, data));
  Variant v;
  source.GetFieldValue(key.data(), 1, v);
  EXPECT_EQ(v.AsString(), "155501");
  EXPECT_THROW(source.GetFieldValue(key.data(), 2, v), EnxBaseKeyEngineException);
  std::vector<Variant> values;
  comp.KeyToVariants(key.data(), -1, values);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].AsString(), "Ann");
  // A key of several fields is no single value.
  EXPECT_THROW(comp.KeyToVariant(key.data(), -1, v), EnxBaseKeyEngineException);

  // A null field is still a successful lookup: the call returns true, sets isNull and leaves data
  // as a null pointer. Callers have to look at isNull before they touch data.
  const TCompBytes nullName = t.KeyOf(t.Record({Null(), Variant("1")}));
  ASSERT_TRUE(source.GetFieldDataInfo(0, nullName.data(), type, units, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(data, nullptr);
}

TEST(CompKeyEngine, DamagedSlotsStayInBounds) {
  TKeyTable t;
  t.AddField("S", nxtShortString, 6);
  t.AddField("N", nxtNullString, 6);
  t.AddField("W", nxtWideString, 3);
  t.AddKey({{0}, {1}, {2}});
  TnxBaseKeyEngine& e = t.Engine();
  // One flag byte, 7 bytes for a length byte and 6 characters, 7 for 6 characters and a
  // terminator, and 8 for three wide characters and their terminator, 23 in all.
  ASSERT_EQ(e.KeyLength(), 1 + 7 + 7 + 8);
  // Exactly the key's bytes on the heap: ASan sees any read past them.
  auto damaged = std::make_unique<uint8_t[]>(e.KeyLength());
  // Filling everything with z removes both terminators, so a reader that looks for one would run
  // on out of its slot, and for the last field out of the buffer.
  std::memset(damaged.get(), 'z', e.KeyLength());
  damaged[0] = 0xF8;  // no field null
  damaged[1] = 255;   // short string length byte
  EXPECT_EQ(e.CompareKeysFull(damaged.get(), damaged.get()), 0);
  // The partial length is taken from the second key's text here, and that is the field whose
  // length byte claims 255, so this path has to limit it too.
  EXPECT_EQ(e.CompareKeys(damaged.get(), damaged.get(), 0, nxPartialLengthOfSecond), 0);
  uint16_t type, units;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(e.GetFieldDataInfo(0, damaged.get(), type, units, isNull, data));
  // The claimed 255 is held down to the 6 characters the slot has room for.
  EXPECT_EQ(units, 6);
  std::vector<Variant> values;
  e.KeyToVariants(damaged.get(), -1, values);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].AsString(), "zzzzzz");
  // With no terminator found, the reader stops at the end of the slot and so also returns the byte
  // meant for the terminator: 7 characters here, and in the same way 4 wide ones for a field of 3.
  EXPECT_EQ(values[1].AsString(), "zzzzzzz");
  EXPECT_EQ(values[2].AsWideString().size(), 4u);
  EXPECT_FALSE(e.KeyToText(damaged.get()).empty());
}

// A filter reads a key's fields through the key engine, damaged ones too.
TEST(CompKeyEngine, FiltersReadKeys) {
  TKeyTable t;
  t.AddField("Name", nxtShortString, 6);
  t.AddField("Code", nxtNullString, 6);
  t.AddField("Age", nxtInt32);
  t.AddKey({{0}, {1}, {2}});
  TnxBaseKeyEngine& e = t.Engine();
  // Builds a filter whose fields come from the key engine instead of a table, so Evaluate gets key
  // bytes where it would otherwise get a record. Field numbers in the expression start at 1, while
  // those in the key spec start at 0.
  auto filter = [&](TNode root) {
    const TCompBytes expression = TExprBuilder().Build(root);
    auto descriptor = TnxSimpleExpressionFilterDescriptor::CreateFromExpression(expression.data(),
                                                                                expression.size());
    TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(*descriptor, &e);
    engine->Activate(nullptr);
    return engine;
  };
  auto byName = filter(Compare(nxCANEq, Field(1, "Name"), Str("Ann")));
  auto byCode = filter(Compare(nxCANGt, Field(2, "Code"), Str("m")));
  auto byAge = filter(Compare(nxCANGe, Field(3, "Age"), Int32(18)));
  const TCompBytes ann = t.KeyOf(t.Record({Variant("Ann"), Variant("zz"), Variant(int32_t(30))}));
  const TCompBytes bob = t.KeyOf(t.Record({Variant("Bob"), Variant("aa"), Variant(int32_t(9))}));
  EXPECT_TRUE(byName->Evaluate(ann.data()));
  EXPECT_FALSE(byName->Evaluate(bob.data()));
  EXPECT_TRUE(byCode->Evaluate(ann.data()));
  EXPECT_FALSE(byCode->Evaluate(bob.data()));
  EXPECT_TRUE(byAge->Evaluate(ann.data()));
  EXPECT_FALSE(byAge->Evaluate(bob.data()));
  // Length byte 255 and no terminator, in a buffer of exactly the key.
  auto damaged = std::make_unique<uint8_t[]>(e.KeyLength());
  std::memset(damaged.get(), 'z', e.KeyLength());
  damaged[0] = 0xF8;
  damaged[1] = 255;
  // The damaged name reads as six z, which is not Ann, and the code as a run of z, which sorts
  // after m. Both filters therefore give an ordinary answer from inside the buffer.
  EXPECT_FALSE(byName->Evaluate(damaged.get()));
  EXPECT_TRUE(byCode->Evaluate(damaged.get()));
}

TEST(CompKeyEngine, NoNullKeysHoldTheSlotsAlone) {
  TKeyTable t;
  t.AddField("Name", nxtShortString, 4, true);
  t.AddField("Id", nxtInt16, 0, true);
  t.AddKey({{0}, {1}}, &TnxNoNullCompKeyDescriptor::ClassInfo());
  TnxBaseKeyEngine& e = t.Engine();
  EXPECT_STREQ(e.ClassName().c_str(), "TnxNoNullCompKeyEngine");
  // There is no flag byte: 5 bytes for the short string and 2 for the Int16. The first slot starts
  // at offset 0, and a fresh key is all zeros, with no null to mark.
  EXPECT_EQ(e.KeyLength(), 7);
  EXPECT_EQ(e.GetKeyDataOffset(), 0);
  uint8_t* fresh = e.AllocKey();
  EXPECT_EQ(Hex(fresh, 7), "00 00 00 00 00 00 00");
  e.FreeKey(fresh);
  const TCompBytes key = t.KeyOf(t.Record({Variant("ab"), Variant(int32_t(258))}));
  // 258 is 0102 in hex and is stored low byte first, hence 02 01 at the end. The two zeros before
  // it pad the name to its four characters.
  EXPECT_EQ(Hex(key), "02 61 62 00 00 02 01");
  EXPECT_FALSE(e.KeyHasNullField(key.data()));
  uint16_t type, units;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(e.GetFieldDataInfo(1, key.data(), type, units, isNull, data));
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, key.data() + 5);
  EXPECT_EQ(e.KeyToText(key.data()), "'ab', 258");
  const TCompBytes other = t.KeyOf(t.Record({Variant("ab"), Variant(int32_t(3))}));
  // 258 against 3 shows that the slots are compared as numbers. Byte by byte, 02 01 would come
  // before 03 00 and give the opposite answer.
  EXPECT_EQ(e.CompareKeysFull(key.data(), other.data()), 1);
  EXPECT_EQ(e.CompareKeys(key.data(), other.data(), 1, 0), 0);
}

// A key that reports a plain order compares inline exactly as the engine
// does (every pair of a spread of values, the extremes and nulls among
// them), and any other key reports none.
TEST(CompKeyEngine, PlainOrderAgreesWithTheEngine) {
  // Kind is nxpkNone where the inline compare does not apply: a descending field, a type other
  // than the 32-bit and 64-bit integers, or text. AutoInc reports the unsigned kind, the same as
  // Word32.
  struct TCase {
    TnxFieldType Type;
    bool Ascending;
    TnxNullBehaviour Nulls;
    bool NoNull;
    TnxPlainKeyKind Kind;
  } cases[] = {
      {nxtInt32, true, nbTop, false, nxpkInt32},     {nxtInt32, true, nbBottom, false, nxpkInt32},
      {nxtInt32, true, nbAsAscend, false, nxpkInt32}, {nxtInt32, true, nbTop, true, nxpkInt32},
      {nxtWord32, true, nbTop, false, nxpkUInt32},   {nxtAutoInc, true, nbBottom, false, nxpkUInt32},
      {nxtInt64, true, nbBottom, false, nxpkInt64},  {nxtInt64, true, nbTop, true, nxpkInt64},
      {nxtInt32, false, nbTop, false, nxpkNone},     {nxtInt16, true, nbTop, false, nxpkNone},
      {nxtDouble, true, nbTop, false, nxpkNone},     {nxtShortString, true, nbTop, false, nxpkNone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Type) << "/" << c.Ascending << "/" << int(c.Nulls)
                                    << "/" << c.NoNull);
    TKeyTable t;
    t.AddField("V", c.Type, c.Type == nxtShortString ? 8 : 0, c.NoNull);
    t.AddKey({{0, c.Ascending, c.Nulls}},
             c.NoNull ? &TnxNoNullCompKeyDescriptor::ClassInfo() : nullptr);
    const TnxPlainKeyOrder order = t.Engine().PlainOrder();
    ASSERT_EQ(order.Kind, c.Kind);
    if (c.Kind == nxpkNone) continue;
    // The value follows the flag byte if there is one, otherwise it starts the key. NullFlag tells
    // the inline compare whether that byte exists and has to be looked at.
    EXPECT_EQ(order.Offset, c.NoNull ? 0 : 1);
    EXPECT_EQ(order.NullFlag, !c.NoNull);
    const bool wide = c.Kind == nxpkInt64;
    const bool signedValues = c.Kind != nxpkUInt32;
    std::vector<Variant> values;
    // The extremes catch a compare that subtracts and overflows, and 256 against 1 one that goes
    // by bytes in storage order. 0x100000000 has 32 zero bits at its low end, so an Int64 compared
    // in only 32 bits would tie with 0.
    for (int64_t v : {int64_t(0), int64_t(1), int64_t(-1), int64_t(255), int64_t(256),
                      int64_t(INT32_MAX), int64_t(INT32_MIN), int64_t(UINT32_MAX),
                      int64_t(INT64_MAX), int64_t(INT64_MIN), int64_t(0x100000000)}) {
      // Each kind gets the values it can hold: -1 is left out for the unsigned kind, and the
      // values beyond 32 bits are kept for Int64.
      const bool fits = wide || (signedValues ? v >= INT32_MIN && v <= INT32_MAX
                                              : v >= 0 && v <= int64_t(UINT32_MAX));
      if (fits) values.push_back(Variant(v));
    }
    if (!c.NoNull) values.push_back(Null());
    std::vector<TCompBytes> keys;
    for (const Variant& v : values) keys.push_back(t.KeyOf(t.Record({v})));
    auto plain = [&](const TCompBytes& a, const TCompBytes& b) {
      switch (order.Kind) {
        case nxpkInt32: return nxComparePlainKeys<int32_t>(order, a.data(), b.data());
        case nxpkUInt32: return nxComparePlainKeys<uint32_t>(order, a.data(), b.data());
        default: return nxComparePlainKeys<int64_t>(order, a.data(), b.data());
      }
    };
    // Both orders of every pair are run, and each key against itself, so the answer has to turn
    // round when the keys are swapped and be 0 for equal ones. The results must match exactly, not
    // just in sign.
    for (size_t i = 0; i < keys.size(); ++i)
      for (size_t j = 0; j < keys.size(); ++j)
        ASSERT_EQ(plain(keys[i], keys[j]), t.Engine().CompareKeysFull(keys[i].data(), keys[j].data()))
            << i << " against " << j;
  }
  // Two fields are never plain; a count over both is the whole key.
  TPeople people({{1}, {2}});
  EXPECT_EQ(people.Engine().PlainOrder().Kind, nxpkNone);
  // A count of 0 and a count of both fields are the same request. A partial length makes it less
  // than the whole key even with a count of 0.
  EXPECT_TRUE(people.Engine().CoversWholeKey(0, 0));
  EXPECT_TRUE(people.Engine().CoversWholeKey(2, 0));
  EXPECT_FALSE(people.Engine().CoversWholeKey(1, 0));
  EXPECT_FALSE(people.Engine().CoversWholeKey(1, 3));
  EXPECT_FALSE(people.Engine().CoversWholeKey(0, 3));
}

// Where two records' prefixes differ they decide as the record compare
// does. The values sit where a prefix could go wrong: a start longer than
// the prefix, a text ending where another has a zero byte, bytes above
// 127, case, nulls at either end, descending order, signed numbers. Keys
// that order otherwise than by the field's bytes (cut, collated, digits,
// floating point) give none.
TEST(CompKeyEngine, SortPrefixesNeverContradictTheRecordCompare) {
  struct TCase {
    const char* Name;
    TnxFieldType Type;
    TKeyFieldSpec Key;
    bool NoNull;
    bool Prefixed;
  } cases[] = {
      {"short", nxtShortString, {0}, false, true},
      {"short descending", nxtShortString, {0, false}, false, true},
      {"short nulls last", nxtShortString, {0, true, nbBottom}, false, true},
      {"short case-blind descending", nxtShortString, {0, false, nbAsAscend, true}, false, true},
      {"short without null flags", nxtShortString, {0}, true, true},
      {"null-terminated", nxtNullString, {0, false, nbBottom}, false, true},
      {"null-terminated case-blind", nxtNullString, {0, true, nbTop, true}, false, true},
      {"int32 descending", nxtInt32, {0, false, nbBottom}, false, true},
      {"int16", nxtInt16, {0}, false, true},
      {"int64", nxtInt64, {0, true, nbBottom}, false, true},
      {"word32 descending", nxtWord32, {0, false}, false, true},
      {"short cut by its key", nxtShortString, {0, true, nbTop, false, "", 4}, false, false},
      {"short collated", nxtShortString, {0, true, nbTop, false, "", 0, 1033}, false, false},
      {"digits only", nxtShortString, {0, true, nbTop, false, "NumbersOnly"}, false, false},
      {"double", nxtDouble, {0}, false, false},
  };
  // Texts with a zero byte are given with their length, since a plain literal would end at the
  // zero. The long ones run from 14 to 17 characters, and two of them share their first 15 and
  // differ in the 16th.
  const std::string texts[] = {"",
                               "a",
                               "A",
                               "b",
                               "ab",
                               "aB",
                               std::string("a\0b", 3),
                               std::string("a\0", 2),
                               "\xE9",
                               "\xC9t\xE9",
                               "e",
                               "abcdefghijklmn",
                               "abcdefghijklmno",
                               "abcdefghijklmnop",
                               "abcdefghijklmnoq",
                               "ABCDEFGHIJKLMNOPQ"};
  const int64_t numbers[] = {0, 1, -1, 255, 256, -256, 32767, -32768, 65535};
  const int64_t wide[] = {INT32_MAX, INT32_MIN, int64_t(UINT32_MAX), INT64_MAX, INT64_MIN};
  // Only the direction of a comparison is used here, so its result is reduced to -1, 0 or 1 before
  // it is checked.
  auto sign = [](int32_t r) { return (r > 0) - (r < 0); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyTable t;
    const bool text = c.Type == nxtShortString || c.Type == nxtNullString;
    t.AddField("V", c.Type, text ? 20 : 0, c.NoNull);
    t.AddKey({c.Key}, c.NoNull ? &TnxNoNullCompKeyDescriptor::ClassInfo() : nullptr);
    TnxBaseKeyEngine& e = t.Engine();
    // A key whose order does not follow the bytes of its field has to say so, or a sort that
    // relies on prefixes would put records in the wrong place. Such keys are done after this
    // check.
    ASSERT_EQ(e.HasSortPrefix(), c.Prefixed);
    if (!c.Prefixed) continue;
    std::vector<std::vector<uint8_t>> records;
    if (text)
      for (const std::string& v : texts) records.push_back(t.Record({Variant(v)}));
    // Values the type cannot hold are left out: Word32 gets no negative numbers, and Int16 gets
    // everything here but 65535.
    for (int64_t v : numbers)
      if (!text && (c.Type != nxtWord32 || v >= 0) && (c.Type != nxtInt16 || v <= 32767))
        records.push_back(t.Record({Variant(v)}));
    for (int64_t v : wide)
      if (c.Type == nxtInt64 || (c.Type == nxtInt32 && v >= INT32_MIN && v <= INT32_MAX) ||
          (c.Type == nxtWord32 && v >= 0 && v <= int64_t(UINT32_MAX)))
        records.push_back(t.Record({Variant(v)}));
    if (!c.NoNull) records.push_back(t.Record({Null()}));
    int differing = 0;
    for (size_t i = 0; i < records.size(); ++i)
      for (size_t j = 0; j < records.size(); ++j) {
        const TnxSortPrefix a = e.RecordSortPrefix(records[i].data());
        const TnxSortPrefix b = e.RecordSortPrefix(records[j].data());
        // Equal prefixes decide nothing, and the records then need the full comparison, so such a
        // pair is no error.
        if (a == b) continue;
        ++differing;
        // A smaller prefix means the record comes first in the order of the key, so direction and
        // null handling are already worked into it. For a descending Int32, 256 must get a smaller
        // prefix than 255.
        ASSERT_EQ(a < b ? -1 : 1, sign(e.CompareRecordKeys(records[i].data(), records[j].data())))
            << i << " against " << j;
      }
    // Prefixes that always tie would pass the check and help nothing.
    EXPECT_GT(differing, int(records.size() * (records.size() - 1) / 2));
  }
}

// A, B, C, D, E: an Int32, a short string of 6, a zero-terminated string
// of 20, an Int64 and a Double.
void AddPrefixTestFields(TKeyTable& t) {
  t.AddField("A", nxtInt32);
  t.AddField("B", nxtShortString, 6);
  t.AddField("C", nxtNullString, 20);
  t.AddField("D", nxtInt64);
  t.AddField("E", nxtDouble);
}

// A key of several fields: a field whose value fits whole lets the next
// one's bytes follow, so records that tie on a non-null first field still
// differ by prefix (Spans). Where every key field fits (Whole), equal prefixes must mean
// equal keys; elsewhere the prefix may only stop early, never contradict.
TEST(CompKeyEngine, SortPrefixesSpanKeyFieldsThatFitWhole) {
  // Whole says that equal prefixes prove equal keys. Spans says that some records with the same
  // non-null first field still get different prefixes, which means that bytes of a later field
  // took part.
  struct TCase {
    const char* Name;
    std::vector<TKeyFieldSpec> Key;
    bool Whole;
    bool Spans;
  } cases[] = {
      {"int then text", {{0}, {2}}, true, true},
      {"text descending then int", {{2, false}, {0}}, true, true},
      {"case-blind text then int descending nulls last",
       {{2, true, nbTop, true}, {0, false, nbBottom}},
       true,
       true},
      {"int64 then int64 descending then int", {{3}, {3, false}, {0}}, true, true},
      {"four fields past the prefix's end", {{0}, {3}, {2}, {1}}, false, true},
      // A text with a length byte may hold a zero byte where another ends.
      {"short then int64", {{1}, {3}}, false, false},
      {"short descending then int", {{1, false}, {0}}, false, false},
      {"int then double", {{0}, {4}}, false, false},
  };
  // One list for each field, in the order A to E. The two row texts fill all 20 characters of
  // field C and differ in the last one, so a prefix that stopped short of the end would tie them
  // and fail where Whole is set.
  const std::vector<Variant> values[] = {
      {Variant(int32_t(0)), Variant(int32_t(-1)), Variant(int32_t(7)), Null()},
      {Variant(std::string()), Variant(std::string("a")), Variant(std::string("A")),
       Variant(std::string("a\0", 2)), Variant(std::string("ab")), Null()},
      {Variant(std::string()), Variant(std::string("row-0000000000050017")),
       Variant(std::string("row-0000000000050018")), Variant(std::string("ROW")),
       Variant(std::string("\xE9")), Null()},
      {Variant(INT64_MIN), Variant(int64_t(0)), Variant(int64_t(5)), Null()},
      {Variant(1.5), Variant(-2.0), Null()},
  };
  auto sign = [](int32_t r) { return (r > 0) - (r < 0); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyTable t;
    AddPrefixTestFields(t);
    t.AddKey(c.Key);
    TnxBaseKeyEngine& e = t.Engine();
    ASSERT_TRUE(e.HasSortPrefix());
    // Every combination of the key fields' values (by their place in
    // Values), the others null.
    std::vector<std::vector<size_t>> rows(1);
    // Starts from one empty row and extends every row by each value of the next key field; with no
    // row to start from, the product would stay empty. A key over A and C gives 4 times 6, 24
    // rows.
    for (const TKeyFieldSpec& k : c.Key) {
      std::vector<std::vector<size_t>> more;
      for (const std::vector<size_t>& row : rows)
        for (size_t v = 0; v < values[k.Field].size(); ++v) {
          more.push_back(row);
          more.back().push_back(v);
        }
      rows = std::move(more);
    }
    std::vector<std::vector<uint8_t>> records;
    std::vector<TnxSortPrefix> prefixes;
    // A row holds places in the value lists, not values, in the order of the key fields. They are
    // moved to the order of the table here, with null for the fields the key does not use.
    for (const auto& row : rows) {
      std::vector<Variant> fields(5, Null());
      for (size_t k = 0; k < c.Key.size(); ++k)
        fields[size_t(c.Key[k].Field)] = values[c.Key[k].Field][row[k]];
      records.push_back(t.Record(fields));
      prefixes.push_back(e.RecordSortPrefix(records.back().data()));
    }
    int tiedFirstApart = 0;
    for (size_t i = 0; i < records.size(); ++i)
      for (size_t j = 0; j < records.size(); ++j) {
        const int32_t r = sign(e.CompareRecordKeys(records[i].data(), records[j].data()));
        // A tie is final where the whole key fits into the prefix, so the full comparison has to
        // tie as well. In the other keys a tie may hide any order and is passed over.
        if (prefixes[i] == prefixes[j]) {
          if (c.Whole) {
            ASSERT_EQ(r, 0) << i << " against " << j;
          }
          continue;
        }
        ASSERT_EQ(prefixes[i] < prefixes[j] ? -1 : 1, r) << i << " against " << j;
        // A null first field lets the next one follow in any key.
        if (rows[i][0] == rows[j][0] && !values[c.Key[0].Field][rows[i][0]].IsNull())
          ++tiedFirstApart;
      }
    // This checks both ways: a key that should span its fields must do so at least once, and one
    // whose first field does not let the next follow must never do so after a non-null value.
    EXPECT_EQ(tiedFirstApart > 0, c.Spans);
  }
}

TEST(CompKeyEngine, KeyFieldsNameRegisteredEngines) {
  TKeyTable t;
  t.AddField("Name", nxtShortString, 4);
  t.AddKey({{0, true, nbTop, false, "Nope"}});
  EXPECT_THROW(TnxBaseKeyEngine::PrepareDescriptorByClass(*t.Key),
               EnxCompositeKeyFieldEngineException);
  // Creating the engine meets the same unknown name and throws the same exception as the
  // preparation, so the mistake is found with or without a separate preparation.
  EXPECT_THROW(t.Engine(), EnxCompositeKeyFieldEngineException);
  // The descriptor is corrected in place after the failed attempts, which must not have spoilt it:
  // the next preparation has to succeed.
  static_cast<TnxCompKeyDescriptor*>(t.Key)->GetKeyField(0).SetKeyFieldEngine("NumbersOnly");
  EXPECT_NO_THROW(TnxBaseKeyEngine::PrepareDescriptorByClass(*t.Key));
}

// ------------------------------------------------------------------ property

uint32_t Seed() {
  if (const char* s = std::getenv("NX_SEED"))
    return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}
// The variable only has to exist: NX_LONG=0 turns the long run on as well.
bool LongPass() { return std::getenv("NX_LONG") != nullptr; }

// Prefixes made for a run of records at once are each record's own, for
// every kind of key field: integers, texts that end inside the prefix, fill
// their room or run past the prefix, nulls first or last, descending and
// case-blind fields, and fields without a prefix of their own.
TEST(CompKeyEngine, SortPrefixesOfARunOfRecordsAreEachRecordsOwn) {
  // Numbers 0 to 4 are the fields A to E, and 5 and 6 are F and G, added in the loop below. G has
  // room for 40 characters, to give texts longer than those of C.
  const std::vector<TKeyFieldSpec> keys[] = {
      {{0}, {2}},
      {{2}, {0}},
      {{6}},
      {{6}, {0}},
      {{2, false}, {5}},
      {{2, true, nbTop, true}, {0}},
      {{2, true, nbBottom}, {0, true, nbBottom}},
      {{5}, {3}, {6}},
      {{3, false}, {0}},
      {{1}, {3}},
      {{0}, {4}},
      {{0}, {3}, {2}, {1}},
      {{3}, {0}, {5}, {2}},
      {{5}, {0}, {3}, {6}},
  };
  const uint32_t seed = Seed();
  SCOPED_TRACE(testing::Message() << "NX_SEED=" << seed);
  // One generator runs on through all the keys, so the records of a later key depend on the
  // earlier ones having run. To repeat a failure, keep the seed and also the list and its order.
  std::mt19937 rng(seed);
  for (size_t c = 0; c < std::size(keys); ++c) {
    SCOPED_TRACE("key " + std::to_string(c));
    TKeyTable t;
    AddPrefixTestFields(t);
    t.AddField("F", nxtWord32);
    t.AddField("G", nxtNullString, 40);
    t.AddKey(keys[c]);
    auto& e = dynamic_cast<TnxCompKeyEngine&>(t.Engine());
    ASSERT_TRUE(e.HasSortPrefix());
    // One text in three fills its room, and the others have any length from 0 up to it. With five
    // characters to choose from, equal beginnings are common, and they include a case pair and a
    // byte above 127.
    auto text = [&](size_t room) {
      const char chars[] = {'a', 'b', 'A', '0', '\xE9'};
      std::string s(rng() % 3 == 0 ? room : rng() % (room + 1), 'r');
      for (char& ch : s) ch = chars[rng() % std::size(chars)];
      return Variant(s);
    };
    auto value = [&](size_t field) {
      if (rng() % 5 == 0) return Null();
      switch (field) {
        // Large random numbers are mixed with a few small ones from -2 to 2, so that ties in this
        // field happen often and the fields after it matter.
        case 0: return Variant(int32_t(rng() % 3 == 0 ? int32_t(rng()) : int32_t(rng() % 5) - 2));
        case 1: return text(6);
        case 2: return text(20);
        case 3: return Variant(rng() % 2 ? INT64_MIN + int64_t(rng() % 3) : int64_t(rng() % 4));
        case 4: return Variant(double(int32_t(rng() % 7) - 3) / 2);
        case 5: return Variant(int64_t(rng() % 2 ? rng() : rng() % 3));
        default: return text(40);
      }
    };
    // The records one after another with bytes between them.
    const size_t length = t.NewRecord().size();
    // The records lie 5 bytes further apart than their length, with 0xAB in the gaps. Code that
    // steps by the record length, or reads past the end of a record, gets other bytes and another
    // prefix.
    const size_t stride = length + 5;
    constexpr size_t kRecords = 200;
    std::vector<uint8_t> run(kRecords * stride, 0xAB);
    for (size_t r = 0; r < kRecords; ++r) {
      std::vector<Variant> fields;
      for (size_t f = 0; f < 7; ++f) fields.push_back(value(f));
      const std::vector<uint8_t> record = t.Record(fields);
      std::memcpy(run.data() + r * stride, record.data(), length);
    }
    // Appended after what the list holds.
    std::vector<TnxSortPrefix> prefixes(1);
    e.RecordSortPrefixes(run.data(), stride, kRecords, prefixes);
    ASSERT_EQ(prefixes.size(), kRecords + 1);
    prefixes.erase(prefixes.begin());
    // The prefix made for a single record is the reference, and the order of the records has to be
    // kept too.
    for (size_t r = 0; r < kRecords; ++r)
      ASSERT_TRUE(prefixes[r] == e.RecordSortPrefix(run.data() + r * stride)) << "record " << r;
  }
}

TEST(CompKeyEngine, RecordComparisonsAgreeWithBuiltKeys) {
  const uint32_t seed = Seed();
  SCOPED_TRACE(testing::Message() << "NX_SEED=" << seed);
  std::mt19937 rng(seed);
  TKeyTable t;
  TnxFieldDescriptor& name = t.AddField("Name", nxtShortString, 12);
  name.CreateLocaleDescriptor().SetLocale(1033);
  t.AddField("Age", nxtInt32);
  t.AddField("Score", nxtDouble);
  t.AddField("City", nxtShortString, 20);
  t.AddField("Tag", nxtNullString, 6);
  t.AddField("Wide", nxtWideString, 5);
  t.AddField("Phone", nxtNullString, 8);
  TnxFieldDescriptor& oem = t.AddField("Oem", nxtShortString, 6);
  // This field stores its text in another code page than its locale would give, so a comparison
  // straight from the records has to convert the text just as building a key does.
  TnxLocaleDescriptor& oemLocale = oem.CreateLocaleDescriptor();
  oemLocale.SetLocale(1033);
  oemLocale.SetOverrideStorageCodePage(850);
  // The key mixes what the two paths could treat differently: directions, the places of nulls,
  // case, a cut text, wide text, digits only and a field with its own collation.
  t.AddKey({{0, true, nbTop, true},
            {1, false, nbAsAscend},
            {2, true, nbBottom},
            {3, true, nbTop, false, "", 4},  // cut: compared through keys
            {4, false, nbTop, true},
            {5, true, nbAsAscend},
            {6, true, nbTop, false, "NumbersOnly"},       // digits decide
            {7, false, nbTop, true, "", 0, 1033}});  // re-encoded into 1252
  TnxBaseKeyEngine& e = t.Engine();
  // The values are chosen to be close to each other: they differ in case, in an accent or by a
  // hyphen, or one is the beginning of another.
  const char* names[] = {"", "a", "A", "ab", "Ab", "\xE9t\xE9", "ete", "co-op", "coop", "b"};
  // NaN is in the list because the ordinary operators find it neither less than, equal to nor
  // greater than any number, so both paths need the same rule for its place.
  const double scores[] = {0.0, -1.5, 1.5, 2.0, std::numeric_limits<double>::quiet_NaN()};
  const char* cities[] = {"Paris", "Parisian", "Pari", "Rome", "Romeo", ""};
  const char* tags[] = {"x", "X", "xy", "", "12"};
  const char16_t* wides[] = {u"a", u"A", u"ab", u"", u"\u00E9"};
  const char* phones[] = {"A9", "B1", "12", "x3y", "", "1-2"};
  const char16_t* oems[] = {u"\u00E9t\u00E9", u"ete", u"\u00C9TE", u"\u00E8", u""};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  // The value of field F, null one time in four.
  auto value = [&](int f) -> Variant {
    if (pick(4) == 0) return Null();
    switch (f) {
      case 0: return Variant(names[pick(10)]);
      case 1: return Variant(int32_t(pick(3) - 1));
      case 2: return Variant(scores[pick(5)]);
      case 3: return Variant(cities[pick(6)]);
      case 4: return Variant(tags[pick(5)]);
      case 5: return Variant(std::u16string(wides[pick(5)]));
      case 6: return Variant(phones[pick(6)]);
      default: return Variant(std::u16string(oems[pick(5)]));
    }
  };
  constexpr int kFields = 8;
  std::vector<Variant> v1(kFields), v2(kFields);
  auto sign = [](int32_t r) { return (r > 0) - (r < 0); };
  const int pairs = LongPass() ? 20000 : 600;
  const int32_t partials[] = {0, 1, 2, 3, 5, nxPartialLengthOfFirst, nxPartialLengthOfSecond};
  int mismatches = 0;
  // The loop ends after five mismatches, so one fault does not fill the log; the pair that reaches
  // the limit is still finished.
  for (int i = 0; i < pairs && mismatches < 5; ++i) {
    // Half the pairs share a prefix of fields, so later fields decide too.
    const int shared = pick(2) ? pick(kFields + 1) : 0;
    // Fields below shared are equal in both records. A value of 8 makes all of them equal, which
    // covers records that tie over the whole key.
    for (int f = 0; f < kFields; ++f) {
      v1[f] = value(f);
      v2[f] = f < shared ? v1[f] : value(f);
    }
    const TCompBytes r1 = t.Record(v1), r2 = t.Record(v2);
    const TCompBytes k1 = t.KeyOf(r1, true), k2 = t.KeyOf(r2, true);
    // The counts run from 0, the whole key, to 9, one more than the key has. With seven partial
    // lengths that makes 70 comparisons for each pair of records.
    for (int32_t count = 0; count <= 9; ++count)
      for (const int32_t p : partials) {
        const int32_t viaKeys = sign(e.CompareKeys(k1.data(), k2.data(), count, p));
        // The records are compared without their keys, and only the sign has to agree with the
        // comparison of the built keys above.
        const int32_t viaRecords =
            sign(e.CompareRecordKeysPartial(r1.data(), r2.data(), count, p, 0, 0));
        if (viaKeys != viaRecords) {
          ++mismatches;
          ADD_FAILURE() << "pair " << i << " count " << count << " partial " << p << ": keys "
                        << viaKeys << ", records " << viaRecords << "\n"
                        << e.KeyToText(k1.data()) << "\n"
                        << e.KeyToText(k2.data());
        }
      }
    // Swapping the keys has to turn the sign round; a sort that is given an order without this
    // property may end in a wrong order or not work at all.
    EXPECT_EQ(sign(e.CompareKeysFull(k1.data(), k2.data())),
              -sign(e.CompareKeysFull(k2.data(), k1.data())));
  }
}

// A key of one field is built as the field-by-field builder builds it,
// every byte written over whatever the buffer held: each field type and
// null handling, the field behind another in the record, null and
// filtered values (a filtered key is the initialised one, as before).
TEST(CompKeyEngine, OneFieldKeysMatchTheFieldByFieldBuild) {
  struct TCase {
    TnxFieldType Type;
    bool Ascending;
    TnxNullBehaviour Nulls;
    bool NoNull;
  } cases[] = {
      {nxtInt32, true, nbTop, false},      {nxtInt32, false, nbBottom, false},
      {nxtInt32, true, nbTop, true},       {nxtInt32, true, nbFilterNull, false},
      {nxtInt32, true, nbFilterNonNull, false}, {nxtWord32, true, nbTop, false},
      {nxtAutoInc, true, nbTop, false},    {nxtInt64, true, nbTop, false},
      {nxtInt64, false, nbTop, true},      {nxtDouble, true, nbTop, false},
      {nxtInt16, true, nbTop, false},      {nxtInt64, true, nbFilterNull, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Type) << "/" << c.Ascending << "/" << int(c.Nulls)
                                    << "/" << c.NoNull);
    TKeyTable t;
    // This field is there to put V behind other bytes, so a builder that read from the start of
    // the record would pick up the text.
    t.AddField("Name", nxtShortString, 5);
    t.AddField("V", c.Type, 0, c.NoNull);
    t.AddKey({{1, c.Ascending, c.Nulls}},
             c.NoNull ? &TnxNoNullCompKeyDescriptor::ClassInfo() : nullptr);
    auto& e = static_cast<TnxCompKeyEngine&>(t.Engine());
    const size_t length = size_t(e.KeyLength());
    const int32_t offset = e.GetKeyFieldEngine(0).FieldOffset();
    std::vector<Variant> values = {Variant(int32_t(0)), Variant(int32_t(258)),
                                   Variant(int32_t(-7)), Variant(int32_t(INT32_MAX))};
    if (!c.NoNull) values.push_back(Null());
    for (size_t i = 0; i < values.size(); ++i) {
      const Variant& v = values[i];
      // Of the values above, -7 and INT32_MAX do not suit these three types and are skipped, which
      // leaves 0, 258 and null.
      if (c.Type == nxtWord32 || c.Type == nxtAutoInc || c.Type == nxtInt16)
        if (!v.IsNull() && (v.AsInt64() < 0 || v.AsInt64() > 30000)) continue;
      const TCompBytes record = t.Record({Variant("ab"), v});
      const bool isNull = v.IsNull();
      // A null is filtered under nbFilterNull alone, and a value under nbFilterNonNull alone.
      const bool filtered = isNull ? c.Nulls == nbFilterNull : c.Nulls == nbFilterNonNull;
      for (const bool ignoreFilters : {false, true}) {
        // The buffer is filled with 0xAA first, so a byte that the build forgets to write stands
        // out in the comparison.
        TCompBytes built(length, 0xAA);
        ASSERT_EQ(e.BuildKey(record.data(), built.data(), ignoreFilters, 0),
                  filtered && !ignoreFilters ? nxKeyFiltered : 0);
        TCompBytes expected(length, 0xAA);
        // A null and a filtered value lead to the same expected bytes: the initialised key with
        // its flag set and its slot zero. With filters ignored, a value that was filtered is built
        // in full again.
        if (isNull || (filtered && !ignoreFilters)) {
          e.InitKey(expected.data());
        } else {
          // BuildKeyFromFields takes pointers to the raw bytes of the fields, in the order of the
          // key fields, and knows nothing of the record around them or of nulls, which is why the
          // null case is handled above.
          const uint8_t* field = record.data() + offset;
          e.BuildKeyFromFields(std::span<const uint8_t* const>(&field, 1), expected.data());
        }
        EXPECT_EQ(Hex(built), Hex(expected)) << "value " << i << " " << ignoreFilters;
      }
    }
  }
  // The golden layout of the common case: the flag byte with the field's
  // bit cleared, then the little-endian value.
  TKeyTable t;
  t.AddField("V", nxtInt32);
  t.AddKey({{0}});
  EXPECT_EQ(Hex(t.KeyOf(t.Record({Variant(int32_t(258))}))), "FE 02 01 00 00");
  // A null keeps bit 0 set and its slot zero, so the byte goes from FE to FF and the value bytes
  // are cleared.
  EXPECT_EQ(Hex(t.KeyOf(t.Record({Null()}))), "FF 00 00 00 00");
}

// A key built from the fields' bytes covers every byte of the key, whatever
// the buffer held: a whole-number key of one field as its golden layout,
// other keys as BuildKey makes them from a record of the same values.
TEST(CompKeyEngine, KeysFromFieldBytesFillTheWholeKey) {
  struct TCase {
    std::vector<TnxFieldType> Types;
    bool Ascending;
    bool NoNull;
    const char* Golden;  // "" where BuildKey is the reference
  } cases[] = {
      {{nxtInt32}, true, false, "FE 02 01 00 00"},
      {{nxtInt32}, true, true, "02 01 00 00"},
      {{nxtInt64}, true, false, "FE 02 01 00 00 00 00 00 00"},
      {{nxtInt32}, false, false, ""},
      {{nxtInt32, nxtInt32}, true, false, ""},
      {{nxtInt16}, true, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Types.size() << "/" << int(c.Types[0]) << "/"
                                    << c.Ascending << "/" << c.NoNull);
    TKeyTable t;
    std::vector<TKeyFieldSpec> keyFields;
    std::vector<Variant> values;
    for (size_t i = 0; i < c.Types.size(); ++i) {
      t.AddField("F" + std::to_string(i), c.Types[i], 0, c.NoNull);
      keyFields.push_back({int32_t(i), c.Ascending});
      // Each field gets a value of its own, 258 and then 259, so a key with its two fields swapped
      // would not pass.
      values.push_back(Variant(int32_t(258 + i)));
    }
    t.AddKey(keyFields, c.NoNull ? &TnxNoNullCompKeyDescriptor::ClassInfo() : nullptr);
    auto& e = static_cast<TnxCompKeyEngine&>(t.Engine());
    const TCompBytes record = t.Record(values);
    std::vector<const uint8_t*> fields;
    // The pointers are gathered in the order of the key fields, with each field engine telling
    // where its value lies in the record.
    for (int32_t i = 0; i < e.KeyFieldCount(); ++i)
      fields.push_back(record.data() + e.GetKeyFieldEngine(i).FieldOffset());
    // A byte that is not written can match the expected one by chance: 0x00 hides a missing zero,
    // and 0xFF a missing spare flag bit. Over three different fills such a byte has to show up at
    // least once.
    for (const uint8_t fill : {uint8_t(0x00), uint8_t(0xAA), uint8_t(0xFF)}) {
      TCompBytes built(size_t(e.KeyLength()), fill);
      e.BuildKeyFromFields(fields, built.data());
      if (*c.Golden)
        EXPECT_EQ(Hex(built), c.Golden) << int(fill);
      else
        EXPECT_EQ(Hex(built), Hex(t.KeyOf(record))) << int(fill);
    }
  }
}

}  // namespace
}  // namespace nx::test
