// Validation engines: the working side of the validation descriptors. A
// handler holds one engine for the table's record-level list and one per
// field, and checks a record before it is inserted or modified; the first
// failing check raises with its code and a message naming the validation
// and the field. CHECK conditions are evaluated by a statement class the
// SQL engine installs in a process-wide slot; until it does, a CHECK
// answers 12289.
//
// A handler and its engines belong to one cursor and are used by one
// thread at a time. The engines reach the cursor as its fields source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxllClasses.h"
#include "nxllException.h"
#include "nxllRegisterableEngine.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdFieldsSource.h"
#include "nxsdKeyFieldEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseValidationsEngineException, EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxFieldsValidationsEngineException, EnxBaseValidationsEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxFieldValidationsEngineException, EnxBaseValidationsEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseFieldValidationEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxMinMaxValidationEngineException,
                            EnxBaseFieldValidationEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxNoChangeValidationEngineException,
                            EnxBaseFieldValidationEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlCheckValidationEngineException,
                            EnxBaseFieldValidationEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxNotNullValidationEngineException,
                            EnxBaseFieldValidationEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseSqlCheckStatementException, EnxBaseException)

// The words of message 15503: the list engines and the single ones.
inline constexpr std::string_view nxValidationsEngineWord = "Validations";
inline constexpr std::string_view nxValidationEngineWord = "Validation";
inline constexpr char rsnxCheckNeedsSqlEngine[] =
    "Evaluation of CHECK constraint requires an SQL engine";
// The name of the required-field check.
inline constexpr std::string_view nxRequiredValidationName = "$required";

// Identifiers of ResolveFieldName for a field-level CHECK: the checked
// field's NEW value, and the offset of the old record's side.
inline constexpr int32_t nxCheckNewValueId = 0xFFFF;
inline constexpr int32_t nxCheckOldSide = 0x10000;

class TnxBaseSqlCheckStatement;
class TnxFieldValidationsEngine;

// ------------------------------------------------------------ list engines

class TnxBaseValidationsEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseValidationsEngine, "TnxBaseValidationsEngine")
  using TException = EnxBaseValidationsEngineException;

  explicit TnxBaseValidationsEngine(TnxFieldsDescriptor& fields) : FFields(&fields) {}

  // OldRecord is nothing on insert. The first failing check raises.
  virtual void Validate(const void* oldRecord, const void* newRecord) = 0;
  // Without single engines the handler drops the list.
  virtual bool Empty() const noexcept = 0;
  // The list as one field's, else nil: each engine made under it asks.
  virtual TnxFieldValidationsEngine* AsFieldValidations() noexcept { return nullptr; }

  TnxFieldsDescriptor& Fields() const noexcept { return *FFields; }

private:
  TnxFieldsDescriptor* FFields;
};

class TnxBaseValidationEngine;
class TnxBaseFieldValidationEngine;
class TnxBaseFieldsValidationEngine;

// A list engine over its single engines of TEngine, in list order.
template <class TEngine>
class TnxValidationsEngineOf : public TnxBaseValidationsEngine {
public:
  using TnxBaseValidationsEngine::TnxBaseValidationsEngine;
  bool Empty() const noexcept override { return FEngines.empty(); }

protected:
  std::vector<std::unique_ptr<TEngine>> FEngines;
};

// The record-level list.
class TnxFieldsValidationsEngine
    : public TnxValidationsEngineOf<TnxBaseFieldsValidationEngine> {
  NX_PERSISTENT_CLASS(TnxFieldsValidationsEngine, "TnxFieldsValidationsEngine")
  using TException = EnxFieldsValidationsEngineException;
  using TClass = TnxFactoryClass<TnxFieldsValidationsEngine, TnxFieldsDescriptor&,
                                 InxFieldsSource*, int32_t,
                                 const TnxFieldsValidationsDescriptor&>;

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // The engine named after the descriptor's class; 15503 "Unknown
  // Validations engine: ..." when none is registered.
  static std::unique_ptr<TnxFieldsValidationsEngine> CreateForDescriptor(
      TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
      const TnxFieldsValidationsDescriptor& descriptor);

  // Makes an engine for each validation that applies at Place.
  TnxFieldsValidationsEngine(TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
                             const TnxFieldsValidationsDescriptor& descriptor);
  ~TnxFieldsValidationsEngine() override;

  void Validate(const void* oldRecord, const void* newRecord) override;

  const TnxFieldsValidationsDescriptor& Descriptor() const noexcept { return *FDescriptor; }

private:
  const TnxFieldsValidationsDescriptor* FDescriptor;
};

