/*
 * Checks the cipher's constant tables, key stream, pair and buffer encryption, and the handling of
 * random values and secret memory. The first helpers chain upward: modular powers feed a series,
 * four series give one hex digit, and eight digits give a word to compare with a table entry.
 * Later tests compare with fixed expected values or run an operation and its inverse. The last two
 * swap a process-wide hook, the random source or the free check, and put the previous one back
 * before they end.
 */
#include "nxllBlowfishRC4.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nxllException.h"

namespace nx {
namespace {

// ---------------------------------------------------------------------------
// The initial words: pi's fractional hex digits, checked digit by digit by
// Bailey-Borwein-Plouffe extraction, independent of the table's source.

uint64_t PowMod16(uint64_t exponent, uint64_t modulus) {
  // Square-and-multiply, reduced at each step. The largest modulus used here is 8 * 8335 + 6 =
  // 66686, whose square fits easily in 64 bits. Modulus 1, from k = 0 and j = 1, gives 0.
  uint64_t result = 1 % modulus, base = 16 % modulus;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
  }
  return result;
}

// frac(sum over k of 16^(n-k) / (8k + j))
double Series(int j, int n) {
  double s = 0;
  for (int k = 0; k <= n; ++k) {
    const uint64_t m = 8 * uint64_t(k) + uint64_t(j);
    s += double(PowMod16(uint64_t(n - k), m)) / double(m);
    s -= std::floor(s);
  }
  // From here the power of 16 is negative, so modular arithmetic no longer applies; each term is
  // at least 16 times smaller than the last, and 29 of them exhaust a double's precision.
  for (int k = n + 1; k < n + 30; ++k) s += std::pow(16.0, n - k) / (8.0 * k + j);
  return s - std::floor(s);
}

// Hex digit n + 1 after the point.
uint32_t PiHexDigit(int n) {
  double x = 4 * Series(1, n) - 2 * Series(4, n) - Series(5, n) - Series(6, n);
  // The combination can be negative; subtracting the floor brings it into [0, 1). For n = 0 it is
  // 0.1415..., times 16 is 2.26, so the digit is 2, the first of 243F6A88.
  x -= std::floor(x);
  return uint32_t(x * 16);
}

uint32_t PiWord(int index) {
  uint32_t word = 0;
  for (int d = 0; d < 8; ++d) word = word << 4 | PiHexDigit(8 * index + d);
  return word;
}

TEST(BlowfishTables, AreThePublishedWordsAndPisDigitsInOrder) {
  EXPECT_EQ(nxBlowfishInitialP[0], 0x243F6A88u);
  EXPECT_EQ(nxBlowfishInitialP[1], 0x85A308D3u);
  EXPECT_EQ(nxBlowfishInitialS[0][0], 0xD1310BA6u);
  // Both ends and a middle word of every table.
  for (int index : {0, 1, 9, 17, 18, 150, 273, 274, 400, 529, 530, 700, 785, 786, 900, 1041}) {
    // Indexes run through the 18 P words, then four tables of 256: 274 is entry 0 of S[1], and
    // 1041 is entry 255 of S[3].
    const uint32_t table =
        index < 18 ? nxBlowfishInitialP[index] : nxBlowfishInitialS[(index - 18) / 256][(index - 18) % 256];
    EXPECT_EQ(table, PiWord(index)) << "word " << index;
  }
}

// ---------------------------------------------------------------------------
// Golden values. Made by tools/blowfish_rc4.py golden, which implements the
// cipher from its description in Python (and first checks its Blowfish
// against the published vectors and its RC4 against the published one), not
// from this code.

TEST(RC4, GivesThePublishedKeyStream) {
  TnxRC4 rc4;
  rc4.SetKey(reinterpret_cast<const uint8_t*>("Key"), 3);
  std::string stream;
  for (int w = 0; w < 3; ++w) {
    const uint32_t word = rc4.NextWord();
    // The low byte of each word comes first in the stream; three words give 12 bytes, enough for
    // the nine compared.
    for (int b = 0; b < 4; ++b) stream += char(word >> (8 * b));
  }
  const std::string plain = "Plaintext";
  const uint8_t expected[] = {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3};
  for (size_t i = 0; i < plain.size(); ++i)
    EXPECT_EQ(uint8_t(plain[i] ^ stream[i]), expected[i]) << "byte " << i;
}

TEST(RC4, AnEmptyKeyLeavesTheIdentityAndRekeyStartsFromTheBase) {
  TnxRC4 a, b;
  a.SetKey(nullptr, 0);
  // Identity state: i=1, j=1, swap nothing, output S[2] = 2; and so on.
  EXPECT_EQ(a.NextWord() & 0xFF, 2u);
  uint8_t data[256];
  for (int i = 0; i < 256; ++i) data[i] = uint8_t(i * 7);
  a.SetKey(reinterpret_cast<const uint8_t*>("k"), 1);
  b.SetKey(reinterpret_cast<const uint8_t*>("k"), 1);
  // Puts a one word ahead of b, so equal output after Rekey shows that the earlier position has no
  // effect.
  a.NextWord();
  a.Rekey(data);
  b.Rekey(data);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.NextWord(), b.NextWord());
}

