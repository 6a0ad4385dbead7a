/*
 * Pins down the exact results of a set of free-standing helpers: three-way comparisons, bit
 * arrays, string and identifier checks, operating system errors, a registry of live objects, and
 * lookups of locales, code pages and format settings. Most tests walk a table of inputs and
 * expected results and print the failing input. The registry is also run against a std::map with
 * random operations, and handle closing and format settings are called from several threads
 * released together by a barrier. Tests that change process-wide state, such as descriptor 0 or
 * the registry, put it back before they end.
 */
#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <typeinfo>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Icu.h"
#include "LongRun.h"
#include "nxllException.h"
#include "nxllUtils.h"
#include "platform/IcuGuards.h"

namespace nx {
namespace {

// Builds a string with its length in the first byte, so "abc" becomes 3, a, b, c. A single byte
// holds the length, which limits the input to 255 characters.
std::string Short(std::string_view s) {
  return std::string(1, static_cast<char>(s.size())) + std::string(s);
}

TEST(nxllUtils, ComparisonTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  // With 2^32 against 2^32 - 1 the high halves are 1 and 0 while the low halves are 0 and
  // 0xFFFFFFFF, so a comparison that looked at the low half first would give the wrong sign.
  const int64_t big = int64_t(1) << 32;
  // One byte of offset plus two 8-byte values makes 17. The values start at offsets 1 and 9 and
  // are copied in with memcpy, because storing through an int64_t pointer there could be
  // misaligned.
  char unaligned[17] = {};
  const int64_t minus1 = -1, plus1 = 1;
  std::memcpy(unaligned + 1, &minus1, 8);
  std::memcpy(unaligned + 9, &plus1, 8);
  const std::string abc = Short("abc"), abd = Short("abd"), ab = Short("ab");
  // 0xC4 and 0xE4 differ just by case in Latin-1. The case-insensitive comparison still has to
  // tell them apart, since it folds ASCII letters and nothing else.
  const std::string upper = Short("ABC"), aUml = Short("\xC4"), aUmlSmall = Short("\xE4");
  int array[2];
  // For short strings the limit cuts both lengths before they are compared: "ab" and "abc" are
  // equal at limit 2, but at limit 10 the shorter one sorts first.
  struct TCase {
    const char* What;
    int32_t Got, Expected;
  } cases[] = {
      {"byte unsigned", nxCompareByte(1, 255), -1},
      {"word16 unsigned", nxCompareWord16(65535, 0), 1},
      {"word32 unsigned", nxCompareWord32(0x80000000u, 1), 1},
      {"pointers", nxComparePointers(&array[0], &array[1]), -1},
      {"pointers equal", nxComparePointers(&array[1], &array[1]), 0},
      {"int8 signed", nxCompareInt8(-1, 1), -1},
      {"int16 signed", nxCompareInt16(-32768, 32767), -1},
      {"int32 signed", nxCompareInt32(std::numeric_limits<int32_t>::min(), 0), -1},
      {"int64 high halves", nxCompareInt64(big, big - 1), 1},
      {"int64 signed", nxCompareInt64(std::numeric_limits<int64_t>::min(), 1), -1},
      {"int64 by address", nxCompareInt64Ref(unaligned + 1, unaligned + 9), -1},
      {"int64 by address eq", nxCompareInt64Ref(unaligned + 9, unaligned + 9), 0},
      {"single", nxCompareSingle(1.5f, 1.25f), 1},
      {"single nan last", nxCompareSingle(fnan, 1e30f), 1},
      {"double equal", nxCompareDouble(2.5, 2.5), 0},
      {"double signed zeros", nxCompareDouble(-0.0, 0.0), 0},
      {"double less", nxCompareDouble(-1.0, 1.0), -1},
      {"nan after number", nxCompareDouble(nan, 1.0), 1},
      {"number before nan", nxCompareDouble(1.0, nan), -1},
      {"nan after +inf", nxCompareDouble(nan, inf), 1},
      {"-inf before nan", nxCompareDouble(-inf, nan), -1},
      {"nans equal", nxCompareDouble(nan, -nan), 0},
      {"bytes none", nxCompareBytes("a", "b", 0), 0},
      {"bytes unsigned", nxCompareBytes("\x01\xFF", "\x01\x02", 2), 1},
      {"short maxlen 2", nxCompareShortStrings(abc.data(), abd.data(), 2), 0},
      {"short maxlen 3", nxCompareShortStrings(abc.data(), abd.data(), 3), -1},
      {"short shorter first", nxCompareShortStrings(ab.data(), abc.data(), 10), -1},
      {"short cut lengths", nxCompareShortStrings(ab.data(), abc.data(), 2), 0},
      {"short case", nxCompareShortStrings(upper.data(), abc.data(), 3), -1},
      {"short nocase", nxCompareShortStringsNoCase(upper.data(), abc.data(), 3), 0},
      {"short nocase ascii only",
       nxCompareShortStringsNoCase(aUml.data(), aUmlSmall.data(), 1), -1},
      {"system locale", nxCompareStringsSystemLocale("a", "B"), -1},
      {"system locale accents", nxCompareStringsSystemLocale("\xE9", "f"), -1},
  };
  // The results are compared with -1, 0 and 1 themselves, so a helper that returned some other
  // negative or positive number would fail.
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Expected) << c.What;

