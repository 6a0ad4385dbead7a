// Storage descriptors: the files that make up a table and their block
// sizes, and which registered engine keeps each kind of data (stream,
// records, record compression, heaps, BLOBs, the auto-increment value) in
// which file. The storage engines are found by these engine names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsdDataDictionaryItem.h"

namespace nx {

// The engine name every kind of storage defaults to.
inline constexpr std::string_view nxDefaultEngineName = "nx1xDefault";
// The record compression engine's default.
inline constexpr std::string_view nxDefaultCompressionEngineName = "Smart";

// Block size codes 0..4 stand for 4096..65536 bytes.
inline constexpr uint8_t nxMaxBlockSizeCode = 4;
constexpr int32_t nxBlockSizeBytes(uint8_t code) noexcept { return 4096 << code; }

// ------------------------------------------------------------------ files

class TnxFileDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxFileDescriptor, EnxFileDescriptorException)

public:
  explicit TnxFileDescriptor(TnxDictionaryItem* owner);
  // The creating operation of the family (TnxFileDescriptor without Cls).
  static std::unique_ptr<TnxFileDescriptor> Create(TnxDictionaryItem* owner,
                                                   std::string_view extension,
                                                   const TnxItemClass* cls = nullptr);

  const std::string& Extension() const noexcept { return FExtension; }
  const std::string& Description() const noexcept { return FDescription; }
  uint8_t BlockSizeIndex() const noexcept { return FBlockSizeIndex; }
  int32_t InitialSize() const noexcept { return FInitialSize; }
  int32_t GrowSize() const noexcept { return FGrowSize; }
  int32_t FileNumber() const noexcept { return FFileNumber; }

  void SetDescription(std::string_view description);
  void SetInitialSize(int32_t blocks);
  void SetGrowSize(int32_t blocks);
  // A code above 4 raises 10004.
  void SetBlockSizeIndex(uint8_t code);
  // 10004 "%d is not a valid BlockSize" for a size that has no code.
  void SetBlockSize(int32_t bytes);
  int32_t GetBlockSizeBytes() const noexcept { return nxBlockSizeBytes(FBlockSizeIndex); }
  // The owning dictionary's usable bytes for the file's code; 8712
  // without a dictionary above.
  int32_t GetUsableBlockSize() const;
  // Kept by the files descriptor.
  void SetFileNumber(int32_t number) noexcept { FFileNumber = number; }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create.
  virtual void InitFile(std::string_view extension);

private:
  std::string FExtension;
  std::string FDescription;
  uint8_t FBlockSizeIndex = 0;
  int32_t FInitialSize = 4;
  int32_t FGrowSize = 1;
  int32_t FFileNumber = 0;
};

class TnxFilesDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxFilesDescriptor, EnxFilesDescriptorException)

public:
  explicit TnxFilesDescriptor(TnxDictionaryItem* owner);
  ~TnxFilesDescriptor() override;
  static std::unique_ptr<TnxFilesDescriptor> Create(TnxDictionaryItem* owner,
                                                    const TnxItemClass* cls = nullptr);

  int32_t FileCount() const noexcept { return static_cast<int32_t>(FFiles.size()); }
  // 9999 "Index out of bounds: %d" for a bad index.
  TnxFileDescriptor& File(int32_t index) const;
  // The first file's extension must be empty, every later one an
  // identifier not used yet (10042, 10009).
  TnxFileDescriptor& AddFile(std::string_view extension, uint8_t blockSizeCode = 0,
                             const TnxItemClass* cls = nullptr,
                             std::string_view description = {});
  // Without regard to case; -1 when none.
  int32_t IndexOfExtension(std::string_view extension) const;
  void NotifyFileListeners(int32_t phase, int32_t oldNumber, int32_t newNumber);
  virtual void Clear(bool notify);

  TnxNumberListeners* GetNumberListeners() noexcept override { return &FListeners; }
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void FreeFiles() noexcept;

  std::vector<std::unique_ptr<TnxFileDescriptor>> FFiles;
  TnxNumberListeners FListeners{TnxNumberKind::nkFile};
};

// -------------------------------------------------- engine-name descriptors

// What the stream, record, BLOB and auto-increment descriptors share: the
// name of the header section under which their engine keeps its state
// (given at creation, never streamed).
class TnxSectionedDescriptor {
public:
  const std::string& HeaderSection() const noexcept { return FHeaderSection; }
  void SetHeaderSection(std::string_view section) { FHeaderSection = section; }

protected:
  ~TnxSectionedDescriptor() = default;

private:
  std::string FHeaderSection;
};

// Runs Cls's constructor (T without Cls) and gives the item its header
// section.
template <class T>
std::unique_ptr<T> nxNewSectionedItem(const TnxItemClass* cls, TnxDictionaryItem* owner,
                                      std::string_view headerSection) {
  auto item = nxNewItemOf<T>(cls, owner);
  item->SetHeaderSection(headerSection);
  return item;
}

