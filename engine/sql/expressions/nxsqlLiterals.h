// Literal nodes: the constants of an SQL text. A literal keeps its text as
// written (the parser's tokens, or a stored text once set or read from a
// stream) and derives its value from that text once, on first need; the
// text itself never changes by being read, so quotes are undone exactly
// once and a type check can be repeated freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxsqlNode.h"

namespace nx {

class TnxLocaleDescriptor;

// A literal's text: its tokens (joined) or a stored text.
class TnxSqlLiteralText {
public:
  // Every token's text as written, joined.
  std::u16string Raw() const;
  // Every token's text without its surrounding quotes, joined.
  std::u16string Unquoted() const;
  void AddToken(PTokenEntry token) { FTokens.push_back(token); }
  // Stores the text and drops the tokens.
  void Set(std::u16string text);
  PTokenEntry FirstToken() const noexcept { return FTokens.empty() ? nullptr : FTokens[0]; }
  bool HasTokens() const noexcept { return !FTokens.empty(); }
  std::string PositionText() const { return TokenPositionText(FirstToken()); }

private:
  std::vector<PTokenEntry> FTokens;
  // Without tokens, Raw and Unquoted both answer this: each class stores
  // the form it reads.
  std::u16string FText;
};

class TnxSqlLiteral : public TnxSqlNode {
public:
  using TnxSqlNode::TnxSqlNode;

  virtual void Reset() {}
  // True for the NULL literal alone.
  virtual bool IsNullLiteral() const noexcept { return false; }
  virtual bool IsIntervalLiteral() const noexcept { return false; }
  // "Internal error: Type Mismatch" except for intervals.
  virtual TDateTime AddToDateTime(TDateTime value);
  virtual void GetValue(TnxSqlContext* context, Variant& value) = 0;
  virtual const TnxLocaleDescriptor* GetLocale(TnxSqlContext*) { return nullptr; }
  // A type mismatch when the literal cannot stand for a value of Target.
  virtual void CheckTargetType(TnxFieldType target) = 0;
  virtual TDateTime SubtractFromDateTime(TDateTime value);

  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }

protected:
  [[noreturn]] static void RaiseMismatch(PTokenEntry token);
};

// TRUE, FALSE or UNKNOWN (NULL).
class TnxSqlBooleanLiteral : public TnxSqlLiteral {
  NX_SQL_NODE_CLASS(TnxSqlBooleanLiteral, "TnxSqlBooleanLiteral")
  using TnxSqlLiteral::TnxSqlLiteral;
  Variant Value;  // Boolean or NULL

  void GetValue(TnxSqlContext*, Variant& value) override { value = Value; }
  void CheckTargetType(TnxFieldType target) override;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBoolean; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  // UNKNOWN has no stored form: refused, nothing written.
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
};

// The base of the literals whose value comes from one text: the text, the
// value derived once, and what every such class shares.
class TnxSqlTextLiteral : public TnxSqlLiteral {
public:
  using TnxSqlLiteral::TnxSqlLiteral;
  TnxSqlLiteralText Text;

  void AddToken(PTokenEntry token) {
    Text.AddToken(token);
    FParsed = false;
  }
  void SetText(std::u16string text) {
    Text.Set(std::move(text));
    FParsed = false;
  }
  void GetValue(TnxSqlContext*, Variant& value) override;

protected:
  // The value of the text; raises the literal's error.
  virtual Variant Derive() const = 0;
  const Variant& Value() const;
  std::string RawA() const;

private:
  mutable Variant FValue;
  mutable bool FParsed = false;
};

// Date, time and timestamp: the text as written, quotes included.
class TnxSqlDateTimeLiteral : public TnxSqlTextLiteral {
public:
  using TnxSqlTextLiteral::TnxSqlTextLiteral;
  bool Equals(const TnxSqlNode* other) const override;
  void Assign(const TnxSqlNode& source) override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
};

class TnxSqlDateLiteral : public TnxSqlDateTimeLiteral {
  NX_SQL_NODE_CLASS(TnxSqlDateLiteral, "TnxSqlDateLiteral")
  using TnxSqlDateTimeLiteral::TnxSqlDateTimeLiteral;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtDate; }
  void CheckTargetType(TnxFieldType target) override;
  std::u16string GetSqlText() const override { return u" DATE " + Text.Raw(); }

protected:
  Variant Derive() const override;
};

class TnxSqlTimeLiteral : public TnxSqlDateTimeLiteral {
  NX_SQL_NODE_CLASS(TnxSqlTimeLiteral, "TnxSqlTimeLiteral")
  using TnxSqlDateTimeLiteral::TnxSqlDateTimeLiteral;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtTime; }
  void CheckTargetType(TnxFieldType target) override;
  std::u16string GetSqlText() const override { return u" TIME " + Text.Raw(); }

protected:
  Variant Derive() const override;
};

class TnxSqlTimestampLiteral : public TnxSqlDateTimeLiteral {
  NX_SQL_NODE_CLASS(TnxSqlTimestampLiteral, "TnxSqlTimestampLiteral")
  using TnxSqlDateTimeLiteral::TnxSqlDateTimeLiteral;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtDateTime; }
  void CheckTargetType(TnxFieldType target) override;
  std::u16string GetSqlText() const override { return u" TIMESTAMP " + Text.Raw(); }

protected:
  Variant Derive() const override;
};

// The float's text as written; a text that does not convert whole, or is
// out of range, raises.
class TnxSqlFloatLiteral : public TnxSqlDateTimeLiteral {
  NX_SQL_NODE_CLASS(TnxSqlFloatLiteral, "TnxSqlFloatLiteral")
  using TnxSqlDateTimeLiteral::TnxSqlDateTimeLiteral;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtDouble; }
  int32_t GetSize(TnxSqlContext*) override { return 4; }
  int32_t GetDecimals(TnxSqlContext*) override { return 4; }
  void CheckTargetType(TnxFieldType target) override;
  std::u16string GetSqlText() const override { return Text.Raw(); }

