/*
 * Checks how a single key field is turned into a key slot and how slots and raw fields are
 * compared, for many field types, locales and settings. A TSetup describes one field and its key
 * field; TKeyField builds a dictionary from it and creates the engine as its last step. Tests then
 * take a value through Field to get record bytes, through Slot to get key bytes, and pass either
 * to the engine's comparison or decoding calls. The later tests cover shortened text, damaged
 * slots, refused setups and the shared engine registry, which has to be filled again after it was
 * emptied.
 */
#include "nxsdKeyFieldEngineBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "IcuCollation.h"
#include "TableTestSupport.h"
#include "nxsdFmtBcd.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kKeyFieldEngineBaseEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

std::string Hex(const TBytes& bytes) {
  std::string s;
  // Room for a space, two digits and the terminator; the first byte is printed without the space.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

// A plain literal converts to a view that ends at its first zero byte. Text with embedded zeros
// therefore needs a view or string built with an explicit length.
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }

template <class T>
TBytes Raw(T value) {
  TBytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

// One field "F" keyed by one key field, with the engine made for it.
struct TSetup {
  TnxFieldType Type = nxtInt32;
  int32_t Units = 0;
  int32_t Decimals = 0;
  bool Ascending = true;
  TnxNullBehaviour Nulls = nbTop;
  // Either this or IgnoreCase selects the text key field descriptor, because the ignore-case
  // setting lives on that class.
  bool Text = false;
  bool IgnoreCase = false;
  // Counted in characters; the engine works out the slot size from it. With 10, a short string in
  // a single-byte code page takes 11 bytes, one of them for the length.
  int32_t OverrideChars = 0;
  int32_t OverrideBytes = 0;
  const char* Engine = "";
  // Zero means that no locale descriptor is created for the field, and StorageCodePage is then
  // ignored too.
  uint32_t FieldLocale = 0;
  uint16_t StorageCodePage = 0;
  // Gives the key field a locale of its own, which may imply a different code page from the one
  // the field is stored in.
  uint32_t KeyLocale = 0;
};

class TKeyField {
public:
  // The order matters: the engine is created from the finished descriptor, so all settings have to
  // be made before. Creation throws for unsupported field types and unknown engine names, and
  // tests rely on that exception leaving this constructor.
  explicit TKeyField(const TSetup& s) : Dict(TTableDictionary::Make()) {
    TnxFieldDescriptor& field = Dict->Fields->AddField("F", "", s.Type, s.Units, s.Decimals, false);
    if (s.FieldLocale) {
      TnxLocaleDescriptor& l = field.CreateLocaleDescriptor();
      l.SetLocale(s.FieldLocale);
      if (s.StorageCodePage) l.SetOverrideStorageCodePage(s.StorageCodePage);
    }
    TnxIndexDescriptor& index = Dict->Indices->AddIndex("K", 0, 0, "");
    auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
    KeyField = &key.AddKeyField(
        0, s.Text || s.IgnoreCase ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
    KeyField->SetAscending(s.Ascending);
    KeyField->SetNullBehaviour(s.Nulls);
    KeyField->SetOverrideLengthChars(s.OverrideChars);
    KeyField->SetOverrideLengthBytes(s.OverrideBytes);
    KeyField->SetKeyFieldEngine(s.Engine);
    // The cast is valid because the same flag made AddKeyField use the text descriptor class.
    if (s.IgnoreCase) static_cast<TnxTextKeyFieldDescriptor*>(KeyField)->SetIgnoreCase(true);
    if (s.KeyLocale) KeyField->CreateLocaleDescriptor().SetLocale(s.KeyLocale);
    Engine = TnxCompositeKeyFieldEngine::CreateForDescriptor(*KeyField);
  }

  // The field's bytes holding Value.
  TBytes Field(const Variant& value) const {
    // Writes the value into a zeroed record through the dictionary, then cuts out the field's own
    // bytes. Text is thus already encoded in the field's storage code page.
    TBytes record(static_cast<size_t>(Dict->Fields->GetRecordLength()), 0);
    Dict->Fields->SetFieldValue(record.data(), 0, value);
    const TnxFieldDescriptor& f = Dict->Fields->Field(0);
    return TBytes(record.begin() + f.fdOffset(), record.begin() + f.fdOffset() + f.fdLength());
  }
  // Raw bytes as the field, zero-filled to its length.
  TBytes FieldBytes(const TBytes& bytes) const {
    TBytes f(static_cast<size_t>(Dict->Fields->Field(0).fdLength()), 0);
    // Input longer than the field is cut, and shorter input leaves the zeros in place. This
    // bypasses SetFieldValue, so bytes that it would not produce can be tried.
    std::memcpy(f.data(), bytes.data(), std::min(bytes.size(), f.size()));
    return f;
  }
  // Produces a slot exactly KeyLengthBytes long from bytes laid out as the field.
  TBytes Slot(const TBytes& field) const {
    TBytes slot(static_cast<size_t>(Engine->KeyLengthBytes()), 0);
    Engine->BuildKey(field.data(), slot.data());
    return slot;
  }

  // Declared before the engine, so it is destroyed after it; KeyField is a plain pointer to a
  // descriptor that belongs to this dictionary.
  std::unique_ptr<TTableDictionary> Dict;
  TnxKeyFieldDescriptor* KeyField = nullptr;
  std::unique_ptr<TnxCompositeKeyFieldEngine> Engine;
};

Variant W(const char16_t* s) { return Variant(std::u16string(s)); }

// ------------------------------------------------------------ the table

struct TKeyFieldCase {
  const char* Name;
  TSetup Setup;
  Variant A, B;
  const char* SlotA;  // golden bytes of A's slot
  int32_t Compare;    // CompareKeys(A, B); CompareFields agrees
  bool Exact;
  int32_t CopyLength;
};

// For each row, builds the slots of A and B, checks A's bytes, and expects the same order from
// slots and from raw fields. No row here shortens or recodes its value, which is why all are exact
// and CopyLength equals the slot size.
TEST(KeyFieldEngine, TypesDirectionsAndSlots) {
  auto setup = [](TnxFieldType type, int32_t units = 0, bool ascending = true) {
    TSetup t;
    t.Type = type;
    t.Units = units;
    t.Ascending = ascending;
    return t;
  };
  // Ignoring case affects the comparison only: "Abc" and "aBC" compare equal, while the slot keeps
  // the spelling 41 62 63.
  TSetup noCase = setup(nxtShortString, 8);
  noCase.IgnoreCase = true;
  TSetup nullNoCase = setup(nxtNullString, 8);
  nullNoCase.IgnoreCase = true;
  TSetup wideNoCase = setup(nxtWideString, 4);
  wideNoCase.IgnoreCase = true;
  TSetup charNoCase = setup(nxtChar);
  charNoCase.IgnoreCase = true;
  // With locale 1033, "b" sorts before "C". Plain bytes would say the opposite, since 62 is
  // greater than 43.
  TSetup locale = setup(nxtShortString, 8);
  locale.FieldLocale = 1033;
  TSetup nullLocale = setup(nxtNullString, 8);
  nullLocale.FieldLocale = 1033;
  nullLocale.IgnoreCase = true;

  // Descending rows keep the same slot bytes as ascending ones; only the sign of the comparison
  // turns, as with 42 against -42. Numbers are stored low byte first: Currency 1.5 is scaled to
  // 15000, hex 3A98, and appears as 98 3A. Short strings have a length byte in front, null strings
  // a terminating byte, and wide strings a terminating unit, so four wide units need (4 + 1) * 2 =
  // 10 bytes.
  const TKeyFieldCase cases[] = {
      {"BooleanFalseBeforeTrue", setup(nxtBoolean), Variant(false), Variant(true), "00", -1, true,
       1},
      {"BooleanDescending", setup(nxtBoolean, 0, false), Variant(false), Variant(true), "00", 1,
       true, 1},
      {"Int8Signed", setup(nxtInt8), Variant(int32_t(-1)), Variant(int32_t(1)), "FF", -1, true, 1},
      {"ByteUnsigned", setup(nxtByte), Variant(int32_t(200)), Variant(int32_t(1)), "C8", 1, true,
       1},
      {"Word16", setup(nxtWord16), Variant(int32_t(0x1234)), Variant(int32_t(0x1235)), "34 12", -1,
       true, 2},
      {"Int16Descending", setup(nxtInt16, 0, false), Variant(int32_t(-5)), Variant(int32_t(7)),
       "FB FF", 1, true, 2},
      {"Int32", setup(nxtInt32), Variant(int32_t(42)), Variant(int32_t(-42)), "2A 00 00 00", 1,
       true, 4},
      {"Int32Descending", setup(nxtInt32, 0, false), Variant(int32_t(42)), Variant(int32_t(-42)),
       "2A 00 00 00", -1, true, 4},
      {"Word32Unsigned", setup(nxtWord32), Variant(int64_t(0xFFFFFFFF)), Variant(int32_t(1)),
       "FF FF FF FF", 1, true, 4},
      {"Int64", setup(nxtInt64), Variant(int64_t(-2)), Variant(int64_t(3)),
       "FE FF FF FF FF FF FF FF", -1, true, 8},
      {"Currency", setup(nxtCurrency), Variant(1.5), Variant(-1.5), "98 3A 00 00 00 00 00 00", 1,
       true, 8},
      {"SingleEqual", setup(nxtSingle), Variant(1.5), Variant(1.5), "00 00 C0 3F", 0, true, 4},
      {"Double", setup(nxtDouble), Variant(1.0), Variant(2.5), "00 00 00 00 00 00 F0 3F", -1, true,
       8},
      {"DoubleDescending", setup(nxtDouble, 0, false), Variant(2.5), Variant(1.0),
       "00 00 00 00 00 00 04 40", -1, true, 8},
      {"ByteArray", setup(nxtByteArray, 3), Variant::FromBytes(B("\x01\x02\x03")),
       Variant::FromBytes(B("\x01\x02\x04")), "01 02 03", -1, true, 3},
      {"ShortString", setup(nxtShortString, 8), Variant("Abc"), Variant("abc"),
       "03 41 62 63 00 00 00 00 00", -1, true, 9},
      {"ShortStringDescending", setup(nxtShortString, 8, false), Variant("Abc"), Variant("abc"),
       "03 41 62 63 00 00 00 00 00", 1, true, 9},
      {"ShortStringPrefixFirst", setup(nxtShortString, 8), Variant("ab"), Variant("abc"),
       "02 61 62 00 00 00 00 00 00", -1, true, 9},
      {"ShortStringIgnoreCase", noCase, Variant("Abc"), Variant("aBC"),
       "03 41 62 63 00 00 00 00 00", 0, true, 9},
      {"ShortStringLocale", locale, Variant("b"), Variant("C"), "01 62 00 00 00 00 00 00 00", -1,
       true, 9},
      {"NullString", setup(nxtNullString, 8), Variant("abd"), Variant("abc"),
       "61 62 64 00 00 00 00 00 00", 1, true, 9},
      {"NullStringIgnoreCase", nullNoCase, Variant("ABC"), Variant("abc"),
       "41 42 43 00 00 00 00 00 00", 0, true, 9},
      {"NullStringLocaleIgnoreCase", nullLocale, Variant("\xC9t\xE9"), Variant("\xE9T\xC9"),
       "C9 74 E9 00 00 00 00 00 00", 0, true, 9},
      {"WideString", setup(nxtWideString, 4), W(u"ab"), W(u"b"), "61 00 62 00 00 00 00 00 00 00",
       -1, true, 10},
      {"WideStringIgnoreCase", wideNoCase, W(u"AB"), W(u"ab"), "41 00 42 00 00 00 00 00 00 00", 0,
       true, 10},
      {"CharIgnoreCase", charNoCase, Variant("a"), Variant("A"), "61", 0, true, 1},
      {"CharBytes", setup(nxtChar), Variant("a"), Variant("B"), "61", 1, true, 1},
      {"WideChar", setup(nxtWideChar), W(u"a"), W(u"B"), "61 00", -1, true, 2},
      {"Date", setup(nxtDate), Variant::FromDateTime(2.0), Variant::FromDateTime(1.0),
       "5C 95 0A 00", 1, true, 4},
  };
  for (const TKeyFieldCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyField k(c.Setup);
    const TBytes fa = k.Field(c.A), fb = k.Field(c.B);
    const TBytes sa = k.Slot(fa), sb = k.Slot(fb);
    EXPECT_EQ(Hex(sa), c.SlotA);
    EXPECT_EQ(k.Engine->CompareKeys(sa.data(), sb.data()), c.Compare);
    // Swapping the operands must flip the sign, otherwise the order would not be usable for
    // sorting.
    EXPECT_EQ(k.Engine->CompareKeys(sb.data(), sa.data()), -c.Compare);
    EXPECT_EQ(k.Engine->CompareFields(fa.data(), fb.data()), c.Compare);
    EXPECT_EQ(k.Engine->IsExact(), c.Exact);
    EXPECT_EQ(k.Engine->CopyLength(), c.CopyLength);
  }
}

// Case ignored over texts longer than a machine word: equal runs of bytes,
// differences before, inside and after the first eight characters, case
// differences that fold away, ends inside and at a word's end; whole and
// partial comparisons agree with the folded texts.
TEST(KeyFieldEngine, NullStringsIgnoringCaseCompareAcrossWords) {
  TSetup setup;
  setup.Type = nxtNullString;
  setup.Units = 20;
  setup.IgnoreCase = true;
  TKeyField k(setup);
  struct TCase {
    const char* A;
    const char* B;
    int32_t Compare;  // whole keys; the first 10 characters compare as Partial
    int32_t Partial;
  };
  // In the second case the texts differ only at the twelfth character, so the whole keys give -1
  // and the first ten give 0. Letters are compared as upper case: the underscore, 5F, comes after
  // Z, 5A, so "Name0001_" is greater. Folding to lower case would reverse this, because z is 7A.
  const TCase cases[] = {
      {"name0001234x", "NAME0001234X", 0, 0},   {"name0001234a", "name0001234b", -1, 0},
      {"name0001", "name0001", 0, 0},           {"name0001", "name00012", -1, -1},
      {"name00012345678", "name0001234567", 1, 0}, {"abcdefgh", "abcdefgi", -1, -1},
      {"ABCDEFGHij", "abcdefghIJ", 0, 0},       {"abcdefghiJ", "ABCDEFGHIk", -1, -1},
      {"Name0001_", "name0001Z", 1, 1},         {"abc", "abd", -1, -1},
      {"", "a", -1, -1},                        {"abcdefghijklmnop", "ABCDEFGHIJKLMNOP", 0, 0},
      {"abcdefghijklmnoq", "ABCDEFGHIJKLMNOP", 1, 0},
      // Decided by the first word: a case difference before the deciding
      // byte, and a letter against a sign between the two cases.
      {"abcdEfgz", "ABCDeFGh", 1, 1},           {"ab_defghij", "abZdefghij", 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " / " + c.B);
    const TBytes a = k.Slot(k.Field(Variant(c.A))), b = k.Slot(k.Field(Variant(c.B)));
    EXPECT_EQ(k.Engine->CompareKeys(a.data(), b.data()), c.Compare);
    EXPECT_EQ(k.Engine->CompareKeys(b.data(), a.data()), -c.Compare);
    // The limit of 10 lies beyond the first machine word, so a partial comparison also has to stop
    // partway through a later one.
    EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), 10), c.Partial);
    EXPECT_EQ(k.Engine->PartialCompareKeys(b.data(), a.data(), 10), -c.Partial);
  }
  // Bytes left after a terminator are not the text's.
  const TBytes a = k.Slot(k.FieldBytes(B(std::string_view("abc\0xyzw", 8))));
  const TBytes b = k.Slot(k.FieldBytes(B("abc")));
  EXPECT_EQ(k.Engine->CompareKeys(a.data(), b.data()), 0);
  EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), 10), 0);
}

