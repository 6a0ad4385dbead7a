/*
 * Recycles token memory through per-thread lists of spare blocks, and creates the table-side and
 * cursor-side full-text engines by derived class name. Deleting a token parks its block on the
 * current thread's list, and the next token made on that thread takes it back; the general heap
 * serves whatever the list cannot. A cursor engine is created from an existing table engine, so
 * the table side has to come first.
 */
#include "nxsrFulltextEngineBase.h"

#include <new>
#include <utility>

namespace nx {

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// A thread's spare token blocks, freed with the thread.
class TnxTokenFreeList {
public:
  ~TnxTokenFreeList() {
    while (FHead) ::operator delete(std::exchange(FHead, FHead->Next));
  }
  void* Take() noexcept {
    if (!FHead) return nullptr;
    --FCount;
    // The link is read before the head moves on, so the caller may overwrite the whole block.
    return std::exchange(FHead, FHead->Next);
  }
  // Makes the block the new head, with the link stored inside it, so the list itself allocates
  // nothing. Once 64 blocks are held the next one is refused and stays with the caller, which must
  // free it.
  bool Give(void* block) noexcept {
    if (FCount == kMaxCount) return false;
    ++FCount;
    FHead = new (block) TBlock{FHead};
    return true;
  }

private:
  struct TBlock {
    TBlock* Next;
  };
  static constexpr int32_t kMaxCount = 64;
  TBlock* FHead = nullptr;
  int32_t FCount = 0;
};

thread_local TnxTokenFreeList tlsTokenFreeList;
#endif

}  // namespace

void* TnxToken::operator new(size_t size) {
#if !defined(__SANITIZE_ADDRESS__)
  // Listed blocks all have exactly this size, so a request of another size must go to the heap.
  if (size == sizeof(TnxToken))
    if (void* block = tlsTokenFreeList.Take()) return block;
#endif
  return ::operator new(size);
}

void TnxToken::operator delete(void* block, size_t size) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
  if (size == sizeof(TnxToken) && tlsTokenFreeList.Give(block)) return;
#endif
  ::operator delete(block, size);
}

TnxClassRegistry* TnxBaseFulltextTableEngine::GetClassRegistry() noexcept {
  // Built on the first call, so a caller running during static initialisation still finds it
  // constructed.
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseFulltextTableEngine> TnxBaseFulltextTableEngine::CreateForDictionary(
    const TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
    TnxBaseTransaction* transaction, TnxBaseIndicesEngine* mainIndices) {
  TnxFulltextDescriptor* descriptor = nxFindFulltextDescriptor(table);
  if (!descriptor) return nullptr;
  return CreateForDescriptor(*descriptor, transaction, mainIndices, accesses);
}

std::unique_ptr<TnxBaseFulltextTableEngine> TnxBaseFulltextTableEngine::CreateForDescriptor(
    TnxFulltextDescriptor& descriptor, TnxBaseTransaction* transaction,
    TnxBaseIndicesEngine* mainIndices, const TnxBlockAccessList& accesses) {
  return nxGetRegisteredClass<TnxBaseFulltextTableEngine>(
             nxFulltextEngineWord, nxFulltextTableEngineName(descriptor.ClassName()))
      .Create(descriptor, transaction, mainIndices, accesses);
}

TnxClassRegistry* TnxBaseFulltextCursorEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseFulltextCursorEngine> TnxBaseFulltextCursorEngine::CreateForTableEngine(
    TnxBaseFulltextTableEngine* tableEngine, InxFulltextBlobCursor* cursor) {
  if (!tableEngine) return nullptr;
  return nxGetRegisteredClass<TnxBaseFulltextCursorEngine>(
             nxFulltextEngineWord, nxFulltextCursorEngineName(tableEngine->ClassName()))
      .Create(*tableEngine, cursor);
}

}  // namespace nx
