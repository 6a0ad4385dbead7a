// The full-text scan: a CONTAINS search runs against the full-text index it
// names, one record-reference set per word, combined by AND, AND NOT and
// OR; the rows of the result are then read by reference.
#include "nxsqlRowBuilder.h"

#include <memory>
#include <string>

#include "SysUtils.h"
#include "Variant.h"
#include "nxsqlCPContains.h"
#include "nxsqlFulltextSearchKeys.h"
#include "nxsqlNode.h"
#include "nxsqlRefNrSet.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

bool RowBuilderContainsAddRef(void*, TnxSqlRefNrSet* set, uint64_t refNr) {
  set->Add(refNr);
  return true;
}

// Keeps the key range on the full-text index only while a word is looked up.
struct TRowBuilderContainsRange {
  TnxSqlTableProxy& Table;
  ~TRowBuilderContainsRange() { Table.ResetRange(); }
};

// The records holding every token of the word: none when the index's
// filters leave no token of it.
void RowBuilderContainsWord(TnxSqlTableProxy& table, const TnxSqlFulltextSearchKeys& keys,
                            std::u16string_view word, TnxSqlRefNrSet& records) {
  records.Clear();
  TnxServerTableCursor& cursor = *table.TableCursor();
  std::unique_ptr<TnxSqlRefNrSet> tokenRecords;
  bool first = true;
  TRowBuilderContainsRange range{table};
  for (const std::vector<uint8_t>& key : keys.Keys(word)) {
    if (const TnxResult code =
            cursor.DoRangeSet(1, 0, true, key.data(), true, 1, 0, true, key.data(), true))
      throw EnxSqlException::CreateByCode(code);
    if (first) {
      table.ScanIndexKeys(&records, &RowBuilderContainsAddRef, nullptr);
      first = false;
    } else {
      if (!tokenRecords) tokenRecords = std::make_unique<TnxSqlRefNrSet>();
      tokenRecords->Clear();
      table.ScanIndexKeys(tokenRecords.get(), &RowBuilderContainsAddRef, nullptr);
      records.Remove(*tokenRecords, false);
    }
    if (records.Count() == 0) break;
  }
}

// Every record of the table, through its default index: a record without
// any text is in no full-text key, and still holds no searched word.
void RowBuilderContainsAllRecords(TnxSqlTableProxy& table, TnxSqlRefNrSet& records) {
  table.SetActiveIndex("");
  table.ResetRange();
  table.ScanRecords(&records, false, false, [](TnxSqlTableProxy& scanned, void* data) {
    static_cast<TnxSqlRefNrSet*>(data)->Add(scanned.GetRecordRef());
    return true;
  });
}

bool RowBuilderContainsNeedsAll(const TnxSqlCPContains& contains) {
  for (int32_t t = 0; t < contains.GetTermCount(); ++t) {
    const TnxSqlFullTextSearchTerm& term = *contains.GetTerm(t);
    if (term.GetFactorCount() > 0 && term.GetFactor(0)->Negated) return true;
  }
  return false;
}

}  // namespace

bool TnxSqlRowBuilder::ScanContains() {
  auto* contains = dynamic_cast<TnxSqlCPContains*>(ContainsPredicate);
  if (!contains) return false;
  TnxSqlTableProxy& table = *FTables.GetRange(FCurrentLevel)->Table;
  const std::string indexName = contains->GetName();

  // Every record first, while the full-text index is not yet active.
  std::unique_ptr<TnxSqlRefNrSet> allRecords;
  if (RowBuilderContainsNeedsAll(*contains) && table.TableCursor()) {
    allRecords = std::make_unique<TnxSqlRefNrSet>();
    RowBuilderContainsAllRecords(table, *allRecords);
  }
  table.SetActiveIndex(indexName);
  std::unique_ptr<TnxSqlFulltextSearchKeys> keys;
  if (table.TableCursor() && !table.ActiveExtraIndex())
    keys = std::make_unique<TnxSqlFulltextSearchKeys>(*table.TableCursor(),
                                                      table.GetActiveIndexNumber());
  if (!keys || !keys->Found())
    throw EnxSqlException::CreateNoCodeMsg(
        Format("The index \"%s\" is not a full-text index. Only full-text indices can be used "
               "in a CONTAINS clause",
               indexName.c_str()));

  auto result = std::make_unique<TnxSqlRefNrSet>();
  auto group = std::make_unique<TnxSqlRefNrSet>();
  auto word = std::make_unique<TnxSqlRefNrSet>();
  for (int32_t t = 0; t < contains->GetTermCount(); ++t) {
    const TnxSqlFullTextSearchTerm& term = *contains->GetTerm(t);
    group->Clear();
    for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
      TnxSqlFullTextSearchFactor& factor = *term.GetFactor(f);
      Variant value;
      factor.Expression->GetValue(FContext, value);
      // A NULL word is held by no record.
      const std::u16string text = value.IsNull() ? std::u16string() : value.AsWideString();
      RowBuilderContainsWord(table, *keys, text, *word);
      if (f == 0) {
        if (factor.Negated) {
          group->AddAll(*allRecords);
          group->Remove(*word, true);
        } else {
          group->AddAll(*word);
        }
      } else {
        group->Remove(*word, factor.Negated);
      }
    }
    result->AddAll(*group);
  }
  group.reset();
  word.reset();
  allRecords.reset();

  // A record is found by its reference through an index that keys records;
  // the full-text index keys tokens.
  table.SetActiveIndex("");
  result->ForEach(
      this,
      [](void*, void* data, uint32_t low, uint32_t high) {
        auto& builder = *static_cast<TnxSqlRowBuilder*>(data);
        TnxSqlTableProxy& scanned = *builder.FTables.GetRange(builder.FCurrentLevel)->Table;
        if (const TnxResult code = scanned.GetRecordByRef((uint64_t(high) << 32) | low))
          throw EnxSqlException::CreateByCode(code);
        return builder.RangeRow();
      },
      nullptr);
  return true;
}

}  // namespace nx
