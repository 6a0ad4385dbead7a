// Foreign keys through the table proxies: the detail's reference to its
// master, the master's reference back to the detail, and the tests that
// tell DROP and RENAME which other tables use a table.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxseRefIntEngine.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlForeignKeyConstraint.h"
#include "nxsqlProxies.h"
#include "nxsqlSelect.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTokenList.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// Picks the action class for an ON UPDATE rule. A rule outside the four gives nullptr, which
// RiAddAction takes as "add no action".
const TnxItemClass* RiModifyAction(int32_t rule) {
  switch (rule) {
    case nxSqlRefActionCascade: return &TnxCascadeModifyActionDescriptor::ClassInfo();
    case nxSqlRefActionRestrict: return &TnxBlockModifyActionDescriptor::ClassInfo();
    case nxSqlRefActionSetNull: return &TnxClearModifyActionDescriptor::ClassInfo();
    case nxSqlRefActionSetDefault: return &TnxSetDefaultModifyActionDescriptor::ClassInfo();
    default: return nullptr;
  }
}

// The same mapping for deletes. The two rules are chosen separately, so a reference may cascade
// updates and still block deletes.
const TnxItemClass* RiDeleteAction(int32_t rule) {
  switch (rule) {
    case nxSqlRefActionCascade: return &TnxCascadeDeleteActionDescriptor::ClassInfo();
    case nxSqlRefActionRestrict: return &TnxBlockDeleteActionDescriptor::ClassInfo();
    case nxSqlRefActionSetNull: return &TnxClearDeleteActionDescriptor::ClassInfo();
    case nxSqlRefActionSetDefault: return &TnxSetDefaultDeleteActionDescriptor::ClassInfo();
    default: return nullptr;
  }
}

// A reference of the table OwnName to TargetName: the table itself, a
// parent or child table, or a table of the database by name.
TnxReferenceDescriptor& RiAddReference(TnxDataDictionary& dictionary, std::string_view ownName,
                                       const std::string& targetName,
                                       const std::string& targetIndex) {
  // The kinds are tried from the narrowest: the same name gives a clone of the own cursor, a
  // related name a relative path, anything else a table looked up by name. RiTargetName undoes
  // this choice and must know every kind made here.
  const TnxItemClass* target = &TnxTableTargetCursorDescriptor::ClassInfo();
  if (SameFieldName(ownName, targetName))
    target = &TnxCloneTargetCursorDescriptor::ClassInfo();
  else if (nxSqlIsRelatedTableName(ownName, targetName))
    target = &TnxRelativeTargetCursorDescriptor::ClassInfo();
  TnxReferenceDescriptor& reference =
      nxEnsureRefIntegrityDescriptor(dictionary).AddReference(nullptr, target);
  // The casts find out which cursor was created, so the name goes where that kind keeps it. A
  // clone needs no stored name, because it means the owning table.
  if (auto* table = dynamic_cast<TnxTableTargetCursorDescriptor*>(&reference.TargetCursor()))
    table->SetTableName(targetName);
  if (auto* relative = dynamic_cast<TnxRelativeTargetCursorDescriptor*>(&reference.TargetCursor()))
    relative->SetTablePath(targetName);
  // The index belongs to the target table. Seen from the detail it is the master's key; seen from
  // the master it is the detail's generated index.
  reference.SetTargetIndex(targetIndex);
  return reference;
}

void RiAddSource(TnxReferenceDescriptor& reference, int32_t fieldNumber) {
  // The cast holds because the class asked for is the class created.
  auto& source = static_cast<TnxFieldSourceDescriptor&>(
      reference.AddSource(&TnxFieldSourceDescriptor::ClassInfo()));
  source.SetFieldNumber(fieldNumber);
  // Matches RiCheckNoOrphans, which also passes over a key with a null part.
  source.SetSkipOnNull(true);
}

void RiAddAction(TnxReferenceDescriptor& reference, const TnxItemClass* cls) {
  // A null class is a rule without an action; the reference is kept and simply does nothing for
  // that event.
  if (cls) reference.AddAction(cls).SetSkipOnNull(true);
}

