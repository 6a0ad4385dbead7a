// The merge join: both sides in join-key order (through an index that has
// the merge key's order, or through a sorted indirection table), walked in
// step group by group. Keys of the two sides are compared by the second
// side's key engine after the first side's values are written into a probe
// record of its layout, so the walk orders keys exactly as the sides were
// sorted: NULL lowest, text as the key engine compares it. A NULL key
// never matches, but it still orders, so the groups after it keep their
// partners.
#include <algorithm>
#include <cstring>
#include <limits>

#include "IcuCodePages.h"
#include "nxllConvertException.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdKeyEngineBase.h"
#include "nxsqlColumns.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "SysUtils.h"
#include "nxsqlBlock.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlRecordCopier.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsqlSelect.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

// ---------------------------------------------------------- positions

void TnxSqlRecPosList::Add(uint64_t refNr) {
  if (FCount == FCapacity) FCapacity += GrowBy;
  if (size_t(FCount) < FItems.size())
    FItems[size_t(FCount)] = refNr;
  else
    FItems.push_back(refNr);
  ++FCount;
}

// ---------------------------------------------------------- the key

namespace {

bool MergeJoinIsTextKey(TnxFieldType type) noexcept {
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString || type == nxtGuid;
}

}  // namespace

std::unique_ptr<TnxIndexDescriptor> nxSqlMergeKeyIndex(TnxSqlTableProxy& table,
                                                       const std::vector<int32_t>& columns,
                                                       std::string_view name) {
  auto index = TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0, name);
  index->SetDuplicatesMode(nxIndexDuplicates);
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  for (const int32_t column : columns) {
    const bool text = MergeJoinIsTextKey(table.GetField(column).FieldType());
    TnxKeyFieldDescriptor& segment =
        key.AddKeyField(column, text ? &TnxExtTextKeyFieldDescriptor::ClassInfo() : nullptr);
    segment.SetNullBehaviour(nbTop);
  }
  return index;
}

TnxSqlMergeKey::TnxSqlMergeKey(TnxSqlTableProxy& table, const std::vector<int32_t>& columns)
    : TnxSqlMergeKey(table, *nxSqlMergeKeyIndex(table, columns, "CompareIndex")) {
  for (const int32_t column : columns) {
    const TnxSqlFieldProxy& field = table.GetField(column);
    if (!nxSqlIsWholeNumberField(field.FieldType()) || field.IsCalculated() || field.IsBlob()) {
      FWhole.clear();
      return;
    }
    FWhole.push_back({field.FieldType(), field.FieldIndex(), field.Offset()});
  }
  FFields = &table.FieldsDescriptor();
}

TnxSqlMergeKey::TnxSqlMergeKey(TnxSqlTableProxy& table, const TnxIndexDescriptor& index)
    : FFieldCount(static_cast<const TnxCompKeyDescriptor&>(index.KeyDescriptor()).GetKeyFieldCount()) {
  const TnxDataDictionary& source = *table.GetCursor()->GetDataDictionary();
  FDictionary = TnxDataDictionary::Create(&source.ClassType());
  FDictionary->Assign(&source);
  FDictionary->RemoveIndicesDescriptor();
  FDictionary->EnsureIndicesDescriptor().AddIndexFrom(index);
  FEngine = TnxBaseKeyEngine::CreateForDescriptor(
      FDictionary->IndicesDescriptor()->Index(0).KeyDescriptor());
}

TnxSqlMergeKey::~TnxSqlMergeKey() = default;

int32_t TnxSqlMergeKey::Compare(const uint8_t* a, const uint8_t* b) const {
  if (!FWhole.empty()) {
    bool withNull = false;
    for (const TWholeColumn& column : FWhole) {
      // Where a NULL orders is the key engine's to say.
      if (FFields->TestNullFlag(column.Index, a) || FFields->TestNullFlag(column.Index, b)) {
        withNull = true;
        break;
      }
      const int64_t x = nxSqlWholeNumberAt(column.Type, a + column.Offset);
      const int64_t y = nxSqlWholeNumberAt(column.Type, b + column.Offset);
      if (x != y) return x < y ? -1 : 1;
    }
    if (!withNull) return 0;
  }
  return FEngine->CompareRecordKeysPartial(a, b, FFieldCount, 0, 0, 0);
}

// ---------------------------------------------------- indirection table