std::string Key300() {
  std::string key(300, '\0');
  // The values wrap at 256, and k = 219 gives 1536 & 255 = 0, so the key also holds a zero byte.
  for (int k = 0; k < 300; ++k) key[k] = char((7 * k + 3) & 255);
  return key;
}

TEST(BlowFishRC4, EncryptPairUnderGoldenKeys) {
  struct Case {
    std::string key;
    uint32_t l, r;
  };
  const Case cases[] = {
      {"", 0x10BC85AD, 0xCB03AAD1},
      {"abc", 0xF4257EE0, 0x93CCE656},
      {Key300(), 0xDE51CCDA, 0x4B36E319},
  };
  for (const Case& c : cases) {
    TnxBlowFishRC4 cipher(c.key);
    uint32_t l = 0x01234567, r = 0x89ABCDEF;
    cipher.EncryptPair(l, r);
    EXPECT_EQ(l, c.l) << "key of " << c.key.size();
    EXPECT_EQ(r, c.r) << "key of " << c.key.size();
    cipher.DecryptPair(l, r);
    EXPECT_EQ(l, 0x01234567u);
    EXPECT_EQ(r, 0x89ABCDEFu);
  }
}

TEST(BlowFishRC4, KeysWithZeroBytesAreWholeKeys) {
  // The explicit length keeps the bytes after the zero; without it both keys would be "ab".
  TnxBlowFishRC4 a(std::string("ab\0c", 4)), b(std::string("ab", 2));
  uint32_t l1 = 1, r1 = 2, l2 = 1, r2 = 2;
  a.EncryptPair(l1, r1);
  b.EncryptPair(l2, r2);
  EXPECT_NE(std::make_pair(l1, r1), std::make_pair(l2, r2));
}

TEST(BlowFishRC4, ARunDecryptsWhatItEncryptedAndTheCheckValuesAgree) {
  TnxBlowFishRC4 cipher("key");
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  const std::vector<uint8_t> plain = data;
  uint8_t check1[8], check2[8];
  cipher.StartWithIV(5, 6);
  cipher.EncryptBuffer(data.data(), data.size());
  cipher.Finish(check1);
  EXPECT_NE(data, plain);
  // Decryption must restart from the same IV to meet the state encryption began with.
  cipher.StartWithIV(5, 6);
  cipher.DecryptBuffer(data.data(), data.size());
  cipher.Finish(check2);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(std::memcmp(check1, check2, 8), 0);
}

// ---------------------------------------------------------------------------
// Random values and secret memory

class TFailingSource : public InxRandomSource {
public:
  void Fill(uint8_t*, size_t) override {
    throw EnxBaseException::CreateForOSError(0, "getrandom", ENOSYS);
  }
};

TEST(RandomBytes, ComeFromTheSourceInstalledForTheScope) {
  uint8_t a[8], b[8];
  nxRandomBytes8(a);
  nxRandomBytes8(b);
  EXPECT_NE(std::memcmp(a, b, 8), 0);
  TFailingSource failing;
  {
    // Declared after the source it refers to, in its own block, so the source outlives it and the
    // last call runs without it.
    TnxRandomSourceGuard guard(failing);
    try {
      nxRandomBytes8(a);
      FAIL() << "no error";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.OSError(), ENOSYS);
    }
  }
  nxRandomBytes8(a);  // the OS source again
}

std::vector<std::string> gDirtyFrees;
void CheckFreedZero(const uint8_t* p, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (p[i] != 0) {
      // One entry per buffer, however many bytes are nonzero.
      gDirtyFrees.push_back(std::to_string(size) + " bytes");
      return;
    }
}

TEST(SecretMemory, IsWipedBeforeItIsFreedOrReallocated) {
  gDirtyFrees.clear();
  // Installed before the first secret exists and removed after the block, so the destructors'
  // frees are checked too.
  const TnxSecretFreeCheck previous = nxSetSecretFreeCheck(&CheckFreedZero);
  {
    TnxSecretBytes bytes(std::string_view("secret\0phrase", 13));
    EXPECT_EQ(bytes.Size(), 13u);
    bytes.Assign("longer secret phrase");
    bytes.Resize(40);
    TnxSecretBytes copy = bytes;
    TnxSecretBytes moved = std::move(copy);
    EXPECT_EQ(moved.View().substr(0, 20), "longer secret phrase");
    TnxBlowFishRC4 cipher("key");
    cipher.StartWithIV(1, 2);
    cipher.SetKey("other key");
  }
  nxSetSecretFreeCheck(previous);
  // The message is evaluated only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(gDirtyFrees.empty()) << gDirtyFrees.front();
}

}  // namespace
}  // namespace nx
