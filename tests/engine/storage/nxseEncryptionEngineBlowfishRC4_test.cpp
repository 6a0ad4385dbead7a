/*
 * Checks that blocks are stored encrypted under a random data key, which itself lies in a 48-byte
 * header area wrapped by a pass phrase. The engine tests hand over an area and blocks of their
 * own: creating fills the area, and opening gets the data key back from it with a key of the list
 * or the side's default pass phrase. The file tests drive the same engine through cache,
 * transactions and journal and compare cached images with the bytes on the test disk.
 * Registrations and default pass phrases are shared by the whole process, so they are set up
 * before engines are made and cleared after files are closed. Guards swap in a counting random
 * source for fixed output, or a failing one to show that a failure changes nothing.
 */
#include "nxseEncryptionEngineBlowfishRC4.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "engine/storage/StorageTestSupport.h"
#include "nxEngineStartup.h"
#include "nxllBdeStrings.h"
#include "nxseHeaderAccess.h"
#include "nxseJournalEngine.h"
#include "nxsrStorageRegistration.h"

namespace nx {
namespace {

using namespace nxtest;
using TArea = std::vector<uint8_t>;

// NX_SEED is read as a decimal number and replaces the fallback, so a failed random run can be
// repeated with the seed it printed. Text that is no number gives 0.
uint64_t SeedOf(uint64_t fallback) {
  const char* s = std::getenv("NX_SEED");
  return s ? std::strtoull(s, nullptr, 10) : fallback;
}
bool LongPass() { return std::getenv("NX_LONG") != nullptr; }

// Draw n gives the bytes 8n + 1 .. 8n + 8.
class TCountingSource : public InxRandomSource {
public:
  // The value depends on the number of calls before, not on the bytes handed out: call 0 starts at
  // 1, call 2 at 8 * 2 + 1 = 0x11. Asking for more than 8 bytes in one call would overlap the
  // values of the next.
  void Fill(uint8_t* dest, size_t count) override {
    for (size_t k = 0; k < count; ++k) dest[k] = uint8_t(8 * Draws + k + 1);
    ++Draws;
  }
  int Draws = 0;
};

class TEngineFailingSource : public InxRandomSource {
public:
  // Throws before touching the buffer, with EAGAIN as the system error the tests look for.
  void Fill(uint8_t*, size_t) override {
    throw EnxBaseException::CreateForOSError(0, "getrandom", EAGAIN);
  }
};

// Gives 0 when f throws nothing, so comparing with 0 asserts success. Only the engine's base
// exception is caught; another type leaves the helper and fails the test.
TnxErrorCode EncryptionCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Order, duplicates and empty strings are kept as given, since the tests depend on the order of
// keys and on what an empty entry does.
std::unique_ptr<TStringList> List(std::initializer_list<std::string> keys) {
  auto list = std::make_unique<TStringList>();
  for (const std::string& key : keys) list->Add(key);
  return list;
}

// Lets one constant stand for a whole 4096-byte block. The golden test compares only the first and
// last 32 bytes directly, and this hash covers the 4032 between them.
uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

class EncryptionEngineTest : public ::testing::Test {
protected:
  // Default pass phrases belong to the engine class and not to an engine, so one left by an
  // earlier test could open a file that should be refused. They are cleared both before and after
  // each test.
  EncryptionEngineTest() {
    nxRegisterEncryptionEngines();
    ClearDefaults();
  }
  ~EncryptionEngineTest() override {
    ClearDefaults();
    nxUnregisterEncryptionEngines();
    TnxBaseEncryptionEngine::FreeRegistries();
  }
  static void ClearDefaults() {
    TnxBlowfishRC4EncryptionEngine::SetDefaultKey(nxEncryptionUserSide, "");
    TnxBlowfishRC4EncryptionEngine::SetDefaultKey(nxEncryptionServerSide, "");
  }