// Top and bottom place nulls regardless of direction. Only nbAsAscend follows the direction: nulls
// come first when ascending and last when descending. The two filter behaviours set their own flag
// and leave NullsLast false.
TEST(KeyFieldEngine, NullBehaviourSetsTheFlags) {
  struct TNullCase {
    TnxNullBehaviour Behaviour;
    bool Ascending;
    bool NullsLast, FilterNulls, FilterNonNulls;
  } cases[] = {
      {nbTop, true, false, false, false},          {nbTop, false, false, false, false},
      {nbBottom, true, true, false, false},        {nbAsAscend, true, false, false, false},
      {nbAsAscend, false, true, false, false},     {nbFilterNull, true, false, true, false},
      {nbFilterNonNull, true, false, false, true},
  };
  for (const TNullCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Behaviour) << "/" << c.Ascending);
    TSetup s;
    s.Nulls = c.Behaviour;
    s.Ascending = c.Ascending;
    TKeyField k(s);
    EXPECT_EQ(k.Engine->NullsLast(), c.NullsLast);
    EXPECT_EQ(k.Engine->FilterNulls(), c.FilterNulls);
    EXPECT_EQ(k.Engine->FilterNonNulls(), c.FilterNonNulls);
  }
}

TEST(KeyFieldEngine, FloatNaNSortsLast) {
  for (const TnxFieldType type : {nxtSingle, nxtDouble, nxtExtended}) {
    SCOPED_TRACE(int(type));
    TSetup s;
    s.Type = type;
    TKeyField k(s);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const TBytes n = k.Slot(k.Field(Variant(nan))), big = k.Slot(k.Field(Variant(1e30)));
    const TBytes neg = k.Slot(k.Field(Variant(-1e30)));
    // IEEE comparisons with NaN are all false, so the engine needs a rule of its own. NaN is
    // greater than every number and equal to itself, which keeps the order total.
    EXPECT_EQ(k.Engine->CompareKeys(n.data(), big.data()), 1);
    EXPECT_EQ(k.Engine->CompareKeys(neg.data(), big.data()), -1);
    EXPECT_EQ(k.Engine->CompareKeys(n.data(), n.data()), 0);
  }
}