// One field's list: the required check first (server only), then the
// field's validations that apply at the place.
class TnxFieldValidationsEngine : public TnxValidationsEngineOf<TnxBaseFieldValidationEngine> {
  NX_PERSISTENT_CLASS(TnxFieldValidationsEngine, "TnxFieldValidationsEngine")
  using TException = EnxFieldValidationsEngineException;
  using TClass = TnxFactoryClass<TnxFieldValidationsEngine, TnxFieldsDescriptor&,
                                 InxFieldsSource*, int32_t, const TnxFieldValidationsDescriptor*,
                                 TnxFieldDescriptor&>;

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // Without a descriptor this class; else the engine named after the
  // descriptor's class (15503 when none is registered).
  static std::unique_ptr<TnxFieldValidationsEngine> CreateForDescriptor(
      TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
      const TnxFieldValidationsDescriptor* descriptor, TnxFieldDescriptor& field);

  TnxFieldValidationsEngine(TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
                            const TnxFieldValidationsDescriptor* descriptor,
                            TnxFieldDescriptor& field);
  ~TnxFieldValidationsEngine() override;

  TnxFieldValidationsEngine* AsFieldValidations() noexcept override { return this; }

  void Validate(const void* oldRecord, const void* newRecord) override;

  TnxFieldDescriptor& Field() const noexcept { return *FField; }
  int32_t FieldIndex() const noexcept { return FFieldIndex; }

private:
  TnxFieldDescriptor* FField;
  int32_t FFieldIndex;
};

// ---------------------------------------------------------- single engines

class TnxBaseValidationEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseValidationEngine, "TnxBaseValidationEngine")
  using TException = EnxBaseFieldValidationEngineException;
  // The virtual constructor: (parent list, cursor, descriptor or nothing).
  using TClass = TnxFactoryClass<TnxBaseValidationEngine, TnxBaseValidationsEngine&,
                                 InxFieldsSource*, const TnxBaseFieldValidationDescriptor*>;

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // The engine named after the descriptor's class; 15503 "Unknown
  // Validation engine: ..." when none is registered.
  static std::unique_ptr<TnxBaseValidationEngine> CreateForDescriptor(
      TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
      const TnxBaseFieldValidationDescriptor& descriptor);

  TnxBaseValidationEngine(TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
                          const TnxBaseFieldValidationDescriptor* descriptor);

  TnxBaseValidationsEngine& Parent() const noexcept { return *FParent; }
  InxFieldsSource* Cursor() const noexcept { return FCursor; }
  const TnxBaseFieldValidationDescriptor* Descriptor() const noexcept { return FDescriptor; }
  const std::string& Name() const noexcept { return FName; }

protected:
  std::string FName;

private:
  TnxBaseValidationsEngine* FParent;
  InxFieldsSource* FCursor;
  const TnxBaseFieldValidationDescriptor* FDescriptor;
};

class TnxBaseFieldValidationEngine : public TnxBaseValidationEngine {
  NX_PERSISTENT_CLASS(TnxBaseFieldValidationEngine, "TnxBaseFieldValidationEngine")

  // Takes the field's name from a field list parent.
  TnxBaseFieldValidationEngine(TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
                               const TnxBaseFieldValidationDescriptor* descriptor);

