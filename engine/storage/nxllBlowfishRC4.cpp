/*
 * Encrypts and decrypts table data in place, computes a check value over the plain text, and
 * supplies the wiped memory and random bytes this needs. SetKey builds the tables of both ciphers;
 * StartRandom or StartWithIV then begins a run by re-keying RC4 and setting the chain words C0 and
 * C1 to the IV. The buffer calls carry the chain, the plain-text sums A0 and A1 and the RC4
 * position from one call to the next, and Finish closes the run. Both directions must draw the key
 * stream in the same order and amounts, or decryption goes wrong from the first difference on.
 */
#include "nxllBlowfishRC4.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "nxllException.h"
#include "nxsrBufferManagerHeader.h"

namespace nx {

namespace {

std::atomic<TnxSecretFreeCheck> gFreeCheck{nullptr};
std::atomic<InxRandomSource*> gRandomSource{nullptr};


static_assert(std::endian::native == std::endian::little);

}  // namespace

// ---------------------------------------------------------------------------
// Secret memory

void nxWipe(void* p, size_t size) noexcept {
  // Clearing an empty TnxSecretBytes passes null and zero here.
  if (p && size) explicit_bzero(p, size);
}

void* nxSecretAllocate(size_t size) {
  // At least one byte, since calloc may answer null for size 0 and that would look like exhausted
  // memory. Resize and TnxSecretBox rely on the zero fill.
  void* p = std::calloc(size ? size : 1, 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void nxSecretFree(void* p, size_t size) noexcept {
  if (!p) return;
  if (TnxSecretFreeCheck check = gFreeCheck.load()) check(static_cast<const uint8_t*>(p), size);
  std::free(p);
}

TnxSecretFreeCheck nxSetSecretFreeCheck(TnxSecretFreeCheck check) noexcept {
  return gFreeCheck.exchange(check);
}

void TnxSecretBytes::Assign(const void* data, size_t size) {
  if (size == FSize) {
    // The block is reused; memmove allows data to be this very buffer.
    if (size) std::memmove(FData, data, size);
    return;
  }
  // Filled before the old bytes go: data may lie inside them, and a failing
  // allocation leaves them as they were.
  uint8_t* fresh = size ? static_cast<uint8_t*>(nxSecretAllocate(size)) : nullptr;
  if (size) std::memcpy(fresh, data, size);
  Clear();
  FData = fresh;
  FSize = size;
}

void TnxSecretBytes::Resize(size_t size) {
  if (size == FSize) return;
  uint8_t* fresh = size ? static_cast<uint8_t*>(nxSecretAllocate(size)) : nullptr;
  // Growing from 4 to 10 bytes copies 4 and leaves six zeros; shrinking from 10 to 4 copies 4, and
  // Clear then wipes all ten old bytes. A realloc could leave an unwiped copy behind.
  if (fresh && FData) std::memcpy(fresh, FData, std::min(size, FSize));
  Clear();
  FData = fresh;
  FSize = size;
}

void TnxSecretBytes::Clear() noexcept {
  nxWipe(FData, FSize);
  nxSecretFree(FData, FSize);
  FData = nullptr;
  FSize = 0;
}

// ---------------------------------------------------------------------------
// Random values

TnxRandomSourceGuard::TnxRandomSourceGuard(InxRandomSource& source)
    : FPrevious(gRandomSource.exchange(&source)) {}

// Puts back the source found at construction, so nested guards must end in reverse order.
TnxRandomSourceGuard::~TnxRandomSourceGuard() { gRandomSource.store(FPrevious); }

void nxOSRandomBytes(uint8_t* dest, size_t count) {
  while (count > 0) {
    const ssize_t r = getrandom(dest, count, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw EnxBaseException::CreateForOSError(0, "getrandom", errno);
    }
    dest += r;
    count -= size_t(r);
  }
}

void nxRandomBytes8(uint8_t dest[8]) {
  if (InxRandomSource* source = gRandomSource.load())
    source->Fill(dest, 8);
  else
    nxOSRandomBytes(dest, 8);
}

// ---------------------------------------------------------------------------
// RC4

void TnxRC4::Schedule(uint32_t state[256], const uint8_t data[256]) noexcept {
  // Mixes data into whatever permutation it is given: the identity from SetKey, the saved base
  // state from Rekey.
  uint32_t j = 0;
  for (int x = 0; x < 256; ++x) {
    j = (j + state[x] + data[x]) & 255;
    std::swap(state[x], state[j]);
  }
}

void TnxRC4::SetKey(const uint8_t* key, size_t size) {
  TState& s = *FState;
  for (uint32_t x = 0; x < 256; ++x) s.Current[x] = x;
  s.I = s.J = 0;
  if (size > 0) {
    TnxSecretBox<uint8_t[256]> buffer;
    // The key is repeated over all 256 bytes: "abc" gives a, b, c, a and so on, ending with
    // key[255 % 3], an a.
    for (size_t x = 0; x < 256; ++x) (*buffer)[x] = key[x % size];
    Schedule(s.Current, *buffer);
  }
  // The state after the key but before any output. Rekey starts from it, so a run does not depend
  // on the runs before it.
  std::memcpy(s.Base, s.Current, sizeof s.Base);
}

void TnxRC4::Rekey(const uint8_t data[256]) {
  TState& s = *FState;
  std::memcpy(s.Current, s.Base, sizeof s.Current);
  Schedule(s.Current, data);
  s.I = s.J = 0;
}

// ---------------------------------------------------------------------------
// Blowfish and the combined run

void TnxBlowFishRC4::SetKey(std::string_view key) {
  FKey.Assign(key);
  FRC4.SetKey(FKey.Data(), FKey.Size());
  TState& s = *FState;
  std::memcpy(s.P, nxBlowfishInitialP, sizeof s.P);
  std::memcpy(s.S, nxBlowfishInitialS, sizeof s.S);
  // The Blowfish schedule reads an empty key as " "; RC4 keeps it empty.
  const std::string_view k = key.empty() ? std::string_view(" ") : key;
  const size_t m = k.size();
  for (size_t i = 0; i < 18; ++i) {
    uint32_t word = 0;
    // With the key "abcdef" the first word is 0x64636261 and the second, which wraps round to the
    // start, 0x62616665.
    for (size_t b = 0; b < 4; ++b) word |= uint32_t(uint8_t(k[(4 * i + b) % m])) << (8 * b);
    s.P[i] ^= word;
  }
  // Each encrypted pair replaces two table words and is also the input of the next encryption.
  // EncryptPair thus reads tables that are half replaced, and the order, P first and then the
  // S-boxes, decides the result.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptPair(l, r);
    s.P[i] = l;
    s.P[i + 1] = r;
  }
  for (auto& box : s.S)
    for (int i = 0; i < 256; i += 2) {
      EncryptPair(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  s.Finished = true;
}

void TnxBlowFishRC4::EncryptPair(uint32_t& l, uint32_t& r) const noexcept {
  const uint32_t* p = FState->P;
  uint32_t xl = l ^ p[0], xr = r;
  // Two rounds a pass, so the halves swap roles without being moved; the crossed assignment after
  // the loop does the final exchange.
  for (int k = 1; k < 17; k += 2) {
    xr ^= F(xl) ^ p[k];
    xl ^= F(xr) ^ p[k + 1];
  }
  l = xr ^ p[17];
  r = xl;
}

// The same network with the P words taken from 17 down to 0, which undoes EncryptPair.
void TnxBlowFishRC4::DecryptPair(uint32_t& l, uint32_t& r) const noexcept {
  const uint32_t* p = FState->P;
  uint32_t xl = l ^ p[17], xr = r;
  for (int k = 16; k > 0; k -= 2) {
    xr ^= F(xl) ^ p[k];
    xl ^= F(xr) ^ p[k - 1];
  }
  l = xr ^ p[0];
  r = xl;
}

void TnxBlowFishRC4::StartRandom(uint32_t& iv0, uint32_t& iv1) {
  uint8_t iv[8];
  nxRandomBytes8(iv);
  iv0 = nxGetU32(iv);
  iv1 = nxGetU32(iv + 4);
  StartWithIV(iv0, iv1);
}

void TnxBlowFishRC4::StartWithIV(uint32_t iv0, uint32_t iv1) {
  TState& s = *FState;
  s.C0 = iv0;
  s.C1 = iv1;
  TnxSecretBox<uint8_t[256]> data;
  // Pair x encrypts (iv0, x) and XORs iv1 into the second half; x = 3 fills bytes 24 to 31. Key
  // and IV alone determine the stream, so a reader needs just these two.
  for (uint32_t x = 0; x < 32; ++x) {
    uint32_t a = iv0, b = x;
    EncryptPair(a, b);
    nxPutU32(*data + 8 * x, a);
    nxPutU32(*data + 8 * x + 4, b ^ iv1);
  }
  FRC4.Rekey(*data);
  s.A0 = s.A1 = 0;
  // Drawn ahead of the data's key stream and kept for Finish.
  s.W1 = FRC4.NextWord();
  s.W2 = FRC4.NextWord();  // unused; drawing it advances the stream
  s.Finished = false;
}

void TnxBlowFishRC4::EncryptBuffer(uint8_t* buffer, size_t count) noexcept {
  TState& s = *FState;
  uint32_t c0 = s.C0, c1 = s.C1, a0 = s.A0, a1 = s.A1;
  for (uint8_t* p = buffer; p + 8 <= buffer + count; p += 8) {
    const uint32_t p0 = nxGetU32(p), p1 = nxGetU32(p + 4);
    uint32_t x0 = p0 ^ c0, x1 = p1 ^ c1;
    EncryptPair(x0, x1);
    // The finished cipher word, key stream included, is chained into the next pair, so the pairs
    // can't be encrypted side by side.
    c0 = x0 ^ FRC4.NextWord();
    c1 = x1 ^ FRC4.NextWord();
    nxPutU32(p, c0);
    nxPutU32(p + 4, c1);
    a0 ^= p0;
    a1 ^= p1;
  }
  s.C0 = c0, s.C1 = c1, s.A0 = a0, s.A1 = a1;
}

void TnxBlowFishRC4::DecryptFourPairs(uint32_t l[4], uint32_t r[4]) const noexcept {
  const TState& s = *FState;
  const uint32_t* p = s.P;
  uint32_t xl[4], xr[4];
  for (int i = 0; i < 4; ++i) {
    xl[i] = l[i] ^ p[17];
    xr[i] = r[i];
  }
  for (int k = 16; k > 0; k -= 2) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) xr[i] ^= F(xl[i]) ^ p[k];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) xl[i] ^= F(xr[i]) ^ p[k - 1];
  }
  for (int i = 0; i < 4; ++i) {
    l[i] = xr[i] ^ p[0];
    r[i] = xl[i];
  }
}

void TnxBlowFishRC4::DecryptBuffer(uint8_t* buffer, size_t count) noexcept {
  TState& s = *FState;
  uint32_t c0 = s.C0, c1 = s.C1, a0 = s.A0, a1 = s.A1;
  // Unlike encryption, a pair's decryption needs only cipher text: the key
  // stream of a stretch is drawn first, then its pairs go four at a time.
  constexpr size_t kStretchPairs = 64;
  uint32_t stream[2 * kStretchPairs];
  const size_t pairs = count / 8;
  for (size_t done = 0; done < pairs;) {
    // 70 pairs make a stretch of 64, done as 16 groups of four, and one of 6, done as one group
    // and two single pairs.
    const size_t n = std::min(kStretchPairs, pairs - done);
    FRC4.Fill(stream, 2 * n);
    uint8_t* p = buffer + 8 * done;
    size_t k = 0;
    for (; k + 4 <= n; k += 4, p += 32) {
      uint32_t y[8], l[4], r[4];
      for (int i = 0; i < 4; ++i) {
        // The cipher words are kept in y because the plain text overwrites them in the buffer
        // while the next pair still needs them for its chain.
        y[2 * i] = nxGetU32(p + 8 * i);
        y[2 * i + 1] = nxGetU32(p + 8 * i + 4);
        l[i] = y[2 * i] ^ stream[2 * (k + i)];
        r[i] = y[2 * i + 1] ^ stream[2 * (k + i) + 1];
      }
      DecryptFourPairs(l, r);
      for (int i = 0; i < 4; ++i) {
        // The first pair of a group chains to the words carried in, the others to their
        // predecessor: pair 2 uses y[2] and y[3].
        const uint32_t x0 = l[i] ^ (i == 0 ? c0 : y[2 * i - 2]);
        const uint32_t x1 = r[i] ^ (i == 0 ? c1 : y[2 * i - 1]);
        nxPutU32(p + 8 * i, x0);
        nxPutU32(p + 8 * i + 4, x1);
        a0 ^= x0;
        a1 ^= x1;
      }
      c0 = y[6], c1 = y[7];
    }
    for (; k < n; ++k, p += 8) {
      const uint32_t y0 = nxGetU32(p), y1 = nxGetU32(p + 4);
      uint32_t x0 = y0 ^ stream[2 * k];
      uint32_t x1 = y1 ^ stream[2 * k + 1];
      DecryptPair(x0, x1);
      x0 ^= c0;
      x1 ^= c1;
      nxPutU32(p, x0);
      nxPutU32(p + 4, x1);
      c0 = y0, c1 = y1;
      a0 ^= x0;
      a1 ^= x1;
    }
    done += n;
  }
  nxWipe(stream, sizeof stream);
  s.C0 = c0, s.C1 = c1, s.A0 = a0, s.A1 = a1;
}

void TnxBlowFishRC4::Finish(uint8_t check[8]) noexcept {
  TState& s = *FState;
  // These words follow the last data word in the stream, so the check value matches only after the
  // same number of pairs.
  uint32_t c0 = s.A0 ^ FRC4.NextWord();
  uint32_t c1 = s.A1 ^ FRC4.NextWord();
  EncryptPair(c0, c1);
  nxPutU32(check, c0 ^ s.W1);
  nxPutU32(check + 4, c1 ^ s.W1);
  s.Finished = true;
}

}  // namespace nx