TEST(KeyFieldEngine, FmtBcdComparesByValue) {
  TSetup s;
  s.Type = nxtFmtBCD;
  s.Units = 10;
  s.Decimals = 2;
  TKeyField k(s);
  // 12.5 and 12.50 are the same number written with different scales and must give equal keys. The
  // separator is passed explicitly, so parsing does not depend on regional settings.
  const TBytes a = k.Slot(k.Field(Variant(nxStrToBcd("12.5", '.'))));
  const TBytes b = k.Slot(k.Field(Variant(nxStrToBcd("-3", '.'))));
  const TBytes c = k.Slot(k.Field(Variant(nxStrToBcd("12.50", '.'))));
  EXPECT_EQ(k.Engine->CompareKeys(a.data(), b.data()), 1);
  EXPECT_EQ(k.Engine->CompareKeys(a.data(), c.data()), 0);
  // A damaged value sorts after every number, and nothing throws.
  TBytes bad(a.size(), 0xFF);
  // Equality with itself matters as much as the position after valid numbers: without it, a
  // damaged key could not be found again by its own bytes.
  EXPECT_EQ(k.Engine->CompareKeys(bad.data(), a.data()), 1);
  EXPECT_EQ(k.Engine->CompareKeys(bad.data(), bad.data()), 0);
}

