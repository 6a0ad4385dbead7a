// Referential-integrity descriptors: the references a table declares in its
// custom descriptor "RefIntegrity". A reference pairs sources (fields of
// the declaring table, in order) with the leading key fields of a named
// index of a target table; the target records whose paired key fields equal
// a record's source values are that record's partners. Its actions say what
// happens to the partners when the record is deleted or its source values
// change, or that a record must have a partner. The descriptors are data
// only; the referential-integrity engines enforce them.
//
// The target table's password is kept for opening the target and for the
// stream; it never appears in a message, and its bytes are wiped when it is
// replaced or the descriptor goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryItem.h"

namespace nx {

// The custom descriptor's name in a table.
inline constexpr std::string_view nxRefIntegrityDescriptorName = "RefIntegrity";

class TnxReferenceDescriptor;
class TnxBaseTargetCursorDescriptor;
class TnxBaseSourceDescriptor;
class TnxBaseActionDescriptor;

// ------------------------------------------------------------ the custom one

class TnxRefIntegrityDescriptor : public TnxBaseCustomDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxRefIntegrityDescriptor, EnxRefIntegrityDescriptorException)

public:
  explicit TnxRefIntegrityDescriptor(TnxDictionaryItem* owner);
  ~TnxRefIntegrityDescriptor() override;

  // Appends a reference of Cls (TnxReferenceDescriptor without one) whose
  // target cursor is of TargetCursorClass (TnxTableTargetCursorDescriptor
  // without one).
  TnxReferenceDescriptor& AddReference(const TnxItemClass* cls = nullptr,
                                       const TnxItemClass* targetCursorClass = nullptr);
  // An index out of range does nothing.
  void RemoveReference(int32_t index);
  int32_t ReferenceCount() const noexcept { return static_cast<int32_t>(FReferences.size()); }
  // 9999 "Index out of bounds: %d".
  TnxReferenceDescriptor& Reference(int32_t index) const;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void FreeReferences() noexcept;

  std::vector<std::unique_ptr<TnxReferenceDescriptor>> FReferences;
};

// The dictionary's "RefIntegrity" descriptor, created when missing. A
// custom descriptor of that name and another class raises EConvertError
// "Invalid class typecast".
TnxRefIntegrityDescriptor& nxEnsureRefIntegrityDescriptor(TnxDataDictionary& dictionary);
// The table's "RefIntegrity" descriptor; nothing when it has none.
TnxRefIntegrityDescriptor* nxFindRefIntegrityDescriptor(const TnxBaseTableDescriptor& table);

// ------------------------------------------------------------- references

class TnxReferenceDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxReferenceDescriptor, EnxReferenceDescriptorException)

public:
  explicit TnxReferenceDescriptor(TnxDictionaryItem* owner);
  ~TnxReferenceDescriptor() override;
  // The creating operation of the family (TnxReferenceDescriptor without
  // Cls), with its target cursor of TargetCursorClass
  // (TnxTableTargetCursorDescriptor without one).
  static std::unique_ptr<TnxReferenceDescriptor> Create(
      TnxDictionaryItem* owner, const TnxItemClass* cls = nullptr,
      const TnxItemClass* targetCursorClass = nullptr);

  TnxBaseTargetCursorDescriptor& TargetCursor() const noexcept { return *FTargetCursor; }
  // The index of the target table whose leading key fields pair with the
  // sources.
  const std::string& TargetIndex() const noexcept { return FTargetIndex; }
  void SetTargetIndex(std::string_view name);

  // Appended; TnxFieldSourceDescriptor without Cls.
  TnxBaseSourceDescriptor& AddSource(const TnxItemClass* cls = nullptr);
  // Appended; TnxBlockDeleteActionDescriptor without Cls.
  TnxBaseActionDescriptor& AddAction(const TnxItemClass* cls = nullptr);
  int32_t SourceCount() const noexcept { return static_cast<int32_t>(FSources.size()); }
  int32_t ActionCount() const noexcept { return static_cast<int32_t>(FActions.size()); }
  // 9999 "Index out of bounds: %d".
  TnxBaseSourceDescriptor& Source(int32_t index) const;
  TnxBaseActionDescriptor& Action(int32_t index) const;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // The target cursor, the sources, the actions.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;
  // An index of the target table named as the target index.
  bool DependsOn(const TnxDictionaryItem& item) const override;