namespace {

TnxSqlIndirectionInsertHook& MergeJoinInsertHookSlot() {
  static TnxSqlIndirectionInsertHook hook = nullptr;
  return hook;
}

constexpr std::string_view kMergeJoinRecNo = "recno";

}  // namespace

TnxSqlIndirectionInsertHook nxSqlSetIndirectionInsertHook(TnxSqlIndirectionInsertHook hook) noexcept {
  return std::exchange(MergeJoinInsertHookSlot(), hook);
}

TnxSqlIndirectionTable::TnxSqlIndirectionTable(TnxSqlDatabaseProxy& proxy, TnxSqlNode* owner,
                                               TnxSqlJoinSide& side, TnxSqlContext* context)
    : FProxy(proxy), FSide(side), FContext(context) {
  TnxSqlFieldDefList defs;
  for (size_t i = 0; i < side.Columns.size(); ++i) {
    const TnxSqlFieldProxy& column = *side.Columns[i];
    TnxSqlFieldDef def;
    def.Name = column.GetName();
    // A column joined twice, or one called "recno", gets a name of its own.
    if (defs.HasField(def.Name) || nxSqlSameName(def.Name, kMergeJoinRecNo))
      def.Name = "$join" + std::to_string(i);
    def.FieldType = column.FieldType();
    def.Size = column.GetUnits();
    def.Decimals = column.GetDecimals();
    def.Locale = column.GetLocaleDescriptor();
    defs.AddField(std::move(def));
  }
  defs.AddField(kMergeJoinRecNo, nxtInt64, 8);
  FTable.reset(proxy.CreateTemporaryTable(owner, defs));
}

TnxSqlIndirectionTable::~TnxSqlIndirectionTable() = default;

uint64_t TnxSqlIndirectionTable::BaseRef() const {
  Variant value;
  FTable->GetField(FTable->GetFieldCount() - 1).GetValue(nullptr, value);
  return uint64_t(value.AsInt64());
}