// --------------------------------------------------------- strings cut short

TEST(KeyFieldEngine, ShortStringCutInASingleByteCodePage) {
  TSetup s;
  s.Type = nxtShortString;
  s.Units = 40;
  s.OverrideChars = 10;
  s.FieldLocale = 1033;  // 1252
  TKeyField k(s);
  // Ten characters of one byte each plus the length byte.
  EXPECT_EQ(k.Engine->KeyLengthBytes(), 11);
  EXPECT_EQ(k.Engine->CopyLength(), 11);
  EXPECT_FALSE(k.Engine->IsExact());
  // The slot keeps only part of the text, so fields are compared by what their slots would hold.
  // Otherwise two fields with equal slots could compare as different, and field order would
  // disagree with key order.
  EXPECT_TRUE(k.Engine->ComparesFieldsThroughKeys());
  const TBytes a = k.Field(Variant("0123456789abcdefghij0123456789abcdefghij"));
  const TBytes b = k.Field(Variant("0123456789ABCDEFGHIJ"));
  // The length byte is that of the shortened text, 0A, not the 40 characters in the field.
  EXPECT_EQ(Hex(k.Slot(a)), "0A 30 31 32 33 34 35 36 37 38 39");
  // The fields differ from the eleventh character on, which no longer counts.
  EXPECT_EQ(k.Engine->CompareFields(a.data(), b.data()), 0);
  EXPECT_EQ(k.Engine->PartialCompareFields(a.data(), b.data(), 4), 0);
}