  // The area stays the caller's memory: with newFile the engine writes its wrapped key there,
  // otherwise it reads it. An empty span selects the older form that has no area. The key list is
  // gone on return, so the engine cannot lean on it later.
  static std::unique_ptr<TnxBaseEncryptionEngine> Engine(std::span<uint8_t> area,
                                                         std::initializer_list<std::string> keys,
                                                         bool newFile, uint8_t side = 0) {
    auto list = List(keys);
    return TnxBaseEncryptionEngine::CreateEngine("nx1xDefault", list.get(), area, newFile, side);
  }
};

// ---------------------------------------------------------------------------
// Golden bytes, made by tools/blowfish_rc4.py golden (the cipher written in
// Python from its description, not from this code): a new file with pass
// phrase "pass\0word" whose random draws are the counting source's (data
// key, salt, wrapping IV), then a block of 4096 bytes (byte k of the first
// 4080 = (31k + 7) mod 256) written with the sixth draw as IV.

TEST_F(EncryptionEngineTest, TheAreaAndABlockAreTheGoldenBytes) {
  // The first 24 bytes are the counting source's calls 2, 3 and 4: the salt 0x11 to 0x20, then the
  // wrapping IV 0x21 to 0x28. Calls 0 and 1 gave the data key 0x01 to 0x10, which shows nowhere in
  // the clear; the last 24 bytes are cipher output.
  const uint8_t area[48] = {
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
      0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x77, 0x7C, 0x75, 0xA9, 0xD4, 0xC4, 0x51, 0xC3,
      0xA3, 0x06, 0x68, 0x99, 0x2C, 0x94, 0x98, 0x65, 0x10, 0x34, 0x70, 0xAE, 0x22, 0xE0, 0x73, 0x0D,
  };
  const uint8_t head[32] = {
      0x5C, 0x3C, 0xEE, 0xF1, 0x4B, 0x68, 0xE1, 0x0F, 0xB6, 0x98, 0xF8, 0xA6, 0xBC, 0xD5, 0xBB, 0x32,
      0xB5, 0x92, 0x43, 0xF1, 0xAD, 0xDF, 0x1B, 0xA2, 0xCA, 0x69, 0x6F, 0x6E, 0x6D, 0x0A, 0x0F, 0x55,
  };
  // These are bytes 4064 to 4095 of the block. The last 16 are the trailer: the IV from call 5,
  // starting at 8 * 5 + 1 = 0x29, then the 8-byte check value.
  const uint8_t tail[32] = {
      0xE7, 0xC9, 0xB1, 0x05, 0xA1, 0x48, 0x99, 0x12, 0x39, 0xE6, 0xA6, 0xF5, 0x53, 0x38, 0x85, 0x13,
      0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0xD5, 0xE5, 0xAC, 0x4F, 0x37, 0x7C, 0x96, 0x1F,
  };
  // The length is given because the literal alone would end at the zero byte and leave only
  // "pass".
  const std::string phrase("pass\0word", 9);
  TArea made(48);
  // The last 16 bytes are left zero because the trailer takes their place in the stored block,
  // which is why comparisons with the plain text end at 4080.
  std::vector<uint8_t> plain(4096, 0), block(4096);
  for (size_t k = 0; k < 4080; ++k) plain[k] = uint8_t(k * 31 + 7);
  {
    TCountingSource source;
    TnxRandomSourceGuard guard(source);
    auto engine = Engine(made, {phrase}, true);
    EXPECT_EQ(engine->GetUsedKey(), phrase);
    engine->EncryptBlock(plain.data(), block.data(), 4096, 4096);
    // Two calls for the data key, two for the salt, one for the wrapping IV and one for the
    // block's IV. An extra or missing call would shift the golden bytes that follow it.
    EXPECT_EQ(source.Draws, 6);
  }
  EXPECT_EQ(made, TArea(area, area + 48));
  EXPECT_EQ(TArea(block.begin(), block.begin() + 32), TArea(head, head + 32));
  EXPECT_EQ(TArea(block.end() - 32, block.end()), TArea(tail, tail + 32));
  EXPECT_EQ(Fnv1a64(block.data(), block.size()), 0xC88769321224BACBull);

  // The stored area opens with the pass phrase and decrypts the block.
  TArea stored(area, area + 48);
  // "pass" comes first on purpose: if the phrase were cut at its zero byte, this entry would open
  // the area and be reported as the used key.
  auto engine = Engine(stored, {"pass", phrase}, false);
  EXPECT_EQ(engine->GetUsedKey(), phrase);
  engine->DecryptBlock(block.data(), 4096, 4096);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4080, block.begin()));
}

// ---------------------------------------------------------------------------
// Blocks

TEST_F(EncryptionEngineTest, BlocksOfEverySizeRoundTripAndNoTwoWritesAreAlike) {
  TArea area(48);
  auto engine = Engine(area, {"key"}, true);
  // The fixed seed covers only the plain text. The IVs come from the engine's own random source,
  // which is not replaced here.
  std::mt19937 random(7);
  for (uint32_t size = 4096; size <= 65536; size *= 2) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain(size), first(size), second(size);
    for (auto& b : plain) b = uint8_t(random());
    // The last argument is the block's position in the file, here that of block 1, since block 0
    // is not stored encrypted.
    engine->EncryptBlock(plain.data(), first.data(), size, size);
    engine->EncryptBlock(plain.data(), second.data(), size, size);
    EXPECT_NE(first, second);
    // The IV is the first 8 of the last 16 bytes. Comparing it alone shows that the two blocks
    // differ because a new IV was drawn, not just somewhere in the data.
    EXPECT_NE(std::memcmp(first.data() + size - 16, second.data() + size - 16, 8), 0) << "same IV";
    EXPECT_NE(std::memcmp(first.data(), plain.data(), 64), 0);
    for (auto* stored : {&first, &second}) {
      // Decrypting works in place, so the stored block becomes the plain one, except for the 16
      // trailer bytes that the comparison leaves out.
      engine->DecryptBlock(stored->data(), size, size);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 16, stored->begin()));
    }
  }
}

TEST_F(EncryptionEngineTest, AnyFlippedBitOrAnotherDataKeyFailsTheCheck) {
  TArea area(48), other(48);
  auto engine = Engine(area, {"key"}, true);
  auto stranger = Engine(other, {"key"}, true);  // same pass phrase, own data key
  const uint32_t n = 8192;
  std::vector<uint8_t> plain(n, 0x42), stored(n);
  engine->EncryptBlock(plain.data(), stored.data(), n, n);
  // One damaged bit, counted from the start of the block: byte bit / 8, and in it bit bit % 8 from
  // the low end.
  struct Case {
    const char* what;
    uint32_t bit;
  };
  // With n = 8192 the trailer starts at byte 8176. The cases take both ends of each region: data
  // ends at byte 8175 (n - 17), the IV covers 8176 to 8183 and the check value 8184 to 8191.
  const Case cases[] = {
      {"first unit", 0},           {"middle", 8 * (n / 2) + 3},   {"last unit", 8 * (n - 17) + 7},
      {"IV, low word", 8 * (n - 16)}, {"IV, high word", 8 * (n - 9) + 1}, {"check value", 8 * (n - 8) + 5},
      {"check value, last bit", 8 * n - 1},
  };
  for (const Case& c : cases) {
    // Each case starts from the undamaged block, since decrypting in place may have changed the
    // buffer even when it fails.
    std::vector<uint8_t> copy = stored;
    // For the last case, bit 65535 gives byte 8191 and mask 0x80.
    copy[c.bit / 8] ^= uint8_t(1u << (c.bit % 8));
    // Caught here and not through EncryptionCodeOf because the exception's type and its display
    // message are checked as well as the code.
    try {
      engine->DecryptBlock(copy.data(), n, n);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EnxBlowfishRC4EncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_FILECORRUPT) << c.what;
      EXPECT_EQ(e.GetDisplayMessage(), "Corrupt file - other than header.") << c.what;
    }
  }
  std::vector<uint8_t> copy = stored;
  // The pass phrase only wraps the data key, and each new file draws its own. The same phrase on
  // another file must therefore not read this block.
  EXPECT_EQ(EncryptionCodeOf([&] { stranger->DecryptBlock(copy.data(), n, n); }), DBIERR_FILECORRUPT);
  copy = stored;
  // The control: the engine still reads the undamaged block, so the failures above came from the
  // flipped bits and left the engine usable.
  engine->DecryptBlock(copy.data(), n, n);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 16, copy.begin()));
}

