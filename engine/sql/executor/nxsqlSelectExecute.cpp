#include "nxsqlSelectExecute.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nxllBdeStrings.h"
#include "nxllTypes.h"
#include "nxllUtils.h"
#include "nxsdKeyEngineBase.h"
#include "nxsdKeyEngineComp.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsqlBlock.h"
#include "nxsqlBuiltinFunc.h"
#include "nxsqlCP.h"
#include "nxsqlCPIn.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsqlMemoryResult.h"
#include "nxsqlOrderItems.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlTableExp.h"
#include "nxsqlLiveCursor.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTableRef.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// A name matches a qualified result name only whole: equal, or the part
// after a point ("t.a" answers "a", "Last_Name" does not).
bool EndsWithQualified(std::string_view resultName, std::string_view name) {
  const std::string upper = Upper(resultName);
  // Appended: g++ 12 at -O3 warns of a literal added to a temporary string.
  const std::string tail = std::string(".").append(Upper(name));
  return upper.size() >= tail.size() && upper.compare(upper.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Unquoted(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '"') out += c;
  return out;
}

// The trimmed SQL text of a result column's lone column reference, empty
// when the column is an expression.
std::string LoneColumnText(const TnxColumn& column) {
  auto* expression = nxSqlAsSimpleExpression(column.Node());
  if (!expression || expression->TermCount() != 1 || expression->GetTerm(0)->FactorCount() != 1)
    return {};
  TnxSqlFieldRef* ref = column.GetFieldRef();
  if (!ref) return {};
  std::string tableName, columnName;
  if (!expression->GetColumnNames(tableName, columnName)) return {};
  return tableName.empty() ? columnName : tableName + "." + columnName;
}

// An ORDER BY column's name without quotes, split at the first point.
void SplitOrderName(const TnxSqlOrderColumn& column, std::string& qualifier,
                    std::string& name) {
  qualifier = Unquoted(column.GetTableName());
  name = Unquoted(column.GetColumnName());
  if (qualifier.empty()) {
    if (const size_t point = name.find('.'); point != std::string::npos) {
      qualifier = name.substr(0, point);
      name.erase(0, point + 1);
    }
  }
}

// The result column an ORDER BY name stands for, or -1.
int32_t FindResultColumn(TnxSqlSELECT& select, std::string_view qualifier,
                         std::string_view columnName) {
  const TnxColumnList& columns = select.Columns();
  const std::string full =
      qualifier.empty() ? std::string(columnName) : std::string(qualifier) + "." + std::string(columnName);
  for (int32_t i = 0; i < columns.GetCount(); ++i)
    if (SameName(columns.GetItem(i).GetName(), full)) return i;
  if (!qualifier.empty()) {
    for (int32_t i = 0; i < columns.GetCount(); ++i)
      if (SameName(LoneColumnText(columns.GetItem(i)), full)) return i;
    // The FROM item the qualifier names (alias or table name).
    int32_t entry = -1;
    if (int32_t position = -1; select.NameIndex().Find(std::string(qualifier), position))
      entry = int32_t(intptr_t(select.NameIndex().Objects(position)));
    if (entry >= 0 && entry < select.TableList().GetCount()) {
      const TnxInternalTableRef& ref = select.TableList().GetItem(entry);
      const std::string tableName = ref.TableRef() ? ref.TableRef()->GetTableName() : ref.Name();
      for (int32_t i = 0; i < columns.GetCount(); ++i) {
        const std::string text = LoneColumnText(columns.GetItem(i));
        if (SameName(text, tableName + "." + std::string(columnName)) ||
            SameName(text, std::string(qualifier) + "." + std::string(columnName)))
          return i;
      }
      // A column of the qualified table shown under its own name.
      for (int32_t i = 0; i < columns.GetCount(); ++i) {
        const TnxColumn& column = columns.GetItem(i);
        if (SameName(column.GetName(), columnName) && !LoneColumnText(column).empty() &&
            (SameName(LoneColumnText(column), columnName) ||
             EndsWithQualified(LoneColumnText(column), columnName)))
          return i;
      }
    }
    return -1;
  }
  for (int32_t i = 0; i < columns.GetCount(); ++i)
    if (EndsWithQualified(columns.GetItem(i).GetName(), columnName)) return i;
  return -1;
}

bool IsTextType(TnxFieldType type) {
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString;
}

TnxNullBehaviour KeyNulls(TnxSqlNullBehaviour behaviour) {
  switch (behaviour) {
    case nxnbNullsLast: return nbBottom;
    case nxnbNullsAsAscend: return nbAsAscend;
    case nxnbNoNulls: return nbFilterNull;
    case nxnbNullsOnly: return nbFilterNonNull;
    default: return nbTop;
  }
}

std::unique_ptr<TnxIndexDescriptor> OrderByFactory(TnxSqlTableProxy& table, void* data, bool,
                                                   bool) {
  return nxSqlOrderByIndex(*static_cast<TnxSqlSELECT*>(data), table);
}

// SYSTEM_ROW# alone in the first result column.
bool NumbersRows(TnxSqlSELECT& select) {
  if (select.Columns().GetCount() == 0) return false;
  auto* expression = nxSqlAsSimpleExpression(select.Columns().GetItem(0).Node());
  if (!expression || expression->TermCount() != 1 || expression->GetTerm(0)->FactorCount() != 1)
    return false;
  TnxSqlFac* first = expression->GetTerm(0)->GetFactor(0);
  TnxSqlFacFunc* factor = first ? first->AsFacFunc() : nullptr;
  return factor && dynamic_cast<TnxSqlsfSystemRow*>(factor->Func.get());
}

// The statements whose queries run more than once per execution, by their
// persisted class names.
constexpr std::string_view kSelectRepeatingAncestors[] = {
    "TnxSqlCREATEFUNC", "TnxSqlCREATEPROC", "TnxSqlCREATETRIGGER", "TnxSqlWHILE", "TnxSqlREPEAT"};
constexpr std::string_view kSelectReEvaluatingAncestors[] = {"TnxSqlWHILE", "TnxSqlREPEAT",
                                                             "TnxSqlSETStatement"};

// Asked per evaluation of a sub-query: the class object's persisted name,
// without a string per node.
template <size_t N>
bool SelectHasAncestorOf(const TnxSqlNode& node, const std::string_view (&classNames)[N]) {
  for (const TnxSqlNode* up = node.Parent(); up; up = up->Parent()) {
    const std::string_view name = up->NodeClass().ClassName();
    for (std::string_view className : classNames)
      if (name == className) return true;
  }
  return false;
}

// A count of rows grown by more, held at the largest int32.
int32_t SelectAddRows(int32_t count, int32_t more) {
  const int64_t sum = int64_t(count) + int64_t(more);
  return sum > INT32_MAX ? INT32_MAX : int32_t(sum);
}

// The sort's vectors start in the rooms the thread kept from its last sort
// (up to the seen set's kept bytes each).
struct TSortOrderTag;
struct TSortPrefixTag;
struct TSortSpareTag;
template <class TTag, class T>
using TKeptVector = TnxKeptVector<TTag, T, TnxSqlSeenRecords::kKeptBytes>;

// TOP n with an ORDER BY no index serves: only the rows that can still be
// among the first start + n are kept while the builder runs, in a heap
// whose top is the worst of them. Rows equal on the key keep the order
// they came in, so that the pages of a TOP n, s series neither overlap nor
// miss a row.
class TnxSqlTopRows final : public TnxSqlRowSink {
public:
  // Rows, and memory for them and their keys, worth keeping: near the
  // whole input a heap gains nothing over the sort of every row.
  static constexpr int64_t kMaxRows = 1 << 16;
  static constexpr int64_t kBudget = int64_t(32) << 20;

  // Nil when the rows cannot be kept in memory (large objects, a key the
  // engine refuses, or more than the budget).
  static std::unique_ptr<TnxSqlTopRows> TryCreate(TnxSqlSELECT& select, TnxSqlTableProxy& result,
                                                  int64_t keep) {
    if (keep > kMaxRows) return nullptr;
    for (int32_t i = 0; i < result.GetFieldCount(); ++i)
      if (nxSqlIsLargeObjectType(result.GetField(i).FieldType())) return nullptr;
    std::unique_ptr<TnxIndexDescriptor> order = nxSqlOrderByIndex(select, result);
    if (!order) return nullptr;
    std::unique_ptr<TnxSqlMergeKey> key;
    try {
      key = std::make_unique<TnxSqlMergeKey>(result, *order);
    } catch (const EnxBaseException&) {
      return nullptr;
    }
    const int64_t width = int64_t(result.RecordLength()) + key->Engine().KeyLength();
    if (keep > kBudget / std::max<int64_t>(width, 1)) return nullptr;
    return std::unique_ptr<TnxSqlTopRows>(new TnxSqlTopRows(std::move(key), result, keep));
  }

  void TakeRow(TnxSqlTableProxy& table) override {
    TnxBaseKeyEngine& engine = FKey->Engine();
    // Rows the ORDER BY's null clause leaves out never reach the result.
    if (engine.BuildKey(table.RecordBuffer(), FScratch.data(), false, 0) != 0) return;
    const uint64_t arrival = FArrivals++;
    size_t slot = FHeap.size();
    if (slot == FKeep) {
      if (FKeep == 0 || Compare(FScratch.data(), Key(FHeap.front())) >= 0) return;
      std::pop_heap(FHeap.begin(), FHeap.end(), Worse());
      slot = FHeap.back();
      FHeap.pop_back();
    }
    std::memcpy(Key(slot), FScratch.data(), FKeyLength);
    std::memcpy(Record(slot), table.RecordBuffer(), FRecordLength);
    FArrival[slot] = arrival;
    FHeap.push_back(slot);
    std::push_heap(FHeap.begin(), FHeap.end(), Worse());
  }

  // Inserts the kept rows from the 0-based position Skip on into the
  // table, in order.
  void Flush(TnxSqlTableProxy& table, int64_t skip) {
    std::sort_heap(FHeap.begin(), FHeap.end(), Worse());
    for (size_t i = size_t(skip); i < FHeap.size(); ++i) {
      const size_t slot = FHeap[i];
      table.InitRecordBuffer();
      std::memcpy(table.RecordBuffer(), Record(slot), FRecordLength);
      table.InsertRecord(false);
    }
    FHeap.clear();
  }

private:
  TnxSqlTopRows(std::unique_ptr<TnxSqlMergeKey> key, TnxSqlTableProxy& result, int64_t keep)
      : FKey(std::move(key)), FKeep(size_t(keep)), FKeyLength(FKey->Engine().KeyLength()),
        FRecordLength(size_t(result.RecordLength())), FScratch(FKeyLength) {
    // Grown as rows come: TOP may well exceed the rows there are.
    FHeap.reserve(std::min<size_t>(FKeep, 4096));
  }

  int32_t Compare(const uint8_t* a, const uint8_t* b) const {
    return FKey->Engine().CompareKeys(a, b, FKey->FieldCount(), 0);
  }
  uint8_t* Key(size_t slot) {
    if (FKeys.size() < (slot + 1) * FKeyLength) {
      FKeys.resize((slot + 1) * FKeyLength);
      FRecords.resize((slot + 1) * FRecordLength);
      FArrival.resize(slot + 1);
    }
    return FKeys.data() + slot * FKeyLength;
  }
  uint8_t* Record(size_t slot) { return FRecords.data() + slot * FRecordLength; }
  // The heap's order: the later of two rows by key, then by arrival.
  struct TWorse {
    TnxSqlTopRows* Self;
    bool operator()(size_t a, size_t b) const {
      const int32_t order = Self->Compare(Self->Key(a), Self->Key(b));
      return order != 0 ? order < 0 : Self->FArrival[a] < Self->FArrival[b];
    }
  };
  TWorse Worse() { return TWorse{this}; }

  std::unique_ptr<TnxSqlMergeKey> FKey;
  size_t FKeep;
  size_t FKeyLength, FRecordLength;
  std::vector<uint8_t> FScratch, FKeys, FRecords;
  std::vector<uint64_t> FArrival;
  std::vector<size_t> FHeap;
  uint64_t FArrivals = 0;
};

// DISTINCT: a row the same byte for byte as one already taken is dropped
// as the builder makes it. While the seen set remembers every row, the rows
// stay there instead of going into the result one by one. At the end, when
// they are plain and no two of them share a key of the distinct copy's
// sort, they are exactly the rows that copy would keep: they go into the
// result in its order and the copy is left out. Otherwise they go in as
// they came and the copy follows, as it does once the set is full.
//
// When the first rows are all different, the rows after them are kept as
// they come, not looked up: the sort at the end, which orders them anyway,
// drops the repeats then. A set that fills, or rows that cannot be sorted,
// lose their repeats through the set first.
class TnxSqlDistinctRows final : public TnxSqlRowSink {
public:
  static std::unique_ptr<TnxSqlDistinctRows> TryCreate(TnxSqlTableProxy& result) {
    std::unique_ptr<TnxSqlSeenRecords> seen = TnxSqlSeenRecords::TryCreate(result);
    if (!seen) return nullptr;
    return std::unique_ptr<TnxSqlDistinctRows>(new TnxSqlDistinctRows(std::move(seen), result));
  }

  // A repeat, the usual row of a DISTINCT, costs the lookup and a flag:
  // the rest is out of line.
  void TakeRow(TnxSqlTableProxy& table) override {
    if (FAppending) {
      AppendRow(table);
    } else if (FSeen->Add(table.RecordBuffer())) {
      NewRow(table);
    } else {
      FLookUpOnly = true;
    }
  }

  // After the build, inside its transaction: true when the table then
  // holds the distinct rows in the distinct copy's order.
  bool Finish(TnxSqlTableProxy& table) {
    if (!FHeld) return false;
    FHeld = false;
    // More rows with their repeats than the sort takes: without them.
    if (FAppending && FSeen->Count() > kSortRows) Index();
    TKeptVector<TSortOrderTag, uint32_t> keptOrder;
    std::vector<uint32_t>& order = keptOrder.Items;
    FPlain.Check(FSeen->Record(0), FSeen->RecordLength(), FSeen->Count());
    const bool sorted = FPlain.Plain() && SortHeld(table, order);
    // Unsorted, the rows go in as they first came, each once. Either way
    // the set is done with lookups: its rows go in from where they lie.
    if (sorted)
      FSeen->Arrange(order);
    else
      Index();
    FSeen->InsertInPlace(table);
    return sorted;
  }

  // After a Finish that answered true: the held rows, in their order.
  void HandOver(TnxSqlResultImages& images) { images.Records = std::move(FSeen); }

private:
  // The sort's working set at most: a key prefix and a number per row.
  static constexpr size_t kSortBudget = TnxSqlSeenRecords::kBudget;
  static constexpr size_t kSortRows =
      kSortBudget / (sizeof(TnxSortPrefix) + 2 * sizeof(uint32_t));
  // Rows looked up in the set before the rest may be appended.
  static constexpr size_t kLookedUp = 4096;

  TnxSqlDistinctRows(std::unique_ptr<TnxSqlSeenRecords> seen, TnxSqlTableProxy& result)
      : FSeen(std::move(seen)), FPlain(result) {}

  // The held rows' numbers in the order of the distinct copy's sort (every
  // column ascending, NULLs first, texts case-sensitive); false when two
  // rows share a key, which the copy would have to judge. The rows go in
  // order of their key prefixes a byte at a time, least significant first
  // (bytes every row shares passed over), and only rows with one prefix
  // are compared: a few passes over the numbers instead of a comparison
  // sort of every row.
  bool SortHeld(TnxSqlTableProxy& table, std::vector<uint32_t>& order) {
    const size_t count = FSeen->Count();
    if (count > kSortRows) return false;
    std::unique_ptr<TnxSqlMergeKey> key;
    try {
      key = std::make_unique<TnxSqlMergeKey>(
          table, *TnxSqlTableProxy::BuildIndexOnAllFields(table, nullptr, false, true));
    } catch (const EnxBaseException&) {
      return false;
    }
    TnxBaseKeyEngine& engine = key->Engine();
    order.resize(count);
    for (size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
    // Without prefixes every row ties until compared: none are made.
    TKeptVector<TSortPrefixTag, TnxSortPrefix> keptPrefixes;
    std::vector<TnxSortPrefix>& prefixes = keptPrefixes.Items;
    if (engine.HasSortPrefix() && count > 0) {
      // Made as they are computed: not cleared first, only to be written
      // over. An engine of its own compare makes its own prefixes.
      prefixes.reserve(count);
      if (const auto* comp = dynamic_cast<const TnxCompKeyEngine*>(&engine);
          comp && typeid(*comp) == typeid(TnxCompKeyEngine)) {
        comp->RecordSortPrefixes(FSeen->Record(0), FSeen->RecordLength(), count, prefixes);
      } else {
        for (size_t i = 0; i < count; ++i)
          prefixes.push_back(engine.RecordSortPrefix(FSeen->Record(i)));
      }
      // Prefixes known to differ all the way leave nothing to compare.
      if (SortByPrefix(prefixes, order)) return true;
    }
    const auto samePrefix = [&](uint32_t a, uint32_t b) {
      return prefixes.empty() || prefixes[a] == prefixes[b];
    };
    uint32_t steps = 0;
    const auto compare = [&](uint32_t a, uint32_t b) {
      if (++steps % 1024 == 0) nxCheckOperationTimeout();
      return engine.CompareRecordKeys(FSeen->Record(a), FSeen->Record(b));
    };
    // Appended rows may repeat: a row the same byte for byte as the one
    // before it goes. Kept numbers move down over those; a place is written
    // only once read.
    const size_t length = FSeen->RecordLength();
    size_t kept = 0;
    for (size_t first = 0; first < count;) {
      size_t end = first + 1;
      while (end < count && samePrefix(order[end], order[first])) ++end;
      if (end - first > 1) {
        std::sort(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(end),
                  [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
        order[kept++] = order[first];
        for (size_t i = first + 1; i < end; ++i) {
          if (compare(order[i - 1], order[i]) == 0) {
            if (!FAppending ||
                std::memcmp(FSeen->Record(order[i - 1]), FSeen->Record(order[i]), length) != 0)
              return false;
            continue;
          }
          order[kept++] = order[i];
        }
      } else {
        order[kept++] = order[first];
      }
      first = end;
    }
    order.resize(kept);
    return true;
  }

  // Order (numbers into Prefixes, given as 0, 1, 2 ..) by ascending prefix,
  // rows of one prefix in the order they had; true when no two prefixes
  // are then known to be equal, false when they may be. Each pass takes a
  // digit of up to eleven bits (eight for fewer rows, whose buckets would
  // stay empty) that starts at a bit some rows differ in: bits every row
  // shares cost no pass.
  static bool SortByPrefix(const std::vector<TnxSortPrefix>& prefixes,
                           std::vector<uint32_t>& order) {
    constexpr size_t kWords = std::size(TnxSortPrefix{}.Words);
    if (order.size() < 2) return false;
    uint64_t varying[kWords] = {};
    const TnxSortPrefix& first = prefixes[order[0]];
    for (const TnxSortPrefix& prefix : prefixes)
      for (size_t w = 0; w < kWords; ++w) varying[w] |= prefix.Words[w] ^ first.Words[w];
    const uint32_t bits = order.size() >= 4096 ? 11 : 8;
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    // The digits, least significant first.
    struct TDigit {
      size_t Word;
      uint32_t Shift;
    };
    std::vector<TDigit> digits;
    for (size_t w = kWords; w-- > 0;) {
      for (uint64_t left = varying[w]; left != 0;) {
        const uint32_t shift = uint32_t(std::countr_zero(left));
        // The digit's bits, and any below them, are done with.
        left = shift + bits < 64 ? left & ~((uint64_t(1) << (shift + bits)) - 1) : 0;
        digits.push_back({w, shift});
      }
    }
    if (digits.empty()) return false;
    std::vector<uint32_t> starts(size_t(1) << bits);
    TKeptVector<TSortSpareTag, uint32_t> keptSpare;
    std::vector<uint32_t>& spare = keptSpare.Items;
    spare.resize(order.size());
    const auto pass = [&](const TDigit& digit) {
      const size_t w = digit.Word;
      const uint32_t shift = digit.Shift;
      std::fill(starts.begin(), starts.end(), 0);
      for (const uint32_t n : order) ++starts[(prefixes[n].Words[w] >> shift) & mask];
      uint32_t sum = 0;
      for (uint32_t& start : starts) sum += std::exchange(start, sum);
      for (const uint32_t n : order) spare[starts[(prefixes[n].Words[w] >> shift) & mask]++] = n;
      order.swap(spare);
      nxCheckOperationTimeout();
    };
    // Rows that came in order of the bits below the most significant digit
    // (the joined rows of a key, say, by a text that follows the key) are in
    // order after that digit's pass alone. Tried when the first rows are,
    // and kept when every neighbour then is; else the passes run from the
    // least significant digit on the rows as they came.
    if (digits.size() > 1 && FirstRowsInOrderBelow(prefixes, digits.back())) {
      pass(digits.back());
      bool strictly = true;
      size_t i = 1;
      for (; i < order.size(); ++i) {
        const auto cmp = prefixes[order[i - 1]] <=> prefixes[order[i]];
        if (cmp > 0) break;
        strictly = strictly && cmp < 0;
      }
      if (i == order.size()) return strictly;
      for (size_t n = 0; n < order.size(); ++n) order[n] = uint32_t(n);
    }
    for (const TDigit& digit : digits) pass(digit);
    return false;
  }

  // Whether the first rows as they came (numbers 0, 1, 2 ..) stand in order
  // of the bits below Top, the most significant digit: the bits before it
  // agree in every prefix.
  template <class TDigit>
  static bool FirstRowsInOrderBelow(const std::vector<TnxSortPrefix>& prefixes,
                                    const TDigit& top) {
    constexpr size_t kWords = std::size(TnxSortPrefix{}.Words);
    constexpr size_t kLooked = 64;
    const uint64_t below = (uint64_t(1) << top.Shift) - 1;
    for (size_t i = 1; i < std::min(prefixes.size(), kLooked); ++i) {
      const uint64_t* const a = prefixes[i - 1].Words;
      const uint64_t* const b = prefixes[i].Words;
      if ((a[top.Word] & below) != (b[top.Word] & below)) {
        if ((a[top.Word] & below) > (b[top.Word] & below)) return false;
        continue;
      }
      for (size_t w = top.Word + 1; w < kWords; ++w) {
        if (a[w] != b[w]) {
          if (a[w] > b[w]) return false;
          break;
        }
      }
    }
    return true;
  }

  // A row while appending.
  [[gnu::noinline]] void AppendRow(TnxSqlTableProxy& table) {
    if (FSeen->Append(table.RecordBuffer())) return;
    // Full with the repeats: they go, and the set looks up the rest.
    Index();
    if (FSeen->Add(table.RecordBuffer())) NewRow(table);
  }

  // A row the set took as new.
  [[gnu::noinline]] void NewRow(TnxSqlTableProxy& table) {
    if (FHeld) {
      // Held: its texts are looked at with the others' at the end.
      if (FSeen->Complete()) {
        FAppending = FSeen->Count() == kLookedUp && !FLookUpOnly;
        return;
      }
      // The set is full: the rows it holds go first, then each as it comes.
      const uint8_t* const row = table.RecordBuffer();
      FScratch.assign(row, row + FSeen->RecordLength());
      FSeen->InsertInto(table, 0);
      FHeld = false;
      table.InitRecordBuffer();
      std::memcpy(table.RecordBuffer(), FScratch.data(), FScratch.size());
    }
    table.InsertRecord(false);
  }

  // The appended rows' repeats dropped; the rows after are looked up.
  void Index() {
    if (!FAppending) return;
    FSeen->Index();
    FAppending = false;
    FLookUpOnly = true;
  }

  std::unique_ptr<TnxSqlSeenRecords> FSeen;
  TnxSqlPlainRows FPlain;
  // The rows are in the seen set only, not yet in the table.
  bool FHeld = true;
  // Rows go into the set unlooked-up, repeats and all.
  bool FAppending = false;
  // Every row is looked up: one came again among the first, or appended
  // rows filled the set.
  bool FLookUpOnly = false;
  std::vector<uint8_t> FScratch;
};

void Log(TnxSqlSELECT& select, const std::string& line) {
  if (TnxSqlBlock* block = select.GetOwnerBlock(); block && block->Logging())
    block->AddLogLine(line);
}

}  // namespace

std::unique_ptr<TnxIndexDescriptor> nxSqlOrderByIndex(TnxSqlSELECT& select,
                                                      TnxSqlTableProxy& table) {
  auto* order = dynamic_cast<TnxSqlOrderList*>(select.GetOrderBy());
  if (!order) return nullptr;
  auto index = TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0,
                                                  "OrderByIndex");
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  for (int32_t i = 0; i < order->GetCount(); ++i) {
    TnxSqlOrderItem& item = *order->Item(i);
    int32_t field = -1;
    if (!item.Column) {
      if (item.ColumnNumber < 1 || item.ColumnNumber > table.GetFieldCount())
        throw Exception("Column index in ORDER BY out of range: " +
                        std::to_string(item.ColumnNumber));
      field = item.ColumnNumber - 1;
    } else {
      std::string qualifier, name;
      SplitOrderName(*item.Column, qualifier, name);
      const int32_t column = FindResultColumn(select, qualifier, name);
      if (column >= 0) {
        TnxSqlFieldProxy* found = table.FindField(select.Columns().GetItem(column).GetName());
        field = found ? found->FieldIndex() : -1;
      } else if (TnxSqlFieldProxy* found = table.FindField(nxSqlHiddenOrderColumnName(i))) {
        field = found->FieldIndex();
      } else if (TnxSqlFieldProxy* found = table.FindField(name)) {
        field = found->FieldIndex();
      } else {
        TnxSqlNode::RaiseUnknownColumn(qualifier.empty() ? name : qualifier + "." + name);
      }
      if (field < 0 || field >= table.GetFieldCount())
        throw Exception("Can't resolve order column '" + name + "' at " +
                        item.Column->GetPositionText());
    }
    if (IsTextType(table.GetField(field).FieldType())) {
      auto& text = static_cast<TnxTextKeyFieldDescriptor&>(
          key.AddKeyField(field, &TnxExtTextKeyFieldDescriptor::ClassInfo()));
      text.SetIgnoreCase(item.IgnoreCase);
      // LOCALE n or COLLATE 'name' orders by that locale; the column's own
      // locale keeps its settings.
      int32_t locale = item.Locale;
      if (const std::string name = item.Collation.Get(); locale == 0 && !name.empty()) {
        locale = nxLocaleFromName(name);
        if (locale < 0) throw Exception("Invalid collation name:" + name);
      }
      if (locale != 0 && uint32_t(locale) != table.GetField(field).GetLocaleId())
        text.CreateLocaleDescriptor().SetLocale(uint32_t(locale));
    } else {
      key.AddKeyField(field);
    }
    TnxKeyFieldDescriptor& keyField = key.GetKeyField(key.GetKeyFieldCount() - 1);
    keyField.SetAscending(!item.Descending);
    keyField.SetNullBehaviour(KeyNulls(item.NullBehaviour));
  }
  return index;
}

TnxSqlPlainRows::TnxSqlPlainRows(TnxSqlTableProxy& table) {
  for (int32_t i = 0; i < table.GetFieldCount() && FPlain; ++i) {
    const TnxSqlFieldProxy& field = table.GetField(i);
    switch (field.FieldType()) {
      case nxtByte: case nxtWord16: case nxtWord32: case nxtInt8: case nxtInt16:
      case nxtInt32: case nxtInt64:
        break;
      case nxtShortString: case nxtNullString: case nxtWideString:
        // A text padded to a width reads the same for different bytes.
        FPlain = field.GetDecimals() <= 0;
        FTexts.push_back({field.FieldType(),
                          size_t(table.FieldsDescriptor().GetNullFlagsOffset()) +
                              size_t(field.FieldIndex()) / 8,
                          uint8_t(1u << (field.FieldIndex() % 8)), size_t(field.Offset()),
                          size_t(std::max(field.GetDataLength(), 0))});
        break;
      default:
        FPlain = false;
    }
  }
}

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ull;

// The high bit of the lowest byte of the word that is not printable ASCII
// is set, and no lower byte's is: a byte's own high bit, a byte below 0x20
// (the subtraction borrows into a high bit that was clear) or a byte of
// 0x7F (zero once flipped). Borrows reach only bytes above such a byte.
inline uint64_t UnprintableBytes(const uint8_t* at) noexcept {
  const uint64_t w = nxLoadUnaligned<uint64_t>(at);
  const uint64_t flipped = w ^ (kEveryByte * 0x7F);
  return (w | ((w - kEveryByte * 0x20) & ~w) | ((flipped - kEveryByte) & ~flipped)) &
         (kEveryByte * 0x80);
}

#if defined(__SSE2__)
// Bit i set for each byte i of the sixteen that is not printable ASCII. As
// signed bytes, those from 0x80 up fall below 0x20 too.
inline uint32_t UnprintableSixteen(const uint8_t* at) noexcept {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                                 _mm_cmpgt_epi8(block, _mm_set1_epi8(0x7E)))));
}
#endif

}  // namespace