TEST(KeyFieldEngine, DoubleByteTextIsCutAtWholeCharacters) {
  struct TCutCase {
    const char* Name;
    TnxFieldType Type;
    const char16_t* Text;
    const char* Slot;
  } cases[] = {
      // Twenty kana take forty bytes: five of them fill the ten bytes.
      {"ShortKana", nxtShortString,
       u"\u3042\u3044\u3046\u3048\u304A\u304B\u304D\u304F\u3051\u3053"
       u"\u3055\u3057\u3059\u305B\u305D\u305F\u3061\u3064\u3066\u3068",
       "0A 82 A0 82 A2 82 A4 82 A6 82 A8"},
      // Nine letters and a kana: the kana does not fit the tenth byte.
      {"ShortMixed", nxtShortString, u"ABCDEFGHI\u3042J", "09 41 42 43 44 45 46 47 48 49 00"},
      // Text that fits is what the plain cut gives.
      {"ShortAscii", nxtShortString, u"ABCDEFGHIJKLMN", "0A 41 42 43 44 45 46 47 48 49 4A"},
      {"NullKana", nxtNullString, u"\u3042\u3044\u3046\u3048\u304A\u304B",
       "82 A0 82 A2 82 A4 82 A6 82 A8 00"},
      {"NullAscii", nxtNullString, u"ABCDEFGHIJKLMN", "41 42 43 44 45 46 47 48 49 4A 00"},
  };
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSetup s;
    s.Type = c.Type;
    s.Units = 40;
    // Under code page 932 this leaves ten bytes for text, not ten double-byte characters. In the
    // mixed case the nine letters leave one byte, the kana needs two, and the J after it is not
    // pulled forward: the length becomes 9 and the last byte stays zero.
    s.OverrideChars = 10;
    s.FieldLocale = 1041;  // 932
    TKeyField k(s);
    EXPECT_FALSE(k.Engine->IsExact());
    EXPECT_EQ(Hex(k.Slot(k.Field(W(c.Text)))), c.Slot);
  }
}

TEST(KeyFieldEngine, KeyLocaleOfAnotherCodePageReencodes) {
  // The field stores OEM 850 bytes, the key holds the 1252 ones.
  TSetup s;
  s.Type = nxtShortString;
  s.Units = 8;
  s.FieldLocale = 1033;
  s.StorageCodePage = 850;
  s.KeyLocale = 1033;
  TKeyField k(s);
  EXPECT_EQ(k.Engine->StorageCodePage(), 850);
  EXPECT_EQ(k.Engine->KeyCodePage(), 1252);
  // Nothing is cut here, but the slot's bytes differ from the field's, and that alone makes the
  // key inexact.
  EXPECT_FALSE(k.Engine->IsExact());
  const TBytes field = k.Field(W(u"\u00E9t\u00E9"));
  // The same letter is 82 in code page 850 and E9 in 1252, so copying the field's bytes unchanged
  // would store the wrong character in the key.
  EXPECT_EQ(Hex(TBytes(field.begin(), field.begin() + 4)), "03 82 74 82");
  EXPECT_EQ(Hex(k.Slot(field)), "03 E9 74 E9 00 00 00 00 00");
  Variant v;
  const TBytes slot = k.Slot(field);
  // Decoding has to use the key's code page, not the field's, to get the original text back.
  k.Engine->KeyToVariant(slot.data(), v);
  EXPECT_EQ(v.AsWideString(), u"\u00E9t\u00E9");

  s.Type = nxtNullString;
  // The changed setup needs a new TKeyField, because the settings are read only during
  // construction.
  TKeyField n(s);
  EXPECT_EQ(Hex(n.Slot(n.Field(W(u"\u00E9t\u00E9")))), "E9 74 E9 00 00 00 00 00 00");
}

TEST(KeyFieldEngine, WideStringCut) {
  TSetup s;
  s.Type = nxtWideString;
  s.Units = 10;
  s.OverrideChars = 3;
  TKeyField k(s);
  // Three units and the terminating unit, two bytes each.
  EXPECT_EQ(k.Engine->KeyLengthBytes(), 8);
  EXPECT_EQ(k.Engine->CopyLength(), 8);
  EXPECT_FALSE(k.Engine->IsExact());
  const TBytes a = k.Field(W(u"abcdef")), b = k.Field(W(u"abcxyz"));
  EXPECT_EQ(Hex(k.Slot(a)), "61 00 62 00 63 00 00 00");
  EXPECT_EQ(k.Engine->CompareFields(a.data(), b.data()), 0);
}