  EXPECT_EQ(nxMinInt32(-1, 1), -1);
  EXPECT_EQ(nxMaxWord32(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(nxMinInt64(std::numeric_limits<int64_t>::min(), 0),
            std::numeric_limits<int64_t>::min());
}

TEST(nxllUtils, DoublesWithNaNSortTotally) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v = {3, nan, -1, std::numeric_limits<double>::infinity(), nan, 0, -7};
  // std::sort needs a strict weak ordering. The plain < operator breaks that rule once a NaN is
  // present, because NaN would count as equivalent to every number; nxCompareDouble puts NaNs
  // after infinity and equal to one another.
  std::sort(v.begin(), v.end(),
            [](double a, double b) { return nxCompareDouble(a, b) < 0; });
  // The sorted order is -7, -1, 0, 3, infinity, NaN, NaN, which gives the indexes checked here.
  EXPECT_EQ(v[0], -7);
  EXPECT_EQ(v[3], 3);
  EXPECT_TRUE(std::isinf(v[4]));
  EXPECT_TRUE(std::isnan(v[5]) && std::isnan(v[6]));
}

TEST(nxllUtils, BitArrays) {
  // Exactly the bytes the array needs, so that any read beyond them trips
  // the address sanitizer.
  std::vector<uint8_t> bits(nxBitArrayBytes(40));
  // 40 bits at 8 to the byte fill 5 bytes with none left over.
  ASSERT_EQ(bits.size(), 5u);
  nxBitArraySetAll(bits.data(), 40);
  EXPECT_EQ(nxBitArrayFindFirstClear(bits.data(), 40), -1);
  nxBitArrayClearBit(bits.data(), 33);
  EXPECT_EQ(nxBitArrayTestBit(bits.data(), 33), 0);
  EXPECT_EQ(nxBitArrayTestBit(bits.data(), 32), 1);
  // Bits are numbered from the lowest bit of each byte: 33 = 4 * 8 + 1, so byte 4 loses the value
  // 2 and 0xFF becomes 0xFD.
  EXPECT_EQ(bits[4], 0xFD);
  EXPECT_EQ(nxBitArrayFindFirstClear(bits.data(), 40), 33);
  nxBitArrayClearBit(bits.data(), 5);
  // Bits 5 and 33 are both clear now, and the lower one is reported.
  EXPECT_EQ(nxBitArrayFindFirstClear(bits.data(), 40), 5);
  nxBitArraySetBit(bits.data(), 5);
  EXPECT_EQ(nxBitArrayTestBit(bits.data(), 5), 1);

  // The counts run from 0 through partial bytes to 64 bits. With 33 bits the search has to go on
  // into the fifth byte and stop at its first bit, 32; in the 64-bit row the last byte 0xFE has
  // its lowest bit clear, which is bit 7 * 8 = 56.
  struct TCase {
    std::vector<uint8_t> Bits;
    int32_t BitCount, Expected;
  } cases[] = {
      {{0x7F}, 7, -1},                 // the clear bit lies beyond the count
      {{0x7F}, 8, 7},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 33, 32},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 64, 56},
      {{}, 0, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nxBitArrayFindFirstClear(c.Bits.data(), c.BitCount), c.Expected)
        << c.BitCount;

