// What a provider asks of the index datasets, written once over the
// platform's index definitions so that every dataset with indexes answers
// the same way: its default order, its index definitions and key fields,
// and parameters taken as a range.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "DB.h"
#include "nxsdDataDictionary.h"

namespace nx {

// Whether the definition names fields and the dataset shows each of them
// (any definition with fields counts for a dataset without fields when
// `noFieldsMatchAll`).
bool nxIndexFieldsExist(const TDataSet& dataSet, const TIndexDef& def, bool noFieldsMatchAll = false);

// IndexName's definition, else the one for IndexFieldNames, else the first
// primary and then the first unique definition whose fields all exist; an
// unowned copy, or nullptr.
std::unique_ptr<TIndexDef> nxPSGetDefaultOrder(const TDataSet& dataSet, const TIndexDefs& defs,
                                               std::string_view indexName,
                                               std::string_view indexFieldNames);

// The definitions with any of Types' options (every one without Types),
// without the sequential access index (it has no fields and is never a
// key).
TIndexDefs nxPSGetIndexDefs(const TIndexDefs& defs, TIndexOptions types);

// The fields of the first unique definition whose fields all exist; "" when
// none (or when the table does not exist).
std::string nxPSGetKeyFieldsFromIndexes(const TDataSet& dataSet, const TIndexDefs& defs,
                                        bool tableExists);

// The range operations of an index dataset that PSSetParams drives.
class TnxRangeTarget {
public:
  virtual void OpenForRange() = 0;
  virtual void SetRangeStart() = 0;
  virtual void SetRangeEnd() = 0;
  virtual void ApplyRangeFirst() = 0;
  virtual void CancelRange() = 0;
  // Leaves the key edit that SetRangeStart or SetRangeEnd began, if one
  // is open.
  virtual void CancelKeyEdit() = 0;
  // The index field at Position (from 0), nullptr past the last.
  virtual TField* IndexField(int32_t position) = 0;

protected:
  ~TnxRangeTarget() = default;
};

// With parameters: opens, sets both ends of the range from them (a named
// parameter to the field of its name, an unnamed one to the index field
// at its position) and applies it; without, cancels the range of an open
// dataset. A failing assignment leaves no key edit open behind it.
void nxPSSetRangeParams(TDataSet& dataSet, TnxRangeTarget& target, const TParams& params);

}  // namespace nx
