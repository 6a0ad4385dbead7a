// BLOB engines: the kind of sub-engine that keeps the bytes of a table's
// BLOB fields. A record holds a 64-bit BLOB number; the engine answers
// for stored data, for file BLOBs (the content of an external file beside
// the table, read only) and for BLOB links (a BLOB of another table, read
// through resolvers the caller hands in).
//
// Snapshot readers on several threads share one engine object: read paths
// keep no state in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Streams.h"
#include "nxsrSubEngineBase.h"

namespace nx {

using TnxBlobNr = uint64_t;

// (resolver data, table name, out length, linked BLOB number): the length
// of a linked BLOB; the answer is the operation's.
using TnxBlobLinkLengthResolver = TnxResult (*)(void* data, const std::string& tableName,
                                                uint64_t& length, TnxBlobNr linked);
// (reader data, table name, offset, stream, count, linked BLOB number):
// reads of a linked BLOB into the stream.
using TnxBlobLinkReader = TnxResult (*)(void* data, const std::string& tableName,
                                        uint64_t offset, TStream& stream, uint64_t count,
                                        TnxBlobNr linked);

inline constexpr char rsnxBlobOffsetTooLarge[] =
    "Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]";
inline constexpr char rsnxBlobTruncateTooLarge[] =
    "Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]";
inline constexpr char rsnxBlobTooBig[] = "BLOB size exceeds maximum size.";

class TnxBaseBlobEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TnxBaseBlobEngine, TnxBaseBlobDescriptor,
                                   TnxBaseBlobDescriptor*, TnxBaseTransaction*,
                                   const TnxBlockAccessList&>;
  using TException = EnxBaseBlobEngineException;
  static constexpr std::string_view KindWord = "BLOB";

  // Takes the block access of the descriptor's file.
  TnxBaseBlobEngine(TnxBaseBlobDescriptor* descriptor, const TnxBlockAccessList& accesses);

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // The BLOB descriptor's engine adjusts it.
  static void PrepareDictionary(TnxBaseTableDescriptor& table);
  static void AdjustDescriptor(TnxBaseBlobDescriptor& descriptor) { (void)descriptor; }
  static void PrepareDescriptorByName(TnxBaseBlobDescriptor& descriptor) {
    TnxBaseSubEngine::PrepareDescriptorByName<TnxBaseBlobEngine>(&descriptor);
  }
  // Nil when the table has no BLOB descriptor; a transaction means the file
  // is being created.
  static std::unique_ptr<TnxBaseBlobEngine> CreateForDictionary(TnxBaseTableDescriptor& table,
                                                                const TnxBlockAccessList& accesses,
                                                                TnxBaseTransaction* transaction);

  virtual void CreateBlob(TnxBaseTransaction* transaction, TnxBlobNr& blobNr) = 0;
  virtual void CreateBlobLink(TnxBaseTransaction* transaction, const std::string& tableName,
                              TnxBlobNr& blobNr, TnxBlobNr linked) = 0;
  // A name that would leave the table's folder is refused with 15440.
  virtual void CreateFileBlob(TnxBaseTransaction* transaction, const std::string& fileName,
                              TnxBlobNr& blobNr) = 0;
  virtual void DeleteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr) = 0;
  // True when the BLOB was empty and is deleted.
  virtual bool FreeBlobIfEmpty(TnxBaseTransaction* transaction, TnxBlobNr blobNr) = 0;
  virtual TnxResult GetBlobLength(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                  uint64_t& length, TnxBlobLinkLengthResolver resolver,
                                  void* resolverData) = 0;
  virtual bool GetFileBlobName(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                               std::string& fileName) = 0;
  virtual bool GetBlobLinkInfo(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                               std::string& tableName, TnxBlobNr& linked) = 0;
  // The bytes read go to the stream.
  virtual TnxResult ReadBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t offset,
                             uint64_t count, TStream& stream, TnxBlobLinkReader reader,
                             void* readerData) = 0;
  virtual void TruncateBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                            uint64_t newLength) = 0;
  virtual void WriteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t offset,
                         uint64_t count, const void* buffer) = 0;
  virtual void EndTransaction(TnxBaseTransaction* transaction) { (void)transaction; }

  // The external file's bytes from the offset to the stream (at most
  // count, fewer at the file's end), read in bounded chunks. 15440 when it
  // cannot be opened (or its name would leave the table's folder), 15441
  // when a read fails, 15442 when closing fails; 0 else.
  TnxResult ReadFileBlob(const std::string& fileName, uint64_t offset, TStream& stream,
                         uint64_t count) const;
  TnxResult GetFileBlobSize(const std::string& fileName, uint64_t& size) const;
  // For a file BLOB or a link: true, with the length (the file's size, or
  // the resolver's answer) and the result; false for stored data.
  bool GetExternalBlobLength(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t& length,
                             TnxBlobLinkLengthResolver resolver, void* resolverData,
                             TnxResult& result);

  // A stored file BLOB name as a path inside the table's folder: "\" reads
  // as "/"; absolute, drive and UNC names and ".." components are refused
  // with 15440.
  std::string ConfinedFileBlobPath(const std::string& fileName) const;
  // The same check for a name about to be stored (15440).
  static void CheckFileBlobName(const std::string& fileName);

  TnxBlockAccess& BlockAccess;
};

}  // namespace nx