  std::vector<uint8_t> a(2), b(2);
  nxBitArrayClearAll(a.data(), 12);
  nxBitArraySetBit(a.data(), 1);
  nxBitArraySetBit(b.data(), 11);
  nxBitArrayOr(a.data(), b.data(), 12);
  // Bit 1 is 0x02 in the first byte, and bit 11 = 8 + 3 is 0x08 in the second.
  EXPECT_EQ(a, (std::vector<uint8_t>{0x02, 0x08}));
}

TEST(nxllUtils, ByteAndStringHelpers) {
  EXPECT_TRUE(nxDynByteArraysEqual({}, {}));
  EXPECT_TRUE(nxDynByteArraysEqual({1, 2}, {1, 2}));
  EXPECT_FALSE(nxDynByteArraysEqual({1, 2}, {1, 3}));
  // A shared prefix isn't enough; the lengths have to match too.
  EXPECT_FALSE(nxDynByteArraysEqual({1}, {1, 0}));

  // The result is 0 when the second string occurs in the first and -1 when it doesn't, so it can't
  // be used for ordering. The search is case-sensitive.
  EXPECT_EQ(nxCompareContains("hello world", "o w"), 0);
  EXPECT_EQ(nxCompareContains("hello", "Hello"), -1);
  EXPECT_EQ(nxCompareContains("", "a"), -1);

  std::string left, right;
  // The split is made at the first character that belongs to the set. That character is dropped,
  // and later separators stay in the right part.
  nxSplitAtCharSet("db:tab:x", ":", left, right);
  EXPECT_EQ(left, "db");
  EXPECT_EQ(right, "tab:x");
  nxSplitAtCharSet("a/b:c", ":/", left, right);
  EXPECT_EQ(left, "a");
  EXPECT_EQ(right, "b:c");
  // right still holds "b:c" from the call before, so this also shows that it is cleared when no
  // separator is found.
  nxSplitAtCharSet("plain", ":", left, right);
  EXPECT_EQ(left, "plain");
  EXPECT_EQ(right, "");

  char16_t wide[3];
  // Each byte becomes the UTF-16 unit of the same value, with no code page involved. No terminator
  // is expected, so the string below is built with an explicit length of 3.
  nxWidenBytes("A\xE9\xFF", wide, 3);
  EXPECT_EQ(std::u16string(wide, 3), u"A\u00E9\u00FF");
  char16_t words[2] = {0x0102, 0xFF00};
  nxSwapWordBytes(words, 2);
  EXPECT_EQ(words[0], 0x0201);
  EXPECT_EQ(words[1], 0x00FF);

  // The ELF hash shifts left by 4 bits for each byte and folds the top 4 bits back in. "a" is too
  // short to reach the fold; in "abcdefgh" it starts at the seventh byte, so the longer inputs are
  // the ones that test it.
  struct TCase {
    std::string_view Data;
    uint32_t Hash;
  } hashes[] = {{"", 0},
                {"a", 0x61},
                {"abcdefgh", 0x089ABAA8},
                {"nxTrans.cfg", 0x08219247},
                {"The quick brown fox jumps over the lazy dog", 0x04280C57}};
  for (const auto& h : hashes)
    EXPECT_EQ(nxElfHash(h.Data.data(), h.Data.size()), h.Hash) << h.Data;

  TTimeStamp ts;
  nxMakeTimeStamp(693596, 3600000, ts);
  EXPECT_EQ(ts.Date, 693596);
  EXPECT_EQ(ts.Time, 3600000);
}

TEST(nxllUtils, FileNames) {
  // The names carry no extension, so a dot is refused along with separators, wildcards and control
  // characters. The row with an embedded NUL passes its length, since a plain literal would end at
  // the NUL. In the last row the literal is split so that the e isn't read as part of the hex
  // escape.
  struct TCase {
    std::string_view Name;
    bool Valid;
  } cases[] = {
      {"", false},
      {"LOGBOOK1", true},
      {"Log book", true},
      {"Logbook.nx1", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:", false},
      {"a*", false},
      {"a?", false},
      {"a|b", false},
      {"a<b>", false},
      {"\"a\"", false},
      {std::string_view("a\0b", 3), false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7F", false},
      {"Stra\xDF" "e", true},
  };
  // PrintToString escapes control characters and the NUL, which keeps a failure message readable.
  for (const auto& c : cases)
    EXPECT_EQ(nxIsValidFileName(c.Name), c.Valid) << testing::PrintToString(std::string(c.Name));
}

TEST(nxllUtils, IdentifierChecks) {
  const std::string mark(nxOriginMarker);
  // The length limit is tested on both sides, 128 and 129. The two $Sys rows differ in AllowDollar
  // alone. An offending character is quoted in the message as the raw byte, even a NUL, which is
  // why that row builds its text from std::string(1, '\0').
  struct TCase {
    std::string Name;
    bool AllowEmpty, AllowDollar;
    std::optional<std::string> Message;  // none: valid
  } cases[] = {
      {"", false, false, " Empty string is not allowed."},
      {"", true, false, std::nullopt},
      {"Flight Log", false, false, std::nullopt},
      {" Log", false, false, " Leading/trailing spaces are not allowed."},
      {"Log ", false, false, " Leading/trailing spaces are not allowed."},
      {std::string(128, 'x'), false, false, std::nullopt},
      {std::string(129, 'x'), false, false,
       " Maximum length of 128 characters has been exceeded."},
      {"a:b", false, false, " \":\" is not a valid character."},
      {"a'b", false, false, " \"'\" is not a valid character."},
      {"caf\xE9", false, false, " \"\xE9\" is not a valid character."},
      {std::string("a\0b", 3), false, false,
       " \"" + std::string(1, '\0') + "\" is not a valid character."},
      {"$Sys", false, false, " Reserved Identifier not allowed."},
      {"$Sys", false, true, std::nullopt},
      {"A-Z_0.9 (x)[y]{z}~^@!#%&+", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the thread's error first. Otherwise a valid name following a refused one would still
    // show the earlier code, and the check for 0 below would fail.
    EnxBaseException::SetThreadError(0, "");
    // The caller chooses the error code: 10039 is passed in and comes back both as the result and
    // as the thread's error.
    const TnxErrorCode r = nxCheckIdentifier(c.Name, 10039, c.AllowEmpty, c.AllowDollar);
    TnxErrorCode code;
    std::string msg;
    EnxBaseException::GetThreadError(code, msg);
    if (c.Message) {
      EXPECT_EQ(r, 10039) << c.Name;
      EXPECT_EQ(code, 10039) << c.Name;
      EXPECT_EQ(msg, mark + *c.Message) << c.Name;
    } else {
      EXPECT_EQ(r, 0) << c.Name;
      EXPECT_EQ(code, 0) << c.Name;
    }
  }
}

TEST(nxllUtils, MakeIdentifier) {
  // Offending characters are replaced one for one, so the length stays the same; spaces at the
  // ends count as offending, each on its own.
  EXPECT_EQ(nxMakeIdentifier(" a:b "), "_a_b_");
  EXPECT_EQ(nxMakeIdentifier("  ok  "), "__ok__");
  EXPECT_EQ(nxMakeIdentifier("caf\xE9"), "caf_");
  EXPECT_EQ(nxMakeIdentifier(std::string(200, 'q')), std::string(128, 'q'));
  // Ties the two helpers together: whatever nxMakeIdentifier makes of these inputs must pass
  // nxCheckIdentifier with empty names disallowed.
  for (std::string s : {" a:b ", "caf\xE9*", "x y"})
    EXPECT_EQ(nxCheckIdentifier(nxMakeIdentifier(s), 1, false, true), 0) << s;
}

TEST(nxllUtils, OperatingSystemErrors) {
  // errno is set right before the call that reads it, here and below, because library calls in
  // between may change it.
  errno = ENOENT;
  try {
    nxRaiseLastOSError("opening x");
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    EXPECT_EQ(e.OSError(), ENOENT);
    // Just the context is searched for, so the wording around it can change without breaking the
    // test.
    EXPECT_NE(e.RawMessage().find("opening x"), std::string::npos);
  }
  errno = EACCES;
  try {
    nxRaiseLastOSErrorUnknown();
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.OSError(), EACCES);
    // With no context given, "[unknown]" takes its place in the message.
    EXPECT_NE(e.RawMessage().find("[unknown]"), std::string::npos);
  }
  EXPECT_TRUE(nxWin32Check(true, "never"));
  errno = EIO;
  EXPECT_THROW(nxWin32Check(false, "reading"), EnxBaseException);
  errno = EIO;
  EXPECT_THROW(nxWin32CheckRes(false, "reading"), EnxBaseException);
}

TEST(nxllUtils, CloseHandleVar) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // nxCloseHandleVar overwrites fd, so the number is kept to ask the system about it afterwards.
  // fcntl returns -1 for a descriptor that is no longer open.
  const int held = fd;
  nxCloseHandleVar(fd);
  EXPECT_EQ(fd, nxInvalidHandle);
  EXPECT_EQ(::fcntl(held, F_GETFD), -1);
  nxCloseHandleVar(fd);  // already empty: nothing happens
  EXPECT_EQ(fd, nxInvalidHandle);

  // 0 is a descriptor like any other.
  const int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  int zero = 0;
  // This closes the process's real standard input. Until dup2 restores it, 0 is the lowest free
  // descriptor and the next open would receive it, so nothing should be opened in between.
  nxCloseHandleVar(zero);
  EXPECT_EQ(zero, nxInvalidHandle);
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);
  ASSERT_EQ(::dup2(savedStdin, 0), 0);
  ::close(savedStdin);
}

TEST(nxllUtils, CloseHandleVarClosesOnceUnderRace) {
  // Repeated because the threads may happen not to overlap in a single round.
  for (int round = 0; round < 50; ++round) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Lets the four threads go at the same moment, so that they compete for the same variable.
    std::barrier start(4);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // An exception that left the thread function would end the process through std::terminate,
        // so it is counted here and checked after the joins.
        try {
          nxCloseHandleVar(fd);
        } catch (...) {
          ++failures;  // a second close would fail with EBADF
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fd, nxInvalidHandle);
  }
}

