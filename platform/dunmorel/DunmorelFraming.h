// Byte layouts shared by the companion library and its phone-side peer:
// the length prefix of a block on the wire, and the header that opens a
// transferred file ("name,size" padded with blanks to 40 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dunmorel {

// Wire: each block travels as a 4-byte little-endian length, then the bytes.
inline constexpr std::size_t kPrefixBytes = 4;

inline std::array<uint8_t, kPrefixBytes> EncodeBlockLength(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
}

inline uint32_t DecodeBlockLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// File: the first block starts with the header, then up to kFileBlockData
// bytes of the file; every further block carries up to kFileBlockData bytes.
inline constexpr std::size_t kFileHeaderBytes = 40;
inline constexpr std::size_t kFileBlockData = 65534;
inline constexpr std::size_t kMinHeaderText = 10;
inline constexpr std::size_t kMaxFirstBlock = kFileHeaderBytes + kFileBlockData;

// A name that can travel in a header and be used as a file name inside one
// folder: no blank or comma (they delimit the header), no path parts, no
// control characters.
inline bool IsValidFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == ' ' || c == ',' || c == '/' || c == '\\')
      return false;
  return true;
}

// The 40 header bytes for a file, or nothing when the name is unusable or
// the text would not fit.
inline std::optional<std::string> BuildFileHeader(std::string_view name,
                                                  uint64_t size) {
  if (!IsValidFileName(name)) return std::nullopt;
  std::string text(name);
  text += ',';
  text += std::to_string(size);
  if (text.size() < kMinHeaderText || text.size() > kFileHeaderBytes)
    return std::nullopt;
  text.resize(kFileHeaderBytes, ' ');
  return text;
}

struct FileHeader {
  std::string name;
  uint64_t size = 0;
};

// Reads the header at the start of a first block of len bytes. The text ends
// at the first blank or zero byte; everything after it up to byte 40 must be
// blanks or zero bytes. Refuses a block shorter than the header, a name that
// IsValidFileName refuses, and a size that is not plain decimal digits or does
// not fit 64 bits.
inline std::optional<FileHeader> ParseFileHeader(const uint8_t* data,
                                                 std::size_t len) {
  if (data == nullptr || len < kFileHeaderBytes) return std::nullopt;
  std::size_t end = 0;
  while (end < kFileHeaderBytes && data[end] != ' ' && data[end] != 0) ++end;
  for (std::size_t i = end; i < kFileHeaderBytes; ++i)
    if (data[i] != ' ' && data[i] != 0) return std::nullopt;
  if (end < kMinHeaderText) return std::nullopt;

  std::string_view text(reinterpret_cast<const char*>(data), end);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  FileHeader h;
  h.name = std::string(text.substr(0, comma));
  if (!IsValidFileName(h.name)) return std::nullopt;
  const std::string_view digits = text.substr(comma + 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (h.size > (UINT64_MAX - d) / 10) return std::nullopt;
    h.size = h.size * 10 + d;
  }
  return h;
}

}  // namespace dunmorel
