// The cipher of encrypted table files: Blowfish in a chained mode whose
// output is XORed with an RC4 key stream, plus an 8-byte check value over
// the plain text. It is a file format: the three departures from published
// Blowfish (S-boxes indexed from the low byte of F's input, key bytes packed
// little-endian and taken over the whole key, an empty key read as " "),
// the 256-byte RC4 key buffer, the re-keying from 32 Blowfish pairs and the
// check value with W1 in both halves must stay as they are, or stored tables
// no longer open.
//
// Weak by today's standards, and kept only because stored tables depend on
// it: 64-bit blocks, an RC4 key stream, a pass phrase used as key with a
// salt but no work factor, and a check value that catches damage and wrong
// keys but not deliberate tampering (it is no MAC). Add no second cipher.
//
// Key material lives in secret buffers that are wiped before they are
// freed or reallocated; random values come from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nxllMemoryManager.h"

namespace nx {

// The initial P and S words: pi's fractional hex digits in order.
extern const uint32_t nxBlowfishInitialP[18];
extern const uint32_t nxBlowfishInitialS[4][256];

// Memory for secrets. The owner wipes what it frees; a test may install a
// check that sees every freed block before it goes back to the heap.
void* nxSecretAllocate(size_t size);
void nxSecretFree(void* p, size_t size) noexcept;
using TnxSecretFreeCheck = void (*)(const uint8_t* p, size_t size);
// Answers the previous check.
TnxSecretFreeCheck nxSetSecretFreeCheck(TnxSecretFreeCheck check) noexcept;
// explicit_bzero: a wipe the compiler may not drop.
void nxWipe(void* p, size_t size) noexcept;

// Bytes of a secret (pass phrase, key); may hold zero bytes.
class TnxSecretBytes {
public:
  TnxSecretBytes() = default;
  explicit TnxSecretBytes(std::string_view bytes) { Assign(bytes.data(), bytes.size()); }
  TnxSecretBytes(const TnxSecretBytes& other) { Assign(other.FData, other.FSize); }
  TnxSecretBytes(TnxSecretBytes&& other) noexcept { Swap(other); }
  TnxSecretBytes& operator=(const TnxSecretBytes& other) {
    if (this != &other) Assign(other.FData, other.FSize);
    return *this;
  }
  TnxSecretBytes& operator=(TnxSecretBytes&& other) noexcept {
    TnxSecretBytes(std::move(other)).Swap(*this);
    return *this;
  }
  ~TnxSecretBytes() { Clear(); }

  void Assign(const void* data, size_t size);
  void Assign(std::string_view bytes) { Assign(bytes.data(), bytes.size()); }
  // Grows to size bytes; the new ones are zero.
  void Resize(size_t size);
  void Clear() noexcept;
  void Swap(TnxSecretBytes& other) noexcept {
    std::swap(FData, other.FData);
    std::swap(FSize, other.FSize);
  }

