// Validation descriptors: the named checks of one field (a minimum and
// maximum, a value that may not change, an SQL CHECK condition) and the
// record-level checks of a table (SQL CHECK conditions), each in an
// ordered list. The descriptors only hold and persist the settings; the
// validation engines run them in list order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryIndices.h"

namespace nx {

// --------------------------------------------------------- one validation

// A named validation of a field. Applied at the server only unless set
// otherwise.
class TnxBaseFieldValidationDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseFieldValidationDescriptor,
                           EnxBaseFieldValidationDescriptorException)

public:
  explicit TnxBaseFieldValidationDescriptor(TnxDictionaryItem* owner);
  // The creating operation of the family: the name must be an identifier
  // (empty refused, a leading dollar sign allowed), else 10068 before
  // anything is created; then Cls's item under Owner, named. An abstract
  // class is refused.
  static std::unique_ptr<TnxBaseFieldValidationDescriptor> Create(TnxDictionaryItem* owner,
                                                                  std::string_view name,
                                                                  const TnxItemClass& cls);

  const std::string& Name() const noexcept { return FName; }
  virtual TnxApplyAtSet GetApplyAt() const noexcept { return FApplyAt; }
  // Requires a writable dictionary. Only the two known flags are kept.
  virtual void SetApplyAt(TnxApplyAtSet value);
  // Whether the validation runs at Place (0 server, 1 client).
  bool AppliesAt(int32_t place) const noexcept { return nxApplyAtContains(GetApplyAt(), place); }
  // The field types the validation refuses.
  virtual TnxFieldTypeSet GetUnsupportedFieldTypes() const noexcept { return nxBlobFieldTypes; }

  // The field whose list holds the validation; nothing for a record-level
  // or detached one.
  TnxFieldDescriptor* GetField() const noexcept;

  // Refused for older targets (12039).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // The name must be an identifier (10068).
  void Validate() override;
  // The apply places, the class and the key fields; the name takes no
  // part.
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create.
  virtual void InitValidation(std::string_view name);
  // 10001 when the owning field's type is refused.
  void CheckFieldType() const;

  // The key field through which min/max and no-change validations compare
  // their field's values, standing for the owning field; nothing until
  // made.
  TnxKeyFieldDescriptor* KeyField() const noexcept { return FKeyField.get(); }
  // Requires a writable dictionary; replaces the present key field with
  // one of Cls (TnxKeyFieldDescriptor when none).
  TnxKeyFieldDescriptor& CreateKeyField(const TnxItemClass* cls = nullptr);
  // Boolean present; when present the class name and the block.
  void WriteKeyField(TnxWriter& writer, int32_t targetVersion) const;
  // What WriteKeyField wrote, replacing the present key field.
  void ReadKeyField(TnxReader& reader);
  // The field's type (10001); then the key field, created when absent.
  void ValidateFieldAndKeyField();

  TnxApplyAtSet FApplyAt = nxApplyAtServer;

private:
  std::string FName;
  std::unique_ptr<TnxKeyFieldDescriptor> FKeyField;
};

// The base of record-level validations.
class TnxBaseFieldsValidationDescriptor : public TnxBaseFieldValidationDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseFieldsValidationDescriptor,
                           EnxBaseFieldsValidationDescriptorException)

public:
  explicit TnxBaseFieldsValidationDescriptor(TnxDictionaryItem* owner);
};

// A field value within bounds, compared through the key field. A bound is
// held in the field's record format; an absent bound does not limit.
class TnxMinMaxValidationDescriptor : public TnxBaseFieldValidationDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxMinMaxValidationDescriptor, EnxMinMaxValidationDescriptorException)

public:
  explicit TnxMinMaxValidationDescriptor(TnxDictionaryItem* owner);

  // Nothing when absent.
  const TnxDynByteArray* Minimum() const noexcept { return FMinimum ? &*FMinimum : nullptr; }
  const TnxDynByteArray* Maximum() const noexcept { return FMaximum ? &*FMaximum : nullptr; }
  // Each requires a writable dictionary. Bytes are cut or zero-padded to
  // the owning field's length.
  void SetMinimum(const TnxDynByteArray& bytes);
  void SetMaximum(const TnxDynByteArray& bytes);
  void ClearMinimum();
  void ClearMaximum();
  // The bound as a value of the field: Null when absent. The field must
  // exist (8712).
  void GetMinimumValue(Variant& value) const;
  void GetMaximumValue(Variant& value) const;
  // Written through the field (Null or Empty remove the bound); a value
  // the field cannot hold propagates its failure and leaves the bound as
  // it was.
  void SetMinimumValue(const Variant& value);
  void SetMaximumValue(const Variant& value);
  // Brings the bounds to the owning field's current length (cut or
  // zero-padded), as writing does.
  void ConformBoundsToField();

  using TnxBaseFieldValidationDescriptor::CreateKeyField;
  using TnxBaseFieldValidationDescriptor::KeyField;

  // The bounds are written at the field's length, so that the reader,
  // which reads the field's length, stays in step.
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  // The owning field must exist (8712); a bound longer than the bytes left
  // is refused (15498).
  void ReadFromReader(TnxReader& reader) override;
  // The field's type (10001); the key field, created when absent.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  // The owning field's length; 8712 without a field.
  size_t FieldLength() const;
  void SetBound(std::optional<TnxDynByteArray>& bound, const TnxDynByteArray& bytes);
  void SetBoundValue(std::optional<TnxDynByteArray>& bound, const Variant& value);
  void GetBoundValue(const std::optional<TnxDynByteArray>& bound, Variant& value) const;
  void ReadBound(TnxReader& reader, std::optional<TnxDynByteArray>& bound, size_t length);

  std::optional<TnxDynByteArray> FMinimum;
  std::optional<TnxDynByteArray> FMaximum;
};