// Eight bytes at a time, sixteen where the processor compares them at once.
bool nxSqlIsPrintableAscii(const uint8_t* p, size_t n) noexcept {
#if defined(__SSE2__)
  if (n >= 16) {
    const size_t last = n - 16;
    for (size_t at = 0; at < last; at += 16)
      if (UnprintableSixteen(p + at) != 0) return false;
    return UnprintableSixteen(p + last) == 0;
  }
#endif
  if (n >= 8) {
    // The last word overlaps the one before: no byte-wise tail.
    const uint8_t* const last = p + n - 8;
    for (; p < last; p += 8)
      if (UnprintableBytes(p) != 0) return false;
    return UnprintableBytes(last) == 0;
  }
  for (; n > 0; ++p, --n)
    if (*p < 0x20 || *p > 0x7E) return false;
  return true;
}

namespace {

// One pass for the terminator and the check: the first byte of a word that
// is not printable decides, as the end of the text when it is zero.
inline bool PrintableAsciiToZero(const uint8_t* p, size_t n) noexcept {
#if defined(__SSE2__)
  if (n >= 16 && n <= 32) {
    // The usual room: two blocks at most, the second ending with the room.
    size_t at = 0;
    uint32_t unprintable = UnprintableSixteen(p);
    if (unprintable == 0) {
      at = n - 16;
      unprintable = UnprintableSixteen(p + at);
    }
    return unprintable == 0 || p[at + size_t(std::countr_zero(unprintable))] == 0;
  }
  if (n >= 16) {
    const size_t last = n - 16;
    for (size_t at = 0;; at += 16) {
      // As the words below: the last block overlaps bytes found printable.
      at = std::min(at, last);
      if (const uint32_t unprintable = UnprintableSixteen(p + at); unprintable != 0)
        return p[at + size_t(std::countr_zero(unprintable))] == 0;
      if (at == last) return true;
    }
  }
#endif
  if (n < 8) {
    for (; n > 0 && *p != 0; ++p, --n)
      if (*p < 0x20 || *p > 0x7E) return false;
    return true;
  }
  const size_t last = n - 8;
  for (size_t at = 0;; at += 8) {
    // The last word overlaps bytes found printable already: its first
    // unprintable byte is a new one.
    at = std::min(at, last);
    if (const uint64_t unprintable = UnprintableBytes(p + at); unprintable != 0)
      return p[at + size_t(std::countr_zero(unprintable) / 8)] == 0;
    if (at == last) return true;
  }
}

}  // namespace

