// A cursor dataset over a table of the folder, and tables shaped like the
// sync program's: a date, texts, 16-bit integers, floats, a RecRev field, a
// default and a min/max validation.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DateTime.h"
#include "engine/dataset/DatasetComponentSupport.h"
#include "nxdbDataset.h"
#include "nxdbRegistration.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerRegistration.h"

namespace nx::test {

class TDatasetServerEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    nxAddServerStartupSteps();
    nxAddDatasetStartupSteps();
    nxEngineStartup();
  }
  void TearDown() override { nxEngineShutdown(); }
};

class TTestTable : public TnxDataset {
public:
  explicit TTestTable(TnxDatabase* database = nullptr, std::string tableName = "Orders")
      : TableName(std::move(tableName)) {
    SetName("nxTable1");
    if (database) SetDatabase(database);
  }
  std::string ClassName() const override { return "TnxTable"; }

  std::string TableName;
  int Closes = 0;
  bool FailCancel = false;

protected:
  TnxServerObjectPtr<TnxAbstractCursor> OpenEngineCursor() override {
    TnxAbstractCursor* cursor = nullptr;
    CheckCode(Database()->EngineDatabase()->TableOpen(cursor, TableName, "", nxomReadWrite,
                                                      nxsmShared, GetEffectiveTimeout(), false));
    return TnxServerObjectPtr<TnxAbstractCursor>(cursor);
  }
  bool GetCanModify() const override { return true; }
  void InternalCancel() override {
    if (FailCancel) RaiseRes("cancel refused");
    TnxDataset::InternalCancel();
  }
  void DoAfterClose() override {
    ++Closes;
    TnxDataset::DoAfterClose();
  }
};

inline constexpr int16_t kStatusDefault = 7;

// The unique index "ById" on the first field; the dictionary is checked.
inline void AddIdIndex(TnxServerDataDict& d) {
  auto& indices = d.EnsureIndicesDescriptor();
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("ById", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
  d.CheckValid(true);
}

// Id Int32 required (unique index "ById"), DATE, Name NullString(20), Note
// ShortString(30), Qty Int16, Price Double, Rev RecRev, Status Int16
// (default 7 on insert, at the client), Score Int16 in [0, 100] (client
// and server), Amount BCD, Secret Int32 hidden, Packed FmtBCD, Level Int8
// (what does not fit is refused by its converter). Without
// RecRev when asked.
inline std::unique_ptr<TnxServerDataDict> OrdersDictionary(bool recRev = true) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, true);
  f.AddField("DATE", "", nxtDate, 0, 0, false);
  f.AddField("Name", "", nxtNullString, 20, 0, false);
  f.AddField("Note", "", nxtShortString, 30, 0, false);
  f.AddField("Qty", "", nxtInt16, 0, 0, false);
  f.AddField("Price", "", nxtDouble, 0, 0, false);
  if (recRev) f.AddField("Rev", "", nxtRecRev, 0, 0, false);
  auto& status = f.AddField("Status", "", nxtInt16, 0, 0, false);
  auto& constant = static_cast<TnxConstDefaultValueDescriptor&>(
      status.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()));
  constant.SetApplyAt(nxApplyAtClient);
  constant.SetValueFromVariant(Variant(int32_t{kStatusDefault}));
  auto& score = f.AddField("Score", "", nxtInt16, 0, 0, false);
  auto& checks = static_cast<TnxFieldValidationsDescriptor&>(score.CreateValidationsDescriptor());
  auto& range = checks.AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMinimumValue(Variant(int32_t{0}));
  range.SetMaximumValue(Variant(int32_t{100}));
  range.SetApplyAt(nxApplyAtBoth);
  checks.Validate();
  f.AddField("Amount", "", nxtBCD, 18, 4, false);
  f.AddField("Secret", "", nxtInt32, 0, 0, false).SetHidden(true);
  f.AddField("Packed", "", nxtFmtBCD, 12, 2, false);
  f.AddField("Level", "", nxtInt8, 0, 0, false);
  AddIdIndex(*d);
  return d;
}

// Opens the data module's database shared and makes an empty "Orders"
// table on it.
inline void OpenWithOrders(TDataModule& m) {
  m.Database->SetExclusive(false);
  m.Database->Open();
  auto dictionary = OrdersDictionary();
  EXPECT_EQ(m.Database->EngineDatabase()->TableCreate(false, "Orders", "", *dictionary, 0, false),
            0);
}

// The "Id" of the current record, and of every record from the first on.
inline int32_t Id(TDataSet& table) { return table.FieldByName("Id").AsInteger(); }
inline std::vector<int32_t> Ids(TDataSet& table) {
  std::vector<int32_t> ids;
  for (table.First(); !table.Eof(); table.Next()) ids.push_back(Id(table));
  return ids;
}

// Day D of the logbook tests.
inline constexpr int32_t kDay0 = 45000;
inline Variant Day(int32_t day) { return Variant::FromDateTime(TDateTime(kDay0 + day)); }

// A logbook table as the sync program keeps them: Id Int32 required, DATE,
// Regist NullString(10), DEP NullString(10), TEST NullString(20), DUR
// Int32, Remark NullString(30). Indexes (duplicates allowed): "Date"
// (DATE), "Regist" (Regist, case-sensitive), "DateDep" (DATE, DEP),
// "RemarkCI" (Remark, ignoring case), "DateTestDur" (DATE, TEST, DUR);
// none but the sequential one when asked.
inline std::unique_ptr<TnxServerDataDict> LogbookDictionary(bool withIndexes = true) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, true);
  f.AddField("DATE", "", nxtDate, 0, 0, false);
  f.AddField("Regist", "", nxtNullString, 10, 0, false);
  f.AddField("DEP", "", nxtNullString, 10, 0, false);
  f.AddField("TEST", "", nxtNullString, 20, 0, false);
  f.AddField("DUR", "", nxtInt32, 0, 0, false);
  f.AddField("Remark", "", nxtNullString, 30, 0, false);
  if (withIndexes) {
    auto& indices = d->EnsureIndicesDescriptor();
    const auto add = [&](const char* name, std::initializer_list<int32_t> fields,
                         bool ignoreCase = false) {
      auto& key = static_cast<TnxCompKeyDescriptor&>(
          indices.AddIndex(name, 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor());
      for (int32_t field : fields) {
        const bool text = f.Field(field).FieldType() == nxtNullString;
        auto& keyField =
            key.AddKeyField(field, text ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
        if (text) static_cast<TnxTextKeyFieldDescriptor&>(keyField).SetIgnoreCase(ignoreCase);
      }
    };
    add("Date", {1});
    add("Regist", {2});
    add("DateDep", {1, 3});
    add("RemarkCI", {6}, true);
    add("DateTestDur", {1, 4, 5});
  }
  d->CheckValid(true);
  return d;
}

}  // namespace nx::test