// ------------------------------------------------------------------ GUIDs

TEST(KeyFieldEngine, GuidByTextOrByBytes) {
  // As bytes A is greater (01 > 00); as text "{00000001-" sorts before
  // "{00000100-".
  TBytes a(16, 0), b(16, 0);
  // The first four bytes of a GUID print as one little-endian number, so byte 0 gives the last two
  // of its eight digits and byte 1 the two before them. That is why byte order and text order
  // disagree here.
  a[0] = 0x01;
  b[1] = 0x01;
  TSetup s;
  s.Type = nxtGuid;
  TKeyField bytes(s);
  EXPECT_EQ(bytes.Engine->CompareKeys(a.data(), b.data()), 1);
  s.Text = true;
  TKeyField text(s);
  // The same 16 raw bytes serve as keys for both engines; only the way they are compared differs.
  EXPECT_EQ(text.Engine->CompareKeys(a.data(), b.data()), -1);
  EXPECT_EQ(text.Engine->CompareFields(a.data(), b.data()), -1);
}

// ----------------------------------------------------------- digits only

TEST(KeyFieldEngine, NumbersOnlyKeepsTheDigits) {
  // The limit applies to the digits found, not to the characters read: "1a2b3c4d5" with room for
  // four gives 1234, although the 4 is the seventh character. Text without digits gives an empty
  // slot.
  struct TDigitCase {
    const char* Name;
    TnxFieldType Type;
    int32_t Units;
    int32_t OverrideChars;
    const char16_t* Text;
    const char* Slot;
  } cases[] = {
      {"Null", nxtNullString, 8, 0, u"A1-B2", "31 32 00 00 00 00 00 00 00"},
      {"NullOverflow", nxtNullString, 20, 4, u"1a2b3c4d5", "31 32 33 34 00"},
      {"NullNoDigits", nxtNullString, 20, 4, u"abcd", "00 00 00 00 00"},
      {"Short", nxtShortString, 8, 0, u"A1-B2", "02 31 32 00 00 00 00 00 00"},
      {"ShortOverflow", nxtShortString, 20, 3, u"9a8b7c6", "03 39 38 37"},
      {"ShortNoDigits", nxtShortString, 20, 3, u"x", "00 00 00 00"},
      {"Wide", nxtWideString, 20, 3, u"A1-B2", "31 00 32 00 00 00 00 00"},
      {"WideOverflow", nxtWideString, 20, 2, u"1234", "31 00 32 00 00 00"},
  };
  for (const TDigitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSetup s;
    s.Type = c.Type;
    s.Units = c.Units;
    s.OverrideChars = c.OverrideChars;
    s.Engine = "NumbersOnly";
    TKeyField k(s);
    EXPECT_STREQ(k.Engine->ClassName().c_str(), "TnxNumbersOnlyCKFE");
    // Two different texts can give the same digits, so the original cannot be recovered from the
    // key even when nothing is cut.
    EXPECT_FALSE(k.Engine->IsExact());
    EXPECT_EQ(Hex(k.Slot(k.Field(W(c.Text)))), c.Slot);
  }
  // Field values order by their digits, not by their text.
  TSetup s;
  s.Type = nxtNullString;
  s.Units = 8;
  // The engine is found although the case differs from the registered name.
  s.Engine = "numbersonly";
  TKeyField k(s);
  const TBytes a = k.Field(Variant("A9")), b = k.Field(Variant("B1"));
  // 9 is greater than 1, whereas the full texts would put "A9" before "B1".
  EXPECT_EQ(k.Engine->CompareFields(a.data(), b.data()), 1);
}

// ------------------------------------------------------- partial compares

