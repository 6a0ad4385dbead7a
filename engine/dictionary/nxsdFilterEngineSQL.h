// The SQL filter: a WHERE-clause condition that the SQL engine evaluates on
// each record. The SQL engine supplies the statement class and installs it
// in a process-wide slot at its start; until it does, an SQL filter cannot
// be made (12289).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "Variant.h"
#include "nxllMemoryManager.h"
#include "nxllTypes.h"
#include "nxsdFilterDescriptorBase.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdTypes.h"

namespace nx {

class TnxLocaleDescriptor;

// ------------------------------------------------------------ descriptors

// Stream block after the class name: a version byte (2); a 32-bit length in
// characters; the UTF-16 characters. Version 1 holds 8-bit characters in
// the default code page instead.
class TnxBaseSqlFilterDescriptor : public TnxBaseFilterDescriptor {
  NX_PERSISTENT_CLASS(TnxBaseSqlFilterDescriptor, "TnxBaseSqlFilterDescriptor")
  using TException = EnxSqlFilterDescriptorException;

  explicit TnxBaseSqlFilterDescriptor(TnxWideString expression) noexcept
      : FExpression(std::move(expression)) {}
  static std::unique_ptr<TnxBaseRegisterableDescriptor> CreateInstanceFromStream(
      TStream& stream);

  TnxErrorCode WriteToStream(TStream& stream) const override;

  // The search condition.
  const TnxWideString& Expression() const noexcept { return FExpression; }

protected:
  // The expression of a block; 15498 for a version other than 1 or 2 or a
  // stream that ends early.
  static TnxWideString ReadExpression(TStream& stream);

private:
  TnxWideString FExpression;
};

class TnxSqlFilterDescriptor : public TnxBaseSqlFilterDescriptor {
  NX_PERSISTENT_CLASS(TnxSqlFilterDescriptor, "TnxSqlFilterDescriptor")
  using TnxBaseSqlFilterDescriptor::TnxBaseSqlFilterDescriptor;
  static std::unique_ptr<TnxBaseRegisterableDescriptor> CreateInstanceFromStream(
      TStream& stream);
};

// ---------------------------------------------------------- the statement

// The SQL engine's statement for one filter. It evaluates its condition on
// the current record through ResolveField and GetFieldValue.
class TnxBaseSqlFilterStatement : public TnxObject {
public:
  // The base keeps a reference to FieldsSource; the SQL engine's class
  // parses Expression.
  TnxBaseSqlFilterStatement(InxFieldsSource* fieldsSource, const TnxWideString& expression);

  // The condition on the current record: True only when it holds.
  virtual bool Execute() = 0;

  // The index of the field called Name, with its type information; -1 for
  // a name no field has, and for a BLOB field when the source cannot read
  // BLOBs.
  int32_t ResolveField(std::string_view name, TnxFieldType& fieldType, int32_t& units,
                       int32_t& decimals, TnxLocaleDescriptor*& locale);
  // The field's value in the current record; Null when there is none.
  void GetFieldValue(int32_t fieldIndex, Variant& value);

  // Record becomes current while Execute runs. An exception of Execute
  // (a time-out among them) propagates: a record must not drop out of a
  // result unnoticed.
  bool Evaluate(const void* record);

  InxFieldsSource* FieldsSource() const noexcept { return FFieldsSource.get(); }
  // Set only while Evaluate runs.
  const void* Record() const noexcept { return FRecord; }

private:
  RefPtr<InxFieldsSource> FFieldsSource;
  const void* FRecord = nullptr;
};

// The class object through which the SQL engine's statement class is made.
class TnxSqlFilterStatementClass {
public:
  virtual std::unique_ptr<TnxBaseSqlFilterStatement> Create(
      InxFieldsSource* fieldsSource, const TnxWideString& expression) const = 0;

protected:
  TnxSqlFilterStatementClass() = default;
  ~TnxSqlFilterStatementClass() = default;
};

template <class T>
class TnxSqlFilterStatementClassOf final : public TnxSqlFilterStatementClass {
public:
  std::unique_ptr<TnxBaseSqlFilterStatement> Create(
      InxFieldsSource* fieldsSource, const TnxWideString& expression) const override {
    return std::make_unique<T>(fieldsSource, expression);
  }
};

// The one class object of T, constructed from (fields source, expression).
template <class T>
const TnxSqlFilterStatementClass& nxSqlFilterStatementClassOf() {
  static const TnxSqlFilterStatementClassOf<T> cls;
  return cls;
}

// The installed statement class; nothing until the SQL engine installs one.
const TnxSqlFilterStatementClass* nxSqlFilterStatementClass() noexcept;
// Installs Cls when the slot is empty; True when Cls is installed now
// (also when it already was).
bool nxInstallSqlFilterStatementClass(const TnxSqlFilterStatementClass& cls) noexcept;
// Empties the slot only when it still holds Cls.
void nxUninstallSqlFilterStatementClass(const TnxSqlFilterStatementClass& cls) noexcept;

// ---------------------------------------------------------------- engines

class TnxBaseSqlFilterEngine : public TnxBaseFilterEngine {
  NX_PERSISTENT_CLASS(TnxBaseSqlFilterEngine, "TnxBaseSqlFilterEngine")
  using TException = EnxSqlFilterEngineException;
  using TnxBaseFilterEngine::TnxBaseFilterEngine;
};

class TnxSqlFilterEngine : public TnxBaseSqlFilterEngine {
  NX_PERSISTENT_CLASS(TnxSqlFilterEngine, "TnxSqlFilterEngine")

  // Takes the descriptor's expression and makes the statement with the
  // installed class: 12289 when none is installed; the statement's own
  // failure (a syntax error) propagates.
  TnxSqlFilterEngine(const TnxBaseFilterDescriptor* descriptor, InxFieldsSource* fieldsSource);
  ~TnxSqlFilterEngine() override;

  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override;
  // True when inactive or without a record; otherwise the statement's
  // answer, whose exceptions propagate.
  bool Evaluate(const void* record) override;

  const TnxWideString& Expression() const noexcept { return FExpression; }
  TnxBaseSqlFilterStatement* Statement() const noexcept { return FStatement.get(); }

private:
  TnxWideString FExpression;
  std::unique_ptr<TnxBaseSqlFilterStatement> FStatement;
};

}  // namespace nx
