/*
 * Moves bytes between callers and either a growing heap block or an open file, through one shared
 * interface of positions and counts. The base class builds sizing, all-or-nothing transfers and
 * chunked copying on the virtual Read, Write and Seek, so loading and saving work between streams
 * of different kinds. Each concrete stream keeps its own position, which a seek may set before the
 * start or past the end; the next Read or Write deals with that. Short transfers are answered as
 * counts, and the buffer methods turn them into exceptions.
 */
#include "Streams.h"

#include "SysUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace nx {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Takes the error code by value, so building the text cannot disturb it even if a call in between
// changes errno.
[[noreturn]] void RaiseOSError(int err) {
  throw EOSError("System Error.  Code: " + std::to_string(err) + ".\n" +
                     SysErrorMessage(err),
                 err);
}

}  // namespace

int64_t SeekPosition(int64_t offset, TSeekOrigin origin, int64_t current,
                     int64_t size) noexcept {
  const int64_t base =
      origin == soFromCurrent ? current : origin == soFromEnd ? size : 0;
  int64_t result;
  // Saturates toward the sign of the offset. A plain negative result is passed on as it is, and
  // Read and Write then move nothing.
  if (__builtin_add_overflow(base, offset, &result))
    return offset < 0 ? std::numeric_limits<int64_t>::min() : kInt64Max;
  return result;
}

// ---------------------------------------------------------------- TStream

int64_t TStream::Size() {
  // Measures by seeking, so the old position must be put back last. Streams that know their size
  // override this.
  const int64_t pos = Seek(0, soFromCurrent);
  const int64_t result = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return result;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A zero count returns before Read, so the buffer may be null then. A failed call's -1 also
  // differs from count and raises.
  if (count != 0 && Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count)
    throw EWriteError(SWriteError);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // An empty source leaves count at 0, so the loop is skipped and 0 is answered.
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int64_t kMaxChunk = 61440;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kMaxChunk)));
  int64_t left = count;
  // 150000 bytes go as 61440, 61440 and 27120. If a chunk raises, the chunks before it stay
  // written.
  while (left > 0) {
    const int64_t n = std::min(left, kMaxChunk);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

// ----------------------------------------------------------- TMemoryStream

TMemoryStream::~TMemoryStream() { std::free(memory_); }

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  // Comparing against the remaining range keeps position_ + count below from overflowing.
  if (position_ < 0 || count <= 0 || count > kInt64Max - position_) return 0;
  const int64_t end = position_ + count;
  if (end > size_) {
    // May raise, and does so before size_ or position_ change, leaving the stream as it was. The
    // zero fill after it is needed because neither realloc nor an earlier shrink clears bytes
    // beyond size_.
    if (end > capacity_) SetCapacity(end);
    // A gap left by seeking past the end reads as zeros.
    if (position_ > size_)
      std::memset(memory_ + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = SeekPosition(offset, origin, position_, size_);
  return position_;
}

// Shrinking keeps the block and its capacity; only Clear and the destructor free it.
void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError(SMemoryStreamError);
  const int64_t oldSize = size_;
  if (newSize > capacity_) SetCapacity(newSize);
  if (newSize > oldSize)
    std::memset(memory_ + oldSize, 0, static_cast<size_t>(newSize - oldSize));
  size_ = newSize;
  if (position_ > newSize) position_ = newSize;
}

void TMemoryStream::Clear() {
  std::free(memory_);
  memory_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  position_ = 0;
}

void TMemoryStream::SetCapacity(int64_t newCapacity) {
  // Grow by half again at least, so that many small writes stay linear.
  int64_t target = std::max(newCapacity, capacity_ + capacity_ / 2);
  constexpr int64_t kDelta = 8192;
  if (target > kInt64Max - kDelta) throw EStreamError(SMemoryStreamError);
  // Rounds up to a multiple of kDelta, which must be a power of two for the mask. With capacity
  // 8192 and 8193 needed, target is 12288 and becomes 16384.
  target = (target + kDelta - 1) & ~(kDelta - 1);
  if (static_cast<uint64_t>(target) > std::numeric_limits<size_t>::max())
    throw EStreamError(SMemoryStreamError);
  // The result goes to p first, since a failed realloc leaves the old block alive and memory_ must
  // still own it.
  void* p = std::realloc(memory_, static_cast<size_t>(target));
  if (!p) throw EStreamError(SMemoryStreamError);
  memory_ = static_cast<uint8_t*>(p);
  capacity_ = target;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  const int64_t count = source.Size();
  SetSize(count);
  // SetSize only lowers a position beyond the new end, so the rewind is explicit.
  position_ = 0;
  source.ReadBuffer(memory_, count);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead);
  LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& dest) {
  dest.WriteBuffer(memory_, size_);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode)
    : fileName_(fileName) {
  // Tested on the whole value first: the low two bits of fmCreate are 0 and would pass for
  // fmOpenRead in the switch below.
  if (mode == fmCreate) {
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                 0666);
    if (fd_ < 0) {
      // Saved at once, because building the message may change errno.
      const int err = errno;
      throw EFCreateError("Cannot create file \"" + fileName + "\". " +
                          SysErrorMessage(err));
    }
    return;
  }
  int flags = O_RDONLY;
  switch (mode & 3) {
    case fmOpenWrite: flags = O_WRONLY; break;
    case fmOpenReadWrite: flags = O_RDWR; break;
    default: break;
  }
  fd_ = ::open(fileName.c_str(), flags | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    throw EFOpenError("Cannot open file \"" + fileName + "\". " +
                      SysErrorMessage(err));
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Moves Count bytes at Offset through Io (a pread or pwrite of Count - Done
// bytes after the first Done), going on after signals and short transfers.
// -1 when the first call fails.
template <class Io>
int64_t TransferAt(int64_t offset, int64_t count, Io io) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = io(done, static_cast<size_t>(count - done),
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some progress is answered as the shorter count, so 60 of 100 bytes moved
      // gives 60, not -1.
      return done == 0 ? -1 : done;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t done = TransferAt(
      position_, count, [&](int64_t at, size_t n, off_t offset) {
        return ::pread(fd_, out + at, n, offset);
      });
  // A failure leaves the position alone. pread takes an explicit offset, so the descriptor's own
  // file offset never follows position_.
  if (done > 0) position_ += done;
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0 || count > kInt64Max - position_) return 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  const int64_t done = TransferAt(
      position_, count, [&](int64_t at, size_t n, off_t offset) {
        return ::pwrite(fd_, in + at, n, offset);
      });
  if (done > 0) position_ += done;
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Only a seek from the end needs the size, so only that one costs a system call and can raise
  // EOSError.
  const int64_t size = origin == soFromEnd ? Size() : 0;
  position_ = SeekPosition(offset, origin, position_, size);
  return position_;
}

int64_t TFileStream::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) RaiseOSError(errno);
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t newSize) {
  if (newSize < 0) RaiseOSError(EINVAL);
  // Growing the file this way fills the new part with zeros, as the memory stream does.
  while (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) {
    if (errno != EINTR) RaiseOSError(errno);
  }
  if (position_ > newSize) position_ = newSize;
}

}  // namespace nx
