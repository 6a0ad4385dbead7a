// The streams through which a cursor dataset's BLOB, memo and graphic
// fields are read and written: straight through the engine cursor in
// chunks, and a memo stream on top that converts between the stored text
// (UTF-16, or a locale's code page) and the process code page.
//
// Every open stream sits in its dataset's list, which keeps the dataset
// from moving off the record. Ending a stream is an explicit step that may
// raise (nxCloseBlobStream: the memo's text goes back, the field is marked
// modified and the dataset told); a stream that is only destroyed - dropped
// by an exception - leaves its list and does nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "DB.h"
#include "Streams.h"
#include "nxllBdeStrings.h"
#include "nxdbDataset.h"

namespace nx {

inline constexpr char rsnxNoFieldAccessWhileFiltering[] =
    "No access to field whilst DataSet is being filtered";
inline constexpr char rsnxBlobFieldReadOnly[] =
    "The field is readonly but BLOB stream is being opened for read/write access";
inline constexpr char rsnxBlobDatasetNotEditing[] =
    "The BLOB stream is being opened for read/write access but the DataSet is not being edited";
inline constexpr char rsnxNoFieldBufferAccess[] = "No access to field buffer";
inline constexpr char rsnxBlobStreamsOpen[] =
    "All BLOB streams must be freed before executing this operation";

// Bytes a stream hands the engine per call; 0 would mean one call.
inline constexpr int64_t nxBlobChunkSize = 524288;
// The engine counts BLOB positions and lengths in 31 bits.
inline constexpr int64_t nxMaxBlobPosition = INT32_MAX;

class TnxBaseBlobStream : public TStream {
public:
  ~TnxBaseBlobStream() override;

  // Ends the stream's work (may raise); afterwards the stream has left
  // its dataset and reads and writes nothing. A second call does nothing.
  void Close();
  // Cuts the BLOB at the current position.
  virtual void Truncate() = 0;

  // Nil once closed or cut loose from a dataset that went.
  TnxDataset* Dataset() const noexcept { return FDataset; }
  TField& Field() const noexcept { return *FField; }
  TBlobStreamMode Mode() const noexcept { return FMode; }

protected:
  TnxBaseBlobStream(TnxDataset& dataset, TField& field, TBlobStreamMode mode);
  // The stream's own part of Close, while it is still in the list.
  virtual void DoClose() {}
  [[noreturn]] void RaiseFieldCode(TnxErrorCode code) const;
  [[noreturn]] void RaiseFieldRes(const char* text) const;
  // Engine field number: field number - 1.
  int32_t FieldIndex() const noexcept { return FFieldIndex; }

private:
  friend class TnxDataset;
  void Unlink() noexcept;

  TnxDataset* FDataset;
  TField* FField;
  int32_t FFieldIndex;
  TBlobStreamMode FMode;
  TnxBaseBlobStream* FPrior = nullptr;
  TnxBaseBlobStream* FNext = nullptr;
};

// A BLOB of the dataset's active record, read and written through the
// engine cursor. Positions are 64-bit; the engine's are 31-bit: reads stop
// at 2^31, writes and sizes beyond it raise 15490 (never cut short).
class TnxBlobStream : public TnxBaseBlobStream {
public:
  // ReadCommitted reads the value as last committed (dsOldValue).
  TnxBlobStream(TnxDataset& dataset, TField& field, bool readCommitted, TBlobStreamMode mode);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // A position before the start raises 9998.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;
  void Truncate() override { SetSize(FPosition); }

  bool Opened() const noexcept { return FOpened; }
  bool Modified() const noexcept { return FModified; }
  int64_t ChunkSize = nxBlobChunkSize;

protected:
  void DoClose() override;

private:
  // The BLOB number in the stream's buffer; false without one.
  bool BlobNr(TnxBlobNr& blobNr) const;
  // After a failure that may come from a record changed under the stream:
  // rereads the record by its bookmark and takes its BLOB number. True
  // when the number changed, so that the request is worth repeating.
  bool Refetch(TnxResult code);
  TnxResult ReadChunk(TnxBlobNr blobNr, uint8_t* dest, uint32_t length, uint32_t& got);

  TRecordBuffer FBuffer = nullptr;
  bool FOpened = false;
  bool FReadCommitted;
  int64_t FPosition = 0;
  bool FModified = false;
};

// A BLOB of the current record of a block read, read in place from the
// block (whose entries were checked when it was loaded). Read only.
class TnxBlockModeBlobStream : public TnxBaseBlobStream {
public:
  TnxBlockModeBlobStream(TnxDataset& dataset, TField& field, TBlobStreamMode mode);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  // A position before the start raises 9998.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t) override { RaiseFieldCode(DBIERR_READONLYFLD); }
  void Truncate() override { RaiseFieldCode(DBIERR_READONLYFLD); }

private:
  std::span<const uint8_t> FData;
  int64_t FPosition = 0;
};

// The BLOB value of a record being inserted in a batch append: the
// dataset's memory stream for the field, sent with the record when it is
// posted.
class TnxBatchAppendBlobStream : public TnxBaseBlobStream {
public:
  TnxBatchAppendBlobStream(TnxDataset& dataset, TField& field, TBlobStreamMode mode);
  // Rewinds the field's stream for the post.
  ~TnxBatchAppendBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override { return FData->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    return FData->Seek(offset, origin);
  }
  int64_t Size() override { return FData->Size(); }
  void SetSize(int64_t newSize) override { FData->SetSize(newSize); }
  void Truncate() override { FData->SetSize(FData->Position()); }

protected:
  void DoClose() override { FData->SetPosition(0); }

private:
  TStream* FData;
};

// Text of a memo in the process code page over a BLOB stored as UTF-16 or
// in a locale's code page; any other BLOB passes through unchanged.
class TnxMemoBlobStream : public TnxBaseBlobStream {
public:
  TnxMemoBlobStream(TnxDataset& dataset, TField& field, std::unique_ptr<TnxBaseBlobStream> inner,
                    TBlobStreamMode mode);
  ~TnxMemoBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override { return FWork->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    return FWork->Seek(offset, origin);
  }
  int64_t Size() override { return FWork->Size(); }
  void SetSize(int64_t newSize) override;
  void Truncate() override;

  bool Converting() const noexcept { return FText != nullptr; }

protected:
  void DoClose() override;

private:
  std::unique_ptr<TnxBaseBlobStream> FInner;
  // The converted text, when converting; else the work stream is FInner.
  std::unique_ptr<TMemoryStream> FText;
  TStream* FWork = nullptr;
  bool FIsWide = false;
  uint32_t FCodePage = 0;
  bool FModified = false;
};

// Ends Stream's work when it is one of the dataset's BLOB streams (memo
// text stored, field marked), then frees it.
void nxCloseBlobStream(std::unique_ptr<TStream>& stream);

// UTF-16 text from stored bytes; an odd last byte is no character.
std::u16string nxUtf16FromBytes(std::span<const uint8_t> bytes);

// Read the whole stream from its beginning.
std::vector<uint8_t> nxReadBlobBytes(TStream& stream);
std::string nxReadBlobText(TStream& stream);

}  // namespace nx
