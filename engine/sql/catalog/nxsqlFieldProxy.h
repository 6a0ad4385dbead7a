// One column of a table proxy: its value in the proxy's current record
// buffer as a Variant, BLOB columns through the server cursor; and the
// table proxy's list of columns, found by name through an index shared by
// every proxy on the same server table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FormatSettings.h"
#include "Variant.h"
#include "nxllMemoryManager.h"
#include "nxsdServerEngine.h"
#include "nxsdTypes.h"
#include "nxsqlProxies.h"

namespace nx {

class TnxFieldDescriptor;
class TnxFieldsDescriptor;
class TnxLocaleDescriptor;
class TnxServerBaseCursor;
class TnxSqlTableProxy;

// What a grouping row shows of its grouping key: the key's segments by
// column name, their null flags and bytes.
class InxSqlGroupingKeyView {
public:
  // False when the row carries no key (the column is then read plainly).
  virtual bool HasGroupingKey() const = 0;
  // The segment whose field is named Name (ignoring case), -1 when none.
  virtual int32_t FindSegment(std::string_view name) const = 0;
  virtual bool SegmentIsNull(int32_t segment) const = 0;
  virtual const uint8_t* SegmentData(int32_t segment) const = 0;

protected:
  ~InxSqlGroupingKeyView() = default;
};

class TnxSqlFieldProxy : public TnxObject {
public:
  TnxSqlFieldProxy(TnxSqlTableProxy& table, int32_t fieldIndex);
  ~TnxSqlFieldProxy() override;

  // --- virtual operations
  virtual std::string GetName() const;
  virtual std::string GetDescription() const;
  virtual bool IsNull() const;
  virtual int32_t GetUnits() const { return FUnits; }
  virtual int32_t GetDataLength() const { return FLength; }
  virtual int32_t GetBitLength() const;
  virtual int32_t GetDecimals() const { return FDecimals; }
  // With a grouping row that carries a key, the value of the key's
  // segment of this column.
  virtual void GetValue(const InxSqlGroupingKeyView* groupingRow, Variant& value) const;
  virtual void SetNull();

  // False for Null and Empty (the field becomes null). AssignOption 1
  // allows truncation of text.
  bool SetValue(const Variant& value, uint8_t assignOption, bool applyDecimals) {
    // A whole number that fits a 32-bit integer field is stored as the
    // conversion would store it, apart from the other kinds' larger frame
    // (an INSERT's values, row by row).
    if ((value.VarType() == varInteger || value.VarType() == varInt64) &&
        StoreWholeNumber(value.AsInt64(*FFormatSettings)))
      return true;
    return SetOtherValue(value, assignOption, applyDecimals);
  }
  // A whole number into a 32-bit integer field as SetValue stores it from
  // an integer Variant; false, with nothing changed, for any other field,
  // a number it cannot hold, or values that may not be changed (SetValue
  // then answers).
  bool StoreWholeNumber(int64_t whole) noexcept;
  // The field's bytes in the current record, and storing bytes of that
  // format and length back (the field not null after).
  std::vector<uint8_t> GetDataBytes() const;
  void SetDataBytes(const std::vector<uint8_t>& bytes);
  // Rebinds after the owner's cursor changed.
  void Bind();

  bool IsHidden() const noexcept;
  uint32_t GetLocaleId() const;
  TnxLocaleDescriptor* GetLocaleDescriptor() const;
  uint8_t* GetDataPointer() const noexcept;

  // --- BLOB columns
  TnxBlobNr GetBlobRef() const;
  void SetBlobRef(TnxBlobNr blobNr);
  void GetBlobValue(Variant& value) const;
  void SetBlobValue(const Variant& value);
  void FreeBlob();
  bool IsBlobLink() const;