  // Raises the engine's own exception class with Code and Message.
  virtual void RaiseException(TnxErrorCode code, const std::string& message) const = 0;
  // The origin marker, which the exception replaces by the code's text.
  virtual std::string GetErrorText() const;
  // Raises "Field validation "<name>" for field "<field>" failed: <text>".
  virtual void RaiseValidationError(TnxErrorCode code) const;
  // A value is the address of the field's bytes in that record; nothing
  // when the field is null or there is no record.
  virtual void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                             const void* newRecord) = 0;

  // Empty for a record-level validation.
  const std::string& FieldName() const noexcept { return FFieldName; }

private:
  std::string FFieldName;
};

class TnxBaseFieldsValidationEngine : public TnxBaseFieldValidationEngine {
  NX_PERSISTENT_CLASS(TnxBaseFieldsValidationEngine, "TnxBaseFieldsValidationEngine")
  using TnxBaseFieldValidationEngine::TnxBaseFieldValidationEngine;

  // Record level: "Fields validation "<name>" failed: <text>".
  void RaiseValidationError(TnxErrorCode code) const override;
  virtual void ValidateRecord(const void* oldRecord, const void* newRecord) = 0;
};

// A validation engine whose failures are TRaised exceptions.
template <class TBase, class TRaised>
class TnxValidationEngineRaising : public TBase {
public:
  using TBase::TBase;
  void RaiseException(TnxErrorCode code, const std::string& message) const override {
    throw TRaised::CreateByCodeMsg(code, message);
  }
};

class TnxSqlCheckValidationEngine
    : public TnxValidationEngineRaising<TnxBaseFieldsValidationEngine,
                                        EnxSqlCheckValidationEngineException> {
  NX_PERSISTENT_CLASS(TnxSqlCheckValidationEngine, "TnxSqlCheckValidationEngine")

  // Makes the statement with the installed class, when there is one.
  TnxSqlCheckValidationEngine(TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
                              const TnxBaseFieldValidationDescriptor* descriptor);
  ~TnxSqlCheckValidationEngine() override;

  // The descriptor's message when it has one.
  std::string GetErrorText() const override;
  // 12289 without a statement; 9751 when the condition does not hold or
  // its evaluation failed (a time-out or a lack of memory keeps its code).
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;
  void ValidateRecord(const void* oldRecord, const void* newRecord) override;

  TnxBaseSqlCheckStatement* Statement() const noexcept { return FStatement.get(); }

private:
  const TnxSqlCheckValidationDescriptor* FCheck;
  std::unique_ptr<TnxBaseSqlCheckStatement> FStatement;
};

// The key-field engine of a min/max or no-change descriptor, standing for
// its field; 12289 for another descriptor or one without a key field.
std::unique_ptr<TnxCompositeKeyFieldEngine> nxValidationKeyFieldEngine(
    const TnxBaseFieldValidationDescriptor* descriptor);

// A field validation that compares values through its key field.
template <class TRaised>
class TnxKeyFieldValidationEngine
    : public TnxValidationEngineRaising<TnxBaseFieldValidationEngine, TRaised> {
public:
  TnxKeyFieldValidationEngine(TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
                              const TnxBaseFieldValidationDescriptor* descriptor)
      : TnxValidationEngineRaising<TnxBaseFieldValidationEngine, TRaised>(parent, cursor,
                                                                         descriptor),
        FKeyField(nxValidationKeyFieldEngine(descriptor)) {}

protected:
  std::unique_ptr<TnxCompositeKeyFieldEngine> FKeyField;
};

class TnxMinMaxValidationEngine
    : public TnxKeyFieldValidationEngine<EnxMinMaxValidationEngineException> {
  NX_PERSISTENT_CLASS(TnxMinMaxValidationEngine, "TnxMinMaxValidationEngine")

  // Takes the bounds at the field's length.
  TnxMinMaxValidationEngine(TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
                            const TnxBaseFieldValidationDescriptor* descriptor);

  // Null passes; below the minimum 9730, above the maximum 9731; a bound
  // itself passes.
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;

private:
  TnxDynByteArray FMinimum, FMaximum;
  bool FHasMinimum = false, FHasMaximum = false;
};