bool nxSqlIsPrintableAsciiToZero(const uint8_t* p, size_t n) noexcept {
  return PrintableAsciiToZero(p, n);
}

template <TnxFieldType Type>
inline bool TnxSqlPlainRows::TextPlainAs(const TText& text, const uint8_t* record) noexcept {
  if ((record[text.NullByte] & text.NullBit) != 0) return true;
  const uint8_t* const p = record + text.Offset;
  const size_t size = text.Size;
  if constexpr (Type == nxtShortString) {
    // A length byte past the field's room is cut to what is there.
    return size == 0 || nxSqlIsPrintableAscii(p + 1, std::min<size_t>(p[0], size - 1));
  } else if constexpr (Type == nxtNullString) {
    return PrintableAsciiToZero(p, size);
  } else {  // wide: code units up to a zero one
    for (size_t i = 0; i + 1 < size; i += 2) {
      const char16_t c = nxLoadUnaligned<char16_t>(p + i);
      if (c == 0) break;
      if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
  }
}

inline bool TnxSqlPlainRows::TextPlain(const TText& text, const uint8_t* record) noexcept {
  switch (text.Type) {
    case nxtShortString: return TextPlainAs<nxtShortString>(text, record);
    case nxtNullString: return TextPlainAs<nxtNullString>(text, record);
    default: return TextPlainAs<nxtWideString>(text, record);
  }
}

void TnxSqlPlainRows::Check(const uint8_t* record) {
  for (size_t t = 0; t < FTexts.size() && FPlain; ++t) FPlain = TextPlain(FTexts[t], record);
}

template <TnxFieldType Type>
bool TnxSqlPlainRows::TextPlainDown(const TText& text, const uint8_t* records, size_t stride,
                                    size_t count) noexcept {
  for (size_t r = 0; r < count; ++r)
    if (!TextPlainAs<Type>(text, records + r * stride)) return false;
  return true;
}

void TnxSqlPlainRows::Check(const uint8_t* records, size_t stride, size_t count) {
  // Text after text down the rows, each test inline, the text's type
  // chosen once for all its rows.
  for (size_t t = 0; t < FTexts.size() && FPlain; ++t) {
    const TText& text = FTexts[t];
    switch (text.Type) {
      case nxtShortString: FPlain = TextPlainDown<nxtShortString>(text, records, stride, count); break;
      case nxtNullString: FPlain = TextPlainDown<nxtNullString>(text, records, stride, count); break;
      default: FPlain = TextPlainDown<nxtWideString>(text, records, stride, count);
    }
  }
}

namespace {

// Eight bytes at a time, each word mixed in by one multiply and its high
// half folded down, then the whole finished: records of a few dozen bytes
// hash in a few dozen instructions rather than the byte-wise general hash's
// hundred; the slots take the low bits.
uint32_t HashWords(const void* data, size_t size) noexcept {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  const uint8_t* const bytes = static_cast<const uint8_t*>(data);
  const uint8_t* p = bytes;
  size_t left = size;
  uint64_t h = uint64_t(left) * kMultiplier;
  for (; left >= 8; p += 8, left -= 8) {
    h = (h ^ nxLoadUnaligned<uint64_t>(p)) * kMultiplier;
    h ^= h >> 32;
  }
  if (left > 0) {
    // The last eight bytes, some of them hashed already, where there are
    // eight: no copy of a length known only now.
    uint64_t tail = 0;
    if (size >= 8) {
      tail = nxLoadUnaligned<uint64_t>(bytes + size - 8);
    } else {
      for (size_t i = 0; i < left; ++i) tail |= uint64_t(p[i]) << (8 * i);
    }
    h = (h ^ tail) * kMultiplier;
    h ^= h >> 32;
  }
  h *= 0xFF51AFD7ED558CCDull;
  return uint32_t(h ^ (h >> 29));
}

}  // namespace

std::unique_ptr<TnxSqlSeenRecords> TnxSqlSeenRecords::TryCreate(TnxSqlTableProxy& table) {
  for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
    const TnxFieldType type = table.GetField(i).FieldType();
    if (nxSqlIsLargeObjectType(type) || type == nxtAutoInc) return nullptr;
  }
  return std::make_unique<TnxSqlSeenRecords>(size_t(table.RecordLength()));
}

bool TnxSqlSeenRecords::Add(const uint8_t* record) {
  const uint32_t hash = HashWords(record, FRecordLength);
  FSlots.Start();
  const size_t length = FRecordLength;
  const uint8_t* const records = FRecords.get();
  const size_t slot = FSlots.Find(hash, [&](uint32_t number) {
    return std::memcmp(records + size_t(number) * length, record, length) == 0;
  });
  if (FSlots.At(slot) != TnxSqlHashSlots::npos) return false;
  if (!HasRoom()) {
    FOverflowed = true;
    return true;
  }
  Keep(record);
  FSlots.Put(slot, hash, uint32_t(FCount), FCount + 1);
  FIndexed = ++FCount;
  return true;
}

namespace {

// The record room of the thread's largest set so far, up to kKeptBytes,
// while no set holds it. A statement run again then fills the room it had
// instead of growing a new one by doubling: that memory would come from
// the allocator as fresh pages or not, as its thresholds happened to fall,
// and the time of one run with it.
struct TKeptRecordRoom {
  std::unique_ptr<uint8_t[]> Records;
  size_t Capacity = 0;
};
thread_local TKeptRecordRoom tKeptRecordRoom;

}  // namespace

TnxSqlSeenRecords::~TnxSqlSeenRecords() {
  TKeptRecordRoom& kept = tKeptRecordRoom;
  if (FRecords && FCapacity <= kKeptBytes && FCapacity > kept.Capacity) {
    kept.Records = std::move(FRecords);
    kept.Capacity = FCapacity;
  }
}