protected:
  // Second phase of Create.
  virtual void InitReference(const TnxItemClass* targetCursorClass);

private:
  void FreeSourcesAndActions() noexcept;

  std::unique_ptr<TnxBaseTargetCursorDescriptor> FTargetCursor;
  std::string FTargetIndex;
  std::vector<std::unique_ptr<TnxBaseSourceDescriptor>> FSources;
  std::vector<std::unique_ptr<TnxBaseActionDescriptor>> FActions;
};

// --------------------------------------------------------- target cursors

class TnxBaseTargetCursorDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseTargetCursorDescriptor,
                           EnxBaseTargetCursorDescriptorException)

public:
  explicit TnxBaseTargetCursorDescriptor(TnxDictionaryItem* owner);

  // The name of the table the reference points at.
  virtual std::string GetTableName() const;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // A table descriptor of the target's name, without regard to case.
  bool DependsOn(const TnxDictionaryItem& item) const override;

protected:
  // The table descriptor that owns the reference; nothing outside a table.
  TnxBaseTableDescriptor* OwningTable() const noexcept;
};

// The target is the table that owns the reference.
class TnxCloneTargetCursorDescriptor : public TnxBaseTargetCursorDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxCloneTargetCursorDescriptor,
                           EnxCloneTargetCursorDescriptorException)

public:
  explicit TnxCloneTargetCursorDescriptor(TnxDictionaryItem* owner);

  // The owning table's name; empty outside a table.
  std::string GetTableName() const override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

// A table of the database, opened by name (and password).
class TnxTableTargetCursorDescriptor : public TnxBaseTargetCursorDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxTableTargetCursorDescriptor,
                           EnxTableTargetCursorDescriptorException)

public:
  explicit TnxTableTargetCursorDescriptor(TnxDictionaryItem* owner);
  ~TnxTableTargetCursorDescriptor() override;

  const std::string& TableName() const noexcept { return FTableName; }
  // The table-name check's code (10039, or 10024 for an empty name).
  void SetTableName(std::string_view name);
  // For opening the target table; never shown.
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string_view password);

  std::string GetTableName() const override { return FTableName; }
  // Version 2 for targets from 20000 on, with the password; an older
  // target cannot hold a password (12039).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  // The names without regard to case; the password takes no part.
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void StorePassword(std::string password) noexcept;

  std::string FTableName;
  std::string FPassword;
};

// A table reached by a ":"-separated path of nested table names: from the
// owning table when it starts with ".", else from the data dictionary.
class TnxRelativeTargetCursorDescriptor : public TnxBaseTargetCursorDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxRelativeTargetCursorDescriptor,
                           EnxRelativeTargetCursorDescriptorException)

public:
  explicit TnxRelativeTargetCursorDescriptor(TnxDictionaryItem* owner);

  const std::string& TablePath() const noexcept { return FTablePath; }
  void SetTablePath(std::string_view path);
  // The table the path leads to; 10024 "Table does not exist." when it
  // leads nowhere.
  TnxBaseTableDescriptor& ResolveTable() const;

  // The name of the table the path leads to (10024 when it leads nowhere).
  std::string GetTableName() const override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // Every part ".", ".." or an identifier (10039); the path must resolve
  // (10024).
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  std::string FTablePath;
};

// ------------------------------------------------- sources and actions