// The name of the table a reference of the table OwnName points at.
std::string RiTargetName(const TnxReferenceDescriptor& reference, std::string_view ownName) {
  const TnxBaseTargetCursorDescriptor& target = reference.TargetCursor();
  // A clone carries no name of its own, so the caller must pass the name of the table that owns
  // the dictionary. Passing another name would resolve a self-reference to the wrong table.
  if (dynamic_cast<const TnxCloneTargetCursorDescriptor*>(&target)) return std::string(ownName);
  if (auto* table = dynamic_cast<const TnxTableTargetCursorDescriptor*>(&target))
    return table->TableName();
  if (auto* relative = dynamic_cast<const TnxRelativeTargetCursorDescriptor*>(&target))
    return relative->TablePath();
  // An unknown kind of target yields an empty name.
  return {};
}

// Tells the two sides of a foreign key apart. AddForeignKey gives the detail's reference the
// target-required action, while RiAddMasterSide adds only modify and delete actions, so true means
// the owning table is the detail.
bool RiRequiresTarget(const TnxReferenceDescriptor& reference) {
  for (int32_t a = 0; a < reference.ActionCount(); ++a)
    if (dynamic_cast<const TnxTargetRequiredActionDescriptor*>(&reference.Action(a))) return true;
  return false;
}

std::vector<int32_t> RiSourceFields(const TnxReferenceDescriptor& reference) {
  std::vector<int32_t> fields;
  for (int32_t s = 0; s < reference.SourceCount(); ++s) {
    auto* source = dynamic_cast<const TnxFieldSourceDescriptor*>(&reference.Source(s));
    // A source that is not a field still takes a slot, as -1, so position s in the result remains
    // source s of the reference.
    fields.push_back(source ? source->FieldNumber() : -1);
  }
  return fields;
}

TnxSqlTableProxy::TReferenceCopy RiCopyOf(const TnxReferenceDescriptor& reference,
                                          std::string_view ownName) {
  // Holds names, field numbers and class pointers instead of descriptors, so RestoreReferences can
  // rebuild the reference after the original has been removed.
  TnxSqlTableProxy::TReferenceCopy copy;
  copy.TargetTable = RiTargetName(reference, ownName);
  copy.TargetIndex = reference.TargetIndex();
  const std::vector<int32_t> fields = RiSourceFields(reference);
  for (int32_t s = 0; s < reference.SourceCount(); ++s)
    copy.Sources.emplace_back(fields[size_t(s)], reference.Source(s).SkipOnNull());
  for (int32_t a = 0; a < reference.ActionCount(); ++a)
    copy.Actions.emplace_back(&reference.Action(a).ClassType(),
                              reference.Action(a).SkipOnNull());
  return copy;
}

const TnxCompKeyDescriptor* RiCompositeKey(const TnxIndexDescriptor& index) {
  // Null when the index has another kind of key; callers have to test for it.
  return dynamic_cast<const TnxCompKeyDescriptor*>(&index.KeyDescriptor());
}

// The key fields of the named index of the dictionary; empty when there
// is no such composite index.
std::vector<int32_t> RiIndexFields(const TnxDataDictionary& dictionary, std::string_view name) {
  std::vector<int32_t> fields;
  const TnxMainIndicesDescriptor* indices = dictionary.IndicesDescriptor();
  const TnxIndexDescriptor* index = indices ? indices->GetIndexByName(name) : nullptr;
  const TnxCompKeyDescriptor* key = index ? RiCompositeKey(*index) : nullptr;
  // The loop tests key, so a missing descriptor, index or composite key all end in an empty list.
  // The order is that of the key, which callers compare position by position.
  for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k)
    fields.push_back(key->GetKeyField(k).FieldNumber());
  return fields;
}