class TnxNoChangeValidationEngine
    : public TnxKeyFieldValidationEngine<EnxNoChangeValidationEngineException> {
  NX_PERSISTENT_CLASS(TnxNoChangeValidationEngine, "TnxNoChangeValidationEngine")
  using TnxKeyFieldValidationEngine::TnxKeyFieldValidationEngine;

  // Modifications only: a value changed or removed gives 10502; a null
  // field may get a value.
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;
};

// The required flag of a field, named "$required".
class TnxNotNullValidationEngine
    : public TnxValidationEngineRaising<TnxBaseFieldValidationEngine,
                                        EnxNotNullValidationEngineException> {
  NX_PERSISTENT_CLASS(TnxNotNullValidationEngine, "TnxNotNullValidationEngine")

  TnxNotNullValidationEngine(TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
                             const TnxBaseFieldValidationDescriptor* descriptor);

  // Null gives 9732.
  void ValidateField(const void* oldValue, const void* oldRecord, const void* newValue,
                     const void* newRecord) override;
};

// ---------------------------------------------------------------- handler

class TnxValidationsHandler : public TnxObject {
public:
  // Nothing when no check applies at Place (0 server, 1 client).
  static std::unique_ptr<TnxValidationsHandler> CreateIfNeeded(TnxFieldsDescriptor& fields,
                                                               int32_t place,
                                                               InxFieldsSource* cursor);
  // The same for fields already known to check something (ChecksOf):
  // nil when no engine is left.
  static std::unique_ptr<TnxValidationsHandler> Create(TnxFieldsDescriptor& fields,
                                                       int32_t place, InxFieldsSource* cursor);
  // What Fields check: nothing, only that required fields are not null
  // (engines whose making cannot fail but for memory), or more.
  enum class TChecks : uint8_t { None, RequiredOnly, More };
  static TChecks ChecksOf(const TnxFieldsDescriptor& fields) noexcept;

  // OldRecord is nothing on insert. The record level first, then the
  // fields in order; the first failing check raises.
  void ValidateRecord(const void* oldRecord, const void* newRecord) const;

  TnxFieldsValidationsEngine* RecordEngine() const noexcept { return FRecordEngine; }
  // Nothing when the field has no checks here.
  TnxFieldValidationsEngine* FieldEngine(int32_t fieldIndex) const noexcept {
    return fieldIndex >= 0 && size_t(fieldIndex) < FByField.size() ? FByField[size_t(fieldIndex)]
                                                                   : nullptr;
  }

private:
  TnxValidationsHandler() = default;

  std::vector<std::unique_ptr<TnxBaseValidationsEngine>> FEngines;
  TnxFieldsValidationsEngine* FRecordEngine = nullptr;
  std::vector<TnxFieldValidationsEngine*> FByField;
  // When every check is a required flag: the fields, in order, whose null
  // flags a record is read for; their engines raise for a null one.
  std::vector<int32_t> FRequiredOnly;
  const TnxFieldsDescriptor* FFields = nullptr;
};

// ------------------------------------------------------- CHECK statement

// The SQL engine's statement for one CHECK condition. The base resolves
// names and reads values for it; the SQL engine's class parses the
// expression and evaluates it.
class TnxBaseSqlCheckStatement : public TnxObject {
public:
  // Field is the checked field, nothing for a record-level check.
  TnxBaseSqlCheckStatement(TnxFieldsDescriptor& fields, const TnxWideString& expression,
                           InxFieldsSource* cursor, TnxFieldDescriptor* field);

  // Whether the expression may refer to BLOB fields.
  virtual bool SupportsBlobFields() { return false; }
  // A BLOB's value by its number; the base gives a cleared value.
  virtual void GetBlobValue(const TnxFieldDescriptor& field, bool old, Variant& value,
                            uint64_t blobNr);
  // The condition for the current records.
  virtual bool Evaluate() = 0;