TEST_F(EncryptionEngineTest, EightThreadsShareOneEngine) {
  TArea area(48);
  auto engine = Engine(area, {"key"}, true);
  // A new seed for each run unless NX_SEED is set; the final check prints it so that a failure can
  // be repeated. Thread t adds its number, so the threads work on different data.
  const uint64_t seed = SeedOf(std::random_device()());
  const int perThread = LongPass() ? 2000 : 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 random(seed + uint64_t(t));
      std::vector<uint8_t> plain(4096), stored(4096);
      for (int i = 0; i < perThread; ++i) {
        for (auto& b : plain) b = uint8_t(random());
        engine->EncryptBlock(plain.data(), stored.data(), 4096, 4096);
        engine->DecryptBlock(stored.data(), 4096, 4096);
        // Mismatches are only counted in the threads, in an atomic, and judged once after the
        // join.
        if (!std::equal(plain.begin(), plain.end() - 16, stored.begin())) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << "seed " << seed;
  auto* rc4 = static_cast<TnxBlowfishRC4EncryptionEngine*>(engine.get());
  // With the short setting, 8 * 150 * 2 = 2400 block calls must get by with at most 8 ciphers. A
  // count above that would mean that finished calls do not give their cipher back for reuse.
  EXPECT_LE(rc4->CipherCount(), 8) << "the pool grows to the most calls at once";
}

// ---------------------------------------------------------------------------
// Key management

TEST_F(EncryptionEngineTest, KeyManagement) {
  using TSelf = EncryptionEngineTest;
  // A named step of the table. The loop at the end clears the default pass phrases before each
  // run, so the cases do not depend on their order.
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const auto setDefault = [](uint8_t side, const char* key) {
    TnxBlowfishRC4EncryptionEngine::SetDefaultKey(side, key);
  };
  const Case cases[] = {
      {"creating without a key and without a default pass phrase fails",
       [] {
         TArea area(48);
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {}, true); }), DBIERR_INVALIDPASSWORD);
         // A creation that fails must not leave a half-written area behind, so it is still all
         // zero.
         EXPECT_EQ(area, TArea(48));
       }},
      {"without a key the side's default pass phrase wraps the data key",
       [&] {
         setDefault(0, "user default");
         TArea area(48);
         auto made = TSelf::Engine(area, {}, true);
         // An empty used key tells that the side's default pass phrase, and not an entry of the
         // list, opened the file.
         EXPECT_EQ(made->GetUsedKey(), "");
         // When no entry of the list fits, the default is tried, so a wrong key does not keep this
         // file shut.
         auto opened = TSelf::Engine(area, {"wrong"}, false);
         EXPECT_EQ(opened->GetUsedKey(), "");
         // A file opened by the default accepts whatever list is checked, even none, unlike a file
         // opened by a key of its own.
         EXPECT_EQ(opened->CheckKeyInList(List({"any"}).get()), 0);
         EXPECT_EQ(opened->CheckKeyInList(nullptr), 0);
       }},
      {"the other side's default does not open the file",
       [&] {
         setDefault(0, "user default");
         setDefault(1, "server default");
         TArea area(48);
         // The engine is dropped at once; the wrapped key stays in the area, which is what the
         // following opens work on.
         TSelf::Engine(area, {}, true, nxEncryptionUserSide);
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {}, false, nxEncryptionServerSide); }),
                   DBIERR_INVALIDPASSWORD);
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {}, false, nxEncryptionUserSide); }), 0);
       }},
      {"the second entry of the list opens the file and becomes the used key",
       [] {
         TArea area(48);
         TSelf::Engine(area, {"right"}, true);
         auto opened = TSelf::Engine(area, {"wrong", "right"}, false);
         EXPECT_EQ(opened->GetUsedKey(), "right");
         EXPECT_EQ(opened->CheckKeyInList(List({"x", "right"}).get()), 0);
         // Pass phrases are compared with regard to case.
         EXPECT_EQ(opened->CheckKeyInList(List({"RIGHT"}).get()), DBIERR_INVALIDPASSWORD);
         EXPECT_EQ(opened->CheckKeyInList(nullptr), DBIERR_INVALIDPASSWORD);
       }},
      {"more than one key when creating",
       [] {
         TArea area(48);
         try {
           TSelf::Engine(area, {"a", "b"}, true);
           ADD_FAILURE() << "no error";
         } catch (const EnxBlowfishRC4EncryptionEngineException& e) {
           EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDPARAM);
           EXPECT_EQ(e.RawMessage(), "More then one key specified when creating new table");
         }
       }},
      {"an empty entry is no key",
       [] {
         TArea area(48);
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {""}, true); }), DBIERR_INVALIDPASSWORD);
         // The empty entry is skipped before keys are counted. Otherwise this list would hold two
         // keys and be refused for creating.
         EXPECT_EQ(TSelf::Engine(area, {"", "k"}, true)->GetUsedKey(), "k");
       }},
      {"no key of the list and no default opens the file",
       [&] {
         TArea area(48);
         TSelf::Engine(area, {"right"}, true);
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {"wrong", "Right"}, false); }),
                   DBIERR_INVALIDPASSWORD);
         // A default set later does not help, because the area was wrapped with "right"; an empty
         // list leaves only that default to try.
         setDefault(0, "user default");
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {}, false); }), DBIERR_INVALIDPASSWORD);
       }},
      {"version 1: keyed with the default pass phrase itself, no key change",
       [&] {
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine({}, {}, false); }), DBIERR_INVALIDPASSWORD)
             << "only the default opens it, and there is none";
         setDefault(0, "user default");
         // Creating with a key is refused because this form has no area to hold a wrapped data
         // key. Opening with a key, as below, ignores it and uses the default.
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine({}, {"k"}, true); }), DBIERR_NOTSUPPORTED)
             << "a pass phrase it cannot keep";
         auto v1 = TSelf::Engine({}, {"ignored"}, false);
         EXPECT_EQ(v1->GetUsedKey(), "");
         EXPECT_EQ(EncryptionCodeOf([&] { v1->ChangeKey({}, "new"); }), DBIERR_NOTSUPPORTED);
         std::vector<uint8_t> plain(4096, 1), stored(4096);
         v1->EncryptBlock(plain.data(), stored.data(), 4096, 4096);
         // A second engine made from the same default reads the block, so the key depends on the
         // default pass phrase alone and not on something drawn at random.
         TSelf::Engine({}, {}, false)->DecryptBlock(stored.data(), 4096, 4096);
         EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 16, stored.begin()));
       }},
      {"an area of any other size than 48 is refused",
       [] {
         // One byte either side of 48, and a whole block. Size 0 is missing because an empty area
         // is valid and means version 1.
         for (size_t size : {47u, 49u, 4096u}) {
           TArea area(size);
           EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {"k"}, true); }), DBIERR_HEADERCORRUPT);
           EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {"k"}, false); }), DBIERR_HEADERCORRUPT);
           EXPECT_EQ(area, TArea(size));
         }
         TArea area(48);
         auto engine = TSelf::Engine(area, {"k"}, true);
         TArea bigger(64);
         // The size is checked again on a key change, because the area passed then need not be the
         // one the engine was made with.
         EXPECT_EQ(EncryptionCodeOf([&] { engine->ChangeKey(bigger, "new"); }), DBIERR_HEADERCORRUPT);
       }},
      {"changing to an empty key without a default fails and changes nothing",
       [] {
         TArea area(48);
         auto engine = TSelf::Engine(area, {"old"}, true);
         const TArea before = area;
         // An empty new key asks for the side's default pass phrase. With none set, the change
         // must fail before the area is written.
         EXPECT_EQ(EncryptionCodeOf([&] { engine->ChangeKey(area, ""); }), DBIERR_INVALIDPASSWORD);
         EXPECT_EQ(area, before);
         EXPECT_EQ(engine->GetUsedKey(), "old");
       }},
      {"a key change counts when block 0 with its area is committed",
       [] {
         TArea area(48);
         auto engine = TSelf::Engine(area, {"old"}, true);
         std::vector<uint8_t> plain(4096, 9), stored(4096);
         engine->EncryptBlock(plain.data(), stored.data(), 4096, 4096);
         // A copy of the area as last committed. ChangeKey writes to the area at once, so this
         // copy stands for what a rollback puts back.
         const TArea committed = area;
         engine->ChangeKey(area, "rolled back");
         EXPECT_EQ(engine->GetUsedKey(), "old");
         EXPECT_EQ(engine->CheckKeyInList(List({"rolled back"}).get()), DBIERR_INVALIDPASSWORD);
         // The engine learns the outcome from the bytes of the committed area. These are the old
         // ones, so the pending key is dropped and "old" stays in use.
         engine->HeaderAreaCommitted(committed);  // the change was rolled back
         EXPECT_EQ(engine->GetUsedKey(), "old");
         engine->ChangeKey(area, "first");
         // Two changes are now pending on one area. Only the last one matches the committed bytes,
         // so "new" wins and "first" never opens the file.
         engine->ChangeKey(area, "new");
         engine->HeaderAreaCommitted(area);
         EXPECT_EQ(engine->GetUsedKey(), "new");
         EXPECT_EQ(engine->CheckKeyInList(List({"new"}).get()), 0);
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {"old"}, false); }), DBIERR_INVALIDPASSWORD);
         EXPECT_EQ(EncryptionCodeOf([&] { TSelf::Engine(area, {"first"}, false); }), DBIERR_INVALIDPASSWORD);
         auto reopened = TSelf::Engine(area, {"new"}, false);
         // Changing the pass phrase wraps the same data key anew, so blocks already on disk need
         // no rewriting.
         reopened->DecryptBlock(stored.data(), 4096, 4096);
         EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 16, stored.begin()))
             << "blocks written before the change";
       }},
      {"a failing random source fails creating and changing and leaves the area",
       [] {
         TArea area(48);
         // Made before the failing source is put in place, since creating an engine draws random
         // bytes itself.
         auto engine = TSelf::Engine(area, {"old"}, true);
         const TArea before = area;
         TEngineFailingSource failing;
         TnxRandomSourceGuard guard(failing);
         TArea fresh(48);
         for (const auto& step : std::initializer_list<std::function<void()>>{
                  [&] { TSelf::Engine(fresh, {"k"}, true); },
                  [&] { engine->ChangeKey(area, "new"); }}) {
           try {
             step();
             ADD_FAILURE() << "no error";
           } catch (const EnxBaseException& e) {
             // The system error must come through unchanged and not be turned into a password or
             // header error.
             EXPECT_EQ(e.OSError(), EAGAIN);
           }
         }
         EXPECT_EQ(fresh, TArea(48));
         EXPECT_EQ(area, before);
         EXPECT_EQ(engine->GetUsedKey(), "old");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearDefaults();
    c.run();
  }
}