// The master columns of a reference to a detail: the given ones; else
// names that are all columns of the master; else the columns of the
// master's first unfiltered unique key of as many columns.
std::vector<std::string> RiMasterColumns(const TnxDataDictionary& master, bool columnsGiven,
                                         std::span<const std::string> columns) {
  const TnxFieldsDescriptor& fields = master.FieldsDescriptor();
  std::vector<std::string> names(columns.begin(), columns.end());
  // Given columns are returned unchecked; RiAddMasterSide looks each one up and raises for an
  // unknown name.
  if (columnsGiven) return names;
  bool all = true;
  for (const std::string& name : names) all = all && fields.IndexOfField(name) >= 0;
  if (all) return names;
  const TnxMainIndicesDescriptor* indices = master.IndicesDescriptor();
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TnxIndexDescriptor& index = indices->Index(i);
    const TnxCompKeyDescriptor* key = RiCompositeKey(index);
    // Only a full unique key can identify one master record: a filter would leave records out, and
    // a different number of columns could not be paired. For two names, a one-column primary key
    // is passed over and the first two-column unique key is taken.
    if (index.DuplicatesMode() != nxIndexUniqueUnlessNull || !key || key->Filter() ||
        size_t(key->GetKeyFieldCount()) != names.size())
      continue;
    std::vector<std::string> keyNames;
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k)
      keyNames.push_back(fields.Field(key->GetKeyField(k).FieldNumber()).Name());
    // The first fitting key wins, and its names replace the given ones in key order.
    return keyNames;
  }
  throw Exception(
      "The master table in a references clause must have a unique or primary key that matches "
      "the referenced columns");
}

// The master's reference to its detail, on a dictionary of the master.
void RiAddMasterSide(TnxDataDictionary& master, const std::string& masterName,
                     const std::string& detailTable, const std::string& detailIndex,
                     int32_t updateRule, int32_t deleteRule, bool columnsGiven,
                     std::span<const std::string> columns) {
  const std::vector<std::string> names = RiMasterColumns(master, columnsGiven, columns);
  std::vector<int32_t> numbers;
  for (const std::string& name : names) {
    // All names are resolved before the reference is added, so an unknown column raises while the
    // dictionary is still unchanged.
    const int32_t number = master.FieldsDescriptor().IndexOfField(name);
    if (number < 0)
      throw Exception(Format("Invalid master column (%s) in REFERENCES clause", name));
    numbers.push_back(number);
  }
  // The roles are turned round here: the master owns the reference, the detail is its target, and
  // the sources are the master's key fields in the order the detail's index expects.
  TnxReferenceDescriptor& reference = RiAddReference(master, masterName, detailTable, detailIndex);
  for (const int32_t number : numbers) RiAddSource(reference, number);
  RiAddAction(reference, RiModifyAction(updateRule));
  RiAddAction(reference, RiDeleteAction(deleteRule));
}

TnxDataDictionary* RiDictionaryOf(TnxSqlTableProxy& table) {
  // The dictionary belongs to the cursor and must not be kept beyond it. Null means there is no
  // cursor or no dictionary; the dependency tests take that as "no references", AddForeignKey as
  // not supported.
  TnxServerBaseCursor* cursor = table.GetCursor();
  return cursor ? cursor->GetDataDictionary() : nullptr;
}

[[noreturn]] void RiRaiseRestructure(TnxResult code) {
  throw EnxSqlTableProxyException::CreateByCode(code);
}

// A change of the references alone: in place on a connection's private
// table, which no restructure reaches by name; else by a restructure.
TnxResult RiChangeReferences(TnxSqlTableProxy& table,
                             const std::function<bool(TnxDataDictionary&)>& edit) {
  // A temporary table whose cursor is of another class falls through to the restructure. The edit
  // returns whether it changed anything.
  if (table.IsTemporaryTable())
    if (auto* cursor = dynamic_cast<TnxServerTableCursor*>(table.GetCursor()))
      return cursor->ChangeReferences(edit);
  return nxSqlRestructureTable(table, edit);
}

// The WHERE condition of a parsed stored CHECK ("SELECT * FROM x WHERE").
TnxSqlCondExp* RiStoredCondition(TnxSqlNode& script) {
  TnxSqlSELECT* select = nullptr;
  // Queries are entered, so nested SELECTs are reported too; the callback keeps only the first one
  // found. The condition returned belongs to the script, which must outlive its use.
  script.EnumNodes(
      [](void* userData, TnxSqlNode* node, void*) {
        auto*& found = *static_cast<TnxSqlSELECT**>(userData);
        if (!found) found = dynamic_cast<TnxSqlSELECT*>(node);
      },
      &select, nullptr, true);
  return select ? select->GetWhere() : nullptr;
}

