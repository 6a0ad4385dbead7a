// Byte streams in the shape the class library gives them: an abstract
// stream with a position, and memory and file streams on top of it.
// Sizes and positions are 64-bit throughout.
#ifndef NX_PLATFORM_STREAMS_H
#define NX_PLATFORM_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace nx {

// Texts the class library uses for stream failures.
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SMemoryStreamError =
    "Out of memory while expanding memory stream";

enum TSeekOrigin : uint16_t {
  soFromBeginning = 0,
  soFromCurrent = 1,
  soFromEnd = 2,
};

// The position a seek by Offset from Origin gives, for a stream at Current
// of Size bytes. Not clamped to the stream; only kept from wrapping around.
int64_t SeekPosition(int64_t offset, TSeekOrigin origin, int64_t current,
                     int64_t size) noexcept;

class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Read and Write move up to Count bytes and answer how many moved; a
  // negative answer means the system call failed.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Answers the new position; positions beyond the end are allowed.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize) = 0;

  int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soFromBeginning); }

  // All or nothing: EReadError / EWriteError when fewer bytes moved.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);

  // Copies Count bytes from Source's position; Count 0 (or less) copies the
  // whole of Source from its beginning. Answers the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over one heap block that grows as it is written.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t newSize) override;

  uint8_t* Memory() { return memory_; }
  const uint8_t* Memory() const { return memory_; }
  int64_t Capacity() const { return capacity_; }
  void Clear();

  // Replaces the contents with all of Source (from its beginning).
  void LoadFromStream(TStream& source);
  void LoadFromFile(const std::string& fileName);
  // Writes the whole contents to Dest at its position.
  void SaveToStream(TStream& dest);
  void SaveToFile(const std::string& fileName);

private:
  void SetCapacity(int64_t newCapacity);

  uint8_t* memory_ = nullptr;
  int64_t capacity_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// File open modes of the class library.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmCreate = 0xFF00;

// A stream over an open file. fmCreate creates or truncates the file and
// opens it for reading and writing. Failure to open raises EFOpenError,
// failure to create EFCreateError, each with the system's reason.
class TFileStream : public TStream {
public:
  TFileStream(const std::string& fileName, uint16_t mode);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  // Failure raises EOSError. A position beyond the new end moves to it.
  void SetSize(int64_t newSize) override;

  int Handle() const { return fd_; }
  const std::string& FileName() const { return fileName_; }

private:
  std::string fileName_;
  int fd_ = -1;
  int64_t position_ = 0;
};

}  // namespace nx

#endif  // NX_PLATFORM_STREAMS_H