  uint8_t* Data() noexcept { return FData; }
  const uint8_t* Data() const noexcept { return FData; }
  size_t Size() const noexcept { return FSize; }
  bool Empty() const noexcept { return FSize == 0; }
  std::string_view View() const noexcept {
    return {reinterpret_cast<const char*>(FData), FSize};
  }
  bool operator==(std::string_view bytes) const noexcept { return View() == bytes; }

private:
  uint8_t* FData = nullptr;
  size_t FSize = 0;
};

// One trivially copyable T in secret memory, zeroed when made, wiped when
// it goes.
template <class T>
class TnxSecretBox {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  TnxSecretBox() : FValue(static_cast<T*>(nxSecretAllocate(sizeof(T)))) {}
  ~TnxSecretBox() {
    nxWipe(FValue, sizeof(T));
    nxSecretFree(FValue, sizeof(T));
  }
  TnxSecretBox(const TnxSecretBox&) = delete;
  TnxSecretBox& operator=(const TnxSecretBox&) = delete;
  T* operator->() const noexcept { return FValue; }
  T& operator*() const noexcept { return *FValue; }

private:
  T* FValue;
};

// Where random values come from; nil (the default) is the operating
// system's getrandom. Fill raises on failure.
class InxRandomSource {
public:
  virtual void Fill(uint8_t* dest, size_t count) = 0;

protected:
  ~InxRandomSource() = default;
};

// Installs a source for a scope (tests); not for use while other threads
// draw.
class TnxRandomSourceGuard {
public:
  explicit TnxRandomSourceGuard(InxRandomSource& source);
  ~TnxRandomSourceGuard();
  TnxRandomSourceGuard(const TnxRandomSourceGuard&) = delete;
  TnxRandomSourceGuard& operator=(const TnxRandomSourceGuard&) = delete;

private:
  InxRandomSource* FPrevious;
};

// count bytes from getrandom, retried after EINTR and short reads; a
// failure raises the OS error. No fallback.
void nxOSRandomBytes(uint8_t* dest, size_t count);
// Eight random bytes (IVs, salts, data keys).
void nxRandomBytes8(uint8_t dest[8]);

class TnxRC4 : public TnxObject {
public:
  TnxRC4() = default;
  // The identity permutation for an empty key.
  void SetKey(const uint8_t* key, size_t size);
  // Back to the base state, then the 256 bytes mixed in.
  void Rekey(const uint8_t data[256]);
  // Four output bytes, the first the least significant.
  uint32_t NextWord() noexcept {
    uint32_t word;
    Fill(&word, 1);
    return word;
  }
  // The next count words of the stream.
  void Fill(uint32_t* words, size_t count) noexcept {
    // i and j in registers: the stores into the state may alias them.
    uint32_t* state = FState->Current;
    uint32_t i = FState->I, j = FState->J;
    for (size_t w = 0; w < count; ++w) {
      uint32_t word = 0;
      for (int k = 0; k < 4; ++k) {
        i = (i + 1) & 255;
        const uint32_t a = state[i];
        j = (j + a) & 255;
        const uint32_t b = state[j];
        state[i] = b;
        state[j] = a;
        word |= state[(a + b) & 255] << (8 * k);
      }
      words[w] = word;
    }
    FState->I = uint8_t(i);
    FState->J = uint8_t(j);
  }

private:
  // The permutation in words, not bytes: byte stores and loads of the
  // same words in quick succession stall the generator.
  struct TState {
    uint32_t Current[256];
    uint32_t Base[256];
    uint8_t I, J;
  };
  static void Schedule(uint32_t state[256], const uint8_t data[256]) noexcept;
  TnxSecretBox<TState> FState;
};

class TnxBlowFishRC4 : public TnxObject {
public:
  TnxBlowFishRC4() = default;
  explicit TnxBlowFishRC4(std::string_view key) { SetKey(key); }

  void SetKey(std::string_view key);
  void EncryptPair(uint32_t& l, uint32_t& r) const noexcept;
  void DecryptPair(uint32_t& l, uint32_t& r) const noexcept;
  // The IV drawn from the random source, returned.
  void StartRandom(uint32_t& iv0, uint32_t& iv1);
  void StartWithIV(uint32_t iv0, uint32_t iv1);
  // count a multiple of 8; in place.
  void EncryptBuffer(uint8_t* buffer, size_t count) noexcept;
  void DecryptBuffer(uint8_t* buffer, size_t count) noexcept;
  // The 8-byte check value of the run.
  void Finish(uint8_t check[8]) noexcept;

private:
  struct TState {
    uint32_t P[18];
    uint32_t S[4][256];
    uint32_t A0, A1, W1, W2, C0, C1;
    bool Finished;
  };
  // Four pairs at once: their rounds are independent, so the table
  // lookups of one overlap those of the others.
  void DecryptFourPairs(uint32_t l[4], uint32_t r[4]) const noexcept;
  uint32_t F(uint32_t x) const noexcept {
    const TState& s = *FState;
    return ((s.S[0][x & 255] + s.S[1][(x >> 8) & 255]) ^ s.S[2][(x >> 16) & 255]) +
           s.S[3][x >> 24];
  }

  TnxSecretBytes FKey;
  TnxSecretBox<TState> FState;
  TnxRC4 FRC4;
};

}  // namespace nx