void TnxSqlSeenRecords::Grow() {
  const size_t used = FCount * FRecordLength;
  // Doubled, up to the budget, which has room for the record to come.
  const size_t capacity = std::min(std::max(used * 2, used + 64 * FRecordLength), FBudget);
  if (TKeptRecordRoom& kept = tKeptRecordRoom; !FRecords && kept.Capacity >= capacity) {
    FRecords = std::move(kept.Records);
    FCapacity = std::exchange(kept.Capacity, 0);
    return;
  }
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (used > 0) std::memcpy(grown.get(), FRecords.get(), used);
  FRecords = std::move(grown);
  FCapacity = capacity;
}

void TnxSqlSeenRecords::Index() {
  const size_t length = FRecordLength;
  uint8_t* const records = FRecords.get();
  size_t kept = FIndexed;
  for (size_t i = FIndexed; i < FCount; ++i) {
    const uint8_t* const record = records + i * length;
    const uint32_t hash = HashWords(record, length);
    FSlots.Start();
    const size_t slot = FSlots.Find(hash, [&](uint32_t number) {
      return std::memcmp(records + size_t(number) * length, record, length) == 0;
    });
    if (FSlots.At(slot) != TnxSqlHashSlots::npos) continue;
    // Moved down over a repeat dropped before it: the places do not overlap.
    if (kept != i) nxCopyShort(records + kept * length, record, length);
    FSlots.Put(slot, hash, uint32_t(kept), kept + 1);
    ++kept;
  }
  FCount = FIndexed = kept;
}

void TnxSqlSeenRecords::InsertInto(TnxSqlTableProxy& table, size_t from) const {
  if (from >= FCount) return;
  // A copy of some hundred kilobytes at a time: the table's insert may
  // change its images, and a whole copy would double the set's memory.
  const size_t length = std::max<size_t>(FRecordLength, 1);
  const size_t part = std::max<size_t>((size_t(256) << 10) / length, 1);
  // Not cleared: every byte is copied in before the insert reads it.
  const std::unique_ptr<uint8_t[]> images(new uint8_t[std::min(FCount - from, part) * FRecordLength]);
  for (size_t first = from; first < FCount;) {
    const size_t end = std::min(FCount, first + part);
    std::memcpy(images.get(), Record(first), (end - first) * FRecordLength);
    table.InsertRecordImages(images.get(), end - first);
    first = end;
  }
}

void TnxSqlSeenRecords::Arrange(std::vector<uint32_t>& order) {
  FSlots = TnxSqlHashSlots();
  const size_t kept = order.size();
  // The records left out take the places after the kept ones: a whole
  // permutation, made cycle by cycle with one record aside.
  if (kept < FCount) {
    std::vector<bool> placed(FCount);
    for (const uint32_t n : order) placed[n] = true;
    for (size_t n = 0; n < FCount; ++n)
      if (!placed[n]) order.push_back(uint32_t(n));
  }
  const size_t length = FRecordLength;
  uint8_t* const records = FRecords.get();
  const std::unique_ptr<uint8_t[]> aside(new uint8_t[std::max<size_t>(length, 1)]);
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    nxCopyShort(aside.get(), records + start * length, length);
    for (size_t to = start;;) {
      const size_t from = order[to];
      // Placed: the cycle's later steps pass it by.
      order[to] = uint32_t(to);
      if (from == start) {
        nxCopyShort(records + to * length, aside.get(), length);
        break;
      }
      nxCopyShort(records + to * length, records + from * length, length);
      to = from;
    }
  }
  order.clear();
  FCount = FIndexed = kept;
}

void TnxSqlSeenRecords::InsertInPlace(TnxSqlTableProxy& table, size_t from) {
  if (from < FCount) table.InsertRecordImages(FRecords.get() + from * FRecordLength, FCount - from);
}

void TnxSqlHashSlots::TFree::operator()(uint64_t* room) const noexcept { std::free(room); }

namespace {

// The slots' room of the thread's largest slots so far, up to kKeptBytes,
// while no slots hold it; all of it may hold old entries.
struct TKeptSlotRoom {
  std::unique_ptr<uint64_t[], void (*)(uint64_t*)> Room{nullptr, [](uint64_t* room) { std::free(room); }};
  size_t Count = 0;
};
thread_local TKeptSlotRoom tKeptSlotRoom;

}  // namespace

TnxSqlHashSlots::~TnxSqlHashSlots() {
  TKeptSlotRoom& kept = tKeptSlotRoom;
  if (FRoom && FRoomCount * sizeof(uint64_t) <= kKeptBytes && FRoomCount > kept.Count) {
    kept.Room.reset(FRoom.release());
    kept.Count = FRoomCount;
  }
}

void TnxSqlHashSlots::Resize(size_t count) {
  if (!FRoom) {
    if (TKeptSlotRoom& kept = tKeptSlotRoom; kept.Count >= count) {
      FRoom.reset(kept.Room.release());
      FRoomCount = std::exchange(kept.Count, 0);
      FFront = FRoomCount;
      FBack = 0;
    }
  }
  // The new slots at the room's other end from the old ones: at the front
  // when there are none or they lie at the back.
  const size_t oldAt = FSlots ? size_t(FSlots - FRoom.get()) : FRoomCount;
  const bool atBack = FSlots && oldAt == 0;
  const size_t at = atBack ? FRoomCount - count : 0;
  TRoom grown;
  uint64_t* slots;
  if (FRoom && (atBack ? FRoomCount - FCount >= count : oldAt >= count)) {
    slots = FRoom.get() + at;
    // Only what older slots wrote needs clearing.
    size_t cleared = at;
    if (FFront > at) {
      cleared = std::min(at + count, FFront);
      std::memset(slots, 0, (cleared - at) * sizeof(uint64_t));
    }
    if (const size_t from = std::max(cleared, FBack); from < at + count)
      std::memset(FRoom.get() + from, 0, (at + count - from) * sizeof(uint64_t));
  } else {
    // Room for these slots at the front and the next ones at the back; the
    // slots after those take a room of their own.
    grown.reset(static_cast<uint64_t*>(std::calloc(3 * count, sizeof(uint64_t))));
    if (!grown) throw std::bad_alloc();
    slots = grown.get();
  }
  const size_t mask = count - 1;
  for (size_t i = 0; i < FCount; ++i) {
    const uint64_t held = FSlots[i];
    if (held == 0) continue;
    size_t slot = (held >> 32) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = held;
  }
  if (grown) {
    FRoom = std::move(grown);
    FRoomCount = 3 * count;
    FFront = 0;
    FBack = FRoomCount;
  }
  if (atBack && !grown)
    FBack = std::min(FBack, at);
  else
    FFront = std::max(FFront, count);
  FSlots = slots;
  FCount = count;
}

TnxSqlByteStrings::TnxSqlByteStrings() {
  TKeptBuffer::Take(FBuffer);
  TKeptEntries::Take(FEntries);
}

TnxSqlByteStrings::~TnxSqlByteStrings() {
  TKeptBuffer::Keep(FBuffer, kKeptBytes);
  TKeptEntries::Keep(FEntries, kKeptBytes);
}

std::pair<uint32_t, bool> TnxSqlByteStrings::Insert(std::string_view bytes, bool allowAdd) {
  const uint32_t hash = HashWords(bytes.data(), bytes.size());
  FSlots.Start();
  const size_t slot = Slot(bytes, hash);
  if (const uint32_t number = FSlots.At(slot); number != npos) return {number, false};
  if (!allowAdd) return {npos, false};
  const uint32_t number = uint32_t(FEntries.size());
  FEntries.push_back({FBuffer.size(), bytes.size()});
  FBuffer.insert(FBuffer.end(), bytes.begin(), bytes.end());
  FSlots.Put(slot, hash, number, FEntries.size());
  return {number, true};
}

uint32_t TnxSqlByteStrings::Find(std::string_view bytes) const {
  if (FSlots.Empty()) return npos;
  return FSlots.At(Slot(bytes, HashWords(bytes.data(), bytes.size())));
}

size_t TnxSqlByteStrings::Slot(std::string_view bytes, uint32_t hash) const {
  return FSlots.Find(hash, [&](uint32_t number) {
    const TEntry& kept = FEntries[number];
    return kept.Length == bytes.size() &&
           (bytes.empty() || std::memcmp(FBuffer.data() + kept.Offset, bytes.data(), bytes.size()) == 0);
  });
}

TnxSqlBuildTransaction::TnxSqlBuildTransaction(TnxSqlDatabaseProxy& proxy) : FProxy(proxy) {
  if (const TnxResult code = FProxy.TryStartTransaction(false, false))
    throw EnxBaseException::CreateByCode(code);
}

TnxSqlBuildTransaction::~TnxSqlBuildTransaction() {
  if (FOpen) {
    try {
      FProxy.RollbackTransaction();
    } catch (...) {
    }
  }
}

void TnxSqlBuildTransaction::Commit() {
  FOpen = false;
  FProxy.CommitTransaction();
}

bool nxSqlWhereNeverTrue(TnxSqlSELECT& select, TnxSqlContext* context) {
  TnxSqlCondExp* where = select.GetWhere();
  return where && where->IsConstant(context) && where->EvaluateTruth(context) != nxSqlTruthTrue;
}

std::unique_ptr<TnxSqlRowBuilder> nxSqlQueryRowBuilder(TnxSqlSELECT& select,
                                                       TnxSqlContext* context) {
  auto builder = std::make_unique<TnxSqlRowBuilder>(context, false, select.DirectiveB(),
                                                    select.GetWhere(), select.GetOwnerBlock(),
                                                    select.DatabaseProxy(), nullptr, &select);
  TnxSqlRowSource* source = nullptr;
  if (select.TableList().GetCount() == 1) {
    // A join read as its rows are made: its result stays empty.
    TnxInternalTableRef& entry = select.TableList().GetItem(0);
    TnxSqlJoinTableExp* const join =
        entry.IsResult() && entry.TableRef() ? entry.TableRef()->DerivedJoin() : nullptr;
    if (join) source = join->RowSource(context, entry.TableProxy());
  }
  if (source) {
    builder->AddTable(select.TableList().GetItem(0).TableProxy());
    builder->RowSource = source;
  } else {
    for (int32_t i = 0; i < select.TableList().GetCount(); ++i)
      builder->AddTable(select.GetTableProxy(context, i));
  }
  if (TnxSqlCondExp* where = select.GetWhere())
    if (TnxSqlCP* contains = where->GetContainsPredicate()) {
      if (select.TableList().GetCount() != 1)
        throw Exception("CONTAINS search on multi-table queries is not currently supported");
      builder->ContainsPredicate = contains;
    }
  builder->ResetOutput();
  return builder;
}

std::vector<TnxSqlHiddenOrderColumn> nxSqlHiddenOrderColumns(TnxSqlSELECT& select,
                                                             TnxSqlContext* context) {
  std::vector<TnxSqlHiddenOrderColumn> hidden;
  auto* order = dynamic_cast<TnxSqlOrderList*>(select.GetOrderBy());
  for (int32_t i = 0; order && i < order->GetCount(); ++i) {
    TnxSqlOrderItem& item = *order->Item(i);
    if (!item.Column) continue;
    std::string qualifier, name;
    SplitOrderName(*item.Column, qualifier, name);
    if (FindResultColumn(select, qualifier, name) >= 0) continue;
    // A table made by INTO would take the hidden column along.
    if (!select.GetIntoTableName().empty())
      TnxSqlNode::RaiseNotImplemented("ORDER BY columns outside the select list with INTO");
    // Rows equal in every shown column but not in the hidden one would
    // stay apart.
    if (select.GetDistinct())
      throw Exception(
          "For DISTINCT queries, ORDER BY can list only items present in the selection list");
    bool outer = false;
    TnxSqlFieldProxy* field = select.ResolveColumn(context, false, qualifier, name,
                                                   item.Column->GetPositionText(), nullptr, 1,
                                                   outer, true);
    if (!field) TnxSqlNode::RaiseUnknownColumn(qualifier.empty() ? name : qualifier + "." + name);
    hidden.push_back({nxSqlHiddenOrderColumnName(i), field});
  }
  return hidden;
}

