// Blocks of ASCII bytes widened to UTF-16 units without a table: a byte
// below 0x80 is the unit of the same value in UTF-8 and in every
// single-byte code page.
#ifndef NX_PLATFORM_ASCII_BLOCKS_H
#define NX_PLATFORM_ASCII_BLOCKS_H

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nx {

// The eight bytes at In into eight units at Dest when each is below 0x80;
// false, with nothing written, when one is not.
inline bool WidenAsciiEight(const uint8_t* in, char16_t* dest) noexcept {
  uint64_t block;
  std::memcpy(&block, in, sizeof block);
  if (block & 0x8080808080808080u) return false;
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dest),
                   _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)),
                                     _mm_setzero_si128()));
#else
  for (int k = 0; k < 8; ++k) dest[k] = in[k];
#endif
  return true;
}

// WidenAsciiEight of sixteen bytes.
inline bool WidenAsciiSixteen(const uint8_t* in, char16_t* dest) noexcept {
#if defined(__SSE2__)
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  if (_mm_movemask_epi8(block) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), _mm_unpacklo_epi8(block, _mm_setzero_si128()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + 8),
                   _mm_unpackhi_epi8(block, _mm_setzero_si128()));
  return true;
#else
  uint64_t a, b;
  std::memcpy(&a, in, sizeof a);
  std::memcpy(&b, in + 8, sizeof b);
  if ((a | b) & 0x8080808080808080u) return false;
  return WidenAsciiEight(in, dest) && WidenAsciiEight(in + 8, dest + 8);
#endif
}

}  // namespace nx

#endif
