// A table for block reads and batch appends: Id Int32 (unique index
// "ById"), Name NullString(20), Qty Int16, Memo BlobMemo.
#pragma once

#include <string>

#include "engine/dataset/TableDataset.h"
#include "nxllStreams.h"
#include "nxsrRecordBatchStreams.h"

namespace nx::test {

inline constexpr int32_t kMemoIndex = 3;  // field index; field number 4

inline std::unique_ptr<TnxServerDataDict> BatchDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, true);
  f.AddField("Name", "", nxtNullString, 20, 0, false);
  f.AddField("Qty", "", nxtInt16, 0, 0, false);
  f.AddField("Memo", "", nxtBlobMemo, 0, 0, false);
  AddIdIndex(*d);
  return d;
}

inline std::string NameOf(int32_t id) { return "N" + std::to_string(id); }
inline int32_t QtyOf(int32_t id) { return (id * 7) % 30000; }
// Every third record has a memo, of a length that varies.
inline std::string MemoOf(int32_t id) {
  if (id % 3 != 1) return {};
  return "memo " + std::to_string(id) + std::string(static_cast<size_t>(id % 50), 'x');
}

// Ids From..To with their name, quantity and memo, inserted by the engine
// cursor in one append stream.
inline void InsertRows(TnxAbstractCursor& cursor, int32_t from, int32_t to) {
  TnxFieldsDescriptor& fields = cursor.GetTableDescriptor()->FieldsDescriptor();
  const TnxBatchLayout layout(fields, fields.GetRecordLength());
  TnxMemoryStream stream;
  TnxAppendStreamWriter writer(stream, layout);
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  for (int32_t id = from; id <= to; ++id) {
    fields.InitRecord(record.data());
    fields.SetFieldValue(record.data(), 0, Variant(id));
    fields.SetFieldValue(record.data(), 1, Variant(NameOf(id)));
    fields.SetFieldValue(record.data(), 2, Variant(QtyOf(id)));
    const std::string memo = MemoOf(id);
    TnxBatchBlobPart part{kMemoIndex, {reinterpret_cast<const uint8_t*>(memo.data()), memo.size()}};
    if (!memo.empty()) {
      const uint64_t placeholder = 0;
      fields.WriteFieldData(kMemoIndex, record.data(), &placeholder);
    }
    writer.Add(record.data(), std::span(&part, 1));
  }
  writer.Finish();
  stream.Seek(0, soFromBeginning);
  ASSERT_EQ(cursor.RecordInsertBatch(stream), 0);
}

}  // namespace nx::test
