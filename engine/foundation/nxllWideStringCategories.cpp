/*
 * Turns the category resource into a paged lookup table and answers which categories a UTF-16 code
 * unit has. The first query builds the process-wide table under a lock and publishes it through an
 * atomic pointer; later queries read that pointer without locking. The state object owns the
 * table, so the pointer has to be cleared before the table is freed.
 */
#include "nxllWideStringCategories.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "SysUtils.h"
#include "nxllSync.h"

namespace nx {

// ReadInt32 copies the resource's little-endian bytes straight into an integer, which gives the
// right number only on such a machine.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr size_t kRecordHeaderSize = 5;
constexpr size_t kRangeSize = 8;
// The class library's text for a stream that ends before a read is done.
constexpr const char* kReadErrorText = "Stream read error";

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// TnxCharacterCategoryTable

std::unique_ptr<TnxCharacterCategoryTable> TnxCharacterCategoryTable::Build(
    std::span<const uint8_t> resource) {
  std::unique_ptr<TnxCharacterCategoryTable> table(new TnxCharacterCategoryTable);
  size_t pos = 0;
  while (pos < resource.size()) {
    if (resource.size() - pos < kRecordHeaderSize) throw EReadError(kReadErrorText);
    const uint8_t number = resource[pos];
    const int32_t count = ReadInt32(resource.data() + pos + 1);
    pos += kRecordHeaderSize;
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 20 bytes
    // left there is room for 20 / 8 = 2 ranges, so a count of 3 raises.
    if (count < 0 || size_t(count) > (resource.size() - pos) / kRangeSize)
      throw EReadError(kReadErrorText);
    const uint8_t* ranges = resource.data() + pos;
    pos += size_t(count) * kRangeSize;
    // A number beyond the last category is read past but marks nothing.
    if (number >= nxCharacterCategoryCount) continue;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t first = ReadInt32(ranges + i * kRangeSize);
      const int32_t last = ReadInt32(ranges + i * kRangeSize + 4);
      // Supplementary code points are only ever tested as their two code
      // units, and negative ones are no code points at all.
      const int32_t from = std::max(first, 0);
      // A range $FFF0..$10010 is cut to $FFF0..$FFFF, while $10000..$10010 ends up with its start
      // above its end and is skipped below.
      const int32_t to = std::min(last, 0xFFFF);
      if (from > to) continue;
      table->Mark(uint32_t(from), uint32_t(to), TnxCharacterCategory(number));
    }
  }
  return table;
}

void TnxCharacterCategoryTable::Mark(uint32_t first, uint32_t last,
                                     TnxCharacterCategory c) {
  // The counter is wider than a code unit, so it can step past $FFFF and end the loop; 16 bits
  // would wrap to 0.
  for (uint32_t cp = first; cp <= last; ++cp) {
    std::unique_ptr<TPage>& page = FPages[cp >> 8];
    if (!page) page = std::make_unique<TPage>();
    (*page)[cp & 0xFF].Include(c);
  }
}

// ---------------------------------------------------------------------------
// The process-wide table

namespace {

// Non-null once built; the table never changes afterwards, so lookups read
// it without a lock.
constinit std::atomic<const TnxCharacterCategoryTable*> GTable{nullptr};

struct TCategoryState {
  TnxPadlock Padlock;
  std::unique_ptr<TnxCharacterCategoryTable> Table;
  std::optional<std::span<const uint8_t>> Resource;
  std::atomic<int> LoadCount{0};

  // This body runs before the members are destroyed, so the pointer is already null when the table
  // goes.
  ~TCategoryState() { GTable.store(nullptr); }
};

TCategoryState& State() {
  static TCategoryState state;
  return state;
}

}  // namespace

void nxLoadCharacterCategories() {
  if (GTable.load(std::memory_order_acquire)) return;
  TCategoryState& state = State();
  std::lock_guard<TnxPadlock> lock(state.Padlock);
  // Another thread may have finished the build while this one waited for the lock.
  if (GTable.load(std::memory_order_relaxed)) return;
  state.LoadCount.fetch_add(1);
  // If Build throws, neither the owner nor the pointer has been set and the guard frees the lock,
  // but the attempt has been counted.
  state.Table = TnxCharacterCategoryTable::Build(
      state.Resource ? *state.Resource : nxCharacterCategoriesResource());
  GTable.store(state.Table.get(), std::memory_order_release);
}

bool nxCharInCategories(char16_t codeUnit,
                        const TnxCharacterCategories& categories) {
  const TnxCharacterCategoryTable* table = GTable.load(std::memory_order_acquire);
  if (!table) {
    nxLoadCharacterCategories();
    table = GTable.load(std::memory_order_acquire);
  }
  return table->CharInCategories(codeUnit, categories);
}

namespace nxCharacterCategoriesTest {

int LoadCount() noexcept { return State().LoadCount.load(); }

bool IsLoaded() noexcept { return GTable.load() != nullptr; }

void Reset(std::optional<std::span<const uint8_t>> resource) {
  TCategoryState& state = State();
  std::lock_guard<TnxPadlock> lock(state.Padlock);
  // Cleared before the table is freed, so that the pointer does not outlive what it points to.
  GTable.store(nullptr);
  state.Table.reset();
  state.Resource = resource;
  state.LoadCount.store(0);
}

}  // namespace nxCharacterCategoriesTest

}  // namespace nx