// The rows of the detail whose key (no part of it null) has no master
// record under the target index fail the key before it is added.
void RiCheckNoOrphans(TnxSqlTableProxy& detail, TnxSqlTableProxy& master,
                      const TnxSqlForeignKeyConstraint& constraint) {
  const int32_t count = constraint.GetColumnCount();
  // The key values built below follow the constraint's columns, so the master has to be on the
  // index whose key has the same order.
  master.SetActiveIndex(constraint.TargetIndex);
  std::vector<Variant> key(static_cast<size_t>(count));
  // An empty detail has no orphans, and the constraint can be added.
  if (!detail.First()) return;
  do {
    bool null = false;
    // Stops at the first null. The remaining slots then still hold an earlier row's values, which
    // does no harm because the row is skipped.
    for (int32_t c = 0; c < count && !null; ++c) {
      TnxSqlFieldProxy& field = detail.GetField(constraint.GetColumn(c));
      null = field.IsNull();
      if (!null) field.GetValue(nullptr, key[size_t(c)]);
    }
    // In a do-while loop, continue jumps to the condition, so this moves on to the next detail
    // row.
    if (null) continue;
    // The same key is both ends of an inclusive range, so First succeeds exactly when the master
    // has a record with these values. For a two-column key (7, 'A') a record (7, 'B') is outside
    // it.
    master.SetRange(key, key, count, count, true, true, 0);
    const bool found = master.First();
    // Reset before the result is used, so the master is left without a range whether the scan goes
    // on or raises.
    master.ResetRange();
    if (found) continue;
    std::string sources, targets;
    for (int32_t c = 0; c < count; ++c) {
      if (c) sources += ", ";
      sources += detail.GetField(constraint.GetColumn(c)).GetName();
      // The constraint may name fewer master columns than it has own columns, so this list is
      // bounded separately. With both complete the message reads like "items(a, b) -> master(x,
      // y): ..." after the prefix.
      if (size_t(c) < constraint.ReferencedColumns().size()) {
        if (c) targets += ", ";
        targets += constraint.ReferencedColumns()[size_t(c)];
      }
    }
    throw EnxSqlTableProxyException::CreateByCodeMsg(
        DBIERR_MASTERMISSING, std::string(nxRefIntegrityViolation) + detail.TableName() + "(" +
                                  sources + ") -> " + constraint.ReferencedTable + "(" + targets +
                                  "): " + nxErrorCodeToText(DBIERR_MASTERMISSING));
  } while (detail.Next());
}

}  // namespace

// ------------------------------------------------------------ adding

void TnxSqlTableProxy::AddSelfReference(TnxDataDictionary& dictionary, const std::string& tableName,
                                        const std::string& detailIndex, int32_t updateRule,
                                        int32_t deleteRule, bool columnsGiven,
                                        std::span<const std::string> columns) {
  // The table is its own detail, so the same name goes in twice and RiAddReference makes a clone
  // target. Only the dictionary passed in is edited; storing it is left to the caller.
  RiAddMasterSide(dictionary, tableName, tableName, detailIndex, updateRule, deleteRule,
                  columnsGiven, columns);
}

void TnxSqlTableProxy::AddMasterReference(const std::string& detailTable,
                                          const std::string& detailIndex, int32_t updateRule,
                                          int32_t deleteRule, bool columnsGiven,
                                          std::span<const std::string> columns) {
  const std::string masterName = TableName();
  const TnxResult code = RiChangeReferences(*this, [&](TnxDataDictionary& dictionary) {
    RiAddMasterSide(dictionary, masterName, detailTable, detailIndex, updateRule, deleteRule,
                    columnsGiven, columns);
    // Reports a change so that it gets stored. An unknown column raises inside the edit, before
    // this point.
    return true;
  });
  // Raising here also stops AddForeignKey before it restructures the detail.
  if (code != 0) RiRaiseRestructure(code);
}