namespace {

// What the result's column definitions are made from, in their order: the
// columns, then the hidden ORDER BY columns.
template <class TVisit>
void ForEachResultColumn(TnxSqlSELECT& select, TnxSqlContext* context,
                         const std::vector<TnxSqlHiddenOrderColumn>* hidden, TVisit&& visit) {
  TnxColumnList& columns = select.Columns();
  if (columns.GetCount() == 0) throw Exception("Query has no result columns.");
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TnxColumn& column = columns.GetItem(i);
    TnxSqlNode* node = column.Node();
    auto* expression = nxSqlAsSimpleExpression(node);
    if (expression && expression->IsNullLiteral())
      throw Exception("NULL must be cast to a specific type in this context");
    TnxSqlSELECT::TResultColumnSeen seen;
    seen.Name = column.GetName();
    seen.FieldType = node->GetFieldType(context);
    seen.Size = node->GetSize(context);
    seen.Decimals = node->GetDecimals(context);
    // Text keeps its operands' locale, and with it their code page: in the
    // default one, characters it cannot hold would be lost.
    if (expression) seen.Locale = expression->GetLocale(context);
    seen.Hidden = column.Hidden();
    if (!visit(std::move(seen))) return;
  }
  for (size_t i = 0; hidden && i < hidden->size(); ++i) {
    const TnxSqlFieldProxy& field = *(*hidden)[i].Field;
    TnxSqlSELECT::TResultColumnSeen seen;
    seen.Name = (*hidden)[i].Name;
    seen.FieldType = field.FieldType();
    seen.Size = field.GetUnits();
    seen.Decimals = field.GetDecimals();
    seen.Locale = field.GetLocaleDescriptor();
    seen.Hidden = true;
    if (!visit(std::move(seen))) return;
  }
}

// The result's column definitions: the last run's while the columns they
// were made from are the same (the same binding, parameters of the same
// types), else made anew.
const TnxSqlFieldDefList& ResultColumnDefs(TnxSqlSELECT& select, TnxSqlContext* context,
                                           const std::vector<TnxSqlHiddenOrderColumn>* hidden) {
  const bool noHidden = !hidden || hidden->empty();
  if (noHidden && select.ResultDefsFixed() && select.ResultDefs()) return *select.ResultDefs();
  std::vector<TnxSqlSELECT::TResultColumnSeen>& seen = select.ResultColumnsSeen();
  size_t at = 0;
  bool same = select.ResultDefs() != nullptr;
  ForEachResultColumn(select, context, hidden, [&](TnxSqlSELECT::TResultColumnSeen column) {
    same = at < seen.size() && seen[at] == column;
    ++at;
    return same;
  });
  if (same && at == seen.size()) return *select.ResultDefs();
  select.SetResultDefs(nullptr);
  seen.clear();
  auto made = std::make_unique<TnxSqlFieldDefList>();
  ForEachResultColumn(select, context, hidden, [&](TnxSqlSELECT::TResultColumnSeen column) {
    TnxSqlFieldDef def;
    def.Name = column.Name;
    def.FieldType = column.FieldType;
    def.Size = column.Size;
    def.Decimals = column.Decimals;
    def.Locale = column.Locale;
    def.Hidden = column.Hidden;
    made->AddField(std::move(def));
    seen.push_back(std::move(column));
    return true;
  });
  select.SetResultDefs(std::move(made));
  // A parameter's size follows its value, an expression's type its
  // operands', a derived table's columns its query's: only the plain
  // columns of stored tables stay as the binding made them.
  bool fixed = noHidden;
  TnxColumnList& columns = select.Columns();
  for (int32_t i = 0; fixed && i < columns.GetCount(); ++i) {
    auto* expression = nxSqlAsSimpleExpression(columns.GetItem(i).Node());
    TnxSqlFieldProxy* field = nullptr;
    fixed = expression && expression->IsPlainColumn(context, field) && field &&
            typeid(*field) == typeid(TnxSqlFieldProxy) &&
            !field->OwnerTable().IsTemporaryTable() && !field->OwnerTable().IsVirtualTable();
  }
  select.SetResultDefsFixed(fixed);
  return *select.ResultDefs();
}

}  // namespace

std::unique_ptr<TnxSqlTableProxy> nxSqlCreateResultTable(
    TnxSqlSELECT& select, TnxSqlContext* context,
    const std::vector<TnxSqlHiddenOrderColumn>* hidden, bool emptyInFill) {
  TnxSqlDatabaseProxy* proxy = select.DatabaseProxy();
  if (!proxy) throw Exception("No database for the query");
  const TnxSqlFieldDefList& defs = ResultColumnDefs(select, context, hidden);
  if (std::unique_ptr<TnxSqlTableProxy> kept = select.TakeKeptResult(emptyInFill)) return kept;
  std::unique_ptr<TnxSqlTableProxy> result(proxy->CreateTemporaryTable(&select, defs));
  select.NoteNewResult();
  return result;
}

std::unique_ptr<TnxSqlTableProxy> nxSqlBuildResult(TnxSqlSELECT& select, TnxSqlContext* context,
                                                   int32_t& rowsRead, int64_t rowCap,
                                                   TnxSqlResultImages* images,
                                                   TnxSqlHeldRows* held) {
  if (select.GetGroupBy()) {
    select.ReopenTableList(context);
    return nxSqlBuildGroupedResult(select, context, rowsRead, rowCap);
  }
  if (select.GetHaving() || select.HasAggregates()) {
    select.ReopenTableList(context);
    return nxSqlBuildScalarAggregateResult(select, context, rowsRead, held);
  }
  return nxSqlBuildPlainResult(select, context, rowsRead, rowCap, images, held);
}

namespace {

// The SELECT's builder (the one kept from the last run where it serves)
// with its result columns mapped onto Result's first fields.
std::unique_ptr<TnxSqlRowBuilder> PlainRowBuilder(TnxSqlSELECT& select, TnxSqlContext* context,
                                                  TnxSqlTableProxy& result) {
  std::unique_ptr<TnxSqlRowBuilder> builder = select.TakeKeptRowBuilder(&result);
  if (!builder) builder = nxSqlQueryRowBuilder(select, context);
  // The kept result's proxy, mapped by the last run.
  if (builder->MappedOutput() == &result) return builder;
  TnxColumnList& columns = select.Columns();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TnxSqlFieldProxy& target = result.GetField(i);
    auto* expression = nxSqlAsSimpleExpression(columns.GetItem(i).Node());
    TnxSqlFieldProxy* source = nullptr;
    if (expression && expression->IsPlainColumn(context, source) && source)
      builder->AddFieldMapping(*source, target);
    else
      builder->AddOutputExpression(expression, &target);
  }
  builder->SetMappedOutput(&result);
  return builder;
}

// A node that may read a table or run anything but a built-in function.
void NoteForeignRead(void* userData, TnxSqlNode* node, void*) {
  bool& foreign = *static_cast<bool*>(userData);
  if (node->IsSelectNode()) {
    foreign = true;
  } else if (TnxSqlFieldRef* ref = node->AsFieldRef()) {
    TnxSqlAbstractFunc* function = ref->GetFunction();
    if (!ref->IsResolved() || (function && !dynamic_cast<TnxSqlBuiltinFunc*>(function)))
      foreign = true;
  }
}

// The one table of a kept plan that reads it through a key range; Unique
// when the range is the whole key of a unique index, equal to values (at
// most one row).
const TnxSqlRowRange* KeyRangeRead(const TnxSqlRowBuilder& builder, bool& unique) {
  unique = false;
  if (!builder.Planned() || !builder.Optimized() || !builder.PlanServesFurtherRuns() ||
      builder.RowSource || builder.TableCount() != 1 || builder.TermPlan(1))
    return nullptr;
  const TnxSqlRowRangeList* plan = builder.TermPlan(0);
  if (!plan || plan->GetCount() != 1) return nullptr;
  const TnxSqlRowRange* range = plan->GetRange(0);
  const TnxSqlKeyRelation* relation = range->KeyRelation.get();
  if (!relation || range->Table->ExtraIndexCount() != 0) return nullptr;
  unique = relation->Unique && relation->GetEntryCount() == relation->SegmentCount;
  for (int32_t i = 0; i < relation->GetEntryCount() && unique; ++i) {
    const TnxSqlKeyRelEntry& entry = relation->GetEntry(i);
    unique = entry.Operator == nxSqlRelEqual && entry.SecondOperator == nxSqlRelNone &&
             entry.Exact && !entry.NullRelation;
  }
  return range;
}

// The table cursor whose read access a run may hold in place of a
// transaction, that access taken; nil when the run needs a transaction.
// A run that reads one table through a key range, writing nothing (its
// rows held in memory, no rows of an earlier result to drop), would take a
// shared lock and give it back. Outside a transaction, with no writer
// holding or queued for the table, the cursor's read access keeps every
// commit of the table out until the run ends: the rows are read from one
// committed state, as under the lock, without a transaction made, linked
// and committed. Bounded when the range holds at most one row.
TnxServerTableCursor* LoneReadCursor(TnxSqlSELECT& select, TnxSqlDatabaseProxy& proxy,
                                     const TnxSqlRowBuilder& builder, TnxSqlTableProxy& result,
                                     bool& bounded) {
  TnxServerTransContext& transactions = proxy.TransContext();
  // Those who hear of transactions hear of every one a statement makes.
  if (transactions.Transaction() || transactions.HasExtenders()) return nullptr;
  if (select.TakenResultHasRows() || !result.ImagesInsertFits()) return nullptr;
  const TnxSqlRowRange* range = KeyRangeRead(builder, bounded);
  if (!range || (!bounded && select.LoneReadOverflowed()) || !select.ReadsOnlyItsTables())
    return nullptr;
  // A BLOB read may follow a link into another table, for which a read
  // leaves its own table's access; one held through the run could not.
  if (range->Table->HasBlobFields()) return nullptr;
  TnxServerTableCursor* cursor = range->Table->TableCursor();
  if (!cursor || !cursor->RootTable().SharedLockFree()) return nullptr;
  return cursor->AcquireTransactionLock(false, false) == 0 ? cursor : nullptr;
}

// The read access a lone run holds, taken by LoneReadCursor; the blocks it
// keeps are let go with it, as a transaction's are.
class TLoneRead {
public:
  explicit TLoneRead(TnxServerTableCursor& cursor) : FCursor(cursor) {}
  ~TLoneRead() {
    FKept.reset();
    FCursor.ReleaseReadAccess();
  }
  TLoneRead(const TLoneRead&) = delete;
  TLoneRead& operator=(const TLoneRead&) = delete;

private:
  TnxServerTableCursor& FCursor;
  std::optional<TnxLoneReadScope> FKept{std::in_place};
};

}  // namespace

bool TnxSqlSELECT::ReadsOnlyItsTables() {
  if (FReadsOnlyItsTables < 0) {
    bool foreign = false;
    for (int32_t i = 0; i < Columns().GetCount() && !foreign; ++i)
      if (TnxSqlNode* node = Columns().GetItem(i).Node())
        node->EnumNodes(&NoteForeignRead, &foreign, nullptr, true);
    if (FWhere && !foreign) FWhere->EnumNodes(&NoteForeignRead, &foreign, nullptr, true);
    FReadsOnlyItsTables = foreign ? 0 : 1;
  }
  return FReadsOnlyItsTables == 1;
}

bool TnxSqlSELECT::ReadsOnlyStoredTables() {
  if (!FBound || FLiveRequested || !GetIntoTableName().empty() || FTableList.GetCount() == 0 ||
      !ReadsOnlyItsTables())
    return false;
  for (int32_t i = 0; i < FTableList.GetCount(); ++i) {
    TnxInternalTableRef& entry = FTableList.GetItem(i);
    const TnxSqlTableRef* ref = entry.TableRef();
    const TnxSqlTableProxy* table = entry.TableProxy();
    if (entry.IsResult() || !ref || ref->IsView() ||
        !ref->GetDatabaseName().empty() || !table || table->IsTemporaryTable() ||
        table->IsVirtualTable() || table->DatabaseProxy() != DatabaseProxy() ||
        table->TableName().starts_with('#'))
      return false;
  }
  return true;
}