// ---------------------------------------------------------------------------
// Secrets

std::vector<size_t> gEngineDirtyFrees;
// Called with each secret block as it is freed. It notes the block's size once, at the first byte
// that is not zero, and leaves the verdict to the test. The findings go to a global because the
// hook has no argument to carry them.
void CheckEngineFreedZero(const uint8_t* p, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (p[i] != 0) {
      gEngineDirtyFrees.push_back(size);
      return;
    }
}

TEST_F(EncryptionEngineTest, FailuresNeverCarryThePassPhraseAndFreedSecretsAreZero) {
  const std::string mark = "MARKED-pass-phrase-4711";
  gEngineDirtyFrees.clear();
  // Set before the first engine is made, so that the secrets of the failing cases are checked as
  // well; the previous hook is kept to be put back.
  const TnxSecretFreeCheck previous = nxSetSecretFreeCheck(&CheckEngineFreedZero);
  TEngineFailingSource failing;
  // Four ways to fail with the marked phrase at hand: a wrong key on opening, two keys on
  // creating, no random bytes for a key change, and a block that fails its check.
  std::vector<std::function<void()>> failures = {
      [&] {
        TArea area(48);
        Engine(area, {"right"}, true);
        Engine(area, {mark}, false);
      },
      [&] {
        TArea area(48);
        Engine(area, {mark, mark + "2"}, true);
      },
      [&] {
        TArea area(48);
        auto engine = Engine(area, {mark}, true);
        TnxRandomSourceGuard guard(failing);
        engine->ChangeKey(area, mark + "new");
      },
      [&] {
        TArea area(48);
        auto engine = Engine(area, {mark}, true);
        std::vector<uint8_t> block(4096, 0);
        // The zero block was never encrypted, so its trailer does not fit its contents.
        engine->DecryptBlock(block.data(), 4096, 4096);
      },
  };
  for (size_t i = 0; i < failures.size(); ++i) {
    try {
      failures[i]();
      ADD_FAILURE() << "case " << i << ": no error";
    } catch (const EnxBaseException& e) {
      TnxErrorCode code;
      std::string last;
      // The library also keeps the last error per thread, which outlives the exception, so that
      // text is searched too.
      EnxBaseException::GetThreadError(code, last);
      for (const std::string& text : {std::string(e.what()), e.RawMessage(), e.GetDisplayMessage(), last})
        EXPECT_EQ(text.find("MARKED"), std::string::npos) << "case " << i << ": " << text;
      for (const std::string& line : e.GetKeyValues())
        EXPECT_EQ(line.find("MARKED"), std::string::npos) << "case " << i << ": " << line;
    }
  }
  {
    // Whole lives: made, used, key changed and committed, gone.
    TArea area(48);
    auto engine = Engine(area, {mark}, true);
    std::vector<uint8_t> plain(4096, 3), stored(4096);
    engine->EncryptBlock(plain.data(), stored.data(), 4096, 4096);
    engine->ChangeKey(area, mark + "2");
    engine->HeaderAreaCommitted(area);
    Engine(area, {"x", mark + "2"}, false)->DecryptBlock(stored.data(), 4096, 4096);
  }
  // The engines above ended with their blocks, so their frees have already passed through the hook
  // when it is taken out.
  nxSetSecretFreeCheck(previous);
  EXPECT_TRUE(gEngineDirtyFrees.empty()) << gEngineDirtyFrees.size() << " secret blocks freed unwiped";
}