  // --- plain fields
  bool IsBlob() const noexcept { return FIsBlob; }
  bool IsCalculated() const noexcept { return FCalculated; }
  bool IsJoinColumn() const noexcept { return FJoinColumn; }
  void SetJoinColumn(bool value) noexcept { FJoinColumn = value; }
  int32_t FieldIndex() const noexcept { return FFieldIndex; }
  int32_t Offset() const noexcept { return FOffset; }
  TnxSqlTableProxy& OwnerTable() const noexcept { return FOwner; }
  // As SQL sees it: autoinc and record revision as nxtWord32.
  TnxFieldType FieldType() const noexcept { return FType; }
  TnxFieldType RealType() const noexcept { return FRealType; }
  uint32_t CodePage() const noexcept { return FCodePage; }
  TnxFieldDescriptor* FieldDescriptor() const noexcept { return FFieldDescriptor; }
  TnxSqlFieldProxy* PartnerField() const noexcept { return FPartnerField; }
  void SetPartnerField(TnxSqlFieldProxy* field) noexcept { FPartnerField = field; }

protected:
  // For fields whose values are computed (the system tables').
  void SetCalculated(bool value) noexcept { FCalculated = value; }

private:
  [[noreturn]] void RaiseField(TnxResult code) const;
  // SetValue of every value but a whole number stored in place.
  bool SetOtherValue(const Variant& value, uint8_t assignOption, bool applyDecimals);
  TnxServerBaseCursor& Cursor() const;
  // The bytes a value is stored as in a BLOB of this column.
  std::vector<uint8_t> BlobBytes(const Variant& value) const;

  bool FJoinColumn = false;
  bool FIsBlob = false;
  std::string FName;
  bool FCalculated = false;
  int32_t FOffset = 0;
  int32_t FLength = 0;
  int32_t FFieldIndex;
  TnxSqlTableProxy& FOwner;
  TnxFieldType FType = nxtBoolean;
  TnxFieldType FRealType = nxtBoolean;
  TnxFieldDescriptor* FFieldDescriptor = nullptr;
  TnxFieldsDescriptor* FFieldsDescriptor = nullptr;
  const TFormatSettings* FFormatSettings = nullptr;
  uint32_t FCodePage = 0;
  int32_t FUnits = 0;
  int32_t FDecimals = 0;
  TnxSqlFieldProxy* FPartnerField = nullptr;
};

// The factory through which table proxies make their field proxies; the
// default makes a TnxSqlFieldProxy.
using TnxSqlFieldProxyFactory = TnxSqlFieldProxy* (*)(TnxSqlTableProxy& table, int32_t index);
TnxSqlFieldProxy* nxSqlCreateFieldProxy(TnxSqlTableProxy& table, int32_t index);
TnxSqlFieldProxyFactory nxSqlGetFieldProxyFactory() noexcept;
// Nil restores the default; answers the previous factory.
TnxSqlFieldProxyFactory nxSqlSetFieldProxyFactory(TnxSqlFieldProxyFactory factory) noexcept;

// A table proxy's columns in column order; owns them.
class TnxSQLFieldList {
public:
  explicit TnxSQLFieldList(TnxSqlTableProxy& owner) : FOwner(owner) {}
  ~TnxSQLFieldList() { Clear(); }
  TnxSQLFieldList(const TnxSQLFieldList&) = delete;
  TnxSQLFieldList& operator=(const TnxSQLFieldList&) = delete;

  void Add(TnxSqlFieldProxy* field);
  void Reserve(size_t count) { FFields.reserve(count); }
  int32_t Count() const noexcept { return int32_t(FFields.size()); }
  TnxSqlFieldProxy& GetField(int32_t index) const noexcept {
    return *FFields[size_t(index)].Field;
  }
  // Through the table's shared index when the owner is an ordinary table,
  // else (or on a miss) the list from the start, ignoring case.
  TnxSqlFieldProxy* FindField(std::string_view name) const;
  void Clear() noexcept;

private:
  struct TEntry {
    TnxSqlFieldProxy* Field;
    // Kept so that a search by name asks no field.
    std::string Name;
  };
  TnxSqlTableProxy& FOwner;
  std::vector<TEntry> FFields;
};

// The sorted column names of a root table (name, field index), built once
// complete before it is attached, so that other connections never see it
// half made.
class TnxSqlFieldProxyListExtender final : public TnxBaseEngineExtender {
public:
  TnxSqlFieldProxyListExtender(TnxEngineExtenderOwner* owner, TnxExtendableServerObject* extended,
                               TnxSqlTableProxy& table);
  TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args) override;
  const std::vector<std::pair<std::string, int32_t>>& Names() const noexcept { return FNames; }

private:
  std::vector<std::pair<std::string, int32_t>> FNames;
};

}  // namespace nx
