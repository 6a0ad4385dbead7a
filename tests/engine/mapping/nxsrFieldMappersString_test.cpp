/*
 * Checks the field converters that move text, characters and byte arrays between record fields,
 * above all where a value does not fit or has no counterpart in the target code page. Table rows
 * name a source field, its value, a target field, then the outcome expected when data loss is
 * refused and when the best fit is taken; CheckRows runs them. A walk over the mapper
 * registrations makes sure the character and byte-array tables leave no registered pair out.
 * TStringMapping serves the tests that need one converter and raw bytes, for round trips, cuts at
 * each length, and the error and copy cases. The last test sends random fields and bytes through
 * the registered text-family mappers and checks result codes and guard bytes.
 */
#include "nxsrFieldMappersString.h"

#include <gtest/gtest.h>

#include <string>

#include "IcuCodePages.h"
#include "MappingTestSupport.h"
#include "UnitEnvironment.h"

namespace nx {
namespace {

// Only the call in the initializer matters: at namespace scope it runs during static
// initialization, ahead of the tests, and nothing reads the pointer afterwards.
const auto* const kFieldMappersStringEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

// Fields without a locale store in the process code page, 1252.
// clang-format off
const TRow kStringRows[] = {
    // ---- lengths at, below and above the room
    {"NullString(10)@1252", "abc", "NullString(10)@1252", "abc", "abc"},
    {"NullString(20)", "abcdefghijklmnopqrst", "NullString(10)", "10002", "abcdefghij"},
    {"NullString(20)", "abcdefghij", "NullString(10)", "abcdefghij", "abcdefghij"},
    {"NullString(20)", "abcdefghi", "NullString(10)", "abcdefghi", "abcdefghi"},
    {"ShortString(20)", "abcdefghijklmnopqrst", "ShortString(10)", "10002", "abcdefghij"},
    {"ShortString(20)", "abcdefghij", "ShortString(10)", "abcdefghij", "abcdefghij"},
    {"ShortString(5)", "abcde", "ShortString(10)", "abcde", "abcde"},
    {"ShortString(20)", "abcdefghijk", "NullString(10)", "10002", "abcdefghij"},
    {"NullString(20)", "abcdefghijk", "ShortString(10)", "10002", "abcdefghij"},
    {"NullString(5)", "", "ShortString(0)", "", ""},
    {"ShortString(5)", "ab", "NullString(0)", "10002", ""},
    {"ShortString(5)", "", "NullString(0)", "", ""},
    // ---- trimming: into a field of fixed width only
    {"ShortString(6)", "abc   ", "ShortString(6,6)", "abc", "abc"},
    {"ShortString(6)", "abc   ", "ShortString(6)", "abc   ", "abc   "},
    {"ShortString(6,6)", "abc   ", "ShortString(6,6)", "abc   ", "abc   "},
    {"NullString(8)", "abc     ", "NullString(3,3)", "abc", "abc"},
    {"NullString(8)", "abcd    ", "NullString(3,3)", "10002", "abc"},
    {"ShortString(8)", "ab  ", "NullString(6,6)", "ab", "ab"},
    {"NullString(6)", "ab  ", "WideString(6,6)", "ab", "ab"},
    {"WideString(6)", "ab  ", "WideString(2,2)", "ab", "ab"},
    {"WideString(6)", "ab  ", "NullString(6,6)", "ab", "ab"},
    {"NullString(6)@1251", "\xC0  ", "NullString(6,6)@1252", "?", "?"},
    // ---- between code pages: character by character, unmappable ones '?'
    {"NullString(10)@1252", "a\xC0\xE9", "NullString(10)@1251", "a??", "a??"},
    {"NullString(10)@1251", "\xC0\xC1z", "NullString(10)@1252", "??z", "??z"},
    {"NullString(10)@1252", "\xE9", "ShortString(10)@1250", "\xE9", "\xE9"},
    {"ShortString(10)@1251", "\xC0\xC1", "ShortString(1)@1252", "10002", "?"},
    {"NullString(10)@932", "a\x82\xA0", "NullString(10)@1252", "a?", "a?"},
    {"NullString(10)@1252", "\xD7", "NullString(10)@932", "\x81\x7E", "\x81\x7E"},
    {"NullString(10)@1251", "\xC0", "NullString(10)", "\xC0", "\xC0"},  // no code page: a copy
    // ---- a double-byte character is never cut in half
    {"NullString(10)@932", "\x82\xA0\x82\xA2", "NullString(3)@932", "10002", "\x82\xA0"},
    {"NullString(10)@932", "\x82\xA0\x82\xA2", "NullString(4)@932", "\x82\xA0\x82\xA2", "\x82\xA0\x82\xA2"},
    {"NullString(10)@932", "a\x82\xA0", "ShortString(2)@932", "10002", "a"},
    {"ShortString(10)@932", "\x82\xA0\x82\xA2", "NullString(3)", "10002", "\x82\xA0"},
    {"NullString(10)@1252", "\xD7\xD7", "NullString(3)@932", "10002", "\x81\x7E"},
    // ---- wide into 8-bit
    {"WideString(10)", "a\u0410", "NullString(10)@1251", "a\xC0", "a\xC0"},
    {"WideString(10)", "a\u0410", "NullString(10)", "a?", "a?"},
    {"WideString(10)", "\u3042\u3044", "ShortString(3)@932", "10002", "\x82\xA0"},
    {"WideString(10)", "\u3042\u3044", "ShortString(4)@932", "\x82\xA0\x82\xA2", "\x82\xA0\x82\xA2"},
    {"WideString(10)", "abc", "NullString(2)", "10002", "ab"},
    {"WideString(10)", "a\U0001F600b", "NullString(2)", "10002", "a"},
    {"WideString(10)", "a\U0001F600b", "NullString(3)", "a?b", "a?"},
    {"WideString(10)", "", "ShortString(0)", "", ""},
    // ---- 8-bit into wide
    {"NullString(20)", "\xE9\x80", "WideString(5)", "\u00E9\u20AC", "\u00E9\u20AC"},
    {"ShortString(10)@1251", "\xC0", "WideString(1)", "\u0410", "\u0410"},
    {"NullString(10)@932", "\x82\xA0z", "WideString(2)", "\u3042z", "\u3042z"},
    {"NullString(10)", "abcdef", "WideString(3)", "10002", "abc"},
    {"NullString(10)", "abc", "WideString(3)", "abc", "abc"},
    {"ShortString(10)", "", "WideString(0)", "", ""},
    {"ShortString(10)", "a", "WideString(0)", "10002", ""},
    // ---- wide into wide: never half a surrogate pair
    {"WideString(5)", "abcde", "WideString(3)", "10002", "abc"},
    {"WideString(5)", "abcde", "WideString(5)", "abcde", "abcde"},
    {"WideString(3)", "abc", "WideString(8)", "abc", "abc"},
    {"WideString(5)", "ab\U0001F600", "WideString(3)", "10002", "ab"},
    {"WideString(5)", "ab\U0001F600", "WideString(4)", "ab\U0001F600", "ab\U0001F600"},
    // ---- an unknown code page is the one operating-system error left
    {"NullString(10)@4711", "abc", "NullString(10)@1252", "oserror", "oserror"},
    {"WideString(10)", "abc", "NullString(10)@4711", "oserror", "oserror"},
};

// Two kinds of loss are kept apart here. A character the target code page lacks becomes '?' and
// still succeeds under both actions: C0 from 1251 into 1252. A character that exists but needs
// more room than the target has gives 10002: D7 from 1252 is the pair 81 7E in 932, too wide for a
// Char, yet it fits NullString(2)@932. A digit other than 0 or 1 into Boolean is also 10002,
// though best fit makes it True. An empty Char becomes a ShortString of length 1 holding a zero
// byte, but an empty NullString.
const TRow kCharRows[] = {
    // ---- Char: letters T, Y, F, N (upper case) and digits into Boolean
    {"Char", "Y", "Boolean", "True", "True"},
    {"Char", "T", "Boolean", "True", "True"},
    {"Char", "y", "Boolean", "10002", "False"},
    {"Char", "N", "Boolean", "False", "False"},
    {"Char", "F", "Boolean", "False", "False"},
    {"Char", "1", "Boolean", "True", "True"},
    {"Char", "0", "Boolean", "False", "False"},
    {"Char", "7", "Boolean", "10002", "True"},
    // ---- digits into numbers
    {"Char", "7", "Byte", "7", "7"},
    {"Char", "7", "Word16", "7", "7"},
    {"Char", "7", "Word32", "7", "7"},
    {"Char", "7", "Int8", "7", "7"},
    {"Char", "7", "Int16", "7", "7"},
    {"Char", "7", "Int32", "7", "7"},
    {"Char", "a", "Int32", "10002", "0"},
    {"Char", "9", "Int64", "9", "9"},
    {"Char", "3", "AutoInc", "3", "3"},
    {"Char", "3", "RecRev", "3", "3"},
    {"Char", "2", "Single", "2", "2"},
    {"Char", "2", "Double", "2", "2"},
    {"Char", "-", "Double", "10002", "0"},
    {"Char", "2", "Extended", "2", "2"},
    {"Char", "5", "Currency", "5", "5"},
    {"Char", "5", "BCD(5,2)", "5", "5"},
    {"Char", "x", "BCD(5,2)", "10002", "0"},
    {"Char", "A", "ByteArray(2)", "hex:41", "hex:41"},
    {"Char", "A", "ByteArray(0)", "none", "none"},
    // ---- characters
    {"Char@1252", "\xC0", "Char@1252", "\xC0", "\xC0"},
    {"Char@1251", "\xC0", "Char@1252", "?", "?"},
    {"Char@1252", "\xE9", "Char@1250", "\xE9", "\xE9"},
    {"Char@1252", "\xD7", "Char@932", "10002", "?"},
    {"Char@932", "\xB1", "Char", "\xB1", "\xB1"},
    {"Char@1251", "\xC0", "WideChar", "\u0410", "\u0410"},
    {"Char", "\x80", "WideChar", "\u20AC", "\u20AC"},
    {"Char", "", "WideChar", "", ""},
    {"Char", "\xE9", "WideString(1)", "\u00E9", "\u00E9"},
    {"Char", "a", "WideString(0)", "10002", ""},
    {"Char", "a", "ShortString(1)", "a", "a"},
    {"Char", "a", "ShortString(0)", "10002", ""},
    {"Char", "", "ShortString(1)", "hex:0100", "hex:0100"},
    {"Char", "a", "NullString(1)", "a", "a"},
    {"Char", "", "NullString(1)", "", ""},
    {"Char@1252", "\xD7", "NullString(1)@932", "10002", ""},
    {"Char@1252", "\xD7", "NullString(2)@932", "\x81\x7E", "\x81\x7E"},
    {"Char@1251", "\xC0", "ShortString(2)@1252", "?", "?"},

    // ---- WideChar: the same letters as Char into Boolean
    {"WideChar", "Y", "Boolean", "True", "True"},
    {"WideChar", "T", "Boolean", "True", "True"},
    {"WideChar", "N", "Boolean", "False", "False"},
    {"WideChar", "F", "Boolean", "False", "False"},
    {"WideChar", "y", "Boolean", "10002", "False"},
    {"WideChar", "1", "Boolean", "True", "True"},
    {"WideChar", "2", "Boolean", "10002", "True"},
    {"WideChar", "7", "Byte", "7", "7"},
    {"WideChar", "7", "Word16", "7", "7"},
    {"WideChar", "7", "Word32", "7", "7"},
    {"WideChar", "7", "Int8", "7", "7"},
    {"WideChar", "7", "Int16", "7", "7"},
    {"WideChar", "7", "Int32", "7", "7"},
    {"WideChar", "\u0667", "Int32", "10002", "0"},  // an Arabic-Indic seven is no digit here
    {"WideChar", "7", "Int64", "7", "7"},
    {"WideChar", "7", "AutoInc", "7", "7"},
    {"WideChar", "7", "RecRev", "7", "7"},
    {"WideChar", "4", "Single", "4", "4"},
    {"WideChar", "4", "Double", "4", "4"},
    {"WideChar", "4", "Extended", "4", "4"},
    {"WideChar", "5", "Currency", "5", "5"},
    {"WideChar", "5", "BCD(5,2)", "5", "5"},
    {"WideChar", "A", "ByteArray(2)", "hex:4100", "hex:4100"},
    {"WideChar", "A", "ByteArray(1)", "hex:41", "hex:41"},
    {"WideChar", "\u00E9", "Char", "\xE9", "\xE9"},
    {"WideChar", "\u0410", "Char@1251", "\xC0", "\xC0"},
    {"WideChar", "\u0410", "Char", "?", "?"},
    {"WideChar", "\u3042", "Char@932", "10002", "?"},
    {"WideChar", "", "Char", "", ""},
    {"WideChar", "\u0410", "WideChar", "\u0410", "\u0410"},
    {"WideChar", "\u0410", "WideString(1)", "\u0410", "\u0410"},
    {"WideChar", "\u0410", "ShortString(1)@1251", "\xC0", "\xC0"},
    {"WideChar", "\u3042", "NullString(1)@932", "10002", ""},
    {"WideChar", "\u3042", "NullString(2)@932", "\x82\xA0", "\x82\xA0"},
    {"WideChar", "a", "NullString(0)", "10002", ""},
};

// A value too long for its target is expected as "none" here, where the string and character
// tables expect 10002; best fit still keeps the leading part. A Guid takes the first 16 bytes, so
// 20 source bytes succeed under both actions while 4 give "none" or, with best fit, just those 4.
// Read as text, the bytes end at the first zero: 00 61 62 63 gives an empty string. Cuts respect
// double-byte characters: 82 A0 82 A2 into NullString(3)@932 keeps 82 A0, since the second
// character would need a fourth byte.
const TRow kByteArrayRows[] = {
    {"ByteArray(4)", "hex:01020304", "ByteArray(4)", "hex:01020304", "hex:01020304"},
    {"ByteArray(4)", "hex:01020304", "ByteArray(6)", "hex:01020304", "hex:01020304"},
    {"ByteArray(4)", "hex:01020304", "ByteArray(2)", "none", "hex:0102"},
    {"ByteArray(16)", "hex:000102030405060708090A0B0C0D0E0F", "Guid",
     "hex:000102030405060708090A0B0C0D0E0F", "hex:000102030405060708090A0B0C0D0E0F"},
    {"ByteArray(20)", "hex:000102030405060708090A0B0C0D0E0F1011", "Guid",
     "hex:000102030405060708090A0B0C0D0E0F", "hex:000102030405060708090A0B0C0D0E0F"},
    {"ByteArray(4)", "hex:01020304", "Guid", "none", "hex:01020304"},
    {"ByteArray(3)", "hex:616263", "NullString(3)", "abc", "abc"},
    {"ByteArray(3)", "hex:616263", "NullString(2)", "none", "ab"},
    {"ByteArray(3)", "hex:616263", "ShortString(3)", "abc", "abc"},
    {"ByteArray(4)", "hex:00616263", "NullString(5)", "", ""},
    {"ByteArray(2)@1251", "hex:C0C1", "NullString(5)@1252", "??", "??"},
    {"ByteArray(4)@932", "hex:82A082A2", "NullString(3)@932", "none", "\x82\xA0"},
    {"ByteArray(3)", "hex:616263", "WideString(5)", "abc", "abc"},
    {"ByteArray(3)", "hex:616263", "WideString(2)", "none", "ab"},
    {"ByteArray(2)@1251", "hex:C0C1", "WideString(5)", "\u0410\u0411", "\u0410\u0411"},
    {"ByteArray(3)", "hex:008081", "WideString(5)", "", ""},
};
// clang-format on

TEST(StringMatrix, StringsIntoStrings) { CheckRows(kStringRows); }
TEST(StringMatrix, CharactersIntoEveryTarget) { CheckRows(kCharRows); }
TEST(StringMatrix, ByteArraysIntoTheirFiveTargets) { CheckRows(kByteArrayRows); }

// The targets come from the registrations and not from a list kept here, so registering a new
// target for one of these three sources fails this test until a row for the pair is added to
// kCharRows or kByteArrayRows.
TEST(StringMatrix, EveryCharacterSourceMeetsEveryTarget) {
  for (const TnxFieldMapperRegistration& row : nxFieldMapperRegistrations()) {
    // String sources are passed over, so a pair missing from kStringRows does not show up here.
    if (row.Source != nxtChar && row.Source != nxtWideChar && row.Source != nxtByteArray)
      continue;
    for (TnxFieldType target : row.Targets) {
      // Byte arrays have a table of their own; both character types share kCharRows, and RowsCover
      // gets the source type to tell their rows apart.
      const bool covered = row.Source == nxtByteArray
                               ? RowsCover(kByteArrayRows, row.Source, target)
                               : RowsCover(kCharRows, row.Source, target);
      // A non-fatal check, so that one run reports each uncovered pair by name.
      EXPECT_TRUE(covered) << nxFieldTypeName(row.Source) << " -> " << nxFieldTypeName(target);
    }
  }
}

// The converter for two fields under an action, with its instance.
struct TStringMapping {
  // Members are destroyed in reverse order of declaration: the converter first, then the mapper,
  // then the two descriptors it was found for. Keep the descriptors declared first.
  std::unique_ptr<TnxFieldDescriptor> Source, Target;
  std::unique_ptr<TnxBaseFieldMapper> Mapper;
  TnxFieldConverter Converter;