// A value that, once set, may not change, compared through the key field.
class TnxNoChangeValidationDescriptor : public TnxBaseFieldValidationDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxNoChangeValidationDescriptor,
                           EnxNoChangeValidationDescriptorException)

public:
  explicit TnxNoChangeValidationDescriptor(TnxDictionaryItem* owner);

  using TnxBaseFieldValidationDescriptor::CreateKeyField;
  using TnxBaseFieldValidationDescriptor::KeyField;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // The field's type (10001); the key field, created when absent.
  void Validate() override;
};

// An SQL condition over the record (or the field's NEW and OLD values),
// evaluated by the SQL engine; applied at the server only.
class TnxSqlCheckValidationDescriptor : public TnxBaseFieldsValidationDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxSqlCheckValidationDescriptor,
                           EnxSqlCheckValidationDescriptorException)

public:
  explicit TnxSqlCheckValidationDescriptor(TnxDictionaryItem* owner);

  // Only the server flag exists for a CHECK.
  TnxApplyAtSet GetApplyAt() const noexcept override { return FApplyAt & nxApplyAtServer; }
  void SetApplyAt(TnxApplyAtSet value) override;

  const TnxWideString& Constraint() const noexcept { return FConstraint; }
  // The text raised when the check fails; empty for the code's own text.
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }
  // Each requires a writable dictionary.
  void SetConstraint(std::u16string_view constraint);
  void SetErrorMessage(std::string_view message);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // Also the constraint text; the error message takes no part.
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  TnxWideString FConstraint;
  std::string FErrorMessage;
};

// ------------------------------------------------------------------ lists

// A field's validations, in the order they run.
class TnxFieldValidationsDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxFieldValidationsDescriptor, EnxFieldValidationsDescriptorException)

public:
  explicit TnxFieldValidationsDescriptor(TnxDictionaryItem* owner);
  ~TnxFieldValidationsDescriptor() override;

  // The class every member descends from.
  virtual const TnxItemClass& GetValidationClass() const noexcept;

  // Requires a writable dictionary. The name must be an identifier (10068)
  // not yet in the list, compared without regard to case (10009
  // "Duplicated validation descriptor name: %s"); Cls (GetValidationClass
  // when none) must descend from GetValidationClass (9986). Appends the
  // new validation and answers it.
  TnxBaseFieldValidationDescriptor& AddValidation(std::string_view name,
                                                  const TnxItemClass* cls = nullptr);
  template <class T>
  T& AddValidation(std::string_view name) {
    return static_cast<T&>(AddValidation(name, &T::ClassInfo()));
  }
  // Requires a writable dictionary; an index out of range does nothing.
  void RemoveValidation(int32_t index);
  // Position without regard to case; -1 when none.
  int32_t IndexOfValidation(std::string_view name) const noexcept;
  // Requires a writable dictionary.
  void ClearValidations();
  int32_t ValidationCount() const noexcept { return static_cast<int32_t>(FValidations.size()); }
  TnxBaseFieldValidationDescriptor& Validation(int32_t index) const {
    return *FValidations.at(static_cast<size_t>(index));
  }

  // Refused for older targets (12039).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  // Replaces the members with those of the stream, each added as
  // AddValidation adds it.
  void ReadFromReader(TnxReader& reader) override;
  // Names unique (10009), then each member in order.
  void Validate() override;
  // The same count and equal members at each position.
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  std::vector<std::unique_ptr<TnxBaseFieldValidationDescriptor>> FValidations;
};

// The record-level validations of a fields descriptor.
class TnxFieldsValidationsDescriptor : public TnxFieldValidationsDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxFieldsValidationsDescriptor, EnxFieldsValidationsDescriptorException)

public:
  explicit TnxFieldsValidationsDescriptor(TnxDictionaryItem* owner);
  const TnxItemClass& GetValidationClass() const noexcept override;
};

}  // namespace nx