// A descriptor that names the registered engine of its kind. Its block is
// the item block, Integer 1 and the engine name; engine names compare
// without regard to case.
class TnxEngineNamedDescriptor : public TnxDictionaryItem {
public:
  const std::string& EngineName() const noexcept { return FEngine; }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  TnxEngineNamedDescriptor(TnxDictionaryItem* owner, std::string_view defaultEngine)
      : TnxDictionaryItem(owner), FEngine(defaultEngine) {}
  void SetEngineName(std::string_view name);
  // The item block, Version and the engine name.
  void WriteEngineBlock(TnxWriter& writer, int32_t targetVersion, int32_t version) const;
  // The item block, the version (Min..Max, else 15498) and the engine name.
  int32_t ReadEngineBlock(TnxReader& reader, int32_t minVersion, int32_t maxVersion);

private:
  std::string FEngine;
};

class TnxBaseStreamDescriptor : public TnxEngineNamedDescriptor, public TnxSectionedDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseStreamDescriptor, EnxBaseStreamDescriptorException)

public:
  explicit TnxBaseStreamDescriptor(TnxDictionaryItem* owner)
      : TnxEngineNamedDescriptor(owner, nxDefaultEngineName) {}
  static std::unique_ptr<TnxBaseStreamDescriptor> Create(TnxDictionaryItem* owner,
                                                         std::string_view headerSection,
                                                         const TnxItemClass* cls = nullptr) {
    return nxNewSectionedItem<TnxBaseStreamDescriptor>(cls, owner, headerSection);
  }

  const std::string& StreamEngine() const noexcept { return EngineName(); }
  void SetStreamEngine(std::string_view name) { SetEngineName(name); }
};

class TnxBaseBlockHeapDescriptor : public TnxEngineNamedDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseBlockHeapDescriptor, EnxBaseBlockHeapDescriptorException)

public:
  explicit TnxBaseBlockHeapDescriptor(TnxDictionaryItem* owner)
      : TnxEngineNamedDescriptor(owner, nxDefaultEngineName) {}

  const std::string& BlockHeapEngine() const noexcept { return EngineName(); }
  void SetBlockHeapEngine(std::string_view name) { SetEngineName(name); }
};

class TnxBaseRecordCompressionDescriptor : public TnxEngineNamedDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseRecordCompressionDescriptor,
                           EnxBaseRecordCompressionDescriptorException)

public:
  explicit TnxBaseRecordCompressionDescriptor(TnxDictionaryItem* owner)
      : TnxEngineNamedDescriptor(owner, nxDefaultCompressionEngineName) {}

  const std::string& RecordCompressionEngine() const noexcept { return EngineName(); }
  void SetRecordCompressionEngine(std::string_view name) { SetEngineName(name); }
};

class TnxBaseHeapDescriptor : public TnxEngineNamedDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseHeapDescriptor, EnxBaseHeapDescriptorException)

public:
  explicit TnxBaseHeapDescriptor(TnxDictionaryItem* owner)
      : TnxEngineNamedDescriptor(owner, nxDefaultEngineName) {}
  ~TnxBaseHeapDescriptor() override;

  const std::string& HeapEngine() const noexcept { return EngineName(); }
  void SetHeapEngine(std::string_view name) { SetEngineName(name); }
  TnxBaseBlockHeapDescriptor* BlockHeapDescriptor() const noexcept { return FBlockHeap.get(); }
  // Replaces the block heap descriptor (TnxBaseBlockHeapDescriptor
  // without Cls).
  TnxBaseBlockHeapDescriptor& CreateBlockHeapDescriptor(const TnxItemClass* cls = nullptr);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // Creates a default block heap descriptor when there is none.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  std::unique_ptr<TnxBaseBlockHeapDescriptor> FBlockHeap;
};

// The number of the file an item stores into, which follows the files'
// renumbering and blocks the removal of its file.
class TnxFileBoundDescriptor {
public:
  int32_t FileNumber() const noexcept { return FFileNumber; }

protected:
  ~TnxFileBoundDescriptor() = default;
  // 9999 "Invalid file number: %d" when a files descriptor is reachable
  // and Number is outside it.
  static void CheckFileNumber(TnxDictionaryItem& item, int32_t number);
  // The number rule; Refusal is the 15502 text, formatted with the number.
  void ApplyFileNumberChange(const TnxDictionaryItem& item, std::string_view refusal,
                             int32_t phase, int32_t oldNumber, int32_t newNumber);

  int32_t FFileNumber = 0;
};

// The record, BLOB and auto-increment descriptors: an engine, a header
// section and a file. They listen to the files from creation on. Their
// block: the item block, Integer 1 (older targets) or 2, the engine name
// and, in version 2, the file number.
class TnxFileStoredDescriptor : public TnxEngineNamedDescriptor,
                                public TnxSectionedDescriptor,
                                public TnxFileBoundDescriptor {
public:
  // Checks the number against the files when they are reachable.
  void SetFileNumber(int32_t number);

  void FileNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Refusal: the 15502 text of a removal of the item's file.
  TnxFileStoredDescriptor(TnxDictionaryItem* owner, std::string_view refusal);

private:
  std::string_view FRefusal;
};

class TnxBaseRecordDescriptor : public TnxFileStoredDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseRecordDescriptor, EnxBaseRecordDescriptorException)