void TnxSqlTableProxy::AddForeignKey(TnxSqlForeignKeyConstraint& constraint) {
  TnxDataDictionary* current = RiDictionaryOf(*this);
  if (!current) throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  const std::string detailName = TableName();
  const std::string& masterName = constraint.ReferencedTable;
  // With a self-reference both sides live in one dictionary and are stored by one restructure;
  // otherwise two tables change, and a failure of the second has to undo the first.
  const bool self = SameFieldName(detailName, masterName);
  nxSqlCheckForeignKeyTables(IsTemporaryTable() || nxIsLocalTempTableName(detailName),
                             masterName);

  // The whole new dictionary first: a name or a key that fails changes
  // nothing.
  auto dictionary = TnxServerDataDict::Create();
  dictionary->Assign(*current);
  TnxReferenceDescriptor& reference =
      RiAddReference(*dictionary, detailName, masterName, constraint.TargetIndex);
  for (int32_t c = 0; c < constraint.GetColumnCount(); ++c)
    RiAddSource(reference, constraint.GetColumn(c));
  // Makes a detail row depend on its master. RiRequiresTarget later recognises the detail's side
  // by this action.
  RiAddAction(reference, &TnxTargetRequiredActionDescriptor::ClassInfo());
  TnxMainIndicesDescriptor& indices = dictionary->EnsureIndicesDescriptor();
  // A child table's ":" cannot stand in an index name.
  std::string referenced = masterName;
  std::replace(referenced.begin(), referenced.end(), ':', '$');
  std::string indexName;
  // Takes the lowest free number. With 0 and 1 in use for the same master the name gets 2; for a
  // master a:b the first one ends in "0$a$b".
  for (int32_t n = 0;; ++n) {
    indexName = std::string(nxSqlForeignKeyDetailIndexPrefix) + std::to_string(n) + "$" + referenced;
    if (!indices.GetIndexByName(indexName)) break;
  }
  // An unnamed constraint takes its index's name. That name is free among the indexes, but a
  // constraint may already carry it, so it is tested below as well.
  const std::string constraintName = constraint.Name.empty() ? indexName : constraint.Name;
  for (int32_t i = 0; i < indices.IndexCount(); ++i)
    if (SameFieldName(indices.Index(i).ConstraintName(), constraintName))
      throw Exception(Format("Duplicate constraint name:%s", constraintName));
  // Duplicates are allowed because many detail rows may point to the same master record. The
  // master's actions use this index to find them.
  TnxIndexDescriptor& index = indices.AddIndex(indexName, 0, nxIndexDuplicates,
                                               nxSqlGeneratedKeyText,
                                               &TnxCompKeyDescriptor::ClassInfo());
  index.SetConstraintName(constraintName);
  auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
  const TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  for (int32_t c = 0; c < constraint.GetColumnCount(); ++c) {
    const int32_t fieldNo = constraint.GetColumn(c);
    // The sources above took the numbers unchecked. Raising here still leaves the table as it was,
    // since only the copy has been edited.
    if (fieldNo < 0 || fieldNo >= fields.GetFieldCount())
      throw EnxSqlTableProxyException::CreateByCodeFmt(DBIERR_INVALIDFIELDNAME,
                                                       "Invalid field number: %d", fieldNo);
    if (nxSqlIsLargeObjectType(fields.Field(fieldNo).FieldType()))
      nxSqlRaiseLargeObjectOrdering(fields.Field(fieldNo).Name());
    // Key fields are added in the same order as the sources; DropForeignKeys depends on that when
    // it identifies a reference by its detail index.
    key.AddKeyField(fieldNo);
  }
  const std::vector<std::string>& masterColumns = constraint.ReferencedColumns();
  // The self side has to be in the copy before the validity check and the restructure, as there is
  // no second table to store it in. Passing true takes the column names as they are, without a
  // search for a matching key.
  if (self)
    AddSelfReference(*dictionary, detailName, indexName, constraint.UpdateAction,
                     constraint.DeleteAction, true, masterColumns);
  // The last step that works on the copy alone; after it another table may be opened and changed.
  dictionary->CheckValid(true);

  // The master, opened exclusively before anything changes; the rows here
  // must each have their master.
  std::unique_ptr<TnxSqlTableProxy> opened;
  TnxSqlTableProxy* master = this;
  if (!self) {
    opened = DatabaseProxy()->OpenKeyTable(masterName);
    master = opened.get();
  }
  {
    // A self-reference needs a second cursor: setting a range on the one being scanned would lose
    // the scan's place. The block closes the clone before anything is restructured.
    std::unique_ptr<TnxSqlTableProxy> lookup(self ? Clone(nullptr) : nullptr);
    RiCheckNoOrphans(*this, self ? *lookup : *master, constraint);
  }
  // The master changes first and the detail last, so only the master's side has to be taken back
  // when the detail fails.
  if (!self)
    master->AddMasterReference(detailName, indexName, constraint.UpdateAction,
                               constraint.DeleteAction, true, masterColumns);

  const TnxResult code = nxSqlRestructureTable(*this, [&](TnxDataDictionary& edited) {
    // Replaces the whole dictionary with the prepared one, so fields, indexes and references are
    // stored in one step.
    edited.Assign(*dictionary);
    return true;
  });
  if (code == 0) return;
  // No master action outlives its constraint.
  if (!self) {
    // The exclusive opening is given up first, because the removal goes to the master by name. A
    // self-reference needs no undoing, as its two sides were in the dictionary that was not
    // stored.
    opened.reset();
    DatabaseProxy()->RemoveForeignKeyReference(masterName, detailName, indexName);
  }
  RiRaiseRestructure(code);
}