int64_t TnxSqlIndirectionTable::Fill(int64_t& visited) {
  TnxSqlRecordCopier copier(false, 0);
  for (size_t i = 0; i < FSide.Columns.size(); ++i)
    copier.AddField(*FSide.Columns[i], FTable->GetField(int32_t(i)));
  struct TFill {
    TnxSqlIndirectionTable& Self;
    TnxSqlRecordCopier& Copier;
    TnxSqlFieldProxy& RecNo;
    int64_t& Visited;
    int64_t Rows = 0;
  } fill{*this, copier, FTable->GetField(FTable->GetFieldCount() - 1), visited};
  FProxy.StartTransaction({}, true, false);
  try {
    {
      TnxSqlBatchInsertGuard batch(*FTable);
      FSide.Table->ScanRecords(&fill, false, false, [](TnxSqlTableProxy& table, void* data) {
        TFill& f = *static_cast<TFill*>(data);
        if (++f.Visited % nxSqlMergeJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
        if (!nxSqlJoinFiltersPass(f.Self.FSide.Filters, f.Self.FContext)) return true;
        f.Self.FTable->InitRecordBuffer();
        f.Copier.CopyRecord();
        f.RecNo.SetValue(Variant(int64_t(table.GetRecordRef())), 0, false);
        if (TnxSqlIndirectionInsertHook hook = MergeJoinInsertHookSlot()) hook(f.Rows);
        f.Self.FTable->InsertRecord(false);
        ++f.Rows;
        return true;
      });
    }
    FProxy.CommitTransaction();
  } catch (...) {
    FProxy.RollbackTransaction();
    throw;
  }
  std::vector<int32_t> columns;
  for (int32_t i = 0; i < int32_t(FSide.Columns.size()); ++i) columns.push_back(i);
  TnxResult code;
  try {
    code = FTable->TableCursor()->LoadSorted(*nxSqlMergeKeyIndex(*FTable, columns, "SortIndex"));
  } catch (const std::exception& e) {
    code = nxConvertException(e);
  }
  if (code != 0) throw EnxSqlException::CreateByCode(code);
  return fill.Rows;
}

// ---------------------------------------------------------- the walk

struct TnxSqlMergeJoin::TSide {
  explicit TSide(TnxSqlJoinSide& join) : Join(join) {}
  ~TSide() { ShowWalk(); }
  TSide(const TSide&) = delete;
  TSide& operator=(const TSide&) = delete;

  // An in-place side's rows are written from Row, swapped in as the
  // table's buffer: the walk's buffer keeps the record after the group
  // and the cursor stays on it, so the walk needs no search to go on.
  void ShowRow() {
    if (Walk) return;
    WalkEof = Prepared->Eof();
    Walk = Prepared->SetRecordBuffer(Row.data());
  }
  void ShowWalk() noexcept {
    if (!Walk) return;
    Prepared->SetRecordBuffer(Walk);
    Walk = nullptr;
    // A null row written for the other side's group leaves the table at
    // its end; the walk's own record is still there.
    if (!WalkEof) Prepared->ClearEof();
  }

  TnxSqlJoinSide& Join;
  // The base table itself (in place) or the indirection table.
  TnxSqlTableProxy* Prepared = nullptr;
  std::unique_ptr<TnxSqlIndirectionTable> Indirection;
  bool InPlace = false;
  // The join columns in the prepared table's layout.
  std::vector<TnxSqlFieldProxy*> KeyFields;
  std::unique_ptr<TnxSqlMergeKey> Key;
  // The group's first record, and the other side's key in this layout.
  std::vector<uint8_t> First;
  std::vector<uint8_t> Probe;
  std::vector<uint8_t> Row;
  uint8_t* Walk = nullptr;
  bool WalkEof = false;
  bool Seek = false;
  // The join keeps this side's rows that have no partner.
  bool Kept = false;
  bool HasRows = false;
  bool GroupCollected = false;
  // The prepared table's cursor may no longer stand on the record after
  // the group (a row read by reference moved the base table, which it is).
  bool Moved = false;
  TnxSqlRecPosList Group;
  // The prepared record after the group; 0 when the table ended.
  uint64_t After = 0;
};

TnxSqlMergeJoin::TnxSqlMergeJoin(TnxSqlContext* context, TnxSqlDatabaseProxy& proxy,
                                 TnxSqlNode* owner, TnxSqlJoinSide& first,
                                 TnxSqlJoinSide& second, uint8_t kind, TnxSqlJoinRowSink sink,
                                 void* sinkData, const TnxSqlJoinTrace& trace)
    : FContext(context),
      FProxy(proxy),
      FOwner(owner),
      FKind(kind),
      FSink(sink),
      FSinkData(sinkData),
      FTrace(trace) {
  FSides[0] = std::make_unique<TSide>(first);
  FSides[1] = std::make_unique<TSide>(second);
}

TnxSqlMergeJoin::~TnxSqlMergeJoin() = default;

bool TnxSqlMergeJoin::PrepareSide(int32_t index) {
  TSide& side = *FSides[index];
  TnxSqlTableProxy& table = *side.Join.Table;
  FTrace.Verbose("Preparing " + nxSqlJoinTableName(table));
  table.ResetRange();
  if (side.Join.Filters.empty()) {
    FTrace.Verbose("No filters");
    bool unique = false;
    if (!nxSqlFindExistingJoinIndex(table, side.Join.Columns, unique, true, true, FTrace)
             .empty()) {
      FTrace.Verbose("Table has a join index");
      side.InPlace = true;
      side.Prepared = &table;
      side.KeyFields = side.Join.Columns;
    }
  } else {
    FTrace.Verbose("Filters:");
    for (TnxSqlCondFactor* filter : side.Join.Filters)
      FTrace.Verbose(WideToAnsi(filter->GetSqlText()));
  }
  if (!side.InPlace) {
    FTrace.Verbose("Table has no join index - building indirection table");
    side.Indirection = std::make_unique<TnxSqlIndirectionTable>(FProxy, FOwner, side.Join, FContext);
    if (FilterRange && !side.Join.Filters.empty()) FilterRange(side.Join);
    const int64_t rows = side.Indirection->Fill(FPrepareRead);
    FTrace.Verbose("Rows copied:" + nxSqlJoinCountText(rows));
    side.Prepared = &side.Indirection->Table();
    for (size_t i = 0; i < side.Join.Columns.size(); ++i)
      side.KeyFields.push_back(&side.Prepared->GetField(int32_t(i)));
  }
  std::vector<int32_t> columns;
  for (TnxSqlFieldProxy* field : side.KeyFields) columns.push_back(field->FieldIndex());
  side.Key = std::make_unique<TnxSqlMergeKey>(*side.Prepared, columns);
  const size_t length = size_t(side.Prepared->RecordLength());
  side.First.assign(length, 0);
  side.Probe.assign(length, 0);
  if (side.InPlace) side.Row.assign(length, 0);
  side.Prepared->FieldsDescriptor().InitRecord(side.Probe.data());
  return side.InPlace;
}

void TnxSqlMergeJoin::CheckDeadline() {
  if (++FPasses % nxSqlMergeJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
}

bool TnxSqlMergeJoin::CollectGroup(TSide& side) {
  side.ShowWalk();
  TnxSqlTableProxy& table = *side.Prepared;
  const size_t length = side.First.size();
  std::memcpy(side.First.data(), table.RecordBuffer(), length);
  side.Group.Clear();
  const auto baseRef = [&side] {
    return side.InPlace ? side.Prepared->GetRecordRef() : side.Indirection->BaseRef();
  };
  side.Group.Add(baseRef());
  side.After = 0;
  // Seeking, the records below the other side's key form one group: none
  // of them has a partner. A first record that is not below it starts an
  // ordinary group, which must hold every record of its key.
  const bool seek = side.Seek && side.Key->Compare(side.First.data(), side.Probe.data()) < 0;
  side.GroupCollected = true;
  side.Seek = false;
  // Such a group is written as the walk passes it, or passed over when the
  // join drops it, so it is neither collected nor read back by reference:
  // in place, the walk's record is the row.
  if (seek && (side.InPlace || !side.Kept)) {
    side.Group.Clear();
    TSide& other = *FSides[&side == FSides[0].get() ? 1 : 0];
    const auto emit = [&] {
      if (!side.Kept) return true;
      if (FStopped) return false;
      if (other.InPlace) other.ShowRow();
      other.Join.Table->SetEof();
      return Emit();
    };
    if (!emit()) return true;
    while (table.Next()) {
      if (side.Key->Compare(table.RecordBuffer(), side.Probe.data()) >= 0) {
        side.After = table.GetRecordRef();
        break;
      }
      if (!emit()) break;
    }
    return true;
  }
  while (table.Next()) {
    const uint8_t* record = table.RecordBuffer();
    const bool joins = seek ? side.Key->Compare(record, side.Probe.data()) < 0
                                 : side.Key->Compare(record, side.First.data()) == 0;
    if (!joins) {
      side.After = table.GetRecordRef();
      break;
    }
    side.Group.Add(baseRef());
  }
  return true;
}

void TnxSqlMergeJoin::MoveOn(TSide& side) {
  side.ShowWalk();
  side.GroupCollected = false;
  side.HasRows = side.After != 0;
  if (side.HasRows && side.Moved) {
    if (const TnxResult code = side.Prepared->GetRecordByID(nxltNoLock, side.After))
      throw EnxSqlException::CreateByCode(code);
  }
  side.Moved = false;
}

// Writes the key values of From's group into To's probe record, through
// the field proxies of both prepared tables pointed at those buffers.
void TnxSqlMergeJoin::SetProbe(TSide& from, TSide& to) {
  if (FByteKeys) {
    const TnxFieldsDescriptor& fromFields = from.Prepared->FieldsDescriptor();
    const TnxFieldsDescriptor& toFields = to.Prepared->FieldsDescriptor();
    for (size_t i = 0; i < from.KeyFields.size(); ++i) {
      const TnxSqlFieldProxy& source = *from.KeyFields[i];
      const TnxSqlFieldProxy& target = *to.KeyFields[i];
      if (fromFields.TestNullFlag(source.FieldIndex(), from.First.data())) {
        toFields.SetFieldNull(target.FieldIndex(), to.Probe.data(), true);
      } else {
        std::memcpy(to.Probe.data() + target.Offset(), from.First.data() + source.Offset(),
                    size_t(source.GetDataLength()));
        toFields.ClearNullFlag(target.FieldIndex(), to.Probe.data());
      }
    }
    return;
  }
  struct TBuffers {
    TnxSqlTableProxy& From;
    TnxSqlTableProxy& To;
    uint8_t* SavedFrom;
    uint8_t* SavedTo;
    ~TBuffers() {
      From.SetRecordBuffer(SavedFrom);
      To.SetRecordBuffer(SavedTo);
    }
  } buffers{*from.Prepared, *to.Prepared, from.Prepared->SetRecordBuffer(from.First.data()),
            to.Prepared->SetRecordBuffer(to.Probe.data())};
  Variant value;
  for (size_t i = 0; i < from.KeyFields.size(); ++i) {
    from.KeyFields[i]->GetValue(nullptr, value);
    to.KeyFields[i]->SetValue(value, 0, false);
  }
}

int32_t TnxSqlMergeJoin::CompareSides(bool& withNull) {
  TSide& first = *FSides[0];
  TSide& second = *FSides[1];
  SetProbe(first, second);
  withNull = false;
  const TnxFieldsDescriptor& fields = first.Prepared->FieldsDescriptor();
  for (TnxSqlFieldProxy* field : first.KeyFields)
    withNull = withNull || fields.TestNullFlag(field->FieldIndex(), first.First.data());
  return second.Key->Compare(second.Probe.data(), second.First.data());
}

void TnxSqlMergeJoin::Position(TSide& side, int32_t member) {
  if (side.InPlace) {
    side.ShowRow();
    // The group's first record is still at hand from collecting it.
    if (member == 0) {
      std::memcpy(side.Row.data(), side.First.data(), side.Row.size());
      side.Prepared->ClearEof();
      return;
    }
  }
  // A row needs the record only; a read by reference may move an in-place
  // side's cursor, which MoveOn puts back on the record after the group.
  if (const TnxResult code = side.Join.Table->ReadRecordByRef(side.Group.Item(member)))
    throw EnxSqlException::CreateByCode(code);
  side.Moved = side.Moved || side.InPlace;
}

bool TnxSqlMergeJoin::Emit() {
  ++FRowsWritten;
  if (!FSink(FSinkData)) FStopped = true;
  return !FStopped;
}

bool TnxSqlMergeJoin::EmitGroup(TSide& side, TSide& other) {
  for (int32_t i = 0; i < side.Group.Count(); ++i) {
    if (other.InPlace) other.ShowRow();
    other.Join.Table->SetEof();
    Position(side, i);
    if (!Emit()) return false;
  }
  return true;
}

bool TnxSqlMergeJoin::EmitPair(TSide& first, int32_t i, TSide& second, int32_t j) {
  if (j == 0) Position(first, i);
  Position(second, j);
  return Emit();
}

void TnxSqlMergeJoin::Run() {
  TSide& first = *FSides[0];
  TSide& second = *FSides[1];
  const bool keepFirst = FKind == 1 || FKind == 3;
  const bool keepSecond = FKind == 2 || FKind == 3;
  first.Kept = keepFirst;
  second.Kept = keepSecond;
  // Key columns of one type and length on both sides (the code pages
  // agree, or the walk would not run) are carried over as bytes.
  FByteKeys = first.KeyFields.size() == second.KeyFields.size();
  for (size_t i = 0; FByteKeys && i < first.KeyFields.size(); ++i) {
    const TnxSqlFieldProxy& a = *first.KeyFields[i];
    const TnxSqlFieldProxy& b = *second.KeyFields[i];
    FByteKeys = a.RealType() == b.RealType() && a.GetDataLength() == b.GetDataLength() &&
                a.CodePage() == b.CodePage() && !a.IsBlob() && !b.IsBlob() &&
                !a.IsCalculated() && !b.IsCalculated();
  }
  first.HasRows = first.Prepared->First();
  second.HasRows = second.Prepared->First();
  while ((first.HasRows || second.HasRows) && !FStopped) {
    CheckDeadline();
    if (first.HasRows && !first.GroupCollected) CollectGroup(first);
    if (second.HasRows && !second.GroupCollected) CollectGroup(second);
    if (!first.HasRows) {
      if (!keepSecond) break;
      EmitGroup(second, first);
      MoveOn(second);
      continue;
    }
    if (!second.HasRows) {
      if (!keepFirst) break;
      EmitGroup(first, second);
      MoveOn(first);
      continue;
    }
    bool withNull = false;
    const int32_t order = CompareSides(withNull);
    if (order == 0) {
      if (withNull) {
        if (keepFirst && !EmitGroup(first, second)) break;
        if (keepSecond && !EmitGroup(second, first)) break;
      } else {
        for (int32_t i = 0; i < first.Group.Count() && !FStopped; ++i)
          for (int32_t j = 0; j < second.Group.Count() && EmitPair(first, i, second, j); ++j) {
          }
      }
      MoveOn(first);
      MoveOn(second);
    } else if (order > 0) {
      // The second side's group is lower: it has no partner; the second
      // side skips to the first side's key.
      if (keepSecond && !EmitGroup(second, first)) break;
      second.Seek = true;
      MoveOn(second);
    } else {
      if (keepFirst && !EmitGroup(first, second)) break;
      SetProbe(second, first);
      first.Seek = true;
      MoveOn(first);
    }
  }
  first.ShowWalk();
  second.ShowWalk();
}

// ------------------------------------------------------- the row builder

namespace {

uint32_t MergeJoinCodePage(TnxSqlTableProxy& table) {
  TnxServerBaseCursor* cursor = table.GetCursor();
  TnxDataDictionary* dictionary = cursor ? cursor->GetDataDictionary() : nullptr;
  return dictionary ? dictionary->GetStorageCodePage() : 0;
}

}  // namespace

bool TnxSqlRowBuilder::TryMergeJoin() {
  auto* join = dynamic_cast<TnxSqlJoinTableExp*>(FJoinExpression);
  if (!join) return false;
  const TnxSqlJoinTrace trace{TraceSuppressed() ? nullptr : FBlock};
  trace.Verbose("");
  trace.Verbose("Considering merge join");
  const TnxSqlJoinMethods methods = nxSqlJoinMethods();
  if (methods == TnxSqlJoinMethods::HashOnly || methods == TnxSqlJoinMethods::StandardOnly) {
    trace.Verbose("Merge join switched off");
    return false;
  }
  const bool chosen = methods == TnxSqlJoinMethods::Chosen;
  if (join->Natural || (join->UsingList() && join->UsingList()->GetCount() > 0)) {
    trace.Verbose("Join is natural or using -> Can't use merge join.");
    return false;
  }
  if (FUserData) {
    trace.Verbose("UserData is <> nil");
    return false;
  }
  if (!FCondition) {
    trace.Verbose("No join condition");
    return false;
  }
  if (TableCount() != 2) {
    trace.Verbose("Not a binary join");
    return false;
  }
  // A side is read back by record reference: only table cursors have them.
  if (!Table(0)->TableCursor() || !Table(1)->TableCursor()) {
    trace.Verbose("A table has no record references - can't use merge join");
    return false;
  }
  Table(0)->ResetRange();
  Table(1)->ResetRange();
  const uint32_t counts[2] = {uint32_t(Table(0)->GetRecordCount()),
                              uint32_t(Table(1)->GetRecordCount())};
  if (chosen && (uint64_t(counts[0]) > 50 * uint64_t(counts[1]) ||
                 uint64_t(counts[1]) > 50 * uint64_t(counts[0]))) {
    trace.Verbose("Mismatched table sizes - merge-joined deemed sub-optimal");
    return false;
  }
  if (Table(0)->IsVirtualTable() || Table(1)->IsVirtualTable()) {
    trace.Verbose("One more table is a meta-table, cannot merge-join those");
    return false;
  }
  if (FCondition->GetTermCount() != 1) {
    trace.Verbose("More than one logical term in join condition");
    return false;
  }
  // The rows go to the output table: a caller with a callback of its own
  // has none.
  if (!OutputTable) {
    trace.Verbose("Loop proc assigned (not a row-producing expression)");
    return false;
  }
  TnxSqlJoinSide sides[2];
  sides[0].Table = Table(0);
  sides[1].Table = Table(1);
  std::vector<TnxSqlCondFactor*> joinFactors;
  const auto run = [&]() -> bool {
    trace.Verbose("Preparing for possible merge join");
    TnxSqlCondExp* where = FOwningSelect ? FOwningSelect->GetWhere() : nullptr;
    if (where) trace.Verbose("Outer filter expression: " + WideToAnsi(where->GetSqlText()));
    if (MergeJoinCodePage(*sides[0].Table) != MergeJoinCodePage(*sides[1].Table)) {
      trace.Verbose("Codepages of tables don't match. Can't merge join.");
      return false;
    }
    trace.Verbose("Simple outer join between " + nxSqlJoinTableName(*sides[0].Table) + " and " +
                  nxSqlJoinTableName(*sides[1].Table));
    for (int32_t i = 0; i < 2; ++i)
      trace.Verbose(nxSqlJoinTableName(*sides[i].Table) + " - Rows in table:" +
                    nxSqlJoinCountText(counts[i]));
    for (size_t i = 0; i < sides[0].Columns.size(); ++i) {
      const TnxSqlFieldProxy& a = *sides[0].Columns[i];
      const TnxSqlFieldProxy& b = *sides[1].Columns[i];
      const TnxLocaleDescriptor* locale = nullptr;
      std::string reason;
      // The walk writes one side's key into the other's layout: sizes
      // must agree, or a value could be cut to a false match.
      if (!nxSqlJoinColumnsMatch(a, b, locale, reason) ||
          ((a.GetUnits() != b.GetUnits() || a.GetDecimals() != b.GetDecimals()) &&
           (reason = "Join attribute sizes don't match", true))) {
        trace.Verbose(reason + " - can't use merge join");
        return false;
      }
    }
    trace.Verbose("Join attributes:");
    for (size_t i = 0; i < sides[0].Columns.size(); ++i)
      trace.Verbose(" " + sides[0].Columns[i]->GetName() + " and " +
                    sides[1].Columns[i]->GetName());
    trace.Verbose("");
    nxSqlJoinCollectFilters(*this, true, where, sides, joinFactors);
    const uint64_t started = uint64_t(nxEngineClock().NowMs());
    const auto release = [&] {
      sides[0].Table->ResetRange();
      sides[1].Table->ResetRange();
    };
    struct TRanges {
      const decltype(release)& Release;
      ~TRanges() { Release(); }
    } ranges{release};
    TnxSqlMergeJoin merge(FContext, *FDatabaseProxy, FJoinExpression, sides[0], sides[1],
                          FOuterJoinKind,
                          [](void* data) {
                            TnxSqlRowBuilder& b = *static_cast<TnxSqlRowBuilder*>(data);
                            if (b.FStop) return false;
                            if (b.FCallback(b, b.FUserData)) {
                              ++b.FRowsWritten;
                              if (b.RowLimit >= 0 && b.FRowsWritten >= b.RowLimit + b.SkipCount)
                                b.FStop = true;
                            }
                            return !b.FStop;
                          },
                          this, trace);
    merge.FilterRange = [this](TnxSqlJoinSide& side) {
      ApplyFilterRange(side.Table, side.OwnedFilters);
    };
    const bool inPlace[2] = {merge.PrepareSide(0), merge.PrepareSide(1)};
    trace.Verbose("");
    trace.Verbose("");
    const uint32_t now[2] = {uint32_t(sides[0].Table->GetRecordCount()),
                             uint32_t(sides[1].Table->GetRecordCount())};
    const auto lopsided = [&](int32_t small, int32_t large) {
      return inPlace[large] && uint64_t(now[large]) > 10 * uint64_t(now[small]) &&
             uint64_t(now[small]) * 10 >= counts[small] &&
             uint64_t(now[large]) * 10 >= counts[large];
    };
    const bool keepsFirst = FOuterJoinKind == nxSqlOuterJoinNone || FOuterJoinKind == nxSqlOuterJoinLeft;
    const bool keepsSecond = FOuterJoinKind == nxSqlOuterJoinNone || FOuterJoinKind == nxSqlOuterJoinRight;
    if (chosen && ((keepsFirst && lopsided(0, 1)) || (keepsSecond && lopsided(1, 0))))
      return false;
    trace.Log("");
    trace.Log("Merge join");
    trace.Log("");
    trace.Log(Format("%s %d", std::string("Prep-time:"),
                     int32_t(uint64_t(nxEngineClock().NowMs()) - started)));
    if (int32_t* rowsRead = CallerRowsRead())
      *rowsRead = int32_t(std::min<int64_t>(std::numeric_limits<int32_t>::max(),
                                            int64_t(*rowsRead) + merge.PrepareRead()));
    trace.Log("Records read:" + nxSqlJoinCountText(merge.PrepareRead()));
    // Counted as the hash join counts (nxsqlRowBuilderHashJoin.cpp).
    const int64_t rowLimit = RowLimit;
    if (OrderByPresent) RowLimit = -1;
    FOutputOrderState = 0;
    FRowsWritten = 0;
    FStop = false;
    try {
      merge.Run();
    } catch (...) {
      RowLimit = rowLimit;
      throw;
    }
    trace.LogEnd(started, merge.RowsWritten());
    return true;
  };
  if (!nxSqlClassifyJoinFactors(*FCondition->GetTerm(0), FContext, FOuterJoinKind, sides[0],
                                sides[1], joinFactors, trace) ||
      !run()) {
    trace.Verbose("Simple merge join execution failed or was deemed sub-optimal");
    return false;
  }
  return true;
}

}  // namespace nx