bool TnxSqlSELECT::RunKeptLookup(TnxSqlContext* context, int32_t& rowsRead,
                                 TnxSqlHeldRows& held) {
  if (!std::exchange(FKeptLookup, false)) return false;
  // As TakeKeptResult found the kept table left by the last run, and
  // TakeKeptRowBuilder the builder mapped onto its proxy.
  TnxSqlDatabaseProxy* const proxy = DatabaseProxy();
  if (!proxy || !FKeptResultPristine || !FKeptResult || !FKeptProxy ||
      FKeptProxy->TableCursor() != FKeptResult || !FResultDictionary || !FResultDefsFixed ||
      FResultDefsKey.empty() || FKeptResultKey != FResultDefsKey ||
      FResultKey != FResultDefsKey || !FRowBuilder ||
      FRowBuilder->MappedOutput() != FKeptProxy.get() ||
      FRowBuilder->Condition() != FWhere.get() || FTableList.GetCount() != 1 ||
      FRowBuilder->TableCount() != 1)
    return false;
  TnxInternalTableRef& entry = FTableList.GetItem(0);
  if (entry.IsResult() || entry.TableProxy() != FRowBuilder->Table(0)) return false;
  // A trace wants the plan's lines: the builder's lookup refuses then.
  entry.Reopen(context);
  TnxSqlRowBuilder& builder = *FRowBuilder;
  TnxSqlTableProxy& result = *FKeptProxy;
  builder.ResetForNextRun(true);
  builder.OutputTable = &result;
  bool bounded = false;
  TnxServerTableCursor* const lone = LoneReadCursor(*this, *proxy, builder, result, bounded);
  if (!lone) return false;
  TLoneRead read(*lone);
  if (!bounded) return false;
  FKeptResultPristine = false;
  FKeptRowsLeft = false;
  FKeptProxyTaken = true;
  bool lookedUp = false;
  result.BeginBatchInsert();
  try {
    lookedUp = builder.RunKeyLookup(context, rowsRead);
    if (lookedUp) held.Rows = nxSqlSpareResultRows();
    held.Held = lookedUp && result.TakeHeldImages(held.Rows, held.Count);
  } catch (...) {
    result.EndBatchInsert(true);
    throw;
  }
  result.EndBatchInsert(!held.Held);
  // Not run: the kept table stays as it was left.
  if (!held.Held) FKeptResultPristine = true;
  return held.Held;
}

std::unique_ptr<TnxSqlTableProxy> nxSqlStreamableResultTable(TnxSqlSELECT& select,
                                                             TnxSqlContext* context) {
  select.EnsureBound(context);
  if (!select.GetIntoTableName().empty() || select.GetGroupBy() || select.GetHaving() ||
      select.HasAggregates() || select.GetDistinct() || select.GetOrderBy() ||
      select.GetTopCount() != -1 || NumbersRows(select))
    return nullptr;
  TnxSqlUseBracket use(select);
  std::unique_ptr<TnxSqlTableProxy> result = nxSqlCreateResultTable(select, context);
  // An insert numbers an auto-increment column and stores a large object:
  // the row read back would differ from the one the builder made.
  for (int32_t i = 0; i < result->GetFieldCount(); ++i) {
    const TnxFieldType type = result->GetField(i).FieldType();
    if (nxSqlIsLargeObjectType(type) || type == nxtAutoInc) return nullptr;
  }
  return result;
}

void nxSqlStreamRows(TnxSqlSELECT& select, TnxSqlContext* context, TnxSqlTableProxy& rows,
                     TnxSqlRowSink& sink) {
  TnxSqlUseBracket use(select);
  if (nxSqlWhereNeverTrue(select, context)) return;
  select.ReopenTableList(context);
  std::unique_ptr<TnxSqlRowBuilder> rowBuilder = PlainRowBuilder(select, context, rows);
  TnxSqlRowBuilder& builder = *rowBuilder;
  builder.OutputTable = &rows;
  builder.OutputSink = &sink;
  int32_t rowsRead = 0;
  {
    TnxSqlBuildTransaction transaction(*select.DatabaseProxy());
    builder.BuildRows(context, select.DirectiveI(), rowsRead, nullptr, nxSqlOuterJoinNone,
                      nullptr);
    transaction.Commit();
  }
  context->SubqueryRowsRead = SelectAddRows(context->SubqueryRowsRead, rowsRead);
  select.KeepRowBuilder(std::move(rowBuilder));
}

std::unique_ptr<TnxSqlTableProxy> nxSqlBuildPlainResult(TnxSqlSELECT& select,
                                                        TnxSqlContext* context,
                                                        int32_t& rowsRead, int64_t rowCap,
                                                        TnxSqlResultImages* images,
                                                        TnxSqlHeldRows* held) {
  TnxSqlDatabaseProxy* proxy = select.DatabaseProxy();
  if (!proxy) throw Exception("No database for the query");
  TnxColumnList& columns = select.Columns();
  if (columns.GetCount() == 0) throw Exception("Query has no result columns.");
  auto* order = dynamic_cast<TnxSqlOrderList*>(select.GetOrderBy());

  // ORDER BY names outside the select list: hidden result columns.
  const std::vector<TnxSqlHiddenOrderColumn> hidden = nxSqlHiddenOrderColumns(select, context);

  if (std::unique_ptr<TnxSqlTableProxy> keyed = nxSqlIterateDistinctKeys(select, context, rowCap)) {
    nxSqlOrderResult(select, *keyed);
    nxSqlApplyTop(select, *keyed);
    nxSqlNumberRows(select, *keyed);
    return keyed;
  }
  std::unique_ptr<TnxSqlTableProxy> result =
      nxSqlCreateResultTable(select, context, &hidden, true);

  // A WHERE that is constant and not true leaves the result empty.
  if (nxSqlWhereNeverTrue(select, context)) {
    TnxSqlBuildTransaction transaction(*proxy);
    select.EmptyTakenResult();
    transaction.Commit();
    return result;
  }

  // Derived tables run again for this evaluation.
  select.ReopenTableList(context);

  std::unique_ptr<TnxSqlRowBuilder> rowBuilder = PlainRowBuilder(select, context, *result);
  TnxSqlRowBuilder& builder = *rowBuilder;
  for (size_t k = 0; k < hidden.size(); ++k)
    builder.AddFieldMapping(*hidden[k].Field, result->GetField(columns.GetCount() + int32_t(k)));
  if (!hidden.empty()) builder.SetMappedOutput(nullptr);

  // The builder cuts TOP itself only when nothing reorders or thins the
  // rows after it.
  const bool builderLimits = select.GetTopCount() != -1 && !select.GetPercent() && !order &&
                             !select.GetDistinct();
  builder.OutputTable = result.get();
  builder.OrderByPresent = order != nullptr;
  // One table may deliver its rows in the ORDER BY's order through an
  // index; the builder says whether it did.
  if (order && !select.GetDistinct() && select.TableList().GetCount() == 1)
    builder.SetRequestedOrder(nxSqlOrderByIndex(select, *result));
  // TOP n with an ORDER BY keeps the rows it may need as it reads, and
  // then orders and cuts them itself.
  std::unique_ptr<TnxSqlTopRows> topRows;
  const int64_t topSkip = select.GetTopStart() > 1 ? select.GetTopStart() - 1 : 0;
  if (order && select.GetTopCount() != -1 && !select.GetPercent() && !select.GetDistinct()) {
    topRows = TnxSqlTopRows::TryCreate(select, *result, int64_t(select.GetTopCount()) + topSkip);
    builder.OutputSink = topRows.get();
  }
  std::unique_ptr<TnxSqlDistinctRows> distinctRows;
  // Set when the sink left the result distinct already.
  bool distinctDone = false;
  if (select.GetDistinct()) {
    distinctRows = TnxSqlDistinctRows::TryCreate(*result);
    builder.OutputSink = distinctRows.get();
  }
  if (builderLimits) {
    builder.RowLimit = select.GetTopCount();
    builder.SkipCount = select.GetTopStart() > 0 ? select.GetTopStart() - 1 : 0;
  } else if (rowCap >= 0 && select.GetTopCount() == -1 && !order && !select.GetDistinct()) {
    builder.RowLimit = rowCap;
  }
  {
    // Rows that are the whole result as made stay out of the table.
    const bool holdsRows = held && hidden.empty() && !order && !select.GetDistinct() &&
                           select.GetTopCount() == -1 && !NumbersRows(select);
    bool lookedUp = false;
    const auto build = [&] {
      bool built = false;
      result->BeginBatchInsert();
      try {
        lookedUp = select.DirectiveI() && builder.RunKeyLookup(context, rowsRead);
        if (!lookedUp)
          builder.BuildRows(context, select.DirectiveI(), rowsRead, nullptr, nxSqlOuterJoinNone,
                            nullptr);
        if (topRows) topRows->Flush(*result, topSkip);
        if (distinctRows) distinctDone = distinctRows->Finish(*result);
        built = true;
        if (holdsRows) {
          held->Rows = nxSqlSpareResultRows();
          held->Held = result->TakeHeldImages(held->Rows, held->Count);
        }
        result->EndBatchInsert(false);
      } catch (...) {
        if (!built) result->EndBatchInsert(true);
        throw;
      }
    };
    bool done = false;
    bool bounded = false;
    if (TnxServerTableCursor* lone =
            holdsRows ? LoneReadCursor(select, *proxy, builder, *result, bounded) : nullptr) {
      TLoneRead read(*lone);
      // Rows past one batch would go into the table, which takes a
      // transaction: a run that may make more stops at a batch's rows.
      const int64_t limit = builder.RowLimit;
      const bool capped = !bounded && (limit < 0 || limit > nxSqlBatchRecords);
      if (capped) builder.RowLimit = nxSqlBatchRecords;
      const int32_t rowsBefore = rowsRead;
      struct TRestore {
        int64_t& Slot;
        int64_t Value;
        ~TRestore() { Slot = Value; }
      } restore{builder.RowLimit, limit};
      select.EmptyTakenResult();
      build();
      done = !capped || builder.RowsWritten() < nxSqlBatchRecords;
      if (bounded && lookedUp && held->Held) select.NoteKeyLookupRun();
      if (!done) {
        // Made again in a transaction, and so from now on.
        held->Held = false;
        held->Rows.clear();
        held->Count = 0;
        rowsRead = rowsBefore;
        select.NoteLoneReadOverflow();
      }
    }
    if (!done) {
      TnxSqlBuildTransaction transaction(*proxy);
      select.EmptyTakenResult();
      build();
      transaction.Commit();
    }
  }

  if (select.GetDistinct() && !distinctDone) {
    TnxSqlTableProxy* distinct =
        result->CopyDistinct(&select, false, 0, false, select.DirectiveB(), true);
    result->ReplaceCursorFrom(distinct);
  }
  if (order && builder.OutputOrderState() != 2) {
    Log(select, "*** WARNING - no fitting index for row ordering found! ***");
    Log(select, "Applying manual ordering");
    if (!topRows) nxSqlOrderResult(select, *result);
  }
  if (!builderLimits && !topRows) nxSqlApplyTop(select, *result);
  nxSqlNumberRows(select, *result);
  // Nothing reordered, cut or numbered the held rows after they went in.
  if (images && distinctDone && !order && select.GetTopCount() == -1 && !NumbersRows(select))
    distinctRows->HandOver(*images);
  select.KeepRowBuilder(std::move(rowBuilder));
  return result;
}

void nxSqlOrderResult(TnxSqlSELECT& select, TnxSqlTableProxy& result) {
  if (!select.GetOrderBy()) return;
  if (const TnxResult code = result.SortRecords(&OrderByFactory, &select, true, false))
    throw EnxBaseException::CreateByCode(code);
}

void nxSqlApplyTop(TnxSqlSELECT& select, TnxSqlTableProxy& result) {
  if (select.GetTopCount() == -1) return;
  const int64_t rows = result.GetRecordCount();
  const int64_t count =
      select.GetPercent() ? int64_t(select.GetTopCount()) * rows / 100 : select.GetTopCount();
  const int64_t skip = select.GetTopStart() > 1 ? select.GetTopStart() - 1 : 0;
  if (skip == 0 && count >= rows) return;
  TnxSqlTableProxy* range = result.CopyRowRange(&select, count, skip, select.DirectiveB(), 0);
  result.ReplaceCursorFrom(range);
}

void nxSqlNumberRows(TnxSqlSELECT& select, TnxSqlTableProxy& result) {
  if (!NumbersRows(select)) return;
  int32_t position = 0;
  for (bool more = result.First(); more; more = result.Next()) {
    result.GetField(0).SetValue(Variant(++position), 0, false);
    if (const TnxResult code = result.ModifyRecord()) throw EnxBaseException::CreateByCode(code);
  }
}

// ------------------------------------------------------------ cached result

bool TnxSqlSELECT::MustReEvaluate(TnxSqlContext* context) {
  if (IsCorrelated() || context->IsFilterContext || DependsOnContext()) return true;
  // A loop runs its condition and body again within one statement run.
  return SelectHasAncestorOf(*this, kSelectReEvaluatingAncestors);
}