// ---------------------------------------------------------------------------
// Through the file layer, the block cache and the journal

class TEncryptedJournaledTransaction : public TnxBaseTransaction {
public:
  TEncryptedJournaledTransaction(TnxBufferManager& bm, InxFileSystem& fs)
      : TnxBaseTransaction(bm, false, nullptr) {
    // The transaction number in the name keeps journals of different transactions apart and lets
    // the journal test work out the path.
    Journal = nxClassOf<Tnx1xRollbackJournalEngine>().Create(
        "/db/" + std::to_string(TransactionNumber) + ".n$2", fs);
  }
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// Given when a block is allocated and again whenever it is fetched, so both sides must use the
// same number.
constexpr uint32_t kOwner = 5;
// In every block but block 0, where no stored form may show it.
constexpr const char* kMarker = "PLAIN-TEXT-MARKER";

// Encrypted version-2 files on the fixture's file systems.
class TEncryptedFiles : public TStorageFixture {
public:
  // A new version-2 file with blocks 1..3 holding 1000 n at 100, committed.
  TnxBaseFile& Create(const std::string& name, std::initializer_list<std::string> keys) {
    // The engine's name must be set before InitNewHeader, which makes the engine from it and the
    // keys. The file joins Files before that, so CloseFiles still covers it if a later step
    // throws.
    auto file = std::make_unique<TnxDualWin32File>(Fs);
    file->FileName = "/db/" + name;
    file->BufferManager = Manager.get();
    file->EncryptionEngineName = "nx1xDefault";
    file->Open(nxamReadWrite, nxsmExclusive, true, false);
    Files.push_back(std::move(file));
    TnxBaseFile& f = *Files.back();
    TServerLikeTransaction t(*Manager, false, nullptr);
    auto list = List(keys);
    f.InitNewHeader(&t, list.get(), "NX!2");
    TnxBlockAccess access(f, 0, "e");
    auto header = access.OpenHeader(&t, true);
    for (uint32_t n = 1; n <= 3; ++n) {
      TnxBlockGuard guard;
      guard.Image = header->AllocateBlock(&t, kOwner, guard.Record);
      // Block 2, for example, holds 2000 at offset 100. The marker goes to offset 200, clear of
      // the number, so that changing the number leaves it in place.
      Put32(guard.Image + 100, 1000 * n);
      std::memcpy(guard.Image + 200, kMarker, std::strlen(kMarker));
    }
    // Lets go of the header object before the commit and not at the end of the function.
    header.reset();
    t.Commit();
    return f;
  }

  // Closes every file and opens name again with the keys, on fs.
  TnxBaseFile& Reopen(const std::string& name, std::initializer_list<std::string> keys,
                      InxFileSystem* fs = nullptr) {
    // Files are opened exclusively, so the old ones go first. References from Create or an earlier
    // Reopen must not be used after this.
    CloseFiles();
    auto file = std::make_unique<TnxDualWin32File>(fs ? *fs : Fs);
    file->FileName = "/db/" + name;
    file->BufferManager = Manager.get();
    file->Open(nxamReadWrite, nxsmExclusive, false, false);
    Files.push_back(std::move(file));
    auto list = List(keys);
    TnxReleaseRecord release;
    // The keys are tried here and not in Open, so a wrong key throws from this call. The file is
    // then already in Files and is closed by the next CloseFiles.
    uint8_t* header = Manager->GetFileHeaderBlock(*Files.back(), nullptr, release, false, list.get());
    release.Release(header);
    return *Files.back();
  }

