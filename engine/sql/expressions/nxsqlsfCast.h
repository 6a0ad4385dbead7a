// CAST(value AS type) with its range checks, text truncation, text-to-date
// parsing and decimal precision and scale; CHAR_LENGTH and OCTET_LENGTH.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nxsqlColumns.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlValues.h"

namespace nx {

class TnxLocaleDescriptor;

class TnxSqlsfCast : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfCast, "TnxSqlsfCast")
  explicit TnxSqlsfCast(TnxSqlNode* parent);
  ~TnxSqlsfCast() override;

  TnxFieldType TargetType = nxtInt32;
  // The scale of DECIMAL; for a null-terminated string target a value
  // above 0 asks for blank filling.
  int32_t Decimals = 0;
  // The length of a string target, the precision of DECIMAL.
  int32_t Size = 0;
  // Only places messages.
  PTokenEntry CastToken = nullptr;
  // Not streamed: what the result's locale is built from.
  TnxSqlName LocaleName;
  TnxSqlName CodePageName;
  int32_t LocaleId = 0;
  int32_t CodePage = 0;
  std::unique_ptr<TnxSqlCompareFlags> CompareOptions;

  // Nil: CAST(NULL AS ...).
  TnxSqlSimpleExpression* Argument() const noexcept { return Arg(0); }

  std::string GetColumnName(bool) override { return "CAST"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  int32_t GetSize(TnxSqlContext*) override { return Size; }
  int32_t GetDecimals(TnxSqlContext*) override { return Decimals; }
  // The argument's locale unless a locale or a code page is given; then a
  // descriptor made once ("Invalid collation name:%s", "Invalid character
  // set:%s" for names not listed).
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override {
    return Arg(0) && Arg(0)->IsAggregateExpression(strict);
  }
  // A number argument cast to an integer type or a double.
  std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override {
    return Arg(0) && Arg(0)->IsRowIndependent(context, columnsAllowed);
  }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Target type and decimals (Integers), the argument as an optional
  // node, the size (Integer); a target type outside 0..30 is refused.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;

  // The conversion itself, for a value of the argument's type.
  Variant Convert(const Variant& value, TnxFieldType sourceType) const;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override;

private:
  [[noreturn]] void RaiseInvalidCast(std::string_view suffix = "") const;
  Variant ToBoolean(const Variant& value) const;
  Variant ToInteger(const Variant& value) const;
  Variant ToFloat(const Variant& value) const;
  Variant ToDateTime(const Variant& value) const;
  Variant ToText(const Variant& value, TnxFieldType sourceType) const;

  std::unique_ptr<TnxLocaleDescriptor> FLocale;
};

// CHAR_LENGTH / CHARACTER_LENGTH [USING OCTETS].
class TnxSqlsfCharLen : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfCharLen, "TnxSqlsfCharLen")
  explicit TnxSqlsfCharLen(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 1) {}
  bool Octets() const noexcept { return FOption != 0; }
  void SetOctets(bool value) noexcept { FOption = value; }
  std::string GetColumnName(bool) override { return "CHARACTER_LENGTH"; }
  void CheckResultType(TnxSqlContext*, TnxFieldType expected) override {
    if (expected != nxtInt32) RaiseMismatch();
  }
  bool IsAggregateExpression(bool strict) override { return Arg(0)->IsAggregateExpression(strict); }
  std::u16string GetSqlText() const override {
    return u" CHAR_LENGTH(" + ArgText(0) + (Octets() ? u" USING OCTETS " : u"") + u")";
  }

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override {
    Arg(0)->CheckResultType(context, nxtShortString);
    return nxtInt32;
  }
  bool HasOption() const override { return true; }
  int32_t MaxOption() const override { return 1; }
};

class TnxSqlsfOctetLen : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfOctetLen, "TnxSqlsfOctetLen")
  explicit TnxSqlsfOctetLen(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 1) {}
  std::string GetColumnName(bool) override { return "OCTET_LENGTH"; }
  void CheckResultType(TnxSqlContext*, TnxFieldType expected) override {
    if (expected != nxtInt32) RaiseMismatch();
  }
  bool IsAggregateExpression(bool strict) override { return Arg(0)->IsAggregateExpression(strict); }
  std::u16string GetSqlText() const override { return u" OCTET_LENGTH(" + ArgText(0) + u")"; }

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override {
    Arg(0)->CheckResultType(context, nxtShortString);
    return nxtInt32;
  }
};

}  // namespace nx