TEST(nxllUtils, LiveObjects) {
  struct TThing {
    int X = 0;
  };
  TThing thing;
  // Starts out non-null so that the check for nullptr shows that a failed lookup resets it.
  const std::type_info* cls = &typeid(int);
  EXPECT_FALSE(nxTryGetObjectClass(&thing, cls));
  EXPECT_EQ(cls, nullptr);
  {
    TnxLiveObjectEntry entry(&thing, typeid(TThing));
    ASSERT_TRUE(nxTryGetObjectClass(&thing, cls));
    EXPECT_EQ(*cls, typeid(TThing));
    EXPECT_FALSE(nxTryGetObjectClass(&thing.X + 1, cls));
    EXPECT_FALSE(nxTryGetObjectClass(nullptr, cls));
  }
  EXPECT_FALSE(nxTryGetObjectClass(&thing, cls));
  // A forged handle is only looked up, never read.
  EXPECT_FALSE(nxTryGetObjectClass(reinterpret_cast<const void*>(uintptr_t(0x10)), cls));

  // Entries of objects gone serve the next ones (more than the registry
  // keeps, in and out of order), and an address registered again reports
  // its new class.
  std::vector<TThing> things(200);
  for (size_t round = 0; round < 3; ++round) {
    // Round 0 registers all 200 things, round 1 the 100 with odd indexes, and round 2 every third
    // one, 67 in all. Round 1 uses another class, so a class left over from an earlier round would
    // show up.
    const size_t from = round % 2, step = round + 1;
    const std::type_info& made = round == 1 ? typeid(int) : typeid(TThing);
    std::vector<std::unique_ptr<TnxLiveObjectEntry>> entries;
    for (size_t i = from; i < things.size(); i += step)
      entries.push_back(std::make_unique<TnxLiveObjectEntry>(&things[i], made));
    for (size_t i = 0; i < things.size(); ++i) {
      const bool registered = i >= from && (i - from) % step == 0;
      ASSERT_EQ(nxTryGetObjectClass(&things[i], cls), registered) << round << " " << i;
      if (registered) {
        EXPECT_EQ(*cls, made);
      }
    }
    // Removes every second entry first; the rest go when the vector leaves scope, so removal
    // doesn't follow the order of registration.
    for (size_t i = 0; i < entries.size(); i += 2) entries[i].reset();
  }
  for (const TThing& gone : things) EXPECT_FALSE(nxTryGetObjectClass(&gone, cls));
}