TEST(KeyFieldEngine, PartialComparesWithSentinels) {
  struct TPartialCase {
    const char* Name;
    TnxFieldType Type;
    uint32_t Locale;
    Variant Short, Long;  // Long begins with Short
  } cases[] = {
      {"Short", nxtShortString, 0, Variant("abc"), Variant("abcdef")},
      {"ShortLocale", nxtShortString, 1033, Variant("abc"), Variant("abcdef")},
      {"ShortLocaleMbcs", nxtShortString, 1041, W(u"\u3042bc"), W(u"\u3042bcdef")},
      {"Null", nxtNullString, 0, Variant("abc"), Variant("abcdef")},
      {"NullLocale", nxtNullString, 1033, Variant("abc"), Variant("abcdef")},
      {"NullLocaleMbcs", nxtNullString, 1041, W(u"\u3042bc"), W(u"\u3042bcdef")},
      {"Wide", nxtWideString, 0, W(u"abc"), W(u"abcdef")},
  };
  for (const TPartialCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSetup s;
    s.Type = c.Type;
    s.Units = 10;
    s.FieldLocale = c.Locale;
    TKeyField k(s);
    ASSERT_TRUE(k.Engine->HasPartialCompareKeys());
    const TBytes a = k.Slot(k.Field(c.Short)), b = k.Slot(k.Field(c.Long));
    // This sentinel takes the limit from the first operand: three characters of "abc" against the
    // first three of "abcdef" are equal. With the second operand's length, six, the shorter text
    // runs out first and is smaller.
    EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), nxPartialLengthOfFirst), 0);
    EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), nxPartialLengthOfSecond), -1);
    EXPECT_EQ(k.Engine->PartialCompareKeys(b.data(), a.data(), nxPartialLengthOfSecond), 0);
    EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), 2), 0);
    // The limit counts characters, not bytes. The kana text with "bc" has three characters but
    // four bytes in code page 932, so a limit of four bytes would find the operands equal instead
    // of -1.
    EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), 4), -1);
    EXPECT_EQ(k.Engine->CompareKeys(a.data(), b.data()), -1);
  }
  TSetup s;
  s.Type = nxtByteArray;
  s.Units = 4;
  TKeyField k(s);
  // A byte array has a fixed length and no terminator, so the length of the first operand is all
  // four bytes, and 03 against 09 decides.
  const TBytes a = B("\x01\x02\x03\x04"), b = B("\x01\x02\x09\x09");
  EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), 2), 0);
  EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), nxPartialLengthOfFirst), -1);
  // Types without a partial comparison have none.
  s.Type = nxtInt32;
  EXPECT_FALSE(TKeyField(s).Engine->HasPartialCompareKeys());
  EXPECT_FALSE(TKeyField(s).Engine->HasPartialCompareFields());
}

TEST(KeyFieldEngine, MultiByteNullStringStopsAtItsTerminator) {
  TSetup s;
  s.Type = nxtNullString;
  s.Units = 6;
  s.FieldLocale = 1041;
  TKeyField k(s);
  // Seven bytes are six units and the terminator; the count takes in the literal's own final zero.
  // The bytes after the first zero differ on purpose.
  const TBytes a = B(std::string("ab\0XY\0", 7)), b = B(std::string("ab\0ZZ\0", 7));
  // The limit of 6 reaches past the text, which ends after two characters, so the comparison must
  // stop there and not reach XY and ZZ.
  EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), 6), 0);
  EXPECT_EQ(k.Engine->PartialCompareKeys(a.data(), b.data(), nxPartialLengthOfSecond), 0);
  EXPECT_EQ(k.Engine->CompareKeys(a.data(), b.data()), 0);
}

// ------------------------------------------------------------ damaged slots

TEST(KeyFieldEngine, DamagedSlotsAreReadWithinThemselves) {
  // Slots copied into buffers of exactly their length, so that ASan sees
  // any read past them.
  auto exact = [](const TBytes& b) { return std::make_unique<TBytes>(b); };
  for (const uint32_t locale : {0u, 1033u, 1041u}) {
    SCOPED_TRACE(locale);
    TSetup s;
    s.Units = 6;
    s.FieldLocale = locale;
    s.Type = nxtShortString;
    TKeyField sk(s);
    // Seven bytes hold the length byte and six characters. The bad slot claims 255.
    auto bad = exact(TBytes(7, 0xFF)), good = exact(sk.Slot(sk.Field(Variant("abc"))));
    (*bad)[0] = 255;
    EXPECT_EQ(sk.Engine->CompareKeys(bad->data(), bad->data()), 0);
    EXPECT_NE(sk.Engine->CompareKeys(bad->data(), good->data()), 0);
    // The first operand's claimed length of 255 is limited to the six characters that fit, so the
    // sentinel and an explicit 6 must agree.
    EXPECT_EQ(sk.Engine->PartialCompareKeys(bad->data(), good->data(), nxPartialLengthOfFirst),
              sk.Engine->PartialCompareKeys(bad->data(), good->data(), 6));
    Variant v;
    sk.Engine->KeyToVariant(bad->data(), v);
    EXPECT_EQ(v.AsWideString().size(), 6u);
    // A record whose length byte claims more than the field holds.
    auto rec = exact(TBytes(7, 'x'));
    (*rec)[0] = 255;
    // Building a slot corrects the length byte to 6 instead of copying 255 into the key.
    EXPECT_EQ(Hex(sk.Slot(*rec)), "06 78 78 78 78 78 78");

    s.Type = nxtNullString;
    TKeyField nk(s);
    auto noZero = exact(TBytes(7, 'q'));
    EXPECT_EQ(nk.Engine->CompareKeys(noZero->data(), noZero->data()), 0);
    EXPECT_EQ(nk.Engine->PartialCompareKeys(noZero->data(), noZero->data(), 100), 0);
    nk.Engine->KeyToVariant(noZero->data(), v);
    // With no zero byte present, the end of the slot ends the text, so all seven bytes are taken.
    EXPECT_EQ(v.AsWideString().size(), 7u);
    // When building, the seventh byte is reserved for the terminator, so a field without one still
    // gives a terminated slot.
    EXPECT_EQ(Hex(nk.Slot(*noZero)), "71 71 71 71 71 71 00");

    s.Type = nxtWideString;
    TKeyField wk(s);
    // Six units and the terminating one take 14 bytes; here none of them is zero.
    auto wide = exact(TBytes(14, 'w'));
    EXPECT_EQ(wk.Engine->CompareKeys(wide->data(), wide->data()), 0);
    EXPECT_EQ(wk.Engine->PartialCompareKeys(wide->data(), wide->data(), nxPartialLengthOfFirst), 0);
  }
  TSetup d;
  d.Type = nxtNullString;
  d.Units = 6;
  d.Engine = "NumbersOnly";
  TKeyField dk(d);
  auto digits = exact(TBytes(7, '7'));
  // Seven digits are available, but only six may be stored, since the last byte is the
  // terminator's.
  EXPECT_EQ(Hex(dk.Slot(*digits)), "37 37 37 37 37 37 00");
}