public:
  explicit TnxBaseRecordDescriptor(TnxDictionaryItem* owner);
  static std::unique_ptr<TnxBaseRecordDescriptor> Create(TnxDictionaryItem* owner,
                                                         std::string_view headerSection,
                                                         const TnxItemClass* cls = nullptr) {
    return nxNewSectionedItem<TnxBaseRecordDescriptor>(cls, owner, headerSection);
  }

  const std::string& RecordEngine() const noexcept { return EngineName(); }
  void SetRecordEngine(std::string_view name) { SetEngineName(name); }
};

class TnxHeapRecordDescriptor : public TnxBaseRecordDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxHeapRecordDescriptor, EnxHeapRecordDescriptorException)

public:
  explicit TnxHeapRecordDescriptor(TnxDictionaryItem* owner);
  ~TnxHeapRecordDescriptor() override;

  TnxBaseHeapDescriptor* HeapDescriptor() const noexcept { return FHeap.get(); }
  TnxBaseRecordCompressionDescriptor* RecordCompressionDescriptor() const noexcept {
    return FCompression.get();
  }
  TnxBaseHeapDescriptor& CreateHeapDescriptor(const TnxItemClass* cls = nullptr);
  TnxBaseRecordCompressionDescriptor& CreateRecordCompressionDescriptor(
      const TnxItemClass* cls = nullptr);
  void RemoveRecordCompressionDescriptor();

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  std::unique_ptr<TnxBaseHeapDescriptor> FHeap;
  std::unique_ptr<TnxBaseRecordCompressionDescriptor> FCompression;
};

class TnxBaseBlobDescriptor : public TnxFileStoredDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseBlobDescriptor, EnxBaseBlobDescriptorException)

public:
  explicit TnxBaseBlobDescriptor(TnxDictionaryItem* owner);
  static std::unique_ptr<TnxBaseBlobDescriptor> Create(TnxDictionaryItem* owner,
                                                       std::string_view headerSection,
                                                       const TnxItemClass* cls = nullptr) {
    return nxNewSectionedItem<TnxBaseBlobDescriptor>(cls, owner, headerSection);
  }

  const std::string& BlobEngine() const noexcept { return EngineName(); }
  void SetBlobEngine(std::string_view name) { SetEngineName(name); }
};

class TnxHeapBlobDescriptor : public TnxBaseBlobDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxHeapBlobDescriptor, EnxHeapBlobDescriptorException)

public:
  explicit TnxHeapBlobDescriptor(TnxDictionaryItem* owner);
  ~TnxHeapBlobDescriptor() override;

  TnxBaseHeapDescriptor* HeapDescriptor() const noexcept { return FHeap.get(); }
  TnxBaseHeapDescriptor& CreateHeapDescriptor(const TnxItemClass* cls = nullptr);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  std::unique_ptr<TnxBaseHeapDescriptor> FHeap;
};

// Its block differs: Integer 1, the engine name and the file number for
// every target.
class TnxBaseAutoIncDescriptor : public TnxFileStoredDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseAutoIncDescriptor, EnxBaseAutoIncDescriptorException)

public:
  explicit TnxBaseAutoIncDescriptor(TnxDictionaryItem* owner);
  static std::unique_ptr<TnxBaseAutoIncDescriptor> Create(TnxDictionaryItem* owner,
                                                          std::string_view headerSection,
                                                          const TnxItemClass* cls = nullptr) {
    return nxNewSectionedItem<TnxBaseAutoIncDescriptor>(cls, owner, headerSection);
  }

  const std::string& AutoIncEngine() const noexcept { return EngineName(); }
  void SetAutoIncEngine(std::string_view name) { SetEngineName(name); }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

class TnxAdvAutoIncDescriptor : public TnxBaseAutoIncDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxAdvAutoIncDescriptor, EnxAdvAutoIncDescriptorException)

public:
  explicit TnxAdvAutoIncDescriptor(TnxDictionaryItem* owner);

  int32_t InitialValue() const noexcept { return FInitialValue; }
  int32_t Step() const noexcept { return FStep; }
  void SetInitialValue(int32_t value);
  void SetStep(int32_t value);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  int32_t FInitialValue = 1;
  int32_t FStep = 1;
};

// What a table descriptor offers its fields: the BLOB and auto-increment
// descriptors, created on demand when a field of such a type is validated.
class InxTableStorageDescriptors {
public:
  virtual TnxBaseBlobDescriptor* GetBlobDescriptor() = 0;
  // Without Cls the default class (TnxHeapBlobDescriptor, section "Blob").
  virtual TnxBaseBlobDescriptor& CreateBlobDescriptor(const TnxItemClass* cls = nullptr) = 0;
  virtual TnxBaseAutoIncDescriptor* GetAutoIncDescriptor() = 0;
  // Without Cls the default class (TnxBaseAutoIncDescriptor, section
  // "AutoInc").
  virtual TnxBaseAutoIncDescriptor& CreateAutoIncDescriptor(const TnxItemClass* cls = nullptr) = 0;

protected:
  ~InxTableStorageDescriptors() = default;
};

}  // namespace nx
