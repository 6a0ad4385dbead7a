/*
 * Implements streams over memory and the reader and writer that carry tagged values through any
 * TStream. The stream classes share memory_, size_ and position_ from a common base: one grows its
 * own mapping, the other works inside a caller's fixed buffer. TnxWriter gathers bytes in its
 * buffer and picks a tag by the size or content of the value; TnxReader fetches blocks, looks at a
 * tag and then takes the payload. While either is alive the stream's own position runs ahead of or
 * behind the logical one, so the stream should be used directly only after the reader is destroyed
 * or the writer flushed.
 */
#include "nxllStreams.h"

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllException.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace nx {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kPageSize = 4096;
constexpr int64_t kReserveGranularity = 65536;
constexpr int64_t kDefaultReserve = 524288;
constexpr const char* kMemoryStreamClass = "TnxMemoryStream";

// Expects a value of 0 or more; callers cap it at the 1 TB limit first, so the addition cannot
// overflow. With a unit of 4096, 4096 stays 4096 and 4097 becomes 8192.
int64_t RoundUp(int64_t value, int64_t unit) {
  return (value + unit - 1) / unit * unit;
}

// ---- address space
//
// The stream's region is one anonymous mapping. Pages are given memory when
// first touched, so the committed size is kept as a number only, and a
// region that must grow is remapped: the kernel extends it in place when
// the space after it is free and otherwise moves its pages, never copying
// the bytes.

[[noreturn]] void RaiseMemoryOSError(int err) {
  throw EnxBaseException::CreateForOSError(0, kMemoryStreamClass, err);
}

// Fresh anonymous pages read as zeros, which ZeroStale relies on when it leaves newly committed
// memory alone.
uint8_t* Reserve(int64_t size) {
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) RaiseMemoryOSError(errno);
  return static_cast<uint8_t*>(p);
}

// OldSize must be the whole reservation. On success the old address may no longer be valid; on
// failure the old mapping is untouched, so the stream keeps its contents when this raises.
uint8_t* Extend(uint8_t* address, int64_t oldSize, int64_t newSize) {
  void* p = ::mremap(address, static_cast<size_t>(oldSize),
                     static_cast<size_t>(newSize), MREMAP_MAYMOVE);
  if (p == MAP_FAILED) RaiseMemoryOSError(errno);
  return static_cast<uint8_t*>(p);
}

void Release(uint8_t* address, int64_t size) noexcept {
  if (address && size > 0) ::munmap(address, static_cast<size_t>(size));
}

// ---- text conversions