  // Name compared in upper case. For a field-level check "NEW" and "OLD"
  // are the checked field's values; otherwise a field of the table, of
  // the old record with the prefix "OLD$". -1 for an unknown name and for
  // a BLOB field the statement cannot read.
  int32_t ResolveFieldName(std::string_view name, TnxFieldType& fieldType, int32_t& decimals,
                           int32_t& units, TnxLocaleDescriptor*& locale);
  // The value of an identifier ResolveFieldName gave; cleared when the
  // record, the field or the value is missing.
  void GetFieldValue(int32_t identifier, Variant& value);

  // Evaluate over the four, held for this call only. Any failure of the
  // evaluation is False, except a time-out (15461) and a lack of memory
  // (9473), which propagate as filters let them.
  bool Check(const void* oldValue, const void* oldRecord, const void* newValue,
             const void* newRecord);

  TnxFieldsDescriptor& Fields() const noexcept { return *FFields; }
  // The checked field; nothing for a record-level check.
  TnxFieldDescriptor* Field() const noexcept { return FField; }
  int32_t FieldIndex() const noexcept { return FFieldIndex; }
  InxFieldsSource* Cursor() const noexcept { return FCursor; }
  // The SQL engine's class answers SupportsBlobFields with this: BLOBs
  // are read through the cursor.
  bool HasCursor() const noexcept { return FCursor != nullptr; }
  // The records of the running Check; OldRecord is nothing on insert,
  // which tells an insert from an update.
  const void* OldRecord() const noexcept { return FOldRecord; }
  const void* NewRecord() const noexcept { return FNewRecord; }

private:
  // Field's bytes at Data as a value; BLOBs through GetBlobValue.
  void ReadValue(const TnxFieldDescriptor& field, bool old, const void* data, Variant& value);

  TnxFieldsDescriptor* FFields;
  TnxFieldDescriptor* FField;
  int32_t FFieldIndex = -1;
  InxFieldsSource* FCursor;
  const void* FOldRecord = nullptr;
  const void* FOldValue = nullptr;
  const void* FNewRecord = nullptr;
  const void* FNewValue = nullptr;
};

// The class object through which the SQL engine's statement class is made.
class TnxSqlCheckStatementClass {
public:
  virtual std::unique_ptr<TnxBaseSqlCheckStatement> Create(TnxFieldsDescriptor& fields,
                                                           const TnxWideString& expression,
                                                           InxFieldsSource* cursor,
                                                           TnxFieldDescriptor* field) const = 0;

protected:
  TnxSqlCheckStatementClass() = default;
  ~TnxSqlCheckStatementClass() = default;
};

template <class T>
class TnxSqlCheckStatementClassOf final : public TnxSqlCheckStatementClass {
public:
  std::unique_ptr<TnxBaseSqlCheckStatement> Create(TnxFieldsDescriptor& fields,
                                                   const TnxWideString& expression,
                                                   InxFieldsSource* cursor,
                                                   TnxFieldDescriptor* field) const override {
    return std::make_unique<T>(fields, expression, cursor, field);
  }
};

// The one class object of T.
template <class T>
const TnxSqlCheckStatementClass& nxSqlCheckStatementClassOf() {
  static const TnxSqlCheckStatementClassOf<T> cls;
  return cls;
}

// The installed statement class; nothing until the SQL engine installs one.
const TnxSqlCheckStatementClass* nxSqlCheckStatementClass() noexcept;
// Installs Cls when the slot is empty; True when Cls is installed now
// (also when it already was).
bool nxInstallSqlCheckStatementClass(const TnxSqlCheckStatementClass& cls) noexcept;
// Empties the slot only when it still holds Cls.
void nxUninstallSqlCheckStatementClass(const TnxSqlCheckStatementClass& cls) noexcept;

// The registrations of the engines in their three families; the
// dictionary's start-up step runs them.
void nxRegisterValidationEngines();
void nxUnregisterValidationEngines() noexcept;

}  // namespace nx