// What sources and actions share: the skip-on-null flag, which only the
// current layout can hold (version 2 of their blocks; an older target
// refuses a set flag with 12039).
class TnxSkipOnNullItem : public TnxDictionaryItem {
public:
  // A null source value means the reference is not checked.
  bool SkipOnNull() const noexcept { return FSkipOnNull; }
  void SetSkipOnNull(bool skip);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

protected:
  explicit TnxSkipOnNullItem(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

private:
  bool FSkipOnNull = false;
};

class TnxBaseSourceDescriptor : public TnxSkipOnNullItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseSourceDescriptor, EnxBaseSourceDescriptorException)

public:
  explicit TnxBaseSourceDescriptor(TnxDictionaryItem* owner);
};

// A field of the owning table. It follows the fields' renumbering and
// refuses the removal of its field.
class TnxFieldSourceDescriptor : public TnxBaseSourceDescriptor, public TnxFieldBoundDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxFieldSourceDescriptor, EnxFieldSourceDescriptorException)

public:
  // Listens to the owning table's fields.
  explicit TnxFieldSourceDescriptor(TnxDictionaryItem* owner);

  void SetFieldNumber(int32_t number);
  // Nothing when the number is outside the fields or none are reachable.
  TnxFieldDescriptor* GetFieldDescriptor() { return FindFieldOf(*this); }

  void FieldNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // 10004 "Invalid field number: %d" outside the owning table's fields.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;
};

class TnxBaseActionDescriptor : public TnxSkipOnNullItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseActionDescriptor, EnxBaseActionDescriptorException)

public:
  explicit TnxBaseActionDescriptor(TnxDictionaryItem* owner);
};

// The actions declare; the referential-integrity engines act. Each adds a
// block of its own version 1 and nothing else.
#define NX_REF_INTEGRITY_ACTION(Name, ExceptionClass)                         \
  class Name : public TnxBaseActionDescriptor {                               \
    NX_DICTIONARY_ITEM_CLASS(Name, ExceptionClass)                            \
                                                                              \
  public:                                                                     \
    explicit Name(TnxDictionaryItem* owner);                                  \
    void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override; \
    void ReadFromReader(TnxReader& reader) override;                          \
  };

// Deleting a record deletes its partners.
NX_REF_INTEGRITY_ACTION(TnxCascadeDeleteActionDescriptor,
                        EnxCascadeDeleteActionDescriptorException)
// Deleting a record sets the paired fields of its partners to null.
NX_REF_INTEGRITY_ACTION(TnxClearDeleteActionDescriptor, EnxClearDeleteActionDescriptorException)
// Deleting a record sets the paired fields of its partners to their
// defaults.
NX_REF_INTEGRITY_ACTION(TnxSetDefaultDeleteActionDescriptor,
                        EnxSetDefaultDeleteActionDescriptorException)
// A record cannot be deleted while it has partners.
NX_REF_INTEGRITY_ACTION(TnxBlockDeleteActionDescriptor, EnxBlockDeleteActionDescriptorException)
// Changed source values are written into the paired fields of the partners.
NX_REF_INTEGRITY_ACTION(TnxCascadeModifyActionDescriptor,
                        EnxCascadeModifyActionDescriptorException)
// Changing source values sets the paired fields of the partners to null.
NX_REF_INTEGRITY_ACTION(TnxClearModifyActionDescriptor, EnxClearModifyActionDescriptorException)
// Changing source values sets the paired fields of the partners to their
// defaults.
NX_REF_INTEGRITY_ACTION(TnxSetDefaultModifyActionDescriptor,
                        EnxSetDefaultModifyActionDescriptorException)
// Source values cannot change while the record has partners.
NX_REF_INTEGRITY_ACTION(TnxBlockModifyActionDescriptor, EnxBlockModifyActionDescriptorException)
// An inserted record, or one whose source values change, must have a
// partner.
NX_REF_INTEGRITY_ACTION(TnxTargetRequiredActionDescriptor,
                        EnxTargetRequiredActionDescriptorException)

#undef NX_REF_INTEGRITY_ACTION

}  // namespace nx
