// The in-memory client dataset: typed columns defined in order, rows held
// in memory, navigation, editing and a change log that can be switched
// off. Fields are read and written through accessors shaped like the class
// library's TField, so a fuller dataset framework can take its place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DB.h"
#include "DateTime.h"
#include "Variant.h"

namespace nx {

class TClientDataSet;

struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  // Characters of a text field (0: no limit); unused by other types.
  int32_t Size = 0;
  bool Required = false;
};

// The column definitions, in the order they were added.
class TFieldDefs {
public:
  // EDatabaseError for a name already there (without regard to case).
  void Add(std::string_view name, TFieldType dataType, int32_t size = 0,
           bool required = false);
  void Clear() { FItems.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const TFieldDef& Items(int32_t index) const;
  int32_t IndexOf(std::string_view name) const;

private:
  std::vector<TFieldDef> FItems;
};

enum class TDataSetState : uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert };

// One column of the dataset's current row. Reading a null field gives the
// empty text, 0, False or day 0; IsNull tells it apart. Writing needs the
// dataset in edit or insert mode and converts the value to the field's
// type: texts are cut to the field's size in characters.
class TField {
public:
  TField(TClientDataSet& dataSet, int32_t index, const TFieldDef& def)
      : FDataSet(dataSet), FIndex(index), FDef(def) {}
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const { return FDef.Name; }
  TFieldType DataType() const { return FDef.DataType; }
  int32_t Size() const { return FDef.Size; }
  bool Required() const { return FDef.Required; }
  int32_t Index() const { return FIndex; }
  TClientDataSet& DataSet() const { return FDataSet; }

  bool IsNull() const;
  // The stored value; Null for a null field.
  Variant Value() const;
  void SetValue(const Variant& value);
  void Clear();

  std::string AsString() const;
  // Texts are read by the field's type (integer, float, Boolean "True" /
  // "False", date or time through the current format settings); "" on a
  // field that is not text clears it. EConvertError when it does not read.
  void SetAsString(std::string_view value);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);
  double AsFloat() const;
  void SetAsFloat(double value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime value);

private:
  // The value as the field keeps it: its own type, texts cut.
  Variant Coerce(const Variant& value) const;

  TClientDataSet& FDataSet;
  int32_t FIndex;
  TFieldDef FDef;
};

class TClientDataSet {
public:
  TClientDataSet() = default;
  TClientDataSet(const TClientDataSet&) = delete;
  TClientDataSet& operator=(const TClientDataSet&) = delete;

  TFieldDefs& FieldDefs() { return FFieldDefs; }

  // Makes the fields from the field definitions and opens the dataset
  // empty.
  void CreateDataSet();
  // Close keeps the rows; Open shows them again.
  void Open();
  void Close();
  bool Active() const { return FState != TDataSetState::dsInactive; }
  void SetActive(bool value) { value ? Open() : Close(); }
  TDataSetState State() const { return FState; }

  int32_t FieldCount() const { return static_cast<int32_t>(FFields.size()); }
  TField& Fields(int32_t index);
  // Names are compared without regard to case.
  TField* FindField(std::string_view name);
  // EDatabaseError "Field '%s' not found" for an unknown name.
  TField& FieldByName(std::string_view name);

  // Navigation first posts a pending edit (or drops it when nothing was
  // set). Next on the last row sets Eof and stays there.
  void First();
  void Next();
  void Prior();
  void Last();
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  int32_t RecordCount() const;
  // 1-based position of the current row; 0 when there is none.
  int32_t RecNo() const;
  void SetRecNo(int32_t value);
  bool IsEmpty() const { return RecordCount() == 0; }

  // Append adds a row at the end, Insert before the current row. Edit
  // changes the current row; on an empty dataset it appends.
  void Append();
  void Insert();
  void Edit();
  // EDatabaseError "Field '%s' must have a value" for a required field
  // left null.
  void Post();
  void Cancel();
  // Removes the current row; the row after it becomes current.
  void Delete();
  void EmptyDataSet();

  // While LogChanges is on, every posted change and deletion is logged:
  // ChangeCount counts them, CancelUpdates brings back the rows as they
  // were before the first logged change, MergeChangeLog accepts them.
  bool LogChanges() const { return FLogChanges; }
  void SetLogChanges(bool value) { FLogChanges = value; }
  int32_t ChangeCount() const { return FChangeCount; }
  void MergeChangeLog();
  void CancelUpdates();

private:
  friend class TField;
  using TRow = std::vector<Variant>;

  void CheckActive() const;
  void CheckBrowseMode();
  void LogChange(int32_t count = 1);
  // The row the fields show: the edit buffer while editing, else the
  // current row (nullptr on an empty or closed dataset).
  const TRow* CurrentRow() const;
  TRow& EditRow();

  TFieldDefs FFieldDefs;
  std::vector<std::unique_ptr<TField>> FFields;
  std::vector<TRow> FRows;
  TDataSetState FState = TDataSetState::dsInactive;
  int32_t FCurrent = 0;  // index into FRows
  bool FEof = true;
  bool FBof = true;
  TRow FBuffer;
  bool FModified = false;
  int32_t FInsertAt = 0;
  bool FLogChanges = true;
  int32_t FChangeCount = 0;
  std::optional<std::vector<TRow>> FOriginal;
};

}  // namespace nx
