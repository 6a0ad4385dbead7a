// The table that damage tests and the table fuzz target patch: an int key
// under a unique index, a text under a duplicates index and a memo; fixed
// records with tree BLOBs, or variable records with chained BLOBs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsrServerEngine.h"

namespace nx::test {

inline std::unique_ptr<TnxServerDataDict> DamageDictionary(bool variable) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, false);
  f.AddField("Name", "", nxtNullString, 200, 0, false);
  f.AddField("Memo", "", nxtBlob, 0, 0, false);
  TnxBaseBlobDescriptor& blob = d->CreateBlobDescriptor();
  if (variable) {
    blob.SetBlobEngine("nx1xSimple");
    auto& record = static_cast<TnxHeapRecordDescriptor&>(
        d->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    record.SetRecordEngine("Variable");
    record.CreateHeapDescriptor().CreateBlockHeapDescriptor();
  }
  auto& indices = d->EnsureIndicesDescriptor();
  AddFieldIndex(indices, "ById", nxIndexUnique, 0);
  AddFieldIndex(indices, "ByName", nxIndexDuplicates, 1);
  return d;
}

// Row id's record without its memo; names long enough that the text index
// takes several leaves.
inline std::vector<uint8_t> DamageRow(TnxAbstractCursor* cursor, int id) {
  TnxFieldsDescriptor& f = cursor->GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> r(size_t(f.GetRecordLength()));
  f.InitRecord(r.data());
  f.SetFieldValue(r.data(), 0, Variant(int32_t(id)));
  f.SetFieldValue(r.data(), 1, Variant(std::string(150, char('a' + id % 7)) + std::to_string(id)));
  return r;
}

}  // namespace nx::test