// ----------------------------------------------------------------- failures

TEST(KeyFieldEngine, BlobFieldsAreNotSupported) {
  for (const TnxFieldType type : {nxtBlob, nxtBlobMemo, nxtBlobGraphic, nxtBlobWideMemo}) {
    TSetup s;
    s.Type = type;
    // The failure line is reached only if construction succeeds. Catching by hand lets the test
    // check the error code and message, not just the exception type.
    try {
      TKeyField k(s);
      ADD_FAILURE() << "no exception for " << int(type);
    } catch (const EnxCompositeKeyFieldEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
      EXPECT_NE(e.Message.find("Capability not supported."), std::string::npos);
    }
  }
}

TEST(KeyFieldEngine, UnknownEngineNameIsRefused) {
  TSetup s;
  s.Engine = "Nope";
  try {
    TKeyField k(s);
    ADD_FAILURE() << "no exception";
  } catch (const EnxCompositeKeyFieldEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_NE(e.Message.find("CompositeKeyFieldEngine \"Nope\" is not registered"),
              std::string::npos);
  }
  TSetup ok;
  TKeyField k(ok);
  // The engine already exists, so changing the name now does not affect it;
  // PrepareDescriptorByName looks the name up afresh and must refuse it as well. It accepts a
  // registered name in any case.
  k.KeyField->SetKeyFieldEngine("Nope");
  EXPECT_THROW(TnxCompositeKeyFieldEngine::PrepareDescriptorByName(*k.KeyField),
               EnxCompositeKeyFieldEngineException);
  k.KeyField->SetKeyFieldEngine("NUMBERSONLY");
  EXPECT_NO_THROW(TnxCompositeKeyFieldEngine::PrepareDescriptorByName(*k.KeyField));
}

TEST(KeyFieldEngine, RegistryRefusesDuplicatesAndUnregistersDescendants) {
  EXPECT_THROW(TnxCompositeKeyFieldEngine::RegisterEngine<TnxNumbersOnlyCKFE>("NumbersOnly"),
               EListError);
  // The same class may be registered under a second name; only a name already in use is refused.
  TnxCompositeKeyFieldEngine::RegisterEngine<TnxNumbersOnlyCKFE>("Digits");
  TSetup s;
  s.Engine = "digits";
  EXPECT_STREQ(TKeyField(s).Engine->ClassName().c_str(), "TnxNumbersOnlyCKFE");
  // Removing the base class takes every descendant with it.
  nxUnregisterKeyFieldEngines();
  // Braces are needed: with parentheses, this statement would declare a new variable called s
  // instead of constructing a key field from the setup. The name "digits", registered by this
  // test, is gone together with the built-in ones.
  EXPECT_THROW(TKeyField{s}, EnxCompositeKeyFieldEngineException);
  s.Engine = "";
  EXPECT_THROW(TKeyField{s}, EnxCompositeKeyFieldEngineException);
  // The registry is shared by the whole process, so without this call tests that run later could
  // not create an engine. The checks above are non-fatal, so a failing one still lets execution
  // get here.
  nxRegisterKeyFieldEngines();
  EXPECT_NO_THROW(TKeyField{s});
}

TEST(KeyFieldEngine, FieldInfoAndExactness) {
  TSetup s;
  s.Type = nxtShortString;
  s.Units = 20;
  s.Decimals = 0;
  s.OverrideChars = 5;
  s.FieldLocale = 1033;
  TKeyField k(s);
  InxFieldInfo& info = *k.Engine;
  EXPECT_EQ(info.GetType(), nxtShortString);
  // The engine describes the key, so it reports the five characters of the override and not the
  // field's 20.
  EXPECT_EQ(info.GetUnits(), 5);
  EXPECT_EQ(info.GetLocale(), k.KeyField->GetLocaleDescriptor());
  EXPECT_EQ(k.Engine->FieldNumber(), 0);

  TSetup plain;
  plain.Type = nxtShortString;
  plain.Units = 20;
  TKeyField p(plain);
  // Without an override the slot holds the complete text, so fields can be compared directly and
  // need not go through keys.
  EXPECT_TRUE(p.Engine->IsExact());
  EXPECT_FALSE(p.Engine->ComparesFieldsThroughKeys());
}

}  // namespace
}  // namespace nx::test