  // Without a transaction this reads the committed value. It throws if the block cannot be read,
  // decrypted or verified.
  uint32_t Value(TnxBaseFile& file, uint32_t n, TnxBaseTransaction* t = nullptr) {
    TnxBlockAccess access(file, 0, "e");
    TnxBlockGuard guard;
    guard.Image = access.GetBlock(t, n, guard.Record, false, kOwner);
    return Get32(guard.Image + 100);
  }
  void SetValue(TnxBaseFile& file, TnxBaseTransaction& t, uint32_t n, uint32_t value) {
    TnxBlockAccess access(file, 0, "e");
    TnxBlockGuard guard;
    guard.Image = access.GetBlock(&t, n, guard.Record, true, kOwner);
    Put32(guard.Image + 100, value);
  }
  // The committed image as the cache holds it.
  std::string Image(TnxBaseFile& file, uint32_t n) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, n);
    return std::string(reinterpret_cast<const char*>(guard.Image), file.BlockSize());
  }
  // Writes to the disk below Fs, so set-up damage does not meet the faults planned on Fs. The
  // cache is not told: a block it already holds keeps its old image until the file is reopened.
  void PatchDisk(const std::string& name, uint64_t offset, const std::string& bytes) {
    const int fd = Disk.Open("/db/" + name, O_RDWR, 0644);
    Disk.PWrite(fd, bytes.data(), bytes.size(), offset);
    Disk.FDataSync(fd);
    Disk.Close(fd);
  }
};

// The order of the bases matters: the engines are registered before the storage fixture is built
// and unregistered after it is gone. The destructor closes the files first, while header accesses
// are still registered.
class EncryptedFileTest : public EncryptionEngineTest, public TEncryptedFiles {
protected:
  EncryptedFileTest() { nxRegisterHeaderAccesses(); }
  ~EncryptedFileTest() override {
    CloseFiles();
    nxUnregisterHeaderAccesses();
  }
};

TEST_F(EncryptedFileTest, BlockZeroIsStoredPlainAndNoOtherBlockIs) {
  TnxBaseFile& file = Create("e.nx1", {"k"});
  EXPECT_EQ(file.UsableBlockSize, 4076u);
  for (uint32_t n = 0; n <= 3; ++n) {
    const uint64_t reads = Manager->BlocksRead.load();
    const std::string plain = Image(file, n);
    EXPECT_EQ(Manager->BlocksRead.load(), reads) << "cached since the commit";
    const std::string stored = DiskBlock("e.nx1", n);
    if (n == 0) {
      EXPECT_EQ(stored, plain);
      // A length byte of 11, then the eleven letters of the engine's name: the file names its
      // engine in plain text, so Reopen need not be told.
      EXPECT_EQ(stored.substr(40, 12), "\x0bnx1xDefault");
      // The area's size is a 16-bit number at offset 17; the mask drops the two bytes that follow
      // it.
      EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(stored.data()) + 17) & 0xFFFF, 48u);
    } else {
      EXPECT_NE(stored.substr(0, 4080), plain.substr(0, 4080)) << n;
      EXPECT_EQ(stored.find(kMarker), std::string::npos);
      // Shows that the marker really was in the plain image; without this the search above would
      // prove nothing.
      EXPECT_NE(plain.find(kMarker), std::string::npos);
    }
  }
  TnxBaseFile& again = Reopen("e.nx1", {"x", "k"});
  EXPECT_EQ(again.EncryptionEngine->GetUsedKey(), "k");
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(Value(again, n), 1000 * n);
  EXPECT_EQ(EncryptionCodeOf([&] { Reopen("e.nx1", {"K"}); }), DBIERR_INVALIDPASSWORD);
}

TEST_F(EncryptedFileTest, ABlockFailingItsCheckNeverEntersTheCache) {
  Create("e.nx1", {"k"});
  const std::string good = DiskBlock("e.nx1", 2);
  std::string bad = good;
  bad[500] ^= 0x10;
  PatchDisk("e.nx1", 2 * 4096, bad);
  TnxBaseFile& file = Reopen("e.nx1", {"k"});
  const uint64_t reads = Manager->BlocksRead.load();
  // Asked for twice: if the first failure had left the block in the cache, the second call would
  // return it instead of failing again.
  EXPECT_EQ(EncryptionCodeOf([&] { Value(file, 2); }), DBIERR_FILECORRUPT);
  EXPECT_EQ(EncryptionCodeOf([&] { Value(file, 2); }), DBIERR_FILECORRUPT);
  // No reopening is needed here, because the failed block was not cached and the next fetch goes
  // to the disk.
  PatchDisk("e.nx1", 2 * 4096, good);
  EXPECT_EQ(Value(file, 2), 2000u);
  EXPECT_EQ(Value(file, 2), 2000u);
  EXPECT_EQ(Manager->BlocksRead.load() - reads, 1u) << "read once, after the disk was mended";
}

TEST_F(EncryptedFileTest, TwoBlocksSwappedOnDiskFailTheBlockNumberCheck) {
  Create("e.nx1", {"k"});
  const std::string one = DiskBlock("e.nx1", 1), two = DiskBlock("e.nx1", 2);
  // Both blocks are whole, each with its own IV and check value; only their places are wrong, so
  // damage alone is not what has to be noticed.
  PatchDisk("e.nx1", 1 * 4096, two);
  PatchDisk("e.nx1", 2 * 4096, one);
  TnxBaseFile& file = Reopen("e.nx1", {"k"});
  EXPECT_EQ(EncryptionCodeOf([&] { Value(file, 1); }), DBIERR_FILECORRUPT);
  EXPECT_EQ(EncryptionCodeOf([&] { Value(file, 2); }), DBIERR_FILECORRUPT);
  EXPECT_EQ(Value(file, 3), 3000u);
}

TEST_F(EncryptedFileTest, AFailedWriteLeavesTheImagePlain) {
  TnxBaseFile& file = Create("e.nx1", {"k"});
  const std::string before = Image(file, 2);
  std::string image = before;
  Fs.FailMutation(1);
  // The write must encrypt into another buffer: the image handed in is the one the cache goes on
  // using, and after a failed write it has to be plain still.
  EXPECT_NE(EncryptionCodeOf([&] { file.WriteBlockAt(4096, image.data(), 2 * 4096); }), 0);
  EXPECT_EQ(image, before);
  EXPECT_EQ(Image(file, 2), before);
  EXPECT_NE(image.find(kMarker), std::string::npos);
}