// ------------------------------------------------------------ dropping

bool TnxSqlTableProxy::DropForeignKeys(std::span<const TReferenceMatch> matches,
                                       std::string_view dropIndexName,
                                       std::vector<TReferenceCopy>* removed) {
  const std::string ownName = TableName();
  // An index of a private table is not dropped in place.
  if (!dropIndexName.empty() && IsTemporaryTable())
    throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  // Set inside the edit, where it tells whether there is something to store, and returned as the
  // method's result. False means nothing matched, which is no error.
  bool dropped = false;
  const TnxResult code = RiChangeReferences(*this, [&](TnxDataDictionary& dictionary) {
    TnxRefIntegrityDescriptor* refInt = nxFindRefIntegrityDescriptor(dictionary);
    for (const TReferenceMatch& match : matches) {
      if (!refInt) break;
      // Without a target index the reference is identified by its source fields, so the fields of
      // the detail's index are read once per match.
      const std::vector<int32_t> detailFields =
          match.TargetIndex.empty() ? RiIndexFields(dictionary, match.DetailIndex)
                                    : std::vector<int32_t>();
      // Each match removes at most one reference, the first that fits; two equal references need
      // two matches.
      for (int32_t r = 0; r < refInt->ReferenceCount(); ++r) {
        const TnxReferenceDescriptor& reference = refInt->Reference(r);
        if (!SameFieldName(RiTargetName(reference, ownName), match.TargetTable)) continue;
        if (!match.TargetIndex.empty()) {
          if (!SameFieldName(reference.TargetIndex(), match.TargetIndex)) continue;
        } else {
          const std::vector<int32_t> sources = RiSourceFields(reference);
          // The sources must be the leading fields of the index, in order. Sources (2, 5) fit an
          // index on (2, 5) or (2, 5, 1) but not (5, 2). An unknown index gives no fields and so
          // matches nothing.
          if (sources.empty() || sources.size() > detailFields.size() ||
              !std::equal(sources.begin(), sources.end(), detailFields.begin()))
            continue;
        }
        // Copied before the removal, after which the reference must no longer be touched.
        if (removed) removed->push_back(RiCopyOf(reference, ownName));
        refInt->RemoveReference(r);
        dropped = true;
        break;
      }
    }
    // The index goes last, because the matches above may read its key fields to find their
    // reference.
    if (!dropIndexName.empty()) {
      TnxMainIndicesDescriptor& indices = dictionary.EnsureIndicesDescriptor();
      // A missing index is passed over, not reported.
      if (indices.GetIndexByName(dropIndexName)) {
        indices.RemoveIndexByName(dropIndexName);
        dropped = true;
      }
    }
    return dropped;
  });
  if (code != 0) {
    // Nothing was stored, so nothing may be restored. The list is emptied completely, including
    // entries it held before the call.
    if (removed) removed->clear();
    RiRaiseRestructure(code);
  }
  return dropped;
}