// Random registrations and removals over a few clustered address ranges,
// checked against a plain map after every step: the table's removals keep
// every entry that probed past the removed one reachable.
TEST(nxllUtils, LiveObjectsFollowAModel) {
  // A failing run prints its seed through SCOPED_TRACE, and setting NX_SEED to that number repeats
  // the same sequence, as std::mt19937 gives the same output for the same seed everywhere.
  const char* seedText = std::getenv("NX_SEED");
  const uint32_t seed = seedText ? uint32_t(std::strtoul(seedText, nullptr, 10)) : 20261217u;
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // Supplies addresses and nothing more; its contents are never read. The largest offset drawn is
  // 16 * 255 = 4080, which is inside the 4096 bytes.
  std::vector<char> arena(4096);
  std::map<const void*, const std::type_info*> model;
  const std::type_info* classes[] = {&typeid(int), &typeid(double), &typeid(char)};
  const int steps = nxtest::LongRun() ? 2000000 : 50000;
  for (int step = 0; step < steps; ++step) {
    // Neighbouring addresses and addresses 16 apart, as heap objects are.
    const size_t at = (random() % 2 == 0) ? random() % 512 : 16 * (random() % 256);
    const void* object = &arena[at];
    const std::type_info* cls = classes[random() % 3];
    // Two draws in three register, so the table tends to fill up. An address drawn again takes the
    // new class, and removing one that isn't registered changes nothing, just as in the map.
    if (random() % 3 != 0) {
      nxRegisterLiveObject(object, *cls);
      model[object] = cls;
    } else {
      nxUnregisterLiveObject(object);
      model.erase(object);
    }
    // The full comparison looks up 4096 addresses, so it runs at every 97th step and after the
    // last one.
    if (step % 97 != 0 && step + 1 != steps) continue;
    for (size_t i = 0; i < arena.size(); ++i) {
      const std::type_info* found = nullptr;
      const auto it = model.find(&arena[i]);
      ASSERT_EQ(nxTryGetObjectClass(&arena[i], found), it != model.end()) << step << " " << i;
      if (it != model.end()) ASSERT_EQ(found, it->second);
    }
  }
  // The registry outlives this test while the arena does not. Entries left behind would describe
  // addresses that later objects may be given.
  for (const auto& [object, cls] : model) nxUnregisterLiveObject(object);
}