TEST_F(EncryptedFileTest, AnAreaOfAnotherSizeInBlockZeroIsRefused) {
  Create("e.nx1", {"k"});
  const std::string header = DiskBlock("e.nx1", 0);
  // The header refuses an area that would reach the directory or beyond
  // the usable end; the engine one of a size it does not know.
  const std::pair<uint16_t, TnxErrorCode> cases[] = {
      {47, DBIERR_HEADERCORRUPT}, {0, DBIERR_INVALIDPASSWORD}, {64, DBIERR_CANNOTOPENFILE},
      {3900, DBIERR_CANNOTOPENFILE}, {65535, DBIERR_CANNOTOPENFILE}};
  // Size 47 passes the header and is refused by the engine. Size 0 gives an empty area, which the
  // engine takes as keyed by the default pass phrase; none is set, so even the right key ends in
  // DBIERR_INVALIDPASSWORD.
  for (const auto& [size, code] : cases) {
    SCOPED_TRACE(size);
    PatchDisk("e.nx1", 17, std::string(reinterpret_cast<const char*>(&size), 2));
    EXPECT_EQ(EncryptionCodeOf([&] { Reopen("e.nx1", {"k"}); }), code);
  }
  PatchDisk("e.nx1", 0, header);
  EXPECT_EQ(Value(Reopen("e.nx1", {"k"}), 1), 1000u);
}

TEST_F(EncryptedFileTest, AKeyChangeCountsWhenItsTransactionCommits) {
  TnxBaseFile& file = Create("e.nx1", {"old"});
  TnxBlockAccess access(file, 0, "e");
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    access.ChangeEncryptionKey(&t, "new");
    EXPECT_EQ(file.EncryptionEngine->GetUsedKey(), "old");
    t.Rollback();
  }
  EXPECT_EQ(file.EncryptionEngine->GetUsedKey(), "old");
  EXPECT_EQ(file.EncryptionEngine->CheckKeyInList(List({"old"}).get()), 0);
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    access.ChangeEncryptionKey(&t, "new");
    // A data change in the same transaction as the key change: after reopening, block 2 must be
    // readable alongside block 1, which was written earlier.
    SetValue(file, t, 2, 2222);
    t.Commit();
  }
  EXPECT_EQ(file.EncryptionEngine->GetUsedKey(), "new");
  EXPECT_EQ(file.EncryptionEngine->CheckKeyInList(List({"old"}).get()), DBIERR_INVALIDPASSWORD);
  EXPECT_EQ(EncryptionCodeOf([&] { Reopen("e.nx1", {"old"}); }), DBIERR_INVALIDPASSWORD);
  TnxBaseFile& again = Reopen("e.nx1", {"new"});
  EXPECT_EQ(Value(again, 1), 1000u) << "written before the change";
  EXPECT_EQ(Value(again, 2), 2222u);
}

TEST_F(EncryptedFileTest, AFailingRandomSourceLeavesTheFileAsItWas) {
  TnxBaseFile& file = Create("e.nx1", {"old"});
  const std::string header = DiskBlock("e.nx1", 0);
  TEngineFailingSource failing;
  {
    TnxRandomSourceGuard guard(failing);
    TnxBlockAccess access(file, 0, "e");
    TServerLikeTransaction t(*Manager, false, nullptr);
    try {
      access.ChangeEncryptionKey(&t, "new");
      ADD_FAILURE() << "no error";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.OSError(), EAGAIN);
    }
    // The failed key change must leave the transaction fit to commit. Storing an encrypted block
    // would need a random IV and fail as well, while block 0 is stored plain.
    t.Commit();
    // Neither can a new file be made: its data key would not be random.
    auto fresh = std::make_unique<TnxDualWin32File>(Fs);
    fresh->FileName = "/db/f.nx1";
    fresh->BufferManager = Manager.get();
    fresh->EncryptionEngineName = "nx1xDefault";
    fresh->Open(nxamReadWrite, nxsmExclusive, true, false);
    Files.push_back(std::move(fresh));
    TServerLikeTransaction t2(*Manager, false, nullptr);
    auto keys = List({"k"});
    EXPECT_EQ(EncryptionCodeOf([&] { Files.back()->InitNewHeader(&t2, keys.get(), "NX!2"); }), DBIERR_OSUNKNOWN);
    // No half-made engine may stay on the file, or later blocks could be written under a key that
    // no header holds.
    EXPECT_FALSE(Files.back()->EncryptionEngine);
    t2.Rollback();
  }
  EXPECT_EQ(file.EncryptionEngine->GetUsedKey(), "old");
  const std::string after = DiskBlock("e.nx1", 0);
  // The 48 bytes from offset 4027 are the wrapped key, ending at 4075, inside the 4076 usable
  // bytes. Only they are compared, as the commit may touch other header fields.
  EXPECT_EQ(after.substr(4027, 48), header.substr(4027, 48)) << "the area";
  EXPECT_EQ(Value(Reopen("e.nx1", {"old"}), 3), 3000u);
}

TEST_F(EncryptedFileTest, TheJournalKeepsStoredImages) {
  TnxBaseFile& file = Create("e.nx1", {"k"});
  // Recovery writes journal images back without the engine: they must be
  // the stored form already.
  TEncryptedJournaledTransaction t(*Manager, Fs);
  SetValue(file, t, 2, 7);
  const std::string name = "/db/" + std::to_string(t.TransactionNumber) + ".n$2";
  std::string journal;
  // Looks at the journal after each change on the file system and keeps its longest contents,
  // since nothing may be left of it once the commit is over.
  Fs.OnMutation = [&](int64_t, const TnxFsLogEntry&) {
    if (auto data = Disk.Contents(name); data && data->size() > journal.size()) journal = *data;
  };
  t.Commit();
  // The hook refers to local variables, so it is removed as soon as the commit is done.
  Fs.OnMutation = nullptr;
  ASSERT_EQ(journal.size(), 12u + 268u + 4096u) << "the old image of block 2";
  EXPECT_EQ(journal.find(kMarker), std::string::npos) << "a plain image in the journal";
  std::string image = journal.substr(12 + 268);
  // The old image follows 12 and 268 bytes of journal data. Decrypting it at block 2's position, 2
  // * 4096, must give the value from before the change.
  file.EncryptionEngine->DecryptBlock(reinterpret_cast<uint8_t*>(image.data()), 4096, 2 * 4096);
  EXPECT_NE(image.find(kMarker), std::string::npos);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(image.data()) + 100), 2000u);
  EXPECT_EQ(Value(file, 2), 7u);
}