bool IsAscii(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison. Empty text counts as ASCII, which WriteWideString has to allow for.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

bool IsAscii(std::u16string_view s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

// Whether every surrogate is part of a pair, so that UTF-8 can carry it.
bool HasOnlyPairedSurrogates(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The bound is tested first, so a high surrogate at the very end answers false without
      // reading past the text. The pair D83D DE00 passes and its second half is stepped over
      // below.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
        return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------- TnxCustomMemoryStream

int64_t TnxCustomMemoryStream::Read(void* buffer, int64_t count) {
  // Also covers a stream without memory: its size is 0, so the null pointer is never used. A
  // position outside the contents is left where it is.
  if (position_ < 0 || count < 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  if (n > 0) std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TnxCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = SeekPosition(offset, origin, position_, size_);
  return position_;
}

// Leaves position_ alone and takes no ownership; freeing the block is up to the descendant or the
// caller.
void TnxCustomMemoryStream::SetPointer(uint8_t* memory, int64_t size) {
  memory_ = memory;
  size_ = size;
}

// ---------------------------------------------------------- TnxMemoryStream

TnxMemoryStream::TnxMemoryStream(int64_t initialReserve)
    : reserveInitial_(RoundUp(
          initialReserve >= kReserveGranularity
              ? std::min(initialReserve, nxMemoryStreamMaxCapacity)
              : kDefaultReserve,
          kReserveGranularity)) {}

TnxMemoryStream::~TnxMemoryStream() { ReleaseAll(); }

int64_t TnxMemoryStream::Write(const void* buffer, int64_t count) {
  // Tests for overflow by subtraction, since position_ + count could itself overflow. The check
  // for a negative position comes first and keeps the subtraction in range.
  if (position_ < 0 || count < 0 || count > kInt64Max - position_) return 0;
  const int64_t end = position_ + count;
  if (end <= 0) return 0;
  if (end > size_) {
    // Taken before SetCapacity changes committed_, because only memory committed earlier can hold
    // old bytes. If SetCapacity raises, size_ and position_ are still unchanged.
    const int64_t oldCommitted = committed_;
    if (end > committed_) SetCapacity(end);
    // Bytes skipped by a seek past the end read as zeros.
    ZeroStale(size_, position_, oldCommitted);
    // Reached for a count of 0 too: an empty write at position 100 of a 10-byte stream makes it
    // 100 bytes long.
    size_ = end;
  }
  if (count > 0)
    std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

// Shrinking keeps the memory committed, so old bytes stay behind the new end. They are cleared
// when the stream grows again, not here.
void TnxMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EWriteError(SWriteError);
  const int64_t oldCommitted = committed_;
  if (newSize > committed_) SetCapacity(newSize);
  ZeroStale(size_, newSize, oldCommitted);
  size_ = newSize;
  if (position_ > newSize) position_ = newSize;
}

void TnxMemoryStream::SetCapacity(int64_t newCapacity) {
  // Realloc changes newCapacity through its reference, so the next line stores the page-rounded
  // size and not the one asked for.
  memory_ = Realloc(newCapacity);
  committed_ = newCapacity;
}

void TnxMemoryStream::Clear() {
  // Gives back the mapping but does not touch size_ or position_, so both are reset here to match
  // the missing memory.
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

// Pages beyond the committed size were never written and read as zeros;
// only memory that held earlier, longer contents is cleared, so that
// growing never shows old bytes.
void TnxMemoryStream::ZeroStale(int64_t from, int64_t to,
                                int64_t oldCommitted) {
  // Say contents of 5000 bytes were cut to 10 and now grow to 9000. 8192 bytes were committed
  // before, so bytes 10 to 8191 are cleared and the rest comes from untouched pages. Must run
  // after SetCapacity, as memory_ may have moved.
  to = std::min(to, oldCommitted);
  if (to > from)
    std::memset(memory_ + from, 0, static_cast<size_t>(to - from));
}

void TnxMemoryStream::ReleaseAll() noexcept {
  // Unmaps the whole reservation, not just the committed part. Clearing the fields makes a second
  // call harmless.
  Release(memory_, reserved_);
  memory_ = nullptr;
  reserved_ = 0;
  committed_ = 0;
}

// Works in two steps: within the reservation only the committed number changes, beyond it the
// mapping itself grows. On a fresh default stream a request for 600000 bytes is rounded to 602112,
// which exceeds 524288, so 1048576 bytes are reserved.
uint8_t* TnxMemoryStream::Realloc(int64_t& newCapacity) {
  if (newCapacity <= 0) {
    ReleaseAll();
    newCapacity = 0;
    return nullptr;
  }
  // Checked before rounding. The limit is itself a multiple of the page size, so the rounded value
  // cannot pass it and the doubling below always reaches it.
  if (newCapacity > nxMemoryStreamMaxCapacity)
    throw EOutOfMemory("Out of memory");
  newCapacity = RoundUp(newCapacity, kPageSize);
  if (newCapacity == committed_) return memory_;

  if (reserved_ >= newCapacity) {
    // Memory never shrinks short of a full release.
    if (newCapacity < committed_) newCapacity = committed_;
    return memory_;
  }

  // 64-bit doubling up to the hard limit: it cannot overflow or loop.
  int64_t target = reserved_ > 0 ? reserved_ : reserveInitial_;
  while (target < newCapacity)
    target = target > nxMemoryStreamMaxCapacity / 2 ? nxMemoryStreamMaxCapacity
                                                    : target * 2;
  // Either call may raise; reserved_ is set only afterwards, so it keeps describing the mapping
  // that memory_ points to.
  memory_ = memory_ ? Extend(memory_, reserved_, target) : Reserve(target);
  reserved_ = target;
  return memory_;
}

// ---------------------------------------------------- TnxStaticMemoryStream

TnxStaticMemoryStream::TnxStaticMemoryStream(void* memory, int64_t size)
    : capacity_(std::max<int64_t>(size, 0)), readOnly_(false) {
  SetPointer(static_cast<uint8_t*>(memory), capacity_);
}

TnxStaticMemoryStream::TnxStaticMemoryStream(const void* memory, int64_t size)
    : capacity_(std::max<int64_t>(size, 0)), readOnly_(true) {
  // The pointer is only ever written through when readOnly_ is false.
  SetPointer(static_cast<uint8_t*>(const_cast<void*>(memory)), capacity_);
}

int64_t TnxStaticMemoryStream::Write(const void* buffer, int64_t count) {
  // The bound is size_, not capacity_: after SetSize made the stream shorter, writes stop at the
  // new end. With size 10 and position 8, a write of 5 bytes stores 2 and answers 2.
  if (readOnly_ || position_ < 0 || count < 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  if (n > 0) std::memcpy(memory_ + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  return n;
}

// Growing back up to capacity_ shows whatever the buffer holds there; nothing is zeroed.
void TnxStaticMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > capacity_) throw EWriteError(SWriteError);
  size_ = newSize;
  if (position_ > newSize) position_ = newSize;
}

// ---------------------------------------------------------------- TnxReader

TnxReader::TnxReader(TStream& stream) : stream_(stream) {}

TnxReader::~TnxReader() {
  if (bufPos_ < bufEnd_) {
    try {
      // Steps back over the unread bytes: with 4096 fetched and 100 consumed the offset is -3996.
      stream_.Seek(bufPos_ - bufEnd_, soFromCurrent);
    } catch (...) {
      // The stream is being abandoned with the reader; nothing to repair.
    }
  }
}

// Overwrites the buffer, so it may be called only when everything in it has been consumed. A short
// read is fine; only an empty one is an error.
void TnxReader::FillBuffer() {
  const int64_t n = stream_.Read(buffer_, nxFilerBufferSize);
  if (n <= 0) throw EReadError(SReadError);
  bufPos_ = 0;
  bufEnd_ = static_cast<int32_t>(n);
}

uint8_t TnxReader::ReadByte() {
  if (bufPos_ >= bufEnd_) FillBuffer();
  // After this bufPos_ is at least 1, and the methods that give a tag back with --bufPos_ depend
  // on it. They must do so before anything else is read.
  return buffer_[bufPos_++];
}

void TnxReader::Read(void* buffer, int64_t count) {
  if (count <= 0) return;
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (bufPos_ >= bufEnd_) {
      // Large blocks go straight from the stream.
      if (count >= nxFilerBufferSize) {
        // The buffer is empty at this point, so reading past it keeps the byte order. For 5000
        // bytes with 100 buffered, 100 are copied and 4900 come directly; with 1000 buffered the
        // remaining 4000 go through a refill.
        stream_.ReadBuffer(out, count);
        return;
      }
      FillBuffer();
    }
    const int32_t n =
        static_cast<int32_t>(std::min<int64_t>(count, bufEnd_ - bufPos_));
    std::memcpy(out, buffer_ + bufPos_, static_cast<size_t>(n));
    bufPos_ += n;
    out += n;
    count -= n;
  }
}

int64_t TnxReader::Position() {
  // The stream stands after the read-ahead, so the unread part is subtracted: 4096 fetched and 100
  // consumed gives 4096 - 3996 = 100.
  return stream_.Position() - (bufEnd_ - bufPos_);
}

int64_t TnxReader::BytesLeft() {
  const int64_t inStream = stream_.Size() - stream_.Position();
  return (bufEnd_ - bufPos_) + std::max<int64_t>(inStream, 0);
}

// Lengths come from the stream: no allocation before they are known to be
// there.
void TnxReader::CheckLength(int64_t count) {
  if (count < 0 || count > BytesLeft()) throw EReadError(SReadError);
}

void TnxReader::SkipBytes(int64_t count) {
  // Must come first: a seek could move past the end without an error, whereas a read would fail
  // there.
  CheckLength(count);
  const int64_t buffered = std::min<int64_t>(count, bufEnd_ - bufPos_);
  bufPos_ += static_cast<int32_t>(buffered);
  // Reached only with the buffer used up, so the next read refills from the new stream position.
  if (count > buffered) stream_.Seek(count - buffered, soFromCurrent);
}

uint32_t TnxReader::ReadLength32() {
  int32_t length;
  Read(&length, sizeof length);
  // Lengths are stored signed. The accepted range ends at 2147483647, the same limit that
  // WriteLength32 enforces.
  if (length < 0) throw EReadError(SReadError);
  return static_cast<uint32_t>(length);
}

void TnxReader::PropValueError() { throw EReadError(SInvalidPropertyValue); }

TValueType TnxReader::ReadValue() { return static_cast<TValueType>(ReadByte()); }

TValueType TnxReader::NextValue() {
  const TValueType result = ReadValue();
  // Safe even when the tag caused a refill, since ReadByte has just moved past it in the current
  // buffer. At the end of the stream this raises instead of answering a tag.
  --bufPos_;
  return result;
}

bool TnxReader::EndOfList() { return NextValue() == vaNull; }

void TnxReader::CheckValue(TValueType expected) {
  if (ReadValue() != expected) {
    // The tag is given back and the whole value skipped before raising, so a caller that catches
    // the error continues at the next value. If skipping runs out of data, the read error is
    // raised instead.
    --bufPos_;
    SkipValue();
    PropValueError();
  }
}

void TnxReader::ReadListBegin() { CheckValue(vaList); }

void TnxReader::ReadListEnd() { CheckValue(vaNull); }

int32_t TnxReader::ReadInteger() {
  switch (ReadValue()) {
    case vaInt8: {
      int8_t v;
      Read(&v, sizeof v);
      return v;
    }
    case vaInt16: {
      int16_t v;
      Read(&v, sizeof v);
      return v;
    }
    case vaInt32: {
      int32_t v;
      Read(&v, sizeof v);
      return v;
    }
    default:
      PropValueError();
  }
}

int64_t TnxReader::ReadInt64() {
  // The tag is only peeked at, because ReadInteger consumes it itself.
  if (NextValue() != vaInt64) return ReadInteger();
  ReadValue();
  int64_t v;
  Read(&v, sizeof v);
  return v;
}

bool TnxReader::ReadBoolean() { return ReadValue() == vaTrue; }

std::string TnxReader::ReadIdent() {
  // The top bit of the tag is ignored, so 0x87 is read as tag 7.
  switch (static_cast<TValueType>(ReadByte() & 0x7F)) {
    case vaIdent: {
      const uint8_t length = ReadByte();
      CheckLength(length);
      std::string result(length, '\0');
      Read(result.data(), length);
      return result;
    }
    case vaFalse: return "False";
    case vaTrue: return "True";
    case vaNil: return "nil";
    case vaNull: return "Null";
    default: PropValueError();
  }
}

std::string TnxReader::ReadString() {
  int64_t length = 0;
  switch (ReadValue()) {
    case vaWString:
    case vaUTF8String:
      // Hands the tag back for ReadWideString to read. The two methods call each other, but each
      // passes on just the tags that the other decodes itself, so the recursion ends.
      --bufPos_;
      return WideToAnsi(ReadWideString());
    case vaString:
      length = ReadByte();
      break;
    case vaLString:
      length = ReadLength32();
      break;
    default:
      PropValueError();
  }
  CheckLength(length);
  std::string result(static_cast<size_t>(length), '\0');
  Read(result.data(), length);
  return result;
}

TnxWideString TnxReader::ReadWideString() {
  const TValueType next = NextValue();
  if (next == vaString || next == vaLString)
    return AnsiToWide(ReadString());
  switch (ReadValue()) {
    case vaWString: {
      const int64_t count = ReadLength32();
      // The stored length counts 16-bit units, not bytes: a count of 3 needs 6 bytes.
      CheckLength(count * 2);
      TnxWideString result(static_cast<size_t>(count), u'\0');
      Read(result.data(), count * 2);
      return result;
    }
    case vaUTF8String: {
      const int64_t length = ReadLength32();
      CheckLength(length);
      std::string utf8(static_cast<size_t>(length), '\0');
      Read(utf8.data(), length);
      return Utf8ToWide(utf8);
    }
    default:
      PropValueError();
  }
}

// Each open list, collection or property list is a frame, and the loop runs until the last one is
// closed. The bytes 14, 2, 5, 1, 1, 'A', 9, 0, 0 are a collection with one item of index 5 whose
// property A is True; the first 0 closes the properties, the second the collection.
void TnxReader::SkipValue() {
  // Nested lists are followed with an explicit stack so that a stream of
  // many list tags cannot exhaust the call stack.
  enum Frame : uint8_t { kList, kCollection, kProperties };
  std::vector<Frame> open;

  // Consumes one tagged value; lists and collections open a frame.
  auto skipOne = [&] {
    switch (ReadValue()) {
      case vaList: open.push_back(kList); break;
      case vaCollection: open.push_back(kCollection); break;
      case vaInt8: SkipBytes(1); break;
      case vaInt16: SkipBytes(2); break;
      case vaInt32:
      case vaSingle: SkipBytes(4); break;
      case vaExtended: SkipBytes(10); break;
      case vaCurrency:
      case vaDate:
      case vaInt64: SkipBytes(8); break;
      case vaString:
      case vaIdent: SkipBytes(ReadByte()); break;
      case vaBinary:
      case vaLString:
      case vaUTF8String: SkipBytes(ReadLength32()); break;
      case vaWString: SkipBytes(int64_t(ReadLength32()) * 2); break;
      // A set is a run of length-prefixed names; the zero length that ends it is consumed by the
      // loop condition.
      case vaSet:
        while (const uint8_t length = ReadByte()) SkipBytes(length);
        break;
      default: break;  // no payload (or a tag this encoding does not know)
    }
  };

  skipOne();
  while (!open.empty()) {
    // A zero byte ends whichever frame is innermost. In a property list it stands where a name's
    // length would be, so an empty name is the end mark.
    if (NextValue() == vaNull) {
      ReadValue();
      open.pop_back();
      continue;
    }
    switch (open.back()) {
      case kList:
        skipOne();
        break;
      case kCollection: {
        // An item: an optional index, then its property list.
        const TValueType next = NextValue();
        if (next == vaInt8 || next == vaInt16 || next == vaInt32) skipOne();
        // Steps over the single byte that precedes the item's properties.
        SkipBytes(1);
        open.push_back(kProperties);
        break;
      }
      case kProperties:
        SkipBytes(ReadByte());  // the property's name
        skipOne();
        break;
    }
  }
}

// ---------------------------------------------------------------- TnxWriter

TnxWriter::TnxWriter(TStream& stream)
    : stream_(stream), uncaught_(std::uncaught_exceptions()) {}

// The count is compared with the one at construction, not with zero, so a writer created and
// destroyed inside a cleanup during unwinding still flushes.
TnxWriter::~TnxWriter() noexcept(false) {
  // While an exception unwinds, what was written is abandoned anyway, and
  // a second exception would end the program.
  if (std::uncaught_exceptions() > uncaught_) return;
  FlushBuffer();
}

void TnxWriter::FlushBuffer() {
  const int32_t n = bufPos_;
  // Reset before the write, so that if it raises, a later flush, the destructor's included, does
  // not send the same bytes again.
  bufPos_ = 0;
  stream_.WriteBuffer(buffer_, n);
}

int64_t TnxWriter::Position() { return stream_.Position() + bufPos_; }

void TnxWriter::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    // Skips the buffer only when it is empty, or these bytes would overtake earlier ones. With 100
    // bytes buffered, a block of 5000 first fills up 3996, is flushed, and leaves 1004 in the
    // buffer.
    if (bufPos_ == 0 && count >= nxFilerBufferSize) {
      stream_.WriteBuffer(in, count);
      return;
    }
    const int32_t n = static_cast<int32_t>(
        std::min<int64_t>(count, nxFilerBufferSize - bufPos_));
    std::memcpy(buffer_ + bufPos_, in, static_cast<size_t>(n));
    bufPos_ += n;
    in += n;
    count -= n;
    // The buffer is never left full, so each pass has room for at least one byte and the loop
    // advances.
    if (bufPos_ == nxFilerBufferSize) FlushBuffer();
  }
}

void TnxWriter::WriteValue(TValueType value) {
  const uint8_t tag = value;
  Write(&tag, 1);
}

// The value 200 does not fit a signed byte and is written as 3, 200, 0: the tag, then two bytes,
// low one first.
void TnxWriter::WriteInteger(int32_t value) {
  if (value >= -128 && value <= 127) {
    WriteValue(vaInt8);
    const int8_t v = static_cast<int8_t>(value);
    Write(&v, sizeof v);
  } else if (value >= -32768 && value <= 32767) {
    WriteValue(vaInt16);
    const int16_t v = static_cast<int16_t>(value);
    Write(&v, sizeof v);
  } else {
    WriteValue(vaInt32);
    Write(&value, sizeof value);
  }
}

void TnxWriter::WriteInteger(int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    // The cast selects the 32-bit overload; without it the call would come back here endlessly.
    WriteInteger(static_cast<int32_t>(value));
    return;
  }
  WriteValue(vaInt64);
  Write(&value, sizeof value);
}

void TnxWriter::WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }

void TnxWriter::WriteIdent(std::string_view ident) {
  auto is = [ident](std::string_view word) {
    auto fold = [](char c) {
      // Folds ASCII letters only, so the result does not depend on the locale. The original case
      // of these words is lost: "TRUE" is read back as "True".
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return ident.size() == word.size() &&
           std::equal(ident.begin(), ident.end(), word.begin(),
                      [&](char a, char b) { return fold(a) == fold(b); });
  };
  if (is("False")) return WriteValue(vaFalse);
  if (is("True")) return WriteValue(vaTrue);
  if (is("Null")) return WriteValue(vaNull);
  if (is("nil")) return WriteValue(vaNil);
  WriteValue(vaIdent);
  const uint8_t length = static_cast<uint8_t>(std::min<size_t>(ident.size(), 255));
  Write(&length, 1);
  Write(ident.data(), length);
}

void TnxWriter::WriteListBegin() { WriteValue(vaList); }

void TnxWriter::WriteListEnd() { WriteValue(vaNull); }

void TnxWriter::WriteLength32(uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw EWriteError(SWriteError);
  const int32_t v = static_cast<int32_t>(length);
  Write(&v, sizeof v);
}

// 255 bytes still take the one-byte length; 256 bytes switch to the long tag with a four-byte
// length.
void TnxWriter::WriteMinStr(std::string_view s) {
  if (s.size() <= 255) {
    WriteValue(vaString);
    const uint8_t length = static_cast<uint8_t>(s.size());
    Write(&length, 1);
  } else {
    WriteValue(vaLString);
    WriteLength32(s.size());
  }
  Write(s.data(), static_cast<int64_t>(s.size()));
}

void TnxWriter::WriteUTF8Bytes(std::string_view utf8) {
  WriteValue(vaUTF8String);
  WriteLength32(utf8.size());
  Write(utf8.data(), static_cast<int64_t>(utf8.size()));
}

void TnxWriter::WriteRawString(std::string_view s) { WriteMinStr(s); }

void TnxWriter::WriteRawWideString(std::u16string_view s) {
  WriteValue(vaWString);
  WriteLength32(s.size());
  Write(s.data(), static_cast<int64_t>(s.size()) * 2);
}

void TnxWriter::WriteString(std::string_view s) {
  if (!IsAscii(s)) {
    const std::string utf8 = AnsiToUtf8(s);
    // Differs when the code page is not UTF-8: in Windows-1252 the byte E9 becomes C3 A9 and goes
    // out as UTF-8.
    if (utf8 != s) return WriteUTF8Bytes(utf8);
  }
  WriteMinStr(s);
}

void TnxWriter::WriteWideString(std::u16string_view s) {
  if (IsAscii(s)) {
    // Empty text passes the ASCII test but falls through to the raw form: tag 18 with a count of
    // 0.
    if (!s.empty()) {
      const std::string ascii(s.begin(), s.end());
      return WriteMinStr(ascii);
    }
  } else if (HasOnlyPairedSurrogates(s)) {
    // A lone surrogate cannot travel in UTF-8; tag 18 keeps it.
    const std::string utf8 = WideToUtf8(s);
    // An accented letter such as U+00E9 alone takes 2 bytes either way and stays in the wide form;
    // with an "a" before it, UTF-8 needs 3 bytes against 4 and wins.
    if (utf8.size() < s.size() * 2) {
      // Equal only where the process code page is UTF-8 itself.
      if (utf8 == WideToAnsi(s)) return WriteMinStr(utf8);
      return WriteUTF8Bytes(utf8);
    }
  }
  WriteRawWideString(s);
}

void nxWriteRawString(TnxWriter& writer, std::string_view s) {
  writer.WriteRawString(s);
}

}  // namespace nx
