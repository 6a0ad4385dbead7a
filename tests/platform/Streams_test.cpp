/*
 * Exercises the memory and file streams through their shared TStream interface: raw Read and
 * Write, which report a count, and ReadBuffer and WriteBuffer, which throw when they cannot
 * transfer everything. Position is state that carries over from call to call, and many of the
 * expectations depend on where the previous call left it. File tests close one stream before
 * opening the next on the same file, so contents are checked after a reopen.
 */
#include "Streams.h"

#include "SysUtils.h"
#include "platform/TempFolder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace nx {
namespace {

// Reads from the start whatever the position was and leaves the position at the end, so a write
// that follows appends.
std::string ReadAll(TStream& s) {
  std::string out(static_cast<size_t>(s.Size()), '\0');
  s.SetPosition(0);
  s.ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

TEST(TMemoryStreamTest, WriteReadSeekAndSetSize) {
  TMemoryStream s;
  s.WriteBuffer("hello", 5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Size(), 5);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 1), 0);  // at the end
  // Four back from the end of five bytes is position 1. The next read asks for 8 and gets the 4
  // that remain.
  EXPECT_EQ(s.Seek(-4, soFromEnd), 1);
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
  // A gap left by seeking past the end reads as zeros.
  s.SetPosition(8);
  s.WriteBuffer("!", 1);
  // The length is given because the text holds zeros: 5 bytes, a gap of 3, then 1.
  EXPECT_EQ(ReadAll(s), std::string("hello\0\0\0!", 9));
  // Shrinking pulls the position back from 9 to the new end. Growing again must give zeros, not
  // the old "ll" that stood there.
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  s.SetSize(4);
  EXPECT_EQ(ReadAll(s), std::string("he\0\0", 4));
  // A negative position is accepted, but reads and writes there transfer nothing.
  s.SetPosition(-1);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Write("x", 1), 0);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(TMemoryStreamTest, ManySmallWritesKeepEveryByte) {
  TMemoryStream s;
  for (int i = 0; i < 100000; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    s.WriteBuffer(&b, 1);
  }
  ASSERT_EQ(s.Size(), 100000);
  // The step of 997 is odd, so the samples do not keep hitting the same place in the 256-byte
  // pattern.
  for (int i = 0; i < 100000; i += 997) EXPECT_EQ(s.Memory()[i], static_cast<uint8_t>(i));
}

TEST(TStreamTest, ReadBufferAndWriteBufferAreAllOrNothing) {
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  // Two bytes remain from here, fewer than the four asked for.
  s.SetPosition(1);
  char buf[4];
  try {
    s.ReadBuffer(buf, 4);
    FAIL() << "short read accepted";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message, "Stream read error");
  }
  s.ReadBuffer(buf, 0);  // nothing asked, nothing to fail
}

TEST(TStreamTest, CopyFromCopiesACountOrEverything) {
  TMemoryStream src, dst;
  src.WriteBuffer("0123456789", 10);
  src.SetPosition(3);
  EXPECT_EQ(dst.CopyFrom(src, 4), 4);
  EXPECT_EQ(ReadAll(dst), "3456");
  TMemoryStream all;
  // A count of 0 means the whole source from its start: src stands at 7 after the copy above, yet
  // all 10 bytes arrive.
  EXPECT_EQ(all.CopyFrom(src, 0), 10);
  EXPECT_EQ(ReadAll(all), "0123456789");
  src.SetPosition(8);
  EXPECT_THROW(dst.CopyFrom(src, 5), EReadError);
  // More than one chunk.
  TMemoryStream big, copy;
  std::string text(200000, '\0');
  // A period of 251 does not line up with power-of-two chunk sizes, so a repeated or swapped chunk
  // would change the text.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
  big.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  copy.CopyFrom(big, 0);
  EXPECT_EQ(ReadAll(copy), text);
}

TEST(TFileStreamTest, CreateWriteReopenAndRead) {
  nxtest::TTempFolder dir("nxstreams");
  const std::string name = dir / "data.bin";
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("abcdef", 6);
    EXPECT_EQ(f.Size(), 6);
    f.SetPosition(10);
    f.WriteBuffer("z", 1);
    EXPECT_EQ(f.Size(), 11);
  }
  {
    TFileStream f(name, fmOpenReadWrite);
    EXPECT_EQ(ReadAll(f), std::string("abcdef\0\0\0\0z", 11));
    f.SetPosition(9);
    // Cutting the file below the position moves the position to the new end, as in the memory
    // stream.
    f.SetSize(4);
    EXPECT_EQ(f.Position(), 4);
    EXPECT_EQ(f.Size(), 4);
    EXPECT_EQ(f.Seek(-1, soFromEnd), 3);
    char c;
    f.ReadBuffer(&c, 1);
    EXPECT_EQ(c, 'd');
    EXPECT_THROW(f.ReadBuffer(&c, 1), EReadError);
  }
  {
    TFileStream f(name, fmOpenRead);
    // On a read-only handle the raw Write reports -1, and WriteBuffer turns that into an
    // exception.
    EXPECT_EQ(f.Write("x", 1), -1);
    EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
    EXPECT_EQ(ReadAll(f), "abcd");
    EXPECT_GE(f.Handle(), 0);
    // Close-on-exec keeps the handle from passing to programs this process starts.
    EXPECT_EQ(::fcntl(f.Handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  TMemoryStream m;
  m.LoadFromFile(name);
  EXPECT_EQ(ReadAll(m), "abcd");
  // Appends, since ReadAll left the position at the end.
  m.WriteBuffer("!", 1);
  m.SaveToFile(dir / "copy.bin");
  TFileStream copy(dir / "copy.bin", fmOpenRead);
  EXPECT_EQ(ReadAll(copy), "abcd!");
}

// Opening and creating fail with different exception classes, but both messages quote the full
// path and end with the system's text for the error.
TEST(TFileStreamTest, FailuresNameTheFileAndTheReason) {
  nxtest::TTempFolder dir("nxstreams");
  const std::string missing = dir / "missing.bin";
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message, "Cannot open file \"" + missing + "\". " + SysErrorMessage(ENOENT));
  }
  const std::string nowhere = dir / "no/such/dir.bin";
  try {
    TFileStream f(nowhere, fmCreate);
    FAIL() << "created a file in a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message,
              "Cannot create file \"" + nowhere + "\". " + SysErrorMessage(ENOENT));
  }
}

}  // namespace
}  // namespace nx