// A crash at every file-system call of three journaled commits, the second
// of which also changes the key: after recovery the file opens with the key
// of the last commit it holds, and holds whole commits.
TEST(EncryptedFileCrash, ACrashMidCommitRecoversToAFileThatOpens) {
  nxRegisterEncryptionEngines();
  nxRegisterHeaderAccesses();
  const auto workload = [](TEncryptedFiles& f) {
    // Counts the commits that returned. A planned crash surfaces as an exception and ends the
    // work, so the count tells how far the caller had been assured.
    int done = 0;
    try {
      TnxBaseFile& file = f.Reopen("c.nx1", {"k1", "k2"});
      TnxBlockAccess access(file, 0, "e");
      for (uint32_t i = 1; i <= 3; ++i) {
        TEncryptedJournaledTransaction t(*f.Manager, f.Fs);
        f.SetValue(file, t, 2, i);
        f.SetValue(file, t, 3, i);
        if (i == 2) access.ChangeEncryptionKey(&t, "k2");
        t.Commit();
        ++done;
      }
    } catch (const EnxBaseException&) {
      // The process died here.
    }
    return done;
  };
  // A run without a crash counts the calls that change the file system from the reopening on; the
  // loop below then crashes at each of them in turn.
  int64_t total;
  {
    TEncryptedFiles f;
    f.Create("c.nx1", {"k1"});
    const int64_t before = f.Fs.MutationCount();
    EXPECT_EQ(workload(f), 3);
    total = f.Fs.MutationCount() - before;
  }
  // Guards against a loop that tests next to nothing because few calls were counted.
  EXPECT_GT(total, 10);
  for (int64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("crash at call " + std::to_string(k));
    TEncryptedFiles f;
    f.Create("c.nx1", {"k1"});
    f.Fs.DieAtMutation(k);
    const int done = workload(f);
    f.CloseFiles();
    f.Disk.Crash();
    try {
      // Recovery and reopening use Disk directly, because Fs has stopped working at the planned
      // call. The journals must be dealt with before the file is read.
      nxClassOf<Tnx1xRollbackJournalEngine>().RecoverJournals("alias", "/db", f.Disk);
      TnxBaseFile& file = f.Reopen("c.nx1", {"k1", "k2"}, &f.Disk);
      const uint32_t v2 = f.Value(file, 2), v3 = f.Value(file, 3);
      // Commit i writes i to both blocks, and the untouched file holds 2000 and 3000, so this is
      // the number of the last commit seen. A half-applied commit, say 2 and 1, gives seen = 2 and
      // fails the check of v3.
      const uint32_t seen = v2 == 2000 && v3 == 3000 ? 0 : v2;
      EXPECT_EQ(v3, seen == 0 ? 3000 : seen);
      // One more than done is allowed, because a crash can strike after a commit took hold but
      // before Commit returned. After done = 1, both 1 and 2 are right, but 0 would be a lost
      // commit.
      EXPECT_TRUE(seen == uint32_t(done) || seen == uint32_t(done + 1))
          << "sees " << seen << " after " << done << " commits";
      // The key changed in commit 2, so the used key must switch exactly with that commit's data.
      EXPECT_EQ(file.EncryptionEngine->GetUsedKey(), seen >= 2 ? "k2" : "k1") << "sees " << seen;
    } catch (const EnxBaseException& e) {
      ADD_FAILURE() << e.ErrorCode() << " " << e.RawMessage();
    }
  }
  nxUnregisterHeaderAccesses();
  nxUnregisterEncryptionEngines();
  TnxBaseEncryptionEngine::FreeRegistries();
}

// ---------------------------------------------------------------------------
// Registration

TEST(EncryptionStartup, RegistersTheEngineOnBothSides) {
  nxAddStorageStartupSteps();
  nxEngineStartup();
  TStringList names;
  for (uint8_t side : {nxEncryptionUserSide, nxEncryptionServerSide}) {
    TnxBaseEncryptionEngine::GetEngineNames(names, side);
    // The same list is used for both sides and still holds two names, so GetEngineNames replaces
    // its contents. The empty name is an entry too.
    ASSERT_EQ(names.Count(), 2);
    EXPECT_EQ(names[0], "");
    EXPECT_EQ(names[1], "nx1xDefault");
    // Names are matched without regard to case. The overhead of 16 is the IV and the check value,
    // 8 bytes each.
    EXPECT_EQ(TnxBaseEncryptionEngine::GetBlockOverheadByName("NX1XDEFAULT", side, 4), 16);
    EXPECT_EQ(TnxBaseEncryptionEngine::GetHeaderOverheadByName("nx1xdefault", side), 48);
  }
  // No key list is passed below, so the server side's default is the only pass phrase that can
  // wrap the new data key.
  TnxBlowfishRC4EncryptionEngine::SetDefaultKey(nxEncryptionServerSide, "server default");
  TArea area(48);
  auto engine = TnxBaseEncryptionEngine::CreateEngine("nx1xDefault", nullptr, area, true,
                                                      nxEncryptionServerSide);
  EXPECT_EQ(engine->ClassName(), "TnxServerBlowfishRC4EncryptionEngine");
  TnxBlowfishRC4EncryptionEngine::SetDefaultKey(nxEncryptionServerSide, "");
  // The engine goes before the shutdown that takes back the registration of its class.
  engine.reset();
  nxEngineShutdown();
  TnxBaseEncryptionEngine::GetEngineNames(names, nxEncryptionUserSide);
  // Only one entry is left after the shutdown, so the named engine is no longer offered.
  EXPECT_EQ(names.Count(), 1);
}

}  // namespace
}  // namespace nx