// The locales of the fixed name table.
constexpr uint32_t kNamedLocales[] = {
    0x0436, 0x041C, 0x1401, 0x3C01, 0x0C01, 0x0801, 0x2C01, 0x3401, 0x3001,
    0x1001, 0x1801, 0x2001, 0x4001, 0x0401, 0x2801, 0x1C01, 0x3801, 0x2401,
    0x042B, 0x082C, 0x042C, 0x042D, 0x0423, 0x0402, 0x0403, 0x0C04, 0x1404,
    0x21404, 0x0804, 0x20804, 0x1004, 0x21004, 0x30404, 0x0404, 0x041A,
    0x0405, 0x0406, 0x0465, 0x0813, 0x0413, 0x0C09, 0x2809, 0x1009, 0x2409,
    0x1809, 0x2009, 0x1409, 0x3409, 0x1C09, 0x2C09, 0x0809, 0x0409, 0x3009,
    0x0425, 0x0438, 0x0429, 0x040B, 0x080C, 0x0C0C, 0x040C, 0x140C, 0x180C,
    0x100C, 0x042F, 0x0456, 0x10437, 0x0437, 0x0C07, 0x0407, 0x10407,
    0x1407, 0x1007, 0x0807, 0x0408, 0x0447, 0x040D, 0x0439, 0x040E, 0x1040E,
    0x040F, 0x0421, 0x0410, 0x0810, 0x0411, 0x044B, 0x043F, 0x0457, 0x0412,
    0x0440, 0x0426, 0x0427, 0x083E, 0x043E, 0x044E, 0x0450, 0x0414, 0x0814,
    0x0415, 0x0416, 0x0816, 0x0446, 0x0418, 0x0419, 0x044F, 0x0C1A, 0x081A,
    0x041B, 0x0424, 0x2C0A, 0x400A, 0x340A, 0x240A, 0x140A, 0x1C0A, 0x300A,
    0x440A, 0x100A, 0x480A, 0x0C0A, 0x080A, 0x4C0A, 0x180A, 0x3C0A, 0x280A,
    0x500A, 0x040A, 0x380A, 0x200A, 0x0441, 0x041D, 0x081D, 0x045A, 0x0449,
    0x0444, 0x044A, 0x041E, 0x041F, 0x0422, 0x0420, 0x0843, 0x0443, 0x042A
};

