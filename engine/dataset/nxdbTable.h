// The table component: the index dataset over one table of a database. It
// opens the table by name through the engine database (read-only when the
// table or its folder cannot be written), empties it, and answers whether
// it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "nxllClasses.h"
#include "nxdbIndexDataset.h"

namespace nx {

class TnxTable;
using TnxCreateTableEvent = std::function<void(TnxDataset& sender, TnxDataDictionary& dictionary)>;

class TnxTable : public TnxIndexDataSet {
public:
  using TClass = TnxFactoryClass<TnxDataset>;
  NX_PERSISTENT_CLASS(TnxTable, "TnxTable")

public:
  TnxTable() = default;
  // Wipes the password.
  ~TnxTable() override;

  const std::string& TableName() const noexcept { return FTableName; }
  virtual void SetTableName(std::string_view value);
  // Passed to the engine only; never in a message or a log.
  const std::string& Password() const noexcept { return FPassword; }
  virtual void SetPassword(std::string_view value);
  // Set by the read-only fallback, which holds for later opens too.
  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool value);
  bool Exclusive() const noexcept { return FExclusive; }
  void SetExclusive(bool value);
  // Never reads records: empty to navigation, open to appends.
  bool IsWriteOnly() const noexcept { return WriteOnly; }
  void SetWriteOnly(bool value);
  bool StoreDefs = false;
  // Kept for the forms that set it; nothing fires it.
  TnxCreateTableEvent OnCreateTable;

  bool Exists() const override;
  // Closes, empties and reopens an open table (reopened also when the
  // emptying fails, whose error passes on).
  void EmptyTable();

  bool IsFieldDefsStored() const override;
  bool IsIndexDefsStored() const override;

  // ---- provider support (nxdbProvider.cpp)
  std::string PSGetTableName() override { return FTableName; }
  void PSSetCommandText(std::string_view text) override {
    if (!text.empty()) SetTableName(text);
  }

protected:
  TnxServerObjectPtr<TnxAbstractCursor> OpenEngineCursor() override;
  bool GetCanModify() const override;

private:
  // Runs Work with the cursor component active, and puts it back as it
  // was on every way out.
  void WithCursorComponentActive(const std::function<void()>& work);
  void EmptyTableClosed();

  std::string FTableName;
  std::string FPassword;
  bool FReadOnly = false;
  bool FExclusive = false;
};

}  // namespace nx