bool TnxSqlSELECT::ProbedByKey() const {
  if (FInSubQuery) return false;
  for (const TnxSqlNode* node = Parent(); node; node = node->Parent()) {
    if (dynamic_cast<const TnxSqlInSub*>(node) || dynamic_cast<const TnxSqlCPMatch*>(node))
      return true;
    // Through the table expression that wraps the query, no further.
    if (!dynamic_cast<const TnxSqlTableExp*>(node)) return false;
  }
  return false;
}

TnxSqlTableProxy* TnxSqlSELECT::EnsureResult(TnxSqlContext* context, bool execute,
                                             bool limited) {
  EnsureBound(context);
  // An earlier run's rows are stale for this one: a prepared statement
  // run again must see what other sessions changed meanwhile.
  const bool reEvaluate = MustReEvaluate(context);
  if (FResult && !reEvaluate && !(FResultLimited && !limited) &&
      !(execute && (!FResultExecuted || FResultRun != context->Run())))
    return FResult.get();
  FResultExecuted = false;
  int32_t rowsRead = 0;
  TnxSqlUseBracket use(*this);
  const bool wasProbed = FResultProbed;
  FResultProbed = false;
  FResultHasNull = false;
  FProbeNumbersRead = false;
  FProbeNumbers.clear();
  std::unique_ptr<TnxSqlTableProxy> built =
      nxSqlBuildResult(*this, context, rowsRead, limited ? 2 : -1);
  context->SubqueryRowsRead = SelectAddRows(context->SubqueryRowsRead, rowsRead);
  // Probed many times: worth a copy indexed on its columns.
  if (execute && !reEvaluate && !limited && ProbedByKey()) {
    std::unique_ptr<TnxSqlTableProxy> sorted(built->CopyToSortTable(this));
    const int32_t column = built->GetFirstVisibleField().FieldIndex();
    for (bool more = sorted->First(); more && !FResultHasNull; more = sorted->Next())
      FResultHasNull = sorted->GetField(column).IsNull();
    built = std::move(sorted);
    FResultProbed = true;
  }
  // The proxy stays: an enclosing query's entry holds it. A sorted copy
  // and a plain result differ in their indexes, so neither takes the other.
  if (FResult && wasProbed == FResultProbed &&
      FResult->GetFieldCount() == built->GetFieldCount()) {
    FResult->ReplaceCursorFrom(built.get());
    built.release();
  } else {
    FResult = std::move(built);
  }
  FResultLimited = limited;
  FResultExecuted = execute;
  FResultRun = context->Run();
  return FResult.get();
}

TnxSqlTableProxy* TnxSqlSELECT::OpenAsTable(TnxSqlContext* context, bool execute) {
  if (!GetIntoTableName().empty()) throw Exception("\"INTO\" cannot be used in this context");
  return EnsureResult(context, execute, false);
}

void TnxSqlSELECT::RebuildResult(TnxSqlContext* context) {
  FResultExecuted = false;
  EnsureResult(context, true, false);
}

bool TnxSqlSELECT::GetRebuildHandler(TnxSqlReopenMethod& method) {
  const bool repeated = IsInsideRoutineOrLoop();
  if (IsCorrelated() || repeated)
    method = [this](TnxSqlContext* context) { RebuildResult(context); };
  else
    method = [this](TnxSqlContext* context) { EnsureResult(context, true, false); };
  return repeated && !IsCorrelated();
}

bool TnxSqlSELECT::IsInsideRoutineOrLoop() const {
  return SelectHasAncestorOf(*this, kSelectRepeatingAncestors);
}

void TnxSqlSELECT::ReopenTableList(TnxSqlContext* context) {
  for (int32_t i = 0; i < FTableList.GetCount(); ++i) FTableList.GetItem(i).Reopen(context);
}

// ------------------------------------------------------------------ Execute

namespace {

// Emptied row by row: past a few rows a new table is cheaper.
constexpr uint32_t kKeptResultRows = 64;

bool OnlyCursor(TnxServerTableCursor& cursor) {
  int32_t cursors = 0;
  cursor.Table().ForEachCursor([&cursors](TnxTableCursorLink&) { return ++cursors < 2; });
  return cursors == 1;
}

// Whether a kept result table may be emptied for the next run: outside any
// transaction, or inside one when it holds no row (deleted inside the
// user's transaction, rows would come back with its rollback).
bool EmptiesHere(TnxServerTableCursor& kept) {
  if (!kept.CurrentTransaction()) return true;
  uint32_t rows = 0;
  return kept.DoGetRecordCount(0, rows, false) == 0 && rows == 0;
}

// A further cursor on the private temporary table of Other. Such tables
// take writes in any transaction: it needs no temporary mark of its own.
TnxServerTableCursor* CursorOnTable(TnxServerTableCursor& other) {
  return nxCreateServerObject<TnxServerTableCursor>(&other.ServerDatabase(), other.Table(), false,
                                                    nxsmExclusive, nxomReadWrite, other.Timeout());
}

// Whether the lone table's rows, copied whole in their order into a
// result of the select list's columns, would be the same table: the
// view's or derived query's private result, made afresh for each run, so
// that a reader's changes to it reach nothing else.
bool IsLoneResultAsCopied(TnxSqlSELECT& select, TnxSqlContext* context,
                          TnxSqlTableProxy* source) {
  TnxServerTableCursor* const rows = source ? source->TableCursor() : nullptr;
  if (!rows || &rows->Table() != &rows->RootTable() ||
      rows->RootTable().TableKind() != nxtkPrivateTemporary ||
      &rows->ServerDatabase() != &select.DatabaseProxy()->ServerDatabase() || !OnlyCursor(*rows))
    return false;
  // Read in the order they lie, as the copy's scan would; an
  // auto-increment column would be numbered again and a large object
  // copied.
  const TnxServerDataDict& dictionary = rows->RootTable().Dictionary();
  TnxColumnList& columns = select.Columns();
  if (dictionary.IndicesDescriptor() || dictionary.AutoIncDescriptor() ||
      dictionary.BlobDescriptor() || columns.GetCount() != source->GetFieldCount())
    return false;
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    auto* expression = nxSqlAsSimpleExpression(columns.GetItem(i).Node());
    TnxSqlFieldProxy* field = nullptr;
    if (columns.GetItem(i).Hidden() || !expression ||
        !expression->IsPlainColumn(context, field) || field != &source->GetField(i))
      return false;
  }
  return select.DatabaseProxy()->MakesTemporaryDictionary(ResultColumnDefs(select, context, nullptr),
                                                         dictionary);
}

// A query that would only copy its lone view or derived table whole: a
// cursor of the reader's own on that table's rows for this run, or nil.
TnxServerTableCursor* HandOnLoneResult(TnxSqlSELECT& select, TnxSqlContext* context,
                                       int32_t& rowsRead) {
  if (!select.DatabaseProxy() || select.TableList().GetCount() != 1 || select.GetWhere() ||
      !select.GetIntoTableName().empty() || select.GetGroupBy() || select.GetHaving() ||
      select.HasAggregates() || select.GetDistinct() || select.GetOrderBy() ||
      select.GetTopCount() != -1 || NumbersRows(select) || select.IsInsideRoutineOrLoop())
    return nullptr;
  TnxInternalTableRef& entry = select.TableList().GetItem(0);
  TnxSqlTableRef* const ref = entry.TableRef();
  if (!ref) return nullptr;
  if (entry.IsResult()) {
    // Not a procedure's answer: that may be a table someone else holds.
    if (!ref->IsDerivedTable()) return nullptr;
    const auto* derived = dynamic_cast<TnxSqlTableExp*>(entry.TableExp());
    if (!derived || !derived->SimpleSelect()) return nullptr;
  } else if (!ref->IsView()) {
    return nullptr;
  }
  // Judged first on the rows of binding or of the last run: a query
  // declined after reading its table again would read it once more.
  if (!IsLoneResultAsCopied(select, context, ref->GetOpenProxy())) return nullptr;
  select.ReopenTableList(context);
  TnxSqlTableProxy* const source = select.GetTableProxy(context, 0);
  if (!IsLoneResultAsCopied(select, context, source)) return nullptr;
  uint32_t count = 0;
  if (source->TableCursor()->DoGetRecordCount(0, count, false) != 0) return nullptr;
  if (const TnxSqlBlock* block = select.GetOwnerBlock(); block && block->Logging())
    nxSqlQueryRowBuilder(select, context)->TraceRowsHandedOn(count);
  rowsRead = SelectAddRows(rowsRead, int32_t(std::min<uint32_t>(count, INT32_MAX)));
  return CursorOnTable(*source->TableCursor());
}

}  // namespace

TnxResult TnxSqlSELECT::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                                int32_t& rowsRead, int32_t&) {
  // Another session's close request (a DDL opening a table alone) must not
  // unprepare the query while it runs: it finds the query in use.
  TnxSqlUseBracket use(*this);
  // Known before binding: the table then opens for writing.
  SetLiveRequested(live);
  const bool liveAsked = live;
  // Derived tables read while binding count too.
  const int32_t subqueryRowsBefore = context->SubqueryRowsRead;
  EnsureBound(context);
  if (live && !IsNestedInStatement()) {
    if (TnxAbstractCursor* liveCursor = nxSqlTryOpenLive(*this, context)) {
      nxFreeServerObject(std::exchange(cursor, nullptr));
      cursor = liveCursor;
      return 0;
    }
  }
  live = false;
  if (TnxServerTableCursor* const rows = HandOnLoneResult(*this, context, rowsRead)) {
    rowsRead = SelectAddRows(rowsRead, context->SubqueryRowsRead - subqueryRowsBefore);
    context->SubqueryRowsRead = subqueryRowsBefore;
    nxFreeServerObject(std::exchange(cursor, nullptr));
    cursor = rows;
    return 0;
  }
  // A small result the client reads stays in memory (its cursor becomes a
  // table when used as one); a routine's or loop's result feeds a table.
  TnxSqlHeldRows held;
  if (FRepeatsInside < 0) FRepeatsInside = IsInsideRoutineOrLoop() ? 1 : 0;
  const bool holdRows =
      !liveAsked && GetIntoTableName().empty() && FRepeatsInside == 0 && nxSqlHoldsSmallResults();
  if (holdRows && RunKeptLookup(context, rowsRead, held)) {
    rowsRead = SelectAddRows(rowsRead, context->SubqueryRowsRead - subqueryRowsBefore);
    context->SubqueryRowsRead = subqueryRowsBefore;
    auto* rows = nxCreateServerObject<TnxSqlMemoryResult>(
        DatabaseProxy()->ServerDatabase(), FKeptResult->Timeout(), FResultDictionary,
        std::move(held.Rows), held.Count);
    nxFreeServerObject(std::exchange(cursor, nullptr));
    cursor = rows;
    FKeptResultPristine = true;
    FKeptLookup = true;
    return 0;
  }
  // Set again where the result table is made from the columns.
  FResultKey.clear();
  FKeyLookupRan = false;
  FKeptLookup = false;
  std::unique_ptr<TnxSqlTableProxy> result;
  FKeepingProxy = KeepsResultProxy();
  // The result's rows as held images, for a copy into the INTO table.
  TnxSqlResultImages images;
  {
    struct TKeeping {
      bool& Flag;
      ~TKeeping() { Flag = false; }
    } keeping{FKeepingProxy};
    result = nxSqlBuildResult(*this, context, rowsRead, -1,
                              GetIntoTableName().empty() ? nullptr : &images,
                              holdRows ? &held : nullptr);
  }
  rowsRead = SelectAddRows(rowsRead, context->SubqueryRowsRead - subqueryRowsBefore);
  context->SubqueryRowsRead = subqueryRowsBefore;
  if (held.Held && FResultDictionary && !FResultKey.empty() &&
      !(FKeptResult && &result->TableCursor()->Table() == &FKeptResult->Table())) {
    // A new table of the kept layout: it stays, empty, for the next run
    // (filled instead, a transaction's next run could not empty it).
    TnxServerTableCursor& fresh = *result->TableCursor();
    if (&fresh.Table() == &fresh.RootTable() &&
        fresh.RootTable().Dictionary().IsUnchangedCopyOf(*FResultDictionary))
      KeepResult(&fresh);
  }
  if (held.Held && FKeptResult && &result->TableCursor()->Table() == &FKeptResult->Table() &&
      FResultDictionary && FKeptResultKey == FResultKey) {
    // The kept table stays empty, the layout the next run builds in.
    auto* rows = nxCreateServerObject<TnxSqlMemoryResult>(
        DatabaseProxy()->ServerDatabase(), FKeptResult->Timeout(), FResultDictionary,
        std::move(held.Rows), held.Count);
    nxFreeServerObject(std::exchange(cursor, nullptr));
    FKeptLookup = FKeyLookupRan && result->TableCursor() == FKeptResult;
    if (result->TableCursor() == FKeptResult)
      FKeptProxy = std::move(result);
    else
      result.reset();
    cursor = rows;
    // No row went in, and only this statement's cursors reach it.
    FKeptResultPristine = true;
    return 0;
  }
  if (held.Held) {
    // Not the kept table's layout: the rows go into the table after all.
    TnxSqlBuildTransaction transaction(*DatabaseProxy());
    result->InsertRecordImages(held.Rows.data(), held.Count);
    transaction.Commit();
  }
  if (FKeptResult && result->TableCursor() == FKeptResult) {
    // Filled through our own cursor: the proxy stays on it with its field
    // mappings, and the client reads through a cursor of its own.
    uint32_t rows = 0;
    if (FKeptResult->DoGetRecordCount(0, rows, false) == 0 && rows <= kKeptResultRows) {
      TnxServerTableCursor* own = CursorOnTable(*FKeptResult);
      nxFreeServerObject(std::exchange(cursor, nullptr));
      FKeptProxy = std::move(result);
      cursor = own;
      return 0;
    }
    // A large result goes with its reader, who takes our cursor.
    FKeptResult->SetHolderLink(nullptr);
    FKeptResult = nullptr;
  }
  // The cursor is the caller's from here on.
  result->SetCursorNotOwned(true);
  TnxServerBaseCursor* resultCursor = result->GetCursor();
  // Its class as the proxy found it when it took the cursor.
  TnxServerTableCursor* const resultTableCursor = result->TableCursor();
  nxFreeServerObject(std::exchange(cursor, nullptr));

  const std::string into = GetIntoTableName();
  if (!into.empty()) {
    bool handOver = false;
    if (into.size() >= 2 && into[0] == '#' && into[1] != '#' && GetIntoDatabaseName().empty()) {
      // Directly a statement of the script, with a later query there.
      TnxSqlNode* statement = this;
      while (statement->Parent() && !dynamic_cast<TnxSqlBlock*>(statement->Parent()))
        statement = statement->Parent();
      auto* tableExp = dynamic_cast<TnxSqlTableExp*>(statement);
      auto* block = dynamic_cast<TnxSqlBlock*>(statement->Parent());
      if (tableExp && block && tableExp->SimpleSelect() == this) {
        bool after = false;
        for (int32_t i = 0; i < block->StatementCount() && !handOver; ++i) {
          if (block->GetStatement(i) == statement)
            after = true;
          else if (after && dynamic_cast<TnxSqlTableExp*>(block->GetStatement(i)))
            handOver = true;
        }
      }
    }
    if (handOver) {
      result.reset();
      DatabaseProxy()->RegisterTemporaryTable(into, resultTableCursor);
      return 0;
    }
    result->SetCursorNotOwned(false);
    try {
      std::function<void(TnxSqlTableProxy&)> insertImages;
      if (images.Records)
        insertImages = [&images](TnxSqlTableProxy& table) { images.InsertInto(table); };
      result->CopyToNewTable(GetIntoDatabaseName(), into, true, {}, true, true, insertImages);
    } catch (...) {
      throw;
    }
    result->SetCursorNotOwned(true);
  }
  result.reset();
  // Kept for the next run, or for a later statement when this one goes.
  if (into.empty()) KeepResult(resultTableCursor);
  cursor = resultCursor;
  return 0;
}