  // Builds both descriptors from specs such as "NullString(10)@932", then lets FindConverter
  // return the mapper and fill Converter through its last argument. The action is fixed for the
  // lifetime of the object, so a test that compares dlaFail with dlaBestFit needs two mappings.
  TStringMapping(const std::string& source, const std::string& target, TnxDataLossAction action)
      : Source(MakeTextField(source)), Target(MakeTextField(target)) {
    const TnxFieldMapperDescriptor descriptor("F", "F", action);
    Mapper = TnxBaseFieldMapper::FindConverter(*Source, nullptr, *Target, nullptr, &descriptor,
                                               Converter);
    // ASSERT macros cannot be used in a constructor, because they return from the function; a pair
    // without a converter is therefore recorded as a failure and construction goes on.
    EXPECT_TRUE(Converter) << source << " -> " << target;
  }
  // The target's bytes after converting the source's bytes, or the code.
  TnxErrorCode Run(const TBytes& source, TBytes& target) const {
    // The converter works on whole fields, so the source is copied and brought to the field's full
    // length. Padding with zeros also supplies the terminator for callers that pass only the text;
    // bytes beyond the field length are dropped.
    TBytes in = source;
    in.resize(static_cast<size_t>(Source->fdLength()), 0);
    // Zeroed before the call, so bytes the converter leaves alone read as zero and a comparison of
    // the whole field is well defined.
    target.assign(static_cast<size_t>(Target->fdLength()), 0);
    return Converter(in.data(), target.data());
  }
};

TEST(StringRoundTrips, EveryByteOf1252ThroughWideStringAndBack) {
  // Byte 0 ends a wide string; every other byte comes back as it was, the
  // five the code page leaves undefined included.
  const TStringMapping there("ShortString(255)@1252", "WideString(255)", dlaFail);
  const TStringMapping back("WideString(255)", "ShortString(255)@1252", dlaFail);
  // Starts with the length byte, 255, and the loop then appends the bytes 1 to 255, which fills
  // the 256 bytes of a ShortString(255) exactly.
  TBytes source{255};
  for (int b = 1; b < 256; ++b) source.push_back(static_cast<uint8_t>(b));
  TBytes wide, again;
  // Fatal, because the way back needs the wide field that this call produces.
  ASSERT_EQ(there.Run(source, wide), 0);
  ASSERT_EQ(back.Run(wide, again), 0);
  // Compares the whole field, so the length byte has to come back as well as the text.
  EXPECT_EQ(again, source);
  // The text starts at byte 1, so byte 0x80 is the character at index 0x7F. The cast comes before
  // the addition, which makes the offset count UTF-16 units and not bytes.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide.data()) + 0x80 - 1, 1), u"\u20AC");
}

TEST(StringRoundTrips, EveryByteBetweenSingleByteCodePagesAsThroughUtf16) {
  // Two single-byte code pages convert through a table made once per
  // mapping; it must give what the way through UTF-16 gives.
  for (const auto& [from, to] : {std::pair{1252, 1251}, std::pair{1251, 1252},
                                 std::pair{1250, 1257}, std::pair{1252, 1250}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const TStringMapping table("ShortString(255)@" + std::to_string(from),
                         "ShortString(255)@" + std::to_string(to), dlaFail);
    std::string text;
    for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
    // A short string holds at most 255 bytes but there are 256 values to try, so the text goes in
    // two parts: bytes 0 to 254 first, then byte 255 alone. Byte 0 can take part because a short
    // string carries its length and needs no terminator.
    for (size_t start : {size_t{0}, size_t{255}}) {
      const std::string part = text.substr(start, 255);
      // One element, the length byte: 255 in the first pass and 1 in the second.
      TBytes source{static_cast<uint8_t>(part.size())};
      source.insert(source.end(), part.begin(), part.end());
      TBytes out;
      ASSERT_EQ(table.Run(source, out), 0);
      // The reference result takes the long way, decoding with the source code page and encoding
      // with the target one.
      const std::string expected = WideToAnsi(AnsiToWide(part, from), to);
      // Takes as many bytes as the converted length byte says, so a wrong length fails here as
      // well as a wrong character.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 1, out[0]), expected);
    }
  }
}

// The text is 8 characters in 12 bytes, with one-byte and two-byte characters mixed so that some
// limits fall inside a character. With 5 units the result is the first three characters in 4
// bytes, because the next one needs two and would end at byte 6.
TEST(StringRoundTrips, A932TextCutAtEveryLengthKeepsWholeCharacters) {
  const std::string text = "a\x82\xA0\xB1\x82\xA2zz\x88\x9F\x82\xA4";  // a あ ｱ い z z 亜 う
  const std::u16string decoded = AnsiToWide(text, 932);
  // Runs past 12 on purpose, so that an exact fit and spare room are covered along with the cuts.
  for (int units = 0; units <= 14; ++units) {
    SCOPED_TRACE("units " + std::to_string(units));
    const std::string target = "NullString(" + std::to_string(units) + ")@932";
    // The same limits must hold whether the source is already in 932 or has to be encoded from
    // UTF-16 first.
    for (const char* source : {"NullString(20)@932", "WideString(20)"}) {
      const TStringMapping cut(source, target, dlaBestFit);
      TBytes in;
      // TextBytes is given UTF-8 for a wide field, so the decoded text is re-encoded for it; the
      // 932 bytes go in as they are and Run adds the terminator.
      if (std::string_view(source).starts_with("Wide"))
        in = TextBytes(nxtWideString, WideToUtf8(decoded));
      else
        in.assign(text.begin(), text.end());
      TBytes out;
      ASSERT_EQ(cut.Run(in, out), 0);
      // Reads up to the first zero byte, which is the length the target effectively has.
      const std::string kept(reinterpret_cast<const char*>(out.data()));
      EXPECT_LE(kept.size(), static_cast<size_t>(units));
      // Whole characters: the kept bytes decode to a prefix of the text,
      // and one more character would not have fitted.
      const std::u16string back = AnsiToWide(kept, 932);
      // Fatal, because the size of this prefix is used below as the index of the next character.
      ASSERT_EQ(back, decoded.substr(0, back.size())) << source;
      if (back.size() < decoded.size()) {
        // Shows that the cut is not too short. At 5 units, 4 bytes are kept and the next character
        // takes 2, and 6 is more than 5.
        EXPECT_GT(kept.size() + WideToAnsi(decoded.substr(back.size(), 1), 932).size(),
                  static_cast<size_t>(units));
      }
      const TStringMapping checked(source, target, dlaFail);
      // Under dlaFail the same input succeeds exactly when all 12 bytes fit, so units 0 to 11 must
      // give a code other than 0 and 12 to 14 must give 0.
      EXPECT_EQ(checked.Run(in, out) == 0, text.size() <= static_cast<size_t>(units));
    }
  }
}

// Three surrogate pairs and two single units make up the 8 units, so several limits fall inside a
// pair. With 4 units only the first pair and the 'a' remain, 3 units, because the second pair
// would need a fifth.
TEST(StringRoundTrips, SurrogatePairsAreNeverSplit) {
  const std::string text = "\U0001F600a\U0001F601\U0001F602b";  // 8 units
  for (int units = 0; units <= 9; ++units) {
    SCOPED_TRACE("units " + std::to_string(units));
    const TStringMapping cut("WideString(10)", "WideString(" + std::to_string(units) + ")",
                       dlaBestFit);
    TBytes out;
    ASSERT_EQ(cut.Run(TextBytes(nxtWideString, text), out), 0);
    // The constructor stops at the first zero unit, so this is the text without the rest of the
    // field.
    const std::u16string kept(reinterpret_cast<const char16_t*>(out.data()));
    EXPECT_LE(kept.size(), static_cast<size_t>(units));
    EXPECT_EQ(kept, Utf8ToWide(text).substr(0, kept.size()));
    // D800 to DBFF are the leading halves of pairs. A result ending in one would still be a prefix
    // of the text and pass the comparison above, so it needs this check.
    EXPECT_FALSE(!kept.empty() && kept.back() >= 0xD800 && kept.back() <= 0xDBFF);
  }
}

// Damaged source fields from a table file: the result codes only, and
// nothing read or written outside the two fields (ASan and the guards).
// clang-format off
const TRow kDamagedRows[] = {
    // a length byte above the units is capped
    {"ShortString(5)", "hex:C86162636465", "NullString(10)", "abcde", "abcde"},
    {"ShortString(5)", "hex:FF6162636465", "WideString(10)", "abcde", "abcde"},
    {"ShortString(3)", "hex:FF313233", "Int32", "123", "123"},
    {"ShortString(5)", "hex:FF6162636465", "ShortString(5)", "abcde", "abcde"},
    {"ShortString(0)", "hex:09", "NullString(3)", "", ""},
    // a null string without a terminator ends at its field's end
    {"NullString(5)", "hex:616263646566", "NullString(10)", "abcdef", "abcdef"},
    {"NullString(5)", "hex:616263646566", "NullString(5)", "10002", "abcde"},
    {"NullString(5)", "hex:616263646566", "WideString(10)", "abcdef", "abcdef"},
    {"NullString(3)", "hex:31323334", "Int32", "1234", "1234"},
    {"NullString(3)@932", "hex:61828282", "NullString(10)@1252", "a??", "a??"},
    // a wide string without a terminator, or with zero bytes off the units
    {"WideString(2)", "hex:610062006300", "WideString(5)", "abc", "abc"},
    {"WideString(2)", "hex:610062006300", "WideString(2)", "10002", "ab"},
    {"WideString(2)", "hex:610062006300", "NullString(5)", "abc", "abc"},
    {"WideString(2)", "hex:610000620000", "WideString(5)", "a\u6200", "a\u6200"},
    {"WideString(2)", "hex:00D800DC00D8", "WideString(5)", "hex:00D800DC00D80000", "hex:00D800DC00D80000"},
    {"WideString(2)", "hex:00D83100", "NullString(5)", "?1", "?1"},
    {"WideString(2)", "hex:310032003300", "Int32", "123", "123"},
    {"WideString(0)", "hex:4100", "NullString(5)", "A", "A"},
};
// clang-format on

TEST(StringDamage, DamagedSourcesStayInsideTheirFields) { CheckRows(kDamagedRows); }

// The source code page does not exist, so decoding fails in the operating system. That has to
// surface as an exception and not as a result code, with the mapper, its routine and the system
// call in the message.
TEST(StringMappers, TheOperatingSystemErrorNamesTheRoutine) {
  const TStringMapping mapping("NullString(10)@4711", "NullString(10)@1252", dlaFail);
  TBytes out;
  try {
    mapping.Run(TextBytes(nxtNullString, "abc"), out);
    // Reached only if Run returns normally.
    FAIL() << "no error";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    // Looks for the name as a part of the message, which leaves the text around it free to change.
    EXPECT_NE(std::string(e.what()).find(
                  "TnxNullStringToNullStringMapper.ToNullStringConvertCheck/MultiByteToWideChar"),
              std::string::npos)
        << e.what();
  }
}

// Both fields use 1252, and the input includes 81 and 8D, which that code page leaves undefined;
// they must arrive unchanged.
TEST(StringMappers, SameCodePageTextsNeedNoConversion) {
  // A copy: the bytes as they are, whatever they would decode to.
  const TStringMapping copy("NullString(10)@1252", "ShortString(10)@1252", dlaFail);
  TBytes out;
  ASSERT_EQ(copy.Run(HexBytes("81FF8D00"), out), 0);
  // The terminator of the null string is not counted: three characters, then the text from byte 1
  // on.
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(TBytes(out.begin() + 1, out.begin() + 4), HexBytes("81FF8D"));
  // A cast to a reference throws std::bad_cast if the mapper is of another type, so the checks
  // below cannot run on a wrong object.
  const auto& mapper = dynamic_cast<const TnxTextFieldMapper&>(*copy.Mapper);
  EXPECT_EQ(mapper.SourceCodePage, 1252u);
  // The same form of name that begins the routine part of the operating-system error text.
  EXPECT_EQ(mapper.Action, "TnxNullStringToShortStringMapper.ToShortStringConvertCheck");
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

TEST(MapperSafetyString, RandomFieldsAndBytesThroughEveryCellOfTheTextFamilies) {
  // Random fields (sizes, fixed widths, code pages) and random source
  // bytes through every cell of the date-time, GUID, string, character,
  // text and byte-array mappers: 0, 1 or 10002 only (10002 never under
  // best fit, and with nothing written), never a byte outside the target.
  const uint64_t seed = TestSeed();
  // Puts the seed into each failure message, since the specs and bytes drawn below depend on it.
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  // The standard fixes the output of this generator, so equal seeds give equal number sequences on
  // each platform.
  std::mt19937_64 random(seed);
  const char* const codePages[] = {"", "@1252", "@1251", "@932", "@65001", "#1031", "#1041"};
  const int rounds = TestSteps(40, 3000);
  const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  const TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
  // Makes a random field spec. The first three characters of the type name are dropped to get the
  // form the specs use. Strings and byte arrays get a size from 0 to 47, and about one in four a
  // second number as well, as in "NullString(12,1)"; BCD gets 3 to 17 digits with 2 decimals. A
  // suffix from codePages, possibly empty, goes on whatever the type is.
  const auto spec = [&](TnxFieldType type) {
    std::string s(nxFieldTypeName(type).substr(3));
    if (type == nxtByteArray || nxIsStringFieldType(type))
      s += "(" + std::to_string(random() % 48) + (random() % 4 == 0 ? ",1)" : ")");
    if (type == nxtBCD) s += "(" + std::to_string(3 + random() % 15) + ",2)";
    return s + codePages[random() % std::size(codePages)];
  };
  // Each round draws new fields for each cell. The filter below tests a range from nxtByte to
  // nxtCurrency and so depends on the order of the enumerators: a type placed between them would
  // be skipped here.
  for (int round = 0; round < rounds; ++round)
    for (const TnxFieldMapperRegistration& row : nxFieldMapperRegistrations()) {
      // The numeric mappers have a test of their own.
      if (row.Source == nxtBoolean || (row.Source >= nxtByte && row.Source <= nxtCurrency) ||
          row.Source == nxtBCD || row.Source == nxtRecRev)
        continue;
      for (TnxFieldType type : row.Targets) {
        const std::string sourceSpec = spec(row.Source), targetSpec = spec(type);
        const auto source = MakeTextField(sourceSpec);
        const auto target = MakeTextField(targetSpec);
        // Exactly the field's length. About two bytes in three fall in 0x20 to 0x7F and the rest
        // can be any value, so length bytes above the room and strings without a terminator turn
        // up too.
        TBytes bytes(static_cast<size_t>(source->fdLength()));
        // Mostly printable, so that texts now and then read as values.
        for (uint8_t& b : bytes)
          b = static_cast<uint8_t>(random() % 3 ? 0x20 + random() % 0x60 : random());
        // Both actions get the same fields and bytes. Iterating over pointers lets the check for
        // 10002 below recognize the action by the descriptor's address.
        for (const TnxFieldMapperDescriptor* d : {&fail, &bestFit}) {
          SCOPED_TRACE(sourceSpec + " -> " + targetSpec + " " +
                       std::string(nxDataLossActionName(d->DataLossAction())));
          const TConversion r = Convert(*source, bytes, *target, d);
          // Not each random pair of fields has a converter, and such a pair has nothing more to
          // check.
          if (!r.HasConverter) continue;
          // Must come before the test for code 0, because a conversion that succeeds can also
          // write outside its target.
          EXPECT_TRUE(r.GuardsIntact);
          if (r.Code == 0) continue;
          EXPECT_TRUE(r.Code == nxFieldConvertNoValue || r.Code == DBIERR_INVALIDFLDXFORM)
              << r.Code;
          if (r.Code == DBIERR_INVALIDFLDXFORM) {
            EXPECT_NE(d, &bestFit);
          }
          // Reached only with a code other than 0. The target must then still be all guard bytes,
          // which shows that a refused conversion wrote nothing at all, not even a partial value.
          EXPECT_EQ(r.Target, TBytes(r.Target.size(), kGuard));
        }
      }
    }
}

}  // namespace
}  // namespace nx
