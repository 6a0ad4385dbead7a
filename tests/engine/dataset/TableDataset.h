// A cursor dataset over a table of the folder, and tables shaped like the
// sync program's: a date, texts, 16-bit integers, floats, a RecRev field, a
// default and a min/max validation.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace nx::test
