/*
 * Keeps the list of sub-engine kinds and turns engine names into engine objects. Start-up fills
 * the list; preparing a dictionary then walks it, and the stream and auto-increment kinds look up
 * the descriptor's engine class in their own registries and let that class adjust the descriptor.
 * The create functions use the same registries, with the stream engine's name taken from the file
 * header and the auto-increment engine's from its descriptor. An unknown name raises the kind's
 * exception on both paths.
 */
#include "nxsrSubEngineBase.h"

#include <algorithm>

#include "nxsrBufferManagerTransaction.h"

namespace nx {

namespace {

// Filled by the storage start-up on the main thread, then only read.
std::vector<const TnxSubEngineKind*>& KindList() {
  static std::vector<const TnxSubEngineKind*> kinds;
  return kinds;
}

}  // namespace

// The address is kept, not a copy, so the entry must outlive its place in the list;
// nxSubEngineKindOf hands out static ones. Duplicates are not looked for: a kind added twice would
// be prepared twice.
void TnxBaseSubEngine::RegisterKind(const TnxSubEngineKind& kind) { KindList().push_back(&kind); }

void TnxBaseSubEngine::UnregisterKind(const TnxSubEngineKind& kind) noexcept {
  auto& kinds = KindList();
  kinds.erase(std::remove(kinds.begin(), kinds.end(), &kind), kinds.end());
  if (kinds.empty()) kinds.shrink_to_fit();
}

std::vector<const TnxSubEngineKind*> TnxBaseSubEngine::EngineKinds() { return KindList(); }

void TnxBaseSubEngine::PrepareDictionaryForAllKinds(TnxBaseTableDescriptor& table) {
  // A kind that throws ends the walk, with the changes of earlier kinds left in the descriptor.
  // With two nested tables, all kinds run on the outer table, then on Table(0) and whatever it
  // nests, then on Table(1).
  for (const TnxSubEngineKind* kind : KindList()) kind->PrepareDictionary(table);
  TnxTablesDescriptor& nested = table.TablesDescriptor();
  for (int32_t i = 0; i < nested.TableCount(); ++i) PrepareDictionaryForAllKinds(nested.Table(i));
}

void nxMarkTransactionCorrupt(TnxBaseTransaction* transaction) noexcept {
  if (transaction) transaction->MarkCorrupt();
}

TnxBlockAccess& nxSubEngineBlockAccess(const TnxBlockAccessList& accesses, int32_t fileNumber) {
  // With two accesses, 0 and 1 pass if their slots are filled, while -1 and 2 raise the error, as
  // does an empty slot.
  if (fileNumber < 0 || size_t(fileNumber) >= accesses.size() || !accesses[size_t(fileNumber)])
    throw EnxBaseSubEngineException::CreateByCodeFmt(DBIERR_INVALIDDESCNUM,
                                                     "Invalid file number: %d", fileNumber);
  return *accesses[size_t(fileNumber)];
}

// ------------------------------------------------------------------ streams

TnxClassRegistry* TnxBaseStreamEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseStreamEngine::PrepareDictionary(TnxBaseTableDescriptor& table) {
  // The stream descriptor is reached through TnxDataDictionary, so a table of another type is
  // passed over without an error.
  if (auto* dictionary = dynamic_cast<TnxDataDictionary*>(&table))
    PrepareDescriptorByName<TnxBaseStreamEngine>(dictionary->StreamDescriptor());
}

void TnxBaseStreamEngine::AttachDescriptor(TnxBaseStreamDescriptor& descriptor) {
  FOwnerID = descriptor.ItemID();
}

std::unique_ptr<TnxBaseStreamEngine> TnxBaseStreamEngine::CreateForDescriptor(
    TnxBaseStreamDescriptor* descriptor, TnxBlockAccess& mainAccess,
    TnxBaseTransaction* transaction) {
  // The engine name comes from block 0, read on the file's first access.
  if (!mainAccess.File.HeaderAccessFactory) mainAccess.OpenHeader(transaction, false);
  return GetEngineClass<TnxBaseStreamEngine>(mainAccess.File.StreamEngineName)
      .Create(descriptor, transaction, mainAccess);
}

std::unique_ptr<TnxBaseStreamEngine> TnxBaseStreamEngine::CreateForDictionary(
    TnxDataDictionary& dictionary, TnxBlockAccess& mainAccess, TnxBaseTransaction* transaction) {
  return CreateForDescriptor(dictionary.StreamDescriptor(), mainAccess, transaction);
}

void TnxBaseStreamEngine::AttachDictionary(TnxBaseStreamEngine& engine,
                                           TnxDataDictionary& dictionary) {
  // The dictionary is itself a stream of the file, so the engine that reads it has to exist before
  // its descriptor does; until this call it may carry owner ID 0.
  if (TnxBaseStreamDescriptor* descriptor = dictionary.StreamDescriptor())
    engine.AttachDescriptor(*descriptor);
}

// ------------------------------------------------------------ auto-increment

TnxBaseAutoIncEngine::TnxBaseAutoIncEngine(TnxBaseAutoIncDescriptor* descriptor,
                                           const TnxBlockAccessList& accesses)
    : TnxBaseSubEngine(descriptor ? descriptor->ItemID() : 0),
      BlockAccess(nxSubEngineBlockAccess(accesses, descriptor ? descriptor->FileNumber() : 0)) {}

TnxClassRegistry* TnxBaseAutoIncEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseAutoIncEngine::PrepareDictionary(TnxBaseTableDescriptor& table) {
  PrepareDescriptorByName<TnxBaseAutoIncEngine>(table.AutoIncDescriptor());
}

std::unique_ptr<TnxBaseAutoIncEngine> TnxBaseAutoIncEngine::CreateForDictionary(
    TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
    TnxBaseTransaction* transaction) {
  TnxBaseAutoIncDescriptor* descriptor = table.AutoIncDescriptor();
  if (!descriptor) return nullptr;
  return GetEngineClass<TnxBaseAutoIncEngine>(descriptor->AutoIncEngine())
      .Create(descriptor, transaction, accesses);
}

}  // namespace nx