protected:
  Variant Derive() const override;
};

// GUID '{...}': the value is the upper-cased text.
class TnxSqlGuidLiteral : public TnxSqlDateTimeLiteral {
  NX_SQL_NODE_CLASS(TnxSqlGuidLiteral, "TnxSqlGuidLiteral")
  using TnxSqlDateTimeLiteral::TnxSqlDateTimeLiteral;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtGuid; }
  void CheckTargetType(TnxFieldType target) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The text without quotes, upper-cased.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;

protected:
  Variant Derive() const override;

private:
  std::u16string Kept() const;
};

// Hexadecimal bytes, as quoted strings or one bracketed token.
class TnxSqlBlobLiteral : public TnxSqlDateTimeLiteral {
  NX_SQL_NODE_CLASS(TnxSqlBlobLiteral, "TnxSqlBlobLiteral")
  using TnxSqlDateTimeLiteral::TnxSqlDateTimeLiteral;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBlob; }
  int32_t GetSize(TnxSqlContext*) override;
  void CheckTargetType(TnxFieldType) override {}
  // The quoted strings' text, then the bracketed token's; one is empty.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;

protected:
  Variant Derive() const override;
};

class TnxSqlIntegerLiteral : public TnxSqlLiteral {
  NX_SQL_NODE_CLASS(TnxSqlIntegerLiteral, "TnxSqlIntegerLiteral")
  using TnxSqlLiteral::TnxSqlLiteral;
  int64_t Value = 0;
  PTokenEntry Token = nullptr;

  void GetValue(TnxSqlContext*, Variant& value) override { value = Variant(Value); }
  // Boolean targets need the option NONSTRICTASSIGNMENT = 1.
  void CheckTargetType(TnxFieldType target) override;
  TnxFieldType GetFieldType(TnxSqlContext*) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
};

class TnxSqlNullLiteral : public TnxSqlLiteral {
  NX_SQL_NODE_CLASS(TnxSqlNullLiteral, "TnxSqlNullLiteral")
  using TnxSqlLiteral::TnxSqlLiteral;

  bool IsNullLiteral() const noexcept override { return true; }
  void GetValue(TnxSqlContext*, Variant& value) override { value = Variant::Null(); }
  void CheckTargetType(TnxFieldType) override {}
  // Boolean while the context admits a bare NULL, else an error.
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  void Assign(const TnxSqlNode& source) override { SourceAs<TnxSqlNullLiteral>(source); }
  bool Equals(const TnxSqlNode* other) const override {
    return OtherAs<TnxSqlNullLiteral>(other) != nullptr;
  }
  std::u16string GetSqlText() const override { return u"NULL"; }
  void EnumNodes(TnxSqlEnumNodesCallback, void*, void*, bool) override {}
};

// '...' or N'...': the text keeps its doubled quotes as written; the value
// undoes them once, in wide characters.
class TnxSqlStringLiteral : public TnxSqlTextLiteral {
  NX_SQL_NODE_CLASS(TnxSqlStringLiteral, "TnxSqlStringLiteral")
  using TnxSqlTextLiteral::TnxSqlTextLiteral;
  bool National = false;

  TnxFieldType GetFieldType(TnxSqlContext*) override;
  int32_t GetSize(TnxSqlContext*) override;
  int32_t GetDecimals(TnxSqlContext* context) override { return GetSize(context); }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  void CheckTargetType(TnxFieldType target) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // The value quoted, N before a national literal.
  std::u16string GetSqlText() const override;

protected:
  Variant Derive() const override;
};

// A string with escape sequences: escape + four hex digits, escape + '+'
// and six, or the escape twice.
class TnxSqlUnicodeLiteral : public TnxSqlStringLiteral {
  NX_SQL_NODE_CLASS(TnxSqlUnicodeLiteral, "TnxSqlUnicodeLiteral")
  using TnxSqlStringLiteral::TnxSqlStringLiteral;
  std::u16string EscapeText;  // quotes included; empty: a backslash

  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtWideString; }
  void CheckTargetType(TnxFieldType target) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;

protected:
  Variant Derive() const override;
};

// INTERVAL [-] '...' start [TO end].
class TnxSqlIntervalLiteral : public TnxSqlDateTimeLiteral {
  NX_SQL_NODE_CLASS(TnxSqlIntervalLiteral, "TnxSqlIntervalLiteral")
  using TnxSqlDateTimeLiteral::TnxSqlDateTimeLiteral;
  bool IsIntervalLiteral() const noexcept override { return true; }
  // 1 YEAR, 2 MONTH, 3 DAY, 4 HOUR, 5 MINUTE, 6 SECOND; end 0: none.
  uint8_t StartQualifier = 1;
  uint8_t EndQualifier = 0;
  bool Negative = false;

  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtInterval; }
  void CheckTargetType(TnxFieldType target) override;
  TDateTime AddToDateTime(TDateTime value) override;
  TDateTime SubtractFromDateTime(TDateTime value) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;

  // Years, months (minutes of day-time intervals), days, hours, minutes,
  // seconds of the text; the literal's errors.
  struct TAmounts {
    int32_t Years = 0, Months = 0, Days = 0, Hours = 0, Minutes = 0, Seconds = 0;
  };
  TAmounts ParseAmounts() const;

protected:
  // An empty wide string: intervals act only through date arithmetic.
  Variant Derive() const override;

private:
  TDateTime Shift(TDateTime value, int sign) const;
};

}  // namespace nx