void TnxSqlSELECT::SetResultDefs(std::unique_ptr<TnxSqlFieldDefList> defs) {
  FResultDefs = std::move(defs);
  FResultDefsFixed = false;
  FResultDefsDictionary.reset();
  if (!FResultDefs || !TnxSqlDatabaseProxy::TemporaryTableKey(*FResultDefs, FResultDefsKey))
    FResultDefsKey.clear();
}

const std::shared_ptr<const TnxDataDictionary>& TnxSqlSELECT::ResultDefsDictionary() {
  if (!FResultDefsDictionary)
    FResultDefsDictionary = DatabaseProxy()->KeptTemporaryDictionary(*FResultDefs, FResultDefsKey);
  return FResultDefsDictionary;
}

std::unique_ptr<TnxSqlTableProxy> TnxSqlSELECT::TakeKeptResult(bool emptyInFill) {
  TnxSqlDatabaseProxy& proxy = *DatabaseProxy();
  FKeptRowsLeft = false;
  FKeptProxyTaken = false;
  const bool pristine = std::exchange(FKeptResultPristine, false);
  FResultDictionary.reset();
  FResultKey = FResultDefsKey;
  if (FResultKey.empty()) return nullptr;
  // Left empty by the last run and reached by no other cursor since: none
  // of the checks below can fail.
  const bool asLeft = pristine && FKeptResult && FKeptResultKey == FResultKey;
  // Emptied and filled in a transaction of its own: emptied inside an open
  // one, its rollback would put the old rows back under the new reader. An
  // empty one (a result held in memory leaves it so) has none to put back,
  // and serves inside the user's transaction too.
  if (!asLeft && (!FKeptResult || FKeptResultKey != FResultKey || !OnlyCursor(*FKeptResult) ||
                  !EmptiesHere(*FKeptResult))) {
    // A table of another statement with these columns, done with.
    TnxServerTableCursor* pooled = proxy.TakePooledResult(FResultKey);
    if (!pooled) return nullptr;
    if (!EmptiesHere(*pooled)) {
      proxy.PoolResult(FResultKey, pooled);
      return nullptr;
    }
    FreeKeptResult();
    FKeptResult = pooled;
    FKeptResult->SetHolderLink(&FKeptResult);
    FKeptResultKey = FResultKey;
  }
  TnxServerTableCursor* kept = FKeptResult;
  const std::shared_ptr<const TnxDataDictionary>& dictionary = FResultDictionary =
      ResultDefsDictionary();
  // Its reader may have renamed a column or added an index: it goes.
  const TnxServerDataDict& own = kept->RootTable().Dictionary();
  uint32_t rows = 0;
  // A failed fill left it without content: asked before anything reads it.
  const auto unfit = [&] {
    return kept->TableFailed() || own.IndicesDescriptor() ||
           !(own.IsUnchangedCopyOf(*dictionary) || own.IsEqual(*dictionary)) ||
           kept->DoGetRecordCount(0, rows, false) != 0 || rows > kKeptResultRows;
  };
  if (!dictionary || (!asLeft && unfit())) {
    DropKeptProxy();
    FKeptResult = nullptr;
    kept->SetHolderLink(nullptr);
    nxFreeServerObject(kept);
    return nullptr;
  }
  if (rows > 0 && emptyInFill) {
    FKeptRowsLeft = true;
  } else if (rows > 0) {
    TnxSqlBuildTransaction transaction(proxy);
    if (DeleteKeptRows() != 0) return nullptr;
    transaction.Commit();
  }
  if (FKeepingProxy) {
    if (FKeptProxy && FKeptProxy->TableCursor() == kept) {
      FKeptProxyTaken = true;
      return std::move(FKeptProxy);
    }
    DropKeptProxy();
    // Our cursor fills it, and stays ours when the proxy goes.
    auto table = std::make_unique<TnxSqlTableProxy>(this, "", "", kept, &proxy);
    table->SetCursorNotOwned(true);
    table->SetTemporaryTable(true);
    return table;
  }
  TnxServerTableCursor* cursor = CursorOnTable(*kept);
  std::unique_ptr<TnxSqlTableProxy> table;
  try {
    table = std::make_unique<TnxSqlTableProxy>(this, "", "", cursor, &proxy);
  } catch (...) {
    nxFreeServerObject(cursor);
    throw;
  }
  table->SetTemporaryTable(true);
  return table;
}

void TnxSqlSELECT::NoteNewResult() {
  if (!FResultKey.empty()) FResultDictionary = ResultDefsDictionary();
}

TnxResult TnxSqlSELECT::DeleteKeptRows(bool refill) {
  // From the last row back: the freed slots are then taken again in the
  // order a new table gives them, and the new rows read as they went in.
  // In one step where nothing else hears of the deletes.
  TnxServerTableCursor& kept = *FKeptResult;
  if (const TnxResult code = kept.EmptyPrivateTable(refill); code != DBIERR_NOTSUPPORTED)
    return code;
  std::vector<uint8_t> record(size_t(kept.Table().RecordLength()));
  TnxResult code = kept.SetToEnd();
  while (code == 0 && (code = kept.RecordGetPrior(nxltNoLock, record.data())) == 0)
    code = kept.RecordDelete(nullptr);
  return code == DBIERR_BOF ? 0 : code;
}

void TnxSqlSELECT::EmptyTakenResult() {
  if (!std::exchange(FKeptRowsLeft, false) || !FKeptResult) return;
  // A failure from here rolls the fill's transaction back and leaves the
  // table failed: the next run makes a new one.
  if (const TnxResult code = DeleteKeptRows(true)) throw EnxBaseException::CreateByCode(code);
}

std::unique_ptr<TnxSqlRowBuilder> TnxSqlSELECT::TakeKeptRowBuilder(
    const TnxSqlTableProxy* output) {
  std::unique_ptr<TnxSqlRowBuilder> builder = std::move(FRowBuilder);
  if (!builder) return nullptr;
  // A kept trace shows the plan being made on every run.
  if (const TnxSqlBlock* block = GetOwnerBlock(); block && block->Logging()) return nullptr;
  if (builder->Condition() != FWhere.get() || builder->TableCount() != FTableList.GetCount())
    return nullptr;
  for (int32_t i = 0; i < FTableList.GetCount(); ++i) {
    TnxInternalTableRef& entry = FTableList.GetItem(i);
    if (entry.IsResult() || entry.TableProxy() != builder->Table(i)) return nullptr;
  }
  builder->ResetForNextRun(output && FKeptProxyTaken && builder->MappedOutput() == output);
  return builder;
}

void TnxSqlSELECT::KeepRowBuilder(std::unique_ptr<TnxSqlRowBuilder> builder) noexcept {
  if (!builder || !builder->PlanServesFurtherRuns() || FCorrelated || FTableList.GetCount() != 1)
    return;
  TnxInternalTableRef& entry = FTableList.GetItem(0);
  TnxSqlTableProxy* const table = entry.TableProxy();
  if (entry.IsResult() || !table || table->IsVirtualTable() || builder->Table(0) != table) return;
  FRowBuilder = std::move(builder);
}

void TnxSqlSELECT::KeepResult(TnxServerTableCursor* result) noexcept {
  if (FKeptResult && result && &FKeptResult->Table() == &result->Table()) return;
  FKeptResultPristine = false;
  FreeKeptResult();
  if (FResultKey.empty() || !result || &result->Table() != &result->RootTable() ||
      result->RootTable().TableKind() != nxtkPrivateTemporary)
    return;
  // A large result would not be refilled: it goes with its reader.
  uint32_t rows = 0;
  if (result->DoGetRecordCount(0, rows, false) != 0 || rows > kKeptResultRows) return;
  try {
    FKeptResult = CursorOnTable(*result);
    FKeptResult->SetHolderLink(&FKeptResult);
    FKeptResultKey = FResultKey;
  } catch (...) {
    // Without it the next execution makes its table anew.
  }
}

bool TnxSqlSELECT::KeepsResultProxy() {
  // Row numbers are written through the proxy: it keeps its cursor.
  return !GetGroupBy() && !GetHaving() && !HasAggregates() && !GetDistinct() && !GetOrderBy() &&
         GetTopCount() == -1 && GetIntoTableName().empty();
}

void TnxSqlSELECT::DropKeptProxy() noexcept {
  FKeptProxyTaken = false;
  if (FRowBuilder) FRowBuilder->SetMappedOutput(nullptr);
  if (!FKeptProxy) return;
  // Its database closing may have freed the cursor before us.
  if (!FKeptResult || FKeptProxy->TableCursor() != FKeptResult) FKeptProxy->ForgetFreedCursor();
  FKeptProxy.reset();
}

void TnxSqlSELECT::FreeKeptResult() noexcept {
  FKeptResultPristine = false;
  DropKeptProxy();
  if (TnxServerTableCursor* kept = std::exchange(FKeptResult, nullptr)) {
    kept->SetHolderLink(nullptr);
    nxSqlPoolResult(std::move(FKeptResultKey), kept);
  }
}

}  // namespace nx