void TnxSqlTableProxy::RestoreReferences(std::span<const TReferenceCopy> references) {
  const std::string ownName = TableName();
  const TnxResult code = RiChangeReferences(*this, [&](TnxDataDictionary& dictionary) {
    for (const TReferenceCopy& copy : references) {
      TnxReferenceDescriptor& reference =
          RiAddReference(dictionary, ownName, copy.TargetTable, copy.TargetIndex);
      // Sources go back in their copied order, since their positions correspond to the key fields
      // of the target index.
      for (const auto& [field, skip] : copy.Sources) {
        RiAddSource(reference, field);
        // RiAddSource has just set the flag to true; the copied value replaces it on the source
        // added last.
        reference.Source(reference.SourceCount() - 1).SetSkipOnNull(skip);
      }
      // Added directly, not through RiAddAction, which would force the flag to true.
      for (const auto& [cls, skip] : copy.Actions) reference.AddAction(cls).SetSkipOnNull(skip);
    }
    // An empty list reports no change.
    return !references.empty();
  });
  if (code != 0) RiRaiseRestructure(code);
}

// ------------------------------------------------------------ dependants

bool TnxSqlTableProxy::CheckConstraintsReference(std::string_view tableName,
                                                 std::string_view columnName) {
  TnxDataDictionary* dictionary = RiDictionaryOf(*this);
  if (!dictionary) return false;
  // Either the descriptor is absent or it is of another class; the loop condition covers both, and
  // the answer is then false.
  auto* validations = dynamic_cast<TnxFieldValidationsDescriptor*>(
      dictionary->FieldsDescriptor().ValidationsDescriptor());
  for (int32_t i = 0; validations && i < validations->ValidationCount(); ++i) {
    auto* check = dynamic_cast<TnxSqlCheckValidationDescriptor*>(&validations->Validation(i));
    if (!check) continue;
    // Declared before the script so that it is destroyed after it: statement nodes can hold
    // pointers to their tokens.
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlNode> script;
    try {
      script = nxSqlParseCondition(check->Constraint(), tokens);
    } catch (const Exception&) {
      // A text the grammar refuses names nothing it could break.
      continue;
    }
    TnxSqlCondExp* condition = RiStoredCondition(*script);
    if (!condition) continue;
    // An empty column name asks about the table as a whole; ReferencesTable and LinkedToTable call
    // it that way.
    if (columnName.empty() ? condition->ReferencesTable(tableName)
                           : condition->ReferencesColumn(tableName, columnName))
      return true;
  }
  return false;
}

bool TnxSqlTableProxy::ReferencesTable(std::string_view tableName) {
  TnxDataDictionary* dictionary = RiDictionaryOf(*this);
  if (TnxRefIntegrityDescriptor* refInt =
          dictionary ? nxFindRefIntegrityDescriptor(*dictionary) : nullptr)
    for (int32_t r = 0; r < refInt->ReferenceCount(); ++r) {
      const TnxReferenceDescriptor& reference = refInt->Reference(r);
      // Counts only references in which this table is the detail. The reverse reference a master
      // keeps to its details is left out here, while LinkedToTable includes it.
      if (RiRequiresTarget(reference) &&
          SameFieldName(RiTargetName(reference, TableName()), tableName))
        return true;
    }
  // Foreign keys did not decide it, so a CHECK condition that mentions the table still can.
  return CheckConstraintsReference(tableName, "");
}

bool TnxSqlTableProxy::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  TnxDataDictionary* dictionary = RiDictionaryOf(*this);
  TnxRefIntegrityDescriptor* refInt =
      dictionary ? nxFindRefIntegrityDescriptor(*dictionary) : nullptr;
  // Read on the first matching reference and reused for the others, as they all point to the same
  // table.
  std::unique_ptr<TnxServerDataDict> target;
  for (int32_t r = 0; refInt && r < refInt->ReferenceCount(); ++r) {
    const TnxReferenceDescriptor& reference = refInt->Reference(r);
    if (!RiRequiresTarget(reference) ||
        !SameFieldName(RiTargetName(reference, TableName()), tableName))
      continue;
    if (!target) {
      target = TnxServerDataDict::Create();
      // If the other table's dictionary cannot be read, the foreign keys are given up and the
      // CHECK conditions still decide.
      if (DatabaseProxy()->ServerDatabase().DoGetDataDictionary(std::string(tableName), "",
                                                               *target) != 0)
        break;
    }
    // A reference stores only its target index, so the referenced columns are found through that
    // index's key in the other table.
    const std::vector<int32_t> keyFields = RiIndexFields(*target, reference.TargetIndex());
    const TnxFieldsDescriptor& fields = target->FieldsDescriptor();
    // Key fields beyond the reference's sources do not count: with an index on (a, b, c) and two
    // sources, a and b are referenced but c is not.
    for (size_t k = 0; k < keyFields.size() && k < size_t(reference.SourceCount()); ++k)
      if (keyFields[k] >= 0 && keyFields[k] < fields.GetFieldCount() &&
          SameFieldName(fields.Field(keyFields[k]).Name(), columnName))
        return true;
  }
  return CheckConstraintsReference(tableName, columnName);
}

