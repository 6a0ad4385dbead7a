// The engine's memory streams and the tagged value encoding in which every
// engine description (data dictionaries, mappers, aliases, properties,
// stored node trees) is written.
//
// Value encoding: each item is one tag byte followed by its payload, all
// integers little-endian. The tags, their payloads and which tag a writer
// picks are fixed: table files on users' disks hold them.
#pragma once

#include "Streams.h"
#include "nxllTypes.h"

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace nx {

static_assert(std::endian::native == std::endian::little,
              "the value encoding is written from little-endian memory");

// ------------------------------------------------------------ memory streams

// A stream over a block of memory that its descendants provide. Position may
// lie anywhere (also below 0 or past the end); reads there answer 0.
class TnxCustomMemoryStream : public TStream {
public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }

  uint8_t* Memory() const { return memory_; }
  TStream& AsStream() { return *this; }

protected:
  void SetPointer(uint8_t* memory, int64_t size);

  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// Largest capacity a TnxMemoryStream grows to; beyond it EOutOfMemory.
inline constexpr int64_t nxMemoryStreamMaxCapacity = int64_t(1) << 40;

// A growable stream on reserved address space that is committed page by
// page. Growing never copies the contents: the region is extended in place
// when the address space after it is free, else its pages are moved.
class TnxMemoryStream : public TnxCustomMemoryStream {
public:
  // The first reservation is InitialReserve when it is 64 KB or more, else
  // 512 KB, rounded up to 64 KB. Nothing is reserved before the first write.
  explicit TnxMemoryStream(int64_t initialReserve = 0);
  ~TnxMemoryStream() override;

  int64_t Write(const void* buffer, int64_t count) override;
  // Commits what the new size needs; a position beyond it moves back to it.
  void SetSize(int64_t newSize) override;
  void SetCapacity(int64_t newCapacity);
  // Releases all memory.
  void Clear();

  int64_t ReserveInitial() const { return reserveInitial_; }
  int64_t Reserved() const { return reserved_; }
  int64_t Committed() const { return committed_; }

protected:
  // Makes NewCapacity bytes usable and answers the (possibly moved) memory;
  // NewCapacity comes back as the committed size. 0 releases everything.
  virtual uint8_t* Realloc(int64_t& newCapacity);

private:
  void ReleaseAll() noexcept;
  void ZeroStale(int64_t from, int64_t to, int64_t oldCommitted);

  int64_t reserveInitial_;
  int64_t reserved_ = 0;
  int64_t committed_ = 0;
};

// A stream over a caller's fixed buffer, which it never frees or grows.
// A stream made over const memory refuses writes.
class TnxStaticMemoryStream : public TnxCustomMemoryStream {
public:
  TnxStaticMemoryStream(void* memory, int64_t size);
  TnxStaticMemoryStream(const void* memory, int64_t size);

  int64_t Write(const void* buffer, int64_t count) override;
  // Sizes from 0 up to the buffer's length; beyond it EWriteError.
  void SetSize(int64_t newSize) override;

private:
  int64_t capacity_;
  bool readOnly_;
};

// ----------------------------------------------------------- value encoding

enum TValueType : uint8_t {
  vaNull = 0,  // also the end of a list
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
};

inline constexpr const char* SInvalidPropertyValue = "Invalid property value";

// Size of the reader's read-ahead and the writer's buffer.
inline constexpr int nxFilerBufferSize = 4096;

// Reads values from a stream through a 4096-byte read-ahead. A value whose
// tag the requested kind does not accept raises EReadError "Invalid
// property value"; a stream that ends inside a value, or a length that
// claims more bytes than are left, raises EReadError "Stream read error".
// Destroying the reader gives the read-ahead back to the stream, which is
// left just after the last byte consumed.
class TnxReader {
public:
  explicit TnxReader(TStream& stream);
  ~TnxReader();
  TnxReader(const TnxReader&) = delete;
  TnxReader& operator=(const TnxReader&) = delete;

  TnxReader& AsReader() { return *this; }
  TStream& Stream() { return stream_; }

  // The tag of the next value without consuming it.
  TValueType NextValue();
  // Consumes one tag.
  TValueType ReadValue();

  int32_t ReadInteger();  // tags 2, 3, 4
  int64_t ReadInt64();    // tag 19 or the 32-bit forms
  // Tags 6 and 12 as raw bytes; 18 and 20 converted to the process code
  // page.
  std::string ReadString();
  // Tags 6 and 12 from the process code page, 18, and 20 (UTF-8).
  TnxWideString ReadWideString();
  // True exactly for tag 9; any other tag reads as False (only the tag is
  // consumed).
  bool ReadBoolean();
  // Tags 0, 7, 8, 9, 13: "Null", the stored text, "False", "True", "nil".
  std::string ReadIdent();
  void ReadListBegin();
  void ReadListEnd();
  // Whether the next tag closes a list (not consumed).
  bool EndOfList();
  // Raw bytes without a tag.
  void Read(void* buffer, int64_t count);
  // Consumes the next value whatever it is, lists and collections included.
  void SkipValue();

  // Stream offset of the next byte to be consumed.
  int64_t Position();
  // Bytes still to be read, buffered or in the stream.
  int64_t BytesLeft();

private:
  uint8_t ReadByte();
  void FillBuffer();
  void CheckLength(int64_t count);
  void SkipBytes(int64_t count);
  uint32_t ReadLength32();
  void CheckValue(TValueType expected);
  [[noreturn]] static void PropValueError();

  TStream& stream_;
  int32_t bufPos_ = 0;
  int32_t bufEnd_ = 0;
  uint8_t buffer_[nxFilerBufferSize];
};

// Writes values into a stream through a 4096-byte buffer, which is written
// out by FlushBuffer or on destruction (not while an exception unwinds). A
// failing final write raises from the destructor: an owner that cannot let
// an exception pass (a unique_ptr) calls FlushBuffer first.
class TnxWriter {
public:
  explicit TnxWriter(TStream& stream);
  ~TnxWriter() noexcept(false);
  TnxWriter(const TnxWriter&) = delete;
  TnxWriter& operator=(const TnxWriter&) = delete;

  TnxWriter& AsWriter() { return *this; }
  TStream& Stream() { return stream_; }
  void FlushBuffer();
  // Stream offset at which the next byte lands.
  int64_t Position();

  // Raw bytes without a tag.
  void Write(const void* buffer, int64_t count);
  void WriteValue(TValueType value);

  // The shortest of tags 2, 3, 4; the 64-bit form uses tag 19 only beyond
  // the 32-bit range.
  void WriteInteger(int32_t value);
  void WriteInteger(int64_t value);
  void WriteBoolean(bool value);
  // "False", "True", "Null" and "nil" (any case) become tags 8, 9, 0, 13;
  // other identifiers tag 7, cut to 255 bytes.
  void WriteIdent(std::string_view ident);
  void WriteListBegin();
  void WriteListEnd();

  // 8-bit text exactly as it is: tag 6 up to 255 bytes, else tag 12.
  void WriteRawString(std::string_view s);
  // Always tag 18.
  void WriteRawWideString(std::u16string_view s);
  // 8-bit text in the process code page: tag 20 (UTF-8) when its UTF-8
  // form differs from its bytes, else as WriteRawString.
  void WriteString(std::string_view s);
  // ASCII text as WriteRawString; text whose UTF-8 form is shorter than
  // two bytes a character as tag 20; everything else as tag 18.
  void WriteWideString(std::u16string_view s);

private:
  void WriteLength32(uint64_t length);
  void WriteMinStr(std::string_view s);
  void WriteUTF8Bytes(std::string_view utf8);

  TStream& stream_;
  int32_t bufPos_ = 0;
  int uncaught_;
  uint8_t buffer_[nxFilerBufferSize];
};

// The engine's names, expressions and class names: 8-bit text written as
// it is, without any code-page conversion.
void nxWriteRawString(TnxWriter& writer, std::string_view s);

}  // namespace nx