TEST(nxllUtils, LocaleList) {
  const TStringList& list = nxGetLocaleList();
  EXPECT_EQ(&list, &nxGetLocaleList());
  ASSERT_GE(list.Count(), 142);
  // Strictly less, by the list's own comparison, means sorted and free of duplicates at once.
  for (int32_t i = 1; i < list.Count(); ++i)
    EXPECT_LT(list.CompareStrings(list[i - 1], list[i]), 0) << list[i];
  // Every locale of the fixed name table is there under its fixed name.
  for (uint32_t lcid : kNamedLocales) EXPECT_TRUE(nxIsKnownLocale(lcid)) << lcid;
  // Names are found without regard to case, and an unknown or empty one gives -1. Variants that
  // differ in sort order have the sort number above the low 16 bits: 0x10407 is sort 1 of 0x0407,
  // and 0x30404 is sort 3 of 0x0404.
  struct TCase {
    const char* Name;
    int32_t Locale;
  } cases[] = {
      {"English (United States)", 0x0409},
      {"english (united kingdom)", 0x0809},
      {"German (Germany) Dictionary", 0x0407},
      {"German (Germany) Phone Book (DIN)", 0x10407},
      {"Spanish (Traditional Sort) Traditional", 0x040A},
      {"Chinese (Taiwan) Bopomofo", 0x30404},
      {"Irish (Ireland)", 0x083C},  // named by the platform
      {"Klingon", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(nxLocaleFromName(c.Name), c.Locale) << c.Name;
  EXPECT_EQ(nxLocaleToName(0x0409), u"English (United States)");
  EXPECT_EQ(nxLocaleToName(0x0411), u"Japanese XJIS");
  EXPECT_EQ(nxLocaleToName(0x1234), u"<Unknown>");
  EXPECT_EQ(nxLocaleToName(0), u"<Unknown>");
  EXPECT_TRUE(nxIsKnownLocale(1033));
  EXPECT_FALSE(nxIsKnownLocale(0x1234));
  EXPECT_FALSE(nxIsKnownLocale(0));
}

TEST(nxllUtils, CodePageList) {
  const TStringList& list = nxGetCodePageList();
  ASSERT_GE(list.Count(), 20);
  // As with locales, case is ignored and a miss gives -1. A code page's number written as text is
  // not accepted as its name.
  struct TCase {
    const char* Name;
    int32_t CodePage;
  } cases[] = {
      {"ANSI - Latin I", 1252},
      {"ansi - cyrillic", 1251},
      {"UTF-8", 65001},
      {"ANSI/OEM - Japanese Shift-JIS", 932},
      {"OEM - United States", 437},
      {"1252", -1},
      {"EBCDIC", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(nxCodePageFromName(c.Name), c.CodePage) << c.Name;
  EXPECT_EQ(nxCodePageToName(1252), u"ANSI - Latin I");
  EXPECT_EQ(nxCodePageToName(12345), u"<Unknown>");
  EXPECT_TRUE(nxIsKnownCodePage(932));
  EXPECT_TRUE(nxIsKnownCodePage(65001));
  EXPECT_FALSE(nxIsKnownCodePage(0));
  EXPECT_FALSE(nxIsKnownCodePage(12345));
}

TEST(nxllUtils, FormatSettingsCache) {
  const TFormatSettings& us = nxGetFormatSettings(1033);
  // The same address comes back for the same locale. us is used again after other locales have
  // been loaded, so entries must not move when the cache grows.
  EXPECT_EQ(&us, &nxGetFormatSettings(1033));
  EXPECT_EQ(us.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(us.DecimalSeparator, '.');
  const TFormatSettings& uk = nxGetFormatSettings(2057);
  EXPECT_EQ(uk.ShortDateFormat, "dd/MM/yyyy");
  const TFormatSettings& de = nxGetFormatSettings(1031);
  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.ThousandSeparator, '.');
  EXPECT_EQ(de.DateSeparator, '.');
  // The default locales resolve to 1033; an unknown one gets the defaults.
  EXPECT_EQ(&nxGetFormatSettings(LOCALE_SYSTEM_DEFAULT), &us);
  EXPECT_EQ(nxGetFormatSettings(0x1234).ShortDateFormat,
            DefaultFormatSettings().ShortDateFormat);
}

TEST(nxllUtils, FormatSettingsAreBuiltOnceAcrossThreads) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized in advance so that each thread writes its own slot, with no lock and no reallocation;
  // the slots are read after the joins.
  std::vector<const TFormatSettings*> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The cache test above doesn't ask for 1036, so it can't have built this entry before the
      // threads compete for it.
      got[t] = &nxGetFormatSettings(1036);
    });
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(got[0]->DecimalSeparator, ',');
}

TEST(nxllUtils, DefaultCodePageIsThePlatformSetting) {
  TDefaultCodePageGuard guard;
  // The value is read before and after the change, so a result remembered from the first call
  // would fail the second check.
  EXPECT_EQ(nxDefaultCodePage(), 1252u);
  ASSERT_TRUE(SetDefaultCodePage(1250));
  EXPECT_EQ(nxDefaultCodePage(), 1250u);
}

}  // namespace
}  // namespace nx