bool TnxSqlTableProxy::LinkedToTable(std::string_view tableName) {
  TnxDataDictionary* dictionary = RiDictionaryOf(*this);
  TnxRefIntegrityDescriptor* refInt =
      dictionary ? nxFindRefIntegrityDescriptor(*dictionary) : nullptr;
  // Either side of a foreign key is enough here, so a master counts as linked to its detail and
  // the other way round.
  for (int32_t r = 0; refInt && r < refInt->ReferenceCount(); ++r)
    if (SameFieldName(RiTargetName(refInt->Reference(r), TableName()), tableName)) return true;
  return CheckConstraintsReference(tableName, "");
}

bool TnxSqlTableProxy::FindTableReferencingIndex(std::string_view indexName,
                                                 std::string& tableName) {
  // An unknown index is an error, not a "no": false is kept for an index that exists and is not
  // used.
  if (GetIndexNumber(indexName) < 0)
    throw Exception(
        Format("Index descriptor for index \"%s\" not found", std::string(indexName)));
  TnxServerDatabase& database = DatabaseProxy()->ServerDatabase();
  TStringList names;
  if (const TnxResult code = database.DoGetTableNames(names))
    throw EnxSqlDatabaseProxyException::CreateByCode(code);
  const std::string ownName = TableName();
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::string& name = names[i];
    std::unique_ptr<TnxServerDataDict> dictionary;
    TnxDataDictionary* read = nullptr;
    // The own dictionary comes from the open cursor; it is searched too, because a self-reference
    // also uses the index.
    if (SameFieldName(name, ownName)) {
      read = RiDictionaryOf(*this);
    } else {
      dictionary = TnxServerDataDict::Create();
      // A table whose dictionary cannot be read is skipped, and the search goes on with the next
      // name.
      if (database.DoGetDataDictionary(name, "", *dictionary) != 0) continue;
      read = dictionary.get();
    }
    TnxRefIntegrityDescriptor* refInt = read ? nxFindRefIntegrityDescriptor(*read) : nullptr;
    for (int32_t r = 0; refInt && r < refInt->ReferenceCount(); ++r) {
      const TnxReferenceDescriptor& reference = refInt->Reference(r);
      // The table being searched is passed as the owner, so a clone target resolves to that table
      // and matches only when it is this one. References from either side count, as a master's
      // reference names its detail's index.
      if (SameFieldName(RiTargetName(reference, name), ownName) &&
          SameFieldName(reference.TargetIndex(), indexName)) {
        // Written only on success, with the first table in the database's order; otherwise the
        // caller's string is left as it was.
        tableName = name;
        return true;
      }
    }
  }
  return false;
}

// ------------------------------------------------------------ the tests

namespace {

// Plain functions that forward to the proxy's methods, in the order of the structure's members:
// table used, column used, table linked from either side.
const TnxSqlReferenceTests kRiReferenceTests = {
    [](TnxSqlTableProxy& table, std::string_view tableName) {
      return table.ReferencesTable(tableName);
    },
    [](TnxSqlTableProxy& table, std::string_view tableName, std::string_view columnName) {
      return table.ReferencesColumn(tableName, columnName);
    },
    [](TnxSqlTableProxy& table, std::string_view tableName) {
      return table.LinkedToTable(tableName);
    },
};

}  // namespace

// Passes the address of the static table; the removal below names the same address to tell which
// tests are meant.
void nxSqlInstallTableReferenceTests() { nxSqlInstallReferenceTests(&kRiReferenceTests); }
void nxSqlRemoveTableReferenceTests() noexcept { nxSqlRemoveReferenceTests(&kRiReferenceTests); }

}  // namespace nx
