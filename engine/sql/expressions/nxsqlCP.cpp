#include "nxsqlCP.h"

#include <array>

#include "IcuCodePages.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlColumns.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlLiterals.h"
#include "nxsqlNodeStream.h"
#include "nxsqlSelect.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"

namespace nx {

// ------------------------------------------------------------- operators

namespace {

constexpr std::array<std::string_view, 11> kRelOpNames = {
    "", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"};
constexpr std::array<TnxSqlRelOp, 11> kNegated = {0, 6, 4, 5, 2, 3, 1, 8, 7, 10, 9};
constexpr std::array<TnxSqlRelOp, 11> kConverse = {0, 1, 5, 4, 3, 2, 6, 0, 0, 0, 0};

bool IsCharacterType(TnxFieldType t) {
  return t == nxtChar || t == nxtWideChar || t == nxtBlobMemo || t == nxtShortString ||
         t == nxtNullString || t == nxtWideString || t == nxtBlobWideMemo;
}

bool IsComparableNumber(TnxFieldType t) {
  return (t >= nxtByte && t <= nxtCurrency) || t == nxtRecRev || t == nxtBCD || t == nxtFmtBCD;
}

bool IsByteType(TnxFieldType t) {
  return t == nxtBlob || t == nxtBlobGraphic || t == nxtByteArray;
}

std::u16string Text(const TnxSqlNode* node) { return node ? node->GetSqlText() : u""; }

using sqlnode_helpers::CloneUnder;

// A sub-query read back from a stream: the SELECT node, or any statement
// root for a table expression.
std::unique_ptr<TnxSqlRootNode> ReadSubquery(TnxSqlPSMReader& reader, TnxSqlNode* parent,
                                             bool selectOnly) {
  std::unique_ptr<TnxSqlRootNode> node = reader.ReadNodeOf<TnxSqlRootNode>(parent);
  if (selectOnly && !node->IsSelectNode()) TnxSqlPSMReader::RaiseIncompatible();
  return node;
}

std::unique_ptr<TnxSqlRootNode> ReadOptionalSubquery(TnxSqlPSMReader& reader,
                                                     TnxSqlNode* parent) {
  std::unique_ptr<TnxSqlRootNode> node = reader.ReadOptionalNodeOf<TnxSqlRootNode>(parent);
  if (node && !node->IsSelectNode()) TnxSqlPSMReader::RaiseIncompatible();
  return node;
}

InxSqlSubquery& SubqueryOpsOf(TnxSqlRootNode* subquery) {
  auto* ops = dynamic_cast<InxSqlSubquery*>(subquery);
  // UNIQUE takes a table expression; one query block answers for it.
  if (auto* expression = dynamic_cast<TnxSqlTableExp*>(subquery); !ops && expression)
    ops = expression->SimpleSelect();
  if (!ops) TnxSqlNode::RaiseNotImplemented("sub-query evaluation");
  return *ops;
}

// A column's raw bytes for the native comparer.
class TFieldProxyNative final : public InxSqlNativeField {
public:
  explicit TFieldProxyNative(TnxSqlFieldProxy& field) : FField(field) {}
  bool IsNull() const override { return FField.IsNull(); }
  const uint8_t* GetDataPointer() const override { return FField.GetDataPointer(); }
  uint32_t GetDataSize() const override { return uint32_t(FField.GetDataLength()); }
  TnxFieldType GetFieldType() const override { return FField.FieldType(); }
  uint32_t GetLocaleId() const override { return FField.GetLocaleId(); }
  uint32_t GetCompareFlags() const override {
    const TnxLocaleDescriptor* locale = FField.GetLocaleDescriptor();
    return locale ? locale->GetCompareFlags() : 0;
  }

private:
  TnxSqlFieldProxy& FField;
};

// The column a lone column reference of Expression names: its qualifier
// and name.
bool LoneColumn(TnxSqlSimpleExpression* expression, std::string& table, std::string& column) {
  table.clear();
  column.clear();
  return expression && expression->GetColumnNames(table, column);
}

bool IsColumnOf(TnxSqlContext* context, TnxSqlSimpleExpression* expression,
                TnxSqlTableProxy* table, bool resolve, TnxSqlFieldProxy*& field,
                bool& direct) {
  field = nullptr;
  direct = false;
  return expression && expression->GetKeyColumn(context, table, field, direct, false, resolve);
}

// A column named with the table's name or alias, or unqualified and
// present in it.
bool NamesColumnOf(TnxSqlSimpleExpression* expression, TnxSqlTableProxy* table) {
  std::string qualifier, column;
  if (!LoneColumn(expression, qualifier, column)) return false;
  if (!qualifier.empty())
    return nxSqlSameName(qualifier, table->Alias()) || nxSqlSameName(qualifier, table->TableName());
  return table->FindField(column) != nullptr;
}

}  // namespace

std::string_view nxSqlRelOpName(TnxSqlRelOp op) noexcept {
  return op < kRelOpNames.size() ? kRelOpNames[op] : std::string_view();
}

TnxSqlRelOp nxSqlNegateRelOp(TnxSqlRelOp op) noexcept {
  return op < kNegated.size() ? kNegated[op] : 0;
}

TnxSqlRelOp nxSqlConverseRelOp(TnxSqlRelOp op) noexcept {
  return op < kConverse.size() ? kConverse[op] : 0;
}

Variant nxSqlTruthToValue(TnxSqlTruth truth) {
  if (truth == nxSqlTruthUnknown) return Variant::Null();
  return Variant(truth == nxSqlTruthTrue);
}

TnxSqlTruth nxSqlValueToTruth(const Variant& value, bool negated) {
  if (value.IsNull() || value.IsEmpty()) return nxSqlTruthUnknown;
  return nxSqlBoolToTruth(value.AsBoolean(), negated);
}

// ------------------------------------------------------------- predicate

TnxSqlTruth TnxSqlCP::EvaluateTruth(TnxSqlContext* context) {
  Variant value;
  Evaluate(context, value);
  return nxSqlValueToTruth(value, false);
}

void TnxSqlCP::CheckConstant(TnxSqlContext*) {
  FConstancyKnown = true;
  FIsConstant = false;
}

void TnxSqlCP::Bind(TnxSqlContext*) { FBound = true; }

bool TnxSqlCP::GetKeyRelation(TnxSqlContext*, TnxSqlTableProxy*, bool, bool& nullRelation,
                              bool&, TnxSqlNode*& value, TnxSqlRelOp& op,
                              TnxSqlFieldProxy*& field) {
  nullRelation = false;
  value = nullptr;
  op = nxSqlRelNone;
  field = nullptr;
  return false;
}

bool TnxSqlCP::GetJoinColumns(TnxSqlContext*, TnxSqlTableProxy*, bool, TnxSqlFieldProxy*& field,
                              TnxSqlFieldProxy*& otherField, TnxSqlTableProxy*) {
  field = otherField = nullptr;
  return false;
}

void TnxSqlCP::CheckResultType(TnxSqlContext*, TnxFieldType required) {
  if (required != nxtBoolean) RaiseTypeMismatch("");
}

bool TnxSqlCP::GetFilterField(TnxSqlContext*, TnxSqlTableProxy*, std::string& fieldName) {
  fieldName.clear();
  return false;
}

bool TnxSqlCP::IsBareColumnOf(TnxSqlContext*, TnxSqlTableProxy*, bool& direct,
                              TnxSqlFieldProxy*& field) {
  direct = false;
  field = nullptr;
  return false;
}

bool TnxSqlCP::IsBareVariable(TnxSqlContext*, std::string& name) {
  name.clear();
  return false;
}

void TnxSqlCP::ResetBinding() {
  FBound = false;
  FConstancyKnown = false;
}

bool TnxSqlCP::SessionOptionSet(std::string_view name) const {
  TnxSqlDatabaseProxy* proxy = Root() ? Root()->DatabaseProxy() : nullptr;
  std::string value;
  return proxy && proxy->GetOption(name, value) && value == "1";
}

void TnxSqlCP::CheckComparisonTypes(TnxFieldType left, TnxFieldType right,
                                    std::u16string_view text) {
  if (left == right) return;
  bool ok = false;
  if (right == nxtBoolean) {
    ok = left >= nxtByte && left <= nxtInt64 && left != nxtAutoInc;
  } else if (IsCharacterType(right)) {
    ok = IsCharacterType(left);
  } else if (IsComparableNumber(right)) {
    ok = IsComparableNumber(left) ||
         (left == nxtBoolean && SessionOptionSet("NONSTRICTASSIGNMENT"));
  } else if (IsByteType(right)) {
    ok = IsByteType(left);
  } else if (right == nxtDate || right == nxtTime || right == nxtDateTime) {
    ok = (left == nxtDate || left == nxtTime || left == nxtDateTime) &&
         SessionOptionSet("EXTENDED_DATETIME_COMPATIBLE");
  }
  if (ok) return;
  throw Exception(Format("Type mismatch (%s <> %s) when comparing %s ",
                         std::string(nxFieldTypeMessageName(left)),
                         std::string(nxFieldTypeMessageName(right)), WideToAnsi(text, 0)));
}

// ------------------------------------------------------ ALL / ANY clause

TnxSqlAllOrAnyClause::~TnxSqlAllOrAnyClause() = default;

TnxSqlRootNode* TnxSqlAllOrAnyClause::SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery) {
  Subquery = std::move(subquery);
  return Subquery.get();
}

void TnxSqlAllOrAnyClause::BindTo(TnxSqlContext* context, TnxFieldType) {
  SubqueryOpsOf(Subquery.get()).OpenAsSubquery(context, false);
}

void TnxSqlAllOrAnyClause::Compare(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                                   const Variant& value) {
  InxSqlSubquery& ops = SubqueryOpsOf(Subquery.get());
  if (All) ops.EvaluateAll(context, op, result, value);
  else ops.EvaluateAny(context, op, result, value);
}

void TnxSqlAllOrAnyClause::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlAllOrAnyClause>(source);
  All = other.All;
  Subquery = CloneUnder(other.Subquery, this);
}

bool TnxSqlAllOrAnyClause::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlAllOrAnyClause>(other);
  return o && o->All == All && NodesEqual(Subquery.get(), o->Subquery.get());
}

void TnxSqlAllOrAnyClause::LoadFromStream(TnxSqlPSMReader& reader) {
  All = reader.ReadBoolean();
  Subquery = ReadSubquery(reader, this, true);
}

void TnxSqlAllOrAnyClause::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteBoolean(All);
  writer.WriteNode(*Subquery);
}

std::u16string TnxSqlAllOrAnyClause::GetSqlText() const {
  return (All ? u" ALL " : u" ANY ") + (u"(" + Text(Subquery.get()) + u")");
}

void TnxSqlAllOrAnyClause::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                     void* data, bool enterQueries) {
  callback(userData, this, data);
  if (Subquery) Subquery->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------ comparison

TnxSqlCPSimple::~TnxSqlCPSimple() = default;

TnxSqlSimpleExpression* TnxSqlCPSimple::SetLeft(std::unique_ptr<TnxSqlSimpleExpression> e) {
  Left = std::move(e);
  return Left.get();
}

TnxSqlSimpleExpression* TnxSqlCPSimple::SetRight(std::unique_ptr<TnxSqlSimpleExpression> e) {
  Right = std::move(e);
  return Right.get();
}

TnxSqlAllOrAnyClause* TnxSqlCPSimple::SetClause(std::unique_ptr<TnxSqlAllOrAnyClause> clause) {
  Clause = std::move(clause);
  return Clause.get();
}

std::u16string TnxSqlCPSimple::OperatorText() const {
  if (OperatorToken) return TokenTextW(OperatorToken);
  return AnsiToWide(nxSqlRelOpName(Operator), 0);
}

void TnxSqlCPSimple::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  const bool constant =
      Left->IsConstant(context) &&
      (Operator == nxSqlRelNone || (!Clause && Right && Right->IsConstant(context)));
  if (!constant) return;
  Evaluate(context, FCached);
  FIsConstant = true;
}

void TnxSqlCPSimple::CoerceRight(TnxSqlContext* context, TnxFieldType type) {
  // A column keeps its type: the comparison's own rule decides whether two
  // columns meet, not the rule of assigning one to the other.
  std::string table, column;
  if (Right && !Right->GetColumnNames(table, column)) Right->CheckResultType(context, type);
}

TnxFieldType TnxSqlCPSimple::GetFieldType(TnxSqlContext* context) {
  if (Operator == nxSqlRelNone) return Left->GetFieldType(context);
  CoerceRight(context, Left->GetFieldType(context));
  return nxtBoolean;
}

int32_t TnxSqlCPSimple::GetSize(TnxSqlContext* context) {
  return Operator != nxSqlRelNone ? 1 : Left->GetSize(context);
}

int32_t TnxSqlCPSimple::GetDecimals(TnxSqlContext* context) { return Left->GetDecimals(context); }

bool TnxSqlCPSimple::IsAggregateExpression(bool strict) {
  if (!Left->IsAggregateExpression(strict)) return false;
  return !Right || Right->IsAggregateExpression(strict);
}

void TnxSqlCPSimple::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPSimple>(source);
  Clear();
  Operator = other.Operator;
  OperatorToken = other.OperatorToken;
  Left = CloneUnder(other.Left, this);
  Right = CloneUnder(other.Right, this);
  Clause = CloneUnder(other.Clause, this);
}

bool TnxSqlCPSimple::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPSimple>(other);
  return o && o->Operator == Operator && NodesEqual(Left.get(), o->Left.get()) &&
         NodesEqual(Right.get(), o->Right.get()) && NodesEqual(Clause.get(), o->Clause.get());
}

void TnxSqlCPSimple::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  Left = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  const int32_t op = reader.ReadInteger();
  if (op < 0 || op > nxSqlRelLast) TnxSqlPSMReader::RaiseIncompatible();
  Operator = TnxSqlRelOp(op);
  const int32_t hasRight = reader.ReadInteger();
  if (hasRight != 0 && hasRight != 1) TnxSqlPSMReader::RaiseIncompatible();
  if (hasRight) Right = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  const int32_t hasClause = reader.ReadInteger();
  if (hasClause != 0 && hasClause != 1) TnxSqlPSMReader::RaiseIncompatible();
  if (hasClause) Clause = reader.ReadNodeOf<TnxSqlAllOrAnyClause>(this);
}

void TnxSqlCPSimple::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Left);
  writer.WriteInteger(Operator);
  writer.WriteInteger(Right ? 1 : 0);
  if (Right) writer.WriteNode(*Right);
  writer.WriteInteger(Clause ? 1 : 0);
  if (Clause) writer.WriteNode(*Clause);
}

std::u16string TnxSqlCPSimple::GetSqlText() const {
  std::u16string text = Text(Left.get());
  if (Operator == nxSqlRelNone) return text;
  text += u" " + AnsiToWide(nxSqlRelOpName(Operator), 0);
  text += Clause ? Clause->GetSqlText() : Text(Right.get());
  return text;
}

void TnxSqlCPSimple::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  if (Left) Left->EnumNodes(callback, userData, data, enterQueries);
  if (Right) Right->EnumNodes(callback, userData, data, enterQueries);
  if (Clause) Clause->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlCPSimple::CheckLocales(TnxSqlContext* context) {
  FLeftLocale = Left->GetLocale(context);
  FRightLocale = Right ? Right->GetLocale(context) : nullptr;
  if (!nxSqlLocalesCompatible(FLeftLocale, FRightLocale))
    throw Exception("Incompatible locale information in comparison");
}

void TnxSqlCPSimple::Bind(TnxSqlContext* context) {
  FBound = true;
  try {
    FNative.reset();
    FNumLeft.reset();
    FNumRight.reset();
    FNumRightOnly.reset();
    FNumConstant = nullptr;
    FNumVaried = nullptr;
    FText.reset();
    FTextOther.reset();
    const TnxFieldType t = Left->GetFieldType(context);
    if (Operator != nxSqlRelNone) {
      if (Clause) Clause->BindTo(context, t);
      else CoerceRight(context, t);
    }
    if (Right) {
      CheckComparisonTypes(t, Right->GetFieldType(context),
                           OperatorText() + u"(" + Left->GetSqlText() + u", " +
                               Right->GetSqlText() + u")");
    }
    CheckLocales(context);
    GetTrims(context, FLeftTrim, FRightTrim);
    if (IsConstant(context)) return;
    TnxSqlFieldProxy* a = nullptr;
    TnxSqlFieldProxy* b = nullptr;
    if ((Operator == nxSqlRelEqual || Operator == nxSqlRelNotEqual) && !Clause && Right &&
        Left->IsPlainColumn(context, a) && Right->IsPlainColumn(context, b) && a && b &&
        a->FieldType() == b->FieldType() && !a->OwnerTable().OwnerNode() &&
        !b->OwnerTable().OwnerNode()) {
      auto left = std::make_unique<TFieldProxyNative>(*a);
      auto right = std::make_unique<TFieldProxyNative>(*b);
      FNative = nxSqlCreateNativeComparer(*left, *right);
      if (FNative) {
        FNativeLeft = std::move(left);
        FNativeRight = std::move(right);
      }
    }
    if (!FNative && IsPlainComparison() && Operator <= nxSqlRelNotEqual &&
        nxSqlNumbersInPlace()) {
      FNumLeft = Left->BindNumeric(context);
      FNumRight = Right->BindNumeric(context);
      if (!FNumLeft) FNumRightOnly = std::move(FNumRight);
      if (!FNumRight) FNumLeft.reset();
      FNumChecked = FNumLeft && (FNumLeft->Checked() || FNumRight->Checked());
      if (FNumLeft) {
        FNumConstantLeft = false;
        FNumVaried = FNumLeft.get();
        if (!(FNumConstant = FNumRight->ConstantNumber())) {
          FNumConstantLeft = true;
          FNumVaried = FNumRight.get();
          FNumConstant = FNumLeft->ConstantNumber();
        }
        if (!FNumConstant) FNumVaried = nullptr;
      }
    }
    FNumDates = false;
    if (!FNative && !FNumLeft && !FNumRightOnly && IsPlainComparison() &&
        Operator <= nxSqlRelNotEqual && nxSqlNumbersInPlace()) {
      FNumLeft = Left->BindDateTime(context);
      FNumRight = FNumLeft ? Right->BindDateTime(context) : nullptr;
      if (!FNumRight) FNumLeft.reset();
      FNumDates = FNumLeft != nullptr;
      FNumChecked = FNumLeft && (FNumLeft->Checked() || FNumRight->Checked());
    }
    if (!FNative && !FNumLeft && !FNumRightOnly && IsPlainComparison() &&
        Operator <= nxSqlRelNotEqual && nxSqlTextInPlace())
      BindText(context);
  } catch (...) {
    FBound = false;
    throw;
  }
}

void TnxSqlCPSimple::GetTrims(TnxSqlContext* context, bool& left, bool& right) {
  left = Left->GetDecimals(context) != 0;
  right = Right && Right->GetDecimals(context) != 0;
  if (Right) {
    if (Left->IsLiteral()) left = right;
    else if (Right->IsLiteral()) right = left;
  }
}

bool TnxSqlCPSimple::TrimsOperand(TnxSqlContext* context, const TnxSqlNode* operand) {
  if (operand != Left.get() && operand != Right.get()) return false;
  bool left = false, right = false;
  GetTrims(context, left, right);
  return operand == Left.get() ? left : right;
}

void TnxSqlCPSimple::KeyValueAsCompared(TnxSqlContext* context, const TnxSqlNode* operand,
                                        Variant& value) {
  if (!value.IsString()) return;
  Variant trimmed;
  if (!nxSqlWithoutTrailingBlanks(value, trimmed)) return;
  auto* comparison = dynamic_cast<TnxSqlCPSimple*>(operand->Parent());
  if (comparison && comparison->TrimsOperand(context, operand)) value = std::move(trimmed);
}

void TnxSqlCPSimple::BindText(TnxSqlContext* context) {
  // The constant's value as the Variant path meets it on every row; a
  // constant that fails to fold or to read as units keeps that path,
  // which raises what it raises.
  const auto constantText = [&](TnxSqlSimpleExpression& operand, bool trim) {
    try {
      if (!operand.IsConstant(context)) return false;
      Variant value;
      operand.GetValue(context, value);
      if (value.VarType() == varOleStr) {
        FTextConstant = value.WideRef();
      } else if (value.VarType() == varString) {
        const std::string& narrow = value.StrRef();
        FTextConstant.resize(narrow.size());
        size_t count = 0;
        if (!MultiByteToWideChars(0, narrow, FTextConstant.data(), FTextConstant.size(), count))
          return false;
        FTextConstant.resize(count);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
    if (trim)
      while (!FTextConstant.empty() && FTextConstant.back() == u' ') FTextConstant.pop_back();
    return true;
  };
  std::unique_ptr<TnxSqlTextEval> column = Left->BindText(context);
  std::unique_ptr<TnxSqlTextEval> other;
  FTextSwapped = !column;
  if (column) {
    // Only a column is asked for its stored text: a constant that did not
    // read as text (NULL among them) keeps the Variant path.
    if (!constantText(*Right, FRightTrim)) {
      try {
        if (Right->IsNullLiteral() || Right->IsConstant(context)) return;
        other = Right->BindText(context);
      } catch (const std::exception&) {
        return;  // the Variant path raises it where a row needs it
      }
      if (!other) return;
    }
    FTextTrim = FLeftTrim;
  } else {
    column = Right->BindText(context);
    if (!column || !constantText(*Left, FLeftTrim)) return;
    FTextTrim = FRightTrim;
  }
  uint32_t localeId = 0, flags = 0;
  nxSqlComparisonLocale(FLeftLocale, FRightLocale, localeId, flags);
  try {
    FTextOrder.emplace(localeId, flags);
  } catch (const std::exception&) {
    return;  // the collation raises where a row first needs it
  }
  FText = std::move(column);
  FTextOther = std::move(other);
}

std::optional<TnxSqlTruth> TnxSqlCPSimple::StoredTextsTruth(TnxSqlContext* context) {
  // The Variant path reads the right column only when the left one holds
  // a value.
  TnxSqlText a, b;
  if (!FText->Get(context, a)) return nxSqlTruthUnknown;
  if (a.Value) return std::nullopt;
  if (!FTextOther->Get(context, b)) return nxSqlTruthUnknown;
  if (b.Value) return std::nullopt;
  const auto trimmed = [](auto text, bool trim) {
    if (trim)
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
  };
  uint8_t ordering = nxSqlNullOrdering;
  // The same stored text on both sides reads as the same units, which
  // every collation finds equal.
  if (!a.Wide && !b.Wide && a.CodePage == b.CodePage &&
      trimmed(a.Narrow, FLeftTrim) == trimmed(b.Narrow, FRightTrim))
    ordering = nxSqlEqual;
  else if (a.Wide && b.Wide && trimmed(a.Units, FLeftTrim) == trimmed(b.Units, FRightTrim))
    ordering = nxSqlEqual;
  if (ordering == nxSqlNullOrdering) {
    std::u16string_view units;
    if (!nxSqlTextAsUnits(a, units)) return std::nullopt;
    // The conversion's buffer is the thread's: the right side reuses it.
    FTextUnits.assign(trimmed(units, FLeftTrim));
    if (!nxSqlTextAsUnits(b, units)) return std::nullopt;
    ordering = FTextOrder->Order(FTextUnits, trimmed(units, FRightTrim));
  }
  return nxSqlBoolToTruth(nxSqlOrderingHolds(Operator, ordering), false);
}

std::optional<TnxSqlTruth> TnxSqlCPSimple::StoredTextTruth(TnxSqlContext* context) {
  if (FTextOther) return StoredTextsTruth(context);
  TnxSqlText text;
  if (!FText->Get(context, text)) return nxSqlTruthUnknown;
  if (text.Value) return std::nullopt;
  uint8_t ordering = nxSqlNullOrdering;
  if (FTextConstant.empty() && !text.Wide && nxSqlCodePageKeepsAscii(text.CodePage)) {
    // Against '' each byte is one character: an empty text is equal, one
    // that starts with a weighed character greater, whatever follows.
    std::string_view bytes = text.Narrow;
    if (FTextTrim)
      while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
    if (bytes.empty()) ordering = nxSqlEqual;
    else if (FTextOrder->BeatsEmpty(char16_t(uint8_t(bytes[0])))) ordering = nxSqlGreater;
  }
  if (ordering == nxSqlNullOrdering) {
    std::u16string_view units;
    if (!nxSqlTextAsUnits(text, units)) return std::nullopt;
    if (FTextTrim)
      while (!units.empty() && units.back() == u' ') units.remove_suffix(1);
    ordering = FTextOrder->Order(units, FTextConstant);
  }
  if (FTextSwapped && ordering != nxSqlEqual)
    ordering = ordering == nxSqlLess ? nxSqlGreater : nxSqlLess;
  return nxSqlBoolToTruth(nxSqlOrderingHolds(Operator, ordering), false);
}

void TnxSqlCPSimple::Evaluate(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FCached;
    return;
  }
  if (!FBound) Bind(context);
  if (FIsConstant) {
    value = FCached;
    return;
  }
  if (FNative) {
    const TnxSqlTruth truth = FNative->Compare();
    if (truth == nxSqlTruthUnknown) value = Variant::Null();
    else value = Variant((truth == nxSqlTruthTrue) == (Operator == nxSqlRelEqual));
    return;
  }
  if (NumbersReady(context)) {
    value = nxSqlTruthToValue(NumericTruth(context));
    return;
  }
  if (FText)
    if (const std::optional<TnxSqlTruth> truth = StoredTextTruth(context)) {
      value = nxSqlTruthToValue(*truth);
      return;
    }
  Variant v;
  Left->GetValue(context, v);
  if (Operator == nxSqlRelNone) {
    value = v;
    return;
  }
  if (v.IsNull() || v.IsEmpty()) {
    // Kept: comparing with the NULL literal asks whether the value is NULL.
    value = Right && Right->IsNullLiteral() ? Variant(true) : Variant::Null();
    return;
  }
  if (Clause) {
    Clause->Compare(context, Operator, value, v);
    return;
  }
  if (TnxSqlNumber a; FNumRightOnly && nxSqlVariantAsNumber(v, a) && FNumRightOnly->Ready(context)) {
    TnxSqlNumber b;
    if (FNumRightOnly->Get(context, b))
      value = Variant(nxSqlCompareNumbers(Operator, a, b));
    else
      value = Variant::Null();
    return;
  }
  Variant w;
  Right->GetValue(context, w);
  if (w.IsNull() || w.IsEmpty()) {
    value = Variant::Null();
    return;
  }
  value = Variant(nxSqlCompareValues(Operator, v, w, FLeftLocale, FRightLocale, FLeftTrim,
                                     FRightTrim, true));
}

TnxSqlTruth TnxSqlCPSimple::NumericTruth(TnxSqlContext* context) {
  // The NULL literal is no number, so a NULL here is simply unknown.
  if (FNumConstant)
    return FNumVaried->CompareWith(
        context, FNumConstantLeft ? nxSqlConverseRelOp(Operator) : Operator, *FNumConstant);
  TnxSqlNumber a, b;
  if (!FNumLeft->Get(context, a) || !FNumRight->Get(context, b)) return nxSqlTruthUnknown;
  if (FNumDates) return nxSqlBoolToTruth(nxSqlCompareDateTimes(Operator, a.D, b.D), false);
  return nxSqlBoolToTruth(nxSqlCompareNumbers(Operator, a, b), false);
}

TnxSqlTruth TnxSqlCPSimple::EvaluateTruth(TnxSqlContext* context) {
  // Evaluate's first steps, then the truth without a Variant between.
  if (!IsConstant(context)) {
    if (!FBound) Bind(context);
    if (!FIsConstant && FNumLeft && FNumConstant) {
      // NumericTruth's constant side, the usual condition, without its
      // call; the constant is always ready, and the other side is looked
      // at once for both its kind and its number.
      TnxSqlTruth truth;
      if (FNumVaried->CompareIfReady(
              context, FNumConstantLeft ? nxSqlConverseRelOp(Operator) : Operator, *FNumConstant,
              truth))
        return truth;
    } else if (!FIsConstant && NumbersReady(context)) {
      return NumericTruth(context);
    }
    if (!FIsConstant && FText)
      if (const std::optional<TnxSqlTruth> truth = StoredTextTruth(context)) return *truth;
  }
  return TnxSqlCP::EvaluateTruth(context);
}

bool TnxSqlCPSimple::GetStoredNumberTest(TnxSqlContext* context, const TnxSqlTableProxy* table,
                                         TnxSqlStoredNumberTest& test) {
  // EvaluateTruth's own path to NumericTruth with a constant side, bound
  // already, with nothing whose kind shows only at run time.
  if (IsConstant(context) || !FBound || FIsConstant || !FNumLeft || FNumChecked ||
      !FNumConstant || !FNumVaried)
    return false;
  const TnxSqlFieldProxy* field = FNumVaried->StoredNumberField();
  if (!field || &field->OwnerTable() != table) return false;
  test.Fields = &table->FieldsDescriptor();
  test.FieldIndex = field->FieldIndex();
  test.Offset = field->Offset();
  test.Type = field->FieldType();
  test.Op = FNumConstantLeft ? nxSqlConverseRelOp(Operator) : Operator;
  test.Negated = false;
  test.Other = *FNumConstant;
  return true;
}

namespace {

// A test of the host record's field Index, of the kind a host column
// reader reads in place.
TnxSqlStoredNumberTest HostNumberTest(TnxSqlContext* context, int32_t index, TnxSqlRelOp op,
                                      const TnxSqlNumber& other) {
  TnxSqlStoredNumberTest test;
  test.Fields = context->HostRecordFields();
  test.FieldIndex = index;
  const TnxFieldDescriptor& field = test.Fields->Field(index);
  test.Offset = field.fdOffset();
  test.Type = field.FieldType();
  test.Op = op;
  test.Other = other;
  return test;
}

}  // namespace

bool TnxSqlCPSimple::GetHostNumberTests(TnxSqlContext* context,
                                        std::vector<TnxSqlStoredNumberTest>& tests) {
  // EvaluateTruth's path to NumericTruth with a constant side, as in
  // GetStoredNumberTest, the varied side a host field.
  if (IsConstant(context) || !FBound || FIsConstant || !FNumLeft || FNumChecked ||
      !FNumConstant || !FNumVaried || !context || !context->HostRecordFields())
    return false;
  const int32_t index = FNumVaried->HostNumberField();
  if (index < 0) return false;
  tests.push_back(HostNumberTest(context, index,
                                 FNumConstantLeft ? nxSqlConverseRelOp(Operator) : Operator,
                                 *FNumConstant));
  return true;
}

bool TnxSqlCPSimple::GetNumberComparison(TnxSqlContext* context, TnxSqlNumericEval*& varied,
                                         TnxSqlRelOp& op, const TnxSqlNumber*& constant) {
  if (IsConstant(context) || !FBound || FIsConstant || !FNumLeft || !FNumConstant || !FNumVaried)
    return false;
  varied = FNumVaried;
  op = FNumConstantLeft ? nxSqlConverseRelOp(Operator) : Operator;
  constant = FNumConstant;
  return true;
}

bool TnxSqlCPSimple::IsTruthValued(TnxSqlContext* context) {
  if (Operator != nxSqlRelNone) return true;
  return !Left->IsNullLiteral() && Left->GetFieldType(context) == nxtBoolean;
}

const TnxLocaleDescriptor* TnxSqlCPSimple::GetLocale(TnxSqlContext* context) {
  return Operator == nxSqlRelNone ? Left->GetLocale(context) : nullptr;
}

void TnxSqlCPSimple::CheckResultType(TnxSqlContext* context, TnxFieldType required) {
  if (Operator == nxSqlRelNone) {
    Left->CheckResultType(context, required);
    return;
  }
  CoerceRight(context, Left->GetFieldType(context));
  if (required != nxtBoolean) RaiseTypeMismatch("");
}

bool TnxSqlCPSimple::GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table,
                                    bool resolve, bool& nullRelation, bool&,
                                    TnxSqlNode*& value, TnxSqlRelOp& op,
                                    TnxSqlFieldProxy*& field) {
  nullRelation = false;
  value = nullptr;
  op = nxSqlRelNone;
  field = nullptr;
  if (Clause || Operator == nxSqlRelNone || !Right) return false;
  bool direct = false;
  if (IsColumnOf(context, Left.get(), table, resolve, field, direct)) {
    value = Right.get();
    op = Operator;
    return true;
  }
  if (IsColumnOf(context, Right.get(), table, resolve, field, direct)) {
    op = nxSqlConverseRelOp(Operator);
    if (op == nxSqlRelNone) {
      field = nullptr;
      return false;
    }
    value = Left.get();
    return true;
  }
  field = nullptr;
  return false;
}

bool TnxSqlCPSimple::RestrictsColumnOfTable(std::string_view tableName) {
  if (!Right || Clause) return false;
  std::string qualifier, column;
  const bool leftColumn = LoneColumn(Left.get(), qualifier, column);
  const bool leftOfTable = leftColumn && nxSqlSameName(qualifier, tableName);
  std::string rq, rc;
  const bool rightColumn = LoneColumn(Right.get(), rq, rc);
  const bool rightOfTable = rightColumn && nxSqlSameName(rq, tableName);
  return (leftOfTable && !Right->ContainsColumnRef()) ||
         (!Left->ContainsColumnRef() && rightOfTable);
}

bool TnxSqlCPSimple::GetJoinColumns(TnxSqlContext* context, TnxSqlTableProxy* table,
                                    bool resolve, TnxSqlFieldProxy*& field,
                                    TnxSqlFieldProxy*& otherField,
                                    TnxSqlTableProxy* otherTable) {
  field = otherField = nullptr;
  if (Operator != nxSqlRelEqual || Clause || !Right) return false;
  bool direct = false;
  if (IsColumnOf(context, Left.get(), table, resolve, field, direct) &&
      IsColumnOf(context, Right.get(), otherTable, resolve, otherField, direct))
    return true;
  if (IsColumnOf(context, Right.get(), table, resolve, field, direct) &&
      IsColumnOf(context, Left.get(), otherTable, resolve, otherField, direct))
    return true;
  field = otherField = nullptr;
  return false;
}

bool TnxSqlCPSimple::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  bool all = Left->CollectColumnsOfTable(tableName, names);
  if (Right) all = Right->CollectColumnsOfTable(tableName, names) && all;
  return all && !Clause;
}

bool TnxSqlCPSimple::ForwardColumnHint(int32_t, int32_t) {
  // No expression hook takes the hint yet; the shape test alone.
  return Operator >= nxSqlRelEqual && Operator <= nxSqlRelLast && !Clause;
}

void TnxSqlCPSimple::Clear() {
  FNative.reset();
  FNativeLeft.reset();
  FNativeRight.reset();
  FNumConstant = nullptr;
  FNumVaried = nullptr;
  FNumLeft.reset();
  FNumRight.reset();
  FNumRightOnly.reset();
  FText.reset();
  FTextOther.reset();
  Left.reset();
  Right.reset();
  Clause.reset();
}

bool TnxSqlCPSimple::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  if (Left && Left->DependsOnTable(context, table)) return true;
  if (Right && Right->DependsOnTable(context, table)) return true;
  return false;
}

std::string TnxSqlCPSimple::GetColumnName(bool qualify) {
  return Operator != nxSqlRelNone ? "COND" : Left->GetColumnName(qualify);
}

bool TnxSqlCPSimple::ComparesColumnWithConstant(std::string_view tableName) {
  if (!IsPlainComparison()) return false;
  std::string q, c;
  if (LoneColumn(Left.get(), q, c) && nxSqlSameName(q, tableName))
    return Right->IsLiteral() || Right->IsSingleParameter();
  if (LoneColumn(Right.get(), q, c) && nxSqlSameName(q, tableName))
    return Left->IsLiteral() || Left->IsSingleParameter();
  return false;
}

bool TnxSqlCPSimple::IsColumnFilter(TnxSqlContext* context, TnxSqlTableProxy* table) {
  if (!IsPlainComparison()) return false;
  TnxSqlFieldProxy* field = nullptr;
  bool direct = false;
  if (IsColumnOf(context, Left.get(), table, false, field, direct))
    return Right->IsRowIndependent(context, false);
  if (IsColumnOf(context, Right.get(), table, false, field, direct))
    return Left->IsRowIndependent(context, false);
  return false;
}

bool TnxSqlCPSimple::CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return IsColumnFilter(context, table);
}

bool TnxSqlCPSimple::GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table,
                                    std::string& fieldName) {
  fieldName.clear();
  if (!IsPlainComparison()) return false;
  std::string q;
  if (NamesColumnOf(Left.get(), table) && Right->IsRowIndependent(context, false))
    return LoneColumn(Left.get(), q, fieldName);
  if (NamesColumnOf(Right.get(), table) && Left->IsRowIndependent(context, false))
    return LoneColumn(Right.get(), q, fieldName);
  return false;
}

bool TnxSqlCPSimple::UsesOuterReference(TnxSqlContext* context) {
  if (Left && Left->HasOuterReference(context)) return true;
  if (Right && Right->HasOuterReference(context)) return true;
  if (Clause && Clause->Subquery)
    return SubqueryOpsOf(Clause->Subquery.get()).IsCorrelated(context);
  return false;
}

bool TnxSqlCPSimple::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  if (Clause) return false;
  if (!Left->IsRowIndependent(context, columnsAllowed)) return false;
  return !Right || Right->IsRowIndependent(context, columnsAllowed);
}

bool TnxSqlCPSimple::IsBareColumnOf(TnxSqlContext* context, TnxSqlTableProxy* table,
                                    bool& direct, TnxSqlFieldProxy*& field) {
  direct = false;
  field = nullptr;
  if (Operator != nxSqlRelNone) return false;
  return IsColumnOf(context, Left.get(), table, true, field, direct);
}

bool TnxSqlCPSimple::IsBareVariable(TnxSqlContext* context, std::string& name) {
  name.clear();
  return Operator == nxSqlRelNone && Left->GetVariableName(context, name);
}

bool TnxSqlCPSimple::ReferencesColumnOfTable(std::string_view tableName) {
  if (!IsPlainComparison()) return false;
  std::string q, c;
  return (LoneColumn(Left.get(), q, c) && nxSqlSameName(q, tableName)) ||
         (LoneColumn(Right.get(), q, c) && nxSqlSameName(q, tableName));
}

bool TnxSqlCPSimple::IsValidCheckCondition() { return !Clause; }

bool TnxSqlCPSimple::ReferencesTable(std::string_view tableName) {
  if (Left && Left->ReferencesTable(tableName)) return true;
  if (Right && Right->ReferencesTable(tableName)) return true;
  return Clause && Clause->Subquery && Clause->Subquery->ReferencesTable(tableName);
}

bool TnxSqlCPSimple::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (Left && Left->ReferencesColumn(tableName, columnName)) return true;
  if (Right && Right->ReferencesColumn(tableName, columnName)) return true;
  return Clause && Clause->Subquery && Clause->Subquery->ReferencesColumn(tableName, columnName);
}

bool TnxSqlCPSimple::DependsOnContext() {
  if (Left && Left->DependsOnContext()) return true;
  if (Right && Right->DependsOnContext()) return true;
  return Clause && Clause->Subquery && Clause->Subquery->DependsOnContext();
}

bool TnxSqlCPSimple::IsCostly() { return Clause != nullptr; }

bool TnxSqlCPSimple::Simplify() {
  if (Left && Left->Simplify()) return true;
  if (Right && Right->Simplify()) return true;
  return Clause && Clause->Subquery && Clause->Subquery->Simplify();
}

void TnxSqlCPSimple::ResetBinding() {
  TnxSqlCP::ResetBinding();
  FNative.reset();
  FNativeLeft.reset();
  FNativeRight.reset();
  FNumConstant = nullptr;
  FNumVaried = nullptr;
  FNumLeft.reset();
  FNumRight.reset();
  FNumRightOnly.reset();
  FText.reset();
  FTextOther.reset();
  if (Left) Left->ResetBinding();
  if (Right) Right->ResetBinding();
  if (Clause && Clause->Subquery) Clause->Subquery->Unprepare();
}

void TnxSqlCPSimple::PrepareFilter(TnxSqlContext* context) {
  Left->GetFieldType(context);
  if (Right) Right->GetFieldType(context);
  if (Operator != nxSqlRelNone && Right) CheckLocales(context);
  Bind(context);
}

bool TnxSqlCPSimple::SetColumnName(std::string_view tableName, std::string_view columnName) {
  bool changed = Left && Left->SetColumnName(tableName, columnName);
  if (Right && Right->SetColumnName(tableName, columnName)) changed = true;
  return changed;
}

bool TnxSqlCPSimple::RejectsNullsOf(std::string_view tableName) {
  // x = NULL holds for a NULL x.
  if (!IsPlainComparison() || Left->IsNullLiteral() || Right->IsNullLiteral()) return false;
  std::string q, c;
  return (LoneColumn(Left.get(), q, c) && nxSqlSameName(q, tableName)) ||
         (LoneColumn(Right.get(), q, c) && nxSqlSameName(q, tableName));
}

bool TnxSqlCPSimple::IsSelfCorrelatedEquality(std::string_view tableName) {
  if (Operator != nxSqlRelEqual || Clause || !Right) return false;
  std::string lq, lc, rq, rc;
  if (!LoneColumn(Left.get(), lq, lc) || !LoneColumn(Right.get(), rq, rc)) return false;
  return nxSqlSameName(lq, tableName) != nxSqlSameName(rq, tableName);
}

// --------------------------------------------------------------- BETWEEN

TnxSqlCPBetween::~TnxSqlCPBetween() = default;

TnxSqlSimpleExpression* TnxSqlCPBetween::SetTested(std::unique_ptr<TnxSqlSimpleExpression> e) {
  Tested = std::move(e);
  return Tested.get();
}

TnxSqlSimpleExpression* TnxSqlCPBetween::SetLow(std::unique_ptr<TnxSqlSimpleExpression> e) {
  Low = std::move(e);
  return Low.get();
}

TnxSqlSimpleExpression* TnxSqlCPBetween::SetHigh(std::unique_ptr<TnxSqlSimpleExpression> e) {
  High = std::move(e);
  return High.get();
}

void TnxSqlCPBetween::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  if (!Tested->IsConstant(context) || !Low->IsConstant(context) || !High->IsConstant(context))
    return;
  Evaluate(context, FCached);
  FIsConstant = true;
}

void TnxSqlCPBetween::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPBetween>(source);
  Clear();
  Negated = other.Negated;
  Tested = CloneUnder(other.Tested, this);
  Low = CloneUnder(other.Low, this);
  High = CloneUnder(other.High, this);
}

bool TnxSqlCPBetween::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPBetween>(other);
  return o && o->Negated == Negated && NodesEqual(Tested.get(), o->Tested.get()) &&
         NodesEqual(Low.get(), o->Low.get()) && NodesEqual(High.get(), o->High.get());
}

void TnxSqlCPBetween::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  Negated = reader.ReadBoolean();
  Tested = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  Low = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  High = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
}

void TnxSqlCPBetween::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Negated);
  writer.WriteNode(*Tested);
  writer.WriteNode(*Low);
  writer.WriteNode(*High);
}

std::u16string TnxSqlCPBetween::GetSqlText() const {
  return Text(Tested.get()) + (Negated ? u" NOT" : u"") + u" BETWEEN " + Text(Low.get()) +
         u" AND " + Text(High.get());
}

void TnxSqlCPBetween::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool enterQueries) {
  callback(userData, this, data);
  if (Tested) Tested->EnumNodes(callback, userData, data, enterQueries);
  if (Low) Low->EnumNodes(callback, userData, data, enterQueries);
  if (High) High->EnumNodes(callback, userData, data, enterQueries);
}

namespace {

// The three-valued AND of BETWEEN's two comparisons: one FALSE decides
// even when the other bound is NULL.
TnxSqlTruth AndOfBounds(TnxSqlTruth a, TnxSqlTruth b) noexcept {
  if (a == nxSqlTruthFalse || b == nxSqlTruthFalse) return nxSqlTruthFalse;
  if (a == nxSqlTruthUnknown || b == nxSqlTruthUnknown) return nxSqlTruthUnknown;
  return nxSqlTruthTrue;
}

}  // namespace

void TnxSqlCPBetween::Bind(TnxSqlContext* context) {
  const TnxFieldType t = Tested->GetFieldType(context);
  Low->CheckResultType(context, t);
  High->CheckResultType(context, t);
  FBound = true;
  FNumLowConstant = FNumHighConstant = nullptr;
  FNumTested.reset();
  FNumLow.reset();
  FNumHigh.reset();
  if (nxSqlNumbersInPlace()) FNumTested = Tested->BindNumeric(context);
  if (FNumTested) FNumLow = Low->BindNumeric(context);
  if (FNumLow) FNumHigh = High->BindNumeric(context);
  if (!FNumHigh) {
    FNumTested.reset();
    FNumLow.reset();
  }
  FNumChecked = FNumTested && (FNumTested->Checked() || FNumLow->Checked() || FNumHigh->Checked());
  FNumLowConstant = FNumTested ? FNumLow->ConstantNumber() : nullptr;
  FNumHighConstant = FNumTested ? FNumHigh->ConstantNumber() : nullptr;
  if (!FNumLowConstant || !FNumHighConstant) FNumLowConstant = FNumHighConstant = nullptr;
}

bool TnxSqlCPBetween::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  bool all = Tested->CollectColumnsOfTable(tableName, names);
  all = Low->CollectColumnsOfTable(tableName, names) && all;
  return High->CollectColumnsOfTable(tableName, names) && all;
}

void TnxSqlCPBetween::Clear() {
  FNumLowConstant = FNumHighConstant = nullptr;
  FNumTested.reset();
  FNumLow.reset();
  FNumHigh.reset();
  Tested.reset();
  Low.reset();
  High.reset();
}

bool TnxSqlCPBetween::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Tested->DependsOnTable(context, table) || Low->DependsOnTable(context, table) ||
         High->DependsOnTable(context, table);
}

void TnxSqlCPBetween::Evaluate(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FCached;
    return;
  }
  if (!FBound) Bind(context);
  TnxSqlTruth both;
  if (NumbersReady(context)) {
    both = NumericTruth(context);
  } else {
    Variant v, low, high;
    Tested->GetValue(context, v);
    Low->GetValue(context, low);
    High->GetValue(context, high);
    const auto truthOf = [&](TnxSqlRelOp op, const Variant& bound) {
      if (v.IsNull() || v.IsEmpty() || bound.IsNull() || bound.IsEmpty()) return nxSqlTruthUnknown;
      return nxSqlBoolToTruth(
          nxSqlCompareValues(op, v, bound, nullptr, nullptr, false, false, true), false);
    };
    both = AndOfBounds(truthOf(nxSqlRelGreaterEqual, low), truthOf(nxSqlRelLessEqual, high));
  }
  if (both == nxSqlTruthUnknown) value = Variant::Null();
  else value = Variant((both == nxSqlTruthTrue) != Negated);
}

TnxSqlTruth TnxSqlCPBetween::NumericTruth(TnxSqlContext* context) {
  // All three are read, as through Variants: an overflow in a bound
  // raises even for a NULL tested value.
  if (FNumLowConstant) {
    // Constant bounds: nothing else to read; a NULL tested value is
    // unknown against both.
    TnxSqlNumber v;
    if (!FNumTested->Get(context, v)) return nxSqlTruthUnknown;
    const auto holds = [&v](TnxSqlRelOp op, const TnxSqlNumber& bound) {
      return !v.IsFloat && !bound.IsFloat ? nxSqlCompareIntegers(op, v.I, bound.I)
                                          : nxSqlCompareNumbers(op, v, bound);
    };
    return holds(nxSqlRelGreaterEqual, *FNumLowConstant) &&
                   holds(nxSqlRelLessEqual, *FNumHighConstant)
               ? nxSqlTruthTrue
               : nxSqlTruthFalse;
  }
  TnxSqlNumber v, low, high;
  const bool known = FNumTested->Get(context, v);
  const bool lowKnown = FNumLow->Get(context, low);
  const bool highKnown = FNumHigh->Get(context, high);
  const auto truthOf = [&](TnxSqlRelOp op, bool boundKnown, const TnxSqlNumber& bound) {
    if (!known || !boundKnown) return nxSqlTruthUnknown;
    return nxSqlBoolToTruth(nxSqlCompareNumbers(op, v, bound), false);
  };
  return AndOfBounds(truthOf(nxSqlRelGreaterEqual, lowKnown, low),
                     truthOf(nxSqlRelLessEqual, highKnown, high));
}

TnxSqlTruth TnxSqlCPBetween::EvaluateTruth(TnxSqlContext* context) {
  if (!IsConstant(context)) {
    if (!FBound) Bind(context);
    if (NumbersReady(context)) {
      const TnxSqlTruth both = NumericTruth(context);
      return both == nxSqlTruthUnknown ? both : nxSqlBoolToTruth(both == nxSqlTruthTrue, Negated);
    }
  }
  return TnxSqlCP::EvaluateTruth(context);
}

bool TnxSqlCPBetween::GetHostNumberTests(TnxSqlContext* context,
                                         std::vector<TnxSqlStoredNumberTest>& tests) {
  // NumericTruth's constant bounds: a NULL is unknown against both, else
  // the AND of the two comparisons. NOT BETWEEN is no AND.
  if (Negated || IsConstant(context) || !FBound || !FNumTested || FNumChecked ||
      !FNumLowConstant || !FNumHighConstant || !context || !context->HostRecordFields())
    return false;
  const int32_t index = FNumTested->HostNumberField();
  if (index < 0) return false;
  tests.push_back(HostNumberTest(context, index, nxSqlRelGreaterEqual, *FNumLowConstant));
  tests.push_back(HostNumberTest(context, index, nxSqlRelLessEqual, *FNumHighConstant));
  return true;
}

bool TnxSqlCPBetween::UsesOuterReference(TnxSqlContext* context) {
  return Tested->HasOuterReference(context) || Low->HasOuterReference(context) ||
         High->HasOuterReference(context);
}

bool TnxSqlCPBetween::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return Tested->IsRowIndependent(context, columnsAllowed) &&
         Low->IsRowIndependent(context, columnsAllowed) &&
         High->IsRowIndependent(context, columnsAllowed);
}

bool TnxSqlCPBetween::ReferencesTable(std::string_view tableName) {
  return Tested->ReferencesTable(tableName) || Low->ReferencesTable(tableName) ||
         High->ReferencesTable(tableName);
}

bool TnxSqlCPBetween::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Tested->ReferencesColumn(tableName, columnName) ||
         Low->ReferencesColumn(tableName, columnName) ||
         High->ReferencesColumn(tableName, columnName);
}

bool TnxSqlCPBetween::DependsOnContext() {
  return Tested->DependsOnContext() || Low->DependsOnContext() || High->DependsOnContext();
}

bool TnxSqlCPBetween::Simplify() {
  return Tested->Simplify() || Low->Simplify() || High->Simplify();
}

void TnxSqlCPBetween::ResetBinding() {
  TnxSqlCP::ResetBinding();
  FNumLowConstant = FNumHighConstant = nullptr;
  FNumTested.reset();
  FNumLow.reset();
  FNumHigh.reset();
  Tested->ResetBinding();
  Low->ResetBinding();
  High->ResetBinding();
}

void TnxSqlCPBetween::PrepareFilter(TnxSqlContext* context) {
  Tested->GetFieldType(context);
  Low->GetFieldType(context);
  High->GetFieldType(context);
  Bind(context);
}

bool TnxSqlCPBetween::SetColumnName(std::string_view tableName, std::string_view columnName) {
  bool changed = Tested->SetColumnName(tableName, columnName);
  if (Low->SetColumnName(tableName, columnName)) changed = true;
  if (High->SetColumnName(tableName, columnName)) changed = true;
  return changed;
}

bool TnxSqlCPBetween::CanSplit() { return !Low->IsNullLiteral() && !High->IsNullLiteral(); }

// -------------------------------------------------------------------- IS

namespace {

constexpr std::array<const char16_t*, 4> kIsKindNames = {u"NULL", u"TRUE", u"FALSE",
                                                         u"UNKNOWN"};

}  // namespace

TnxSqlCPIs::~TnxSqlCPIs() = default;

TnxSqlSimpleExpression* TnxSqlCPIs::SetTested(std::unique_ptr<TnxSqlSimpleExpression> e) {
  Tested = std::move(e);
  return Tested.get();
}

bool TnxSqlCPIs::EnterFieldNullMode(TnxSqlContext* context) {
  if (Kind != nxSqlIsNull) return false;
  TnxSqlFieldProxy* field = nullptr;
  if (!Tested->IsPlainColumn(context, field)) return false;
  if (!field) throw Exception("Internal error");
  FField = field;
  FFieldNullMode = true;
  return true;
}

void TnxSqlCPIs::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  if (!Tested->IsConstant(context)) return;
  Evaluate(context, FCached);
  FIsConstant = true;
}

void TnxSqlCPIs::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPIs>(source);
  Clear();
  Kind = other.Kind;
  Negated = other.Negated;
  FFieldNullMode = other.FFieldNullMode;
  Tested = CloneUnder(other.Tested, this);
}

bool TnxSqlCPIs::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPIs>(other);
  return o && o->Kind == Kind && o->Negated == Negated && NodesEqual(Tested.get(), o->Tested.get());
}

void TnxSqlCPIs::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  const int32_t kind = reader.ReadInteger();
  if (kind < nxSqlIsNull || kind > nxSqlIsUnknown) TnxSqlPSMReader::RaiseIncompatible();
  Kind = kind;
  Tested = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  Negated = reader.ReadBoolean();
}

void TnxSqlCPIs::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteNode(*Tested);
  writer.WriteBoolean(Negated);
}

std::u16string TnxSqlCPIs::GetSqlText() const {
  return Text(Tested.get()) + u" IS" + (Negated ? u" NOT" : u"") + u" " +
         kIsKindNames[size_t(Kind)];
}

void TnxSqlCPIs::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                           bool enterQueries) {
  callback(userData, this, data);
  if (Tested) Tested->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlCPIs::Bind(TnxSqlContext* context) {
  if (Kind == nxSqlIsUnknown && Tested->GetFieldType(context) != nxtBoolean)
    throw Exception(
        "Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  FBound = true;
}

bool TnxSqlCPIs::GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                                bool& nullRelation, bool&, TnxSqlNode*& value,
                                TnxSqlRelOp& op, TnxSqlFieldProxy*& field) {
  nullRelation = false;
  value = nullptr;
  op = nxSqlRelNone;
  field = nullptr;
  bool direct = false;
  if (!IsColumnOf(context, Tested.get(), table, resolve, field, direct)) return false;
  if (Kind == nxSqlIsNull) {
    nullRelation = true;
    op = Negated ? nxSqlRelNotEqual : nxSqlRelEqual;
  } else if ((Kind == nxSqlIsTrue || Kind == nxSqlIsFalse) && !Negated) {
    op = nxSqlRelEqual;
  } else {
    field = nullptr;
    return false;
  }
  if (!FKeyValue) {
    auto expression = std::make_unique<TnxSqlSimpleExpression>(this);
    auto term = std::make_unique<TnxSqlTerm>(expression.get());
    auto factor = std::make_unique<TnxSqlFacLit>(term.get());
    if (Kind == nxSqlIsNull) {
      factor->SetLiteral(std::make_unique<TnxSqlNullLiteral>(factor.get()));
    } else {
      auto literal = std::make_unique<TnxSqlBooleanLiteral>(factor.get());
      literal->Value = Variant(Kind == nxSqlIsTrue);
      factor->SetLiteral(std::move(literal));
    }
    term->AddFactor(std::move(factor));
    expression->AddTerm(std::move(term));
    FKeyValue = std::move(expression);
  }
  value = FKeyValue.get();
  return true;
}

bool TnxSqlCPIs::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  return Tested->CollectColumnsOfTable(tableName, names);
}

void TnxSqlCPIs::Clear() {
  Tested.reset();
  FKeyValue.reset();
  FField = nullptr;
}

bool TnxSqlCPIs::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Tested->DependsOnTable(context, table);
}

void TnxSqlCPIs::Evaluate(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FCached;
    return;
  }
  if (FFieldNullMode) {
    if (!FField) EnterFieldNullMode(context);
    if (FField) {
      value = Variant(FField->IsNull() != Negated);
      return;
    }
  }
  if (!FBound) Bind(context);
  if (Kind == nxSqlIsNull) {
    value = Variant(Tested->HasNullOperand(context) != Negated);
    return;
  }
  Variant v;
  Tested->GetValue(context, v);
  const bool isNull = v.IsNull() || v.IsEmpty();
  bool holds;
  switch (Kind) {
    case nxSqlIsTrue: holds = !isNull && v.AsBoolean(); break;
    case nxSqlIsFalse: holds = !isNull && !v.AsBoolean(); break;
    default: holds = isNull; break;
  }
  value = Variant(holds != Negated);
}

bool TnxSqlCPIs::CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) {
  TnxSqlFieldProxy* field = nullptr;
  bool direct = false;
  return IsColumnOf(context, Tested.get(), table, false, field, direct);
}

bool TnxSqlCPIs::UsesOuterReference(TnxSqlContext* context) {
  return Tested->HasOuterReference(context);
}

bool TnxSqlCPIs::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return Tested->IsRowIndependent(context, columnsAllowed);
}

bool TnxSqlCPIs::IsValidCheckCondition() {
  try {
    TnxSqlContext context(nullptr, 0.0);
    Bind(&context);
    FBound = false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TnxSqlCPIs::ReferencesTable(std::string_view tableName) {
  return Tested->ReferencesTable(tableName);
}

bool TnxSqlCPIs::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Tested->ReferencesColumn(tableName, columnName);
}

bool TnxSqlCPIs::DependsOnContext() { return Tested->DependsOnContext(); }

bool TnxSqlCPIs::Simplify() { return Tested->Simplify(); }

void TnxSqlCPIs::ResetBinding() {
  TnxSqlCP::ResetBinding();
  FField = nullptr;
  Tested->ResetBinding();
}

void TnxSqlCPIs::PrepareFilter(TnxSqlContext* context) {
  Tested->GetFieldType(context);
  Bind(context);
}

bool TnxSqlCPIs::SetColumnName(std::string_view tableName, std::string_view columnName) {
  return Tested->SetColumnName(tableName, columnName);
}

// ------------------------------------------------- sub-query predicates

TnxSqlCPSubqueryBase::~TnxSqlCPSubqueryBase() = default;

TnxSqlRootNode* TnxSqlCPSubqueryBase::SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery) {
  Subquery = std::move(subquery);
  return Subquery.get();
}

void TnxSqlCPSubqueryBase::Clear() { Subquery.reset(); }

bool TnxSqlCPSubqueryBase::DependsOnTable(TnxSqlContext*, TnxSqlTableProxy*) { return false; }

namespace {

// A table expression more than one query block: a set operation or a join.
TnxSqlTableExp* CompoundQueryOf(TnxSqlRootNode* subquery) {
  auto* expression = dynamic_cast<TnxSqlTableExp*>(subquery);
  return expression && !expression->SimpleSelect() ? expression : nullptr;
}

}  // namespace

bool TnxSqlCPSubqueryBase::UsesOuterReference(TnxSqlContext* context) {
  if (TnxSqlTableExp* compound = CompoundQueryOf(Subquery.get()))
    return compound->IsCorrelated(context);
  return Subquery && SubqueryOps().IsCorrelated(context);
}

bool TnxSqlCPSubqueryBase::ReferencesTable(std::string_view tableName) {
  return Subquery && Subquery->ReferencesTable(tableName);
}

bool TnxSqlCPSubqueryBase::ReferencesColumn(std::string_view tableName,
                                            std::string_view columnName) {
  return Subquery && Subquery->ReferencesColumn(tableName, columnName);
}

bool TnxSqlCPSubqueryBase::DependsOnContext() { return Subquery && Subquery->DependsOnContext(); }

bool TnxSqlCPSubqueryBase::Simplify() { return Subquery && Subquery->Simplify(); }

void TnxSqlCPSubqueryBase::ResetBinding() {
  TnxSqlCP::ResetBinding();
  if (Subquery) Subquery->Unprepare();
}

void TnxSqlCPSubqueryBase::PrepareFilter(TnxSqlContext* context) { Bind(context); }

InxSqlSubquery& TnxSqlCPSubqueryBase::SubqueryOps() const {
  // Kept only when the node answers itself (not through a table
  // expression's query block, which may change under it).
  if (InxSqlSubquery* ops = FOps.Of(Subquery.get())) return *ops;
  return SubqueryOpsOf(Subquery.get());
}

std::u16string TnxSqlCPSubqueryBase::SubqueryText() const { return Text(Subquery.get()); }

void TnxSqlCPExists::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPExists>(source);
  Subquery = CloneUnder(other.Subquery, this);
}

bool TnxSqlCPExists::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPExists>(other);
  return o && NodesEqual(Subquery.get(), o->Subquery.get());
}

void TnxSqlCPExists::LoadFromStream(TnxSqlPSMReader& reader) {
  Subquery = ReadSubquery(reader, this, true);
}

void TnxSqlCPExists::SaveToStream(TnxSqlPSMWriter& writer) const { writer.WriteNode(*Subquery); }

std::u16string TnxSqlCPExists::GetSqlText() const {
  return u" EXISTS (" + SubqueryText() + u")";
}

void TnxSqlCPExists::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  if (Subquery) Subquery->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlCPExists::Evaluate(TnxSqlContext* context, Variant& value) {
  if (!FBound) Bind(context);
  value = Variant(SubqueryOps().EvaluateExists(context));
}

bool TnxSqlCPExists::IsValidCheckCondition() {
  TnxSqlContext context(nullptr, 0.0);
  try {
    Subquery->Prepare(true, &context);
  } catch (const std::exception&) {
    return false;
  }
  bool valid = false;
  try {
    valid = !SubqueryOps().IsCorrelated(&context);
  } catch (const std::exception&) {
  }
  Subquery->Unprepare();
  return valid;
}

bool TnxSqlCPExists::IsCostly() {
  try {
    TnxSqlContext context(nullptr, 0.0);
    return UsesOuterReference(&context);
  } catch (const std::exception&) {
    return true;
  }
}

void TnxSqlCPUnique::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPUnique>(source);
  Subquery = CloneUnder(other.Subquery, this);
}

bool TnxSqlCPUnique::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPUnique>(other);
  return o && NodesEqual(Subquery.get(), o->Subquery.get());
}

void TnxSqlCPUnique::LoadFromStream(TnxSqlPSMReader& reader) {
  Subquery = ReadSubquery(reader, this, false);
}

void TnxSqlCPUnique::SaveToStream(TnxSqlPSMWriter& writer) const { writer.WriteNode(*Subquery); }

std::u16string TnxSqlCPUnique::GetSqlText() const {
  return u" UNIQUE (" + SubqueryText() + u")";
}

void TnxSqlCPUnique::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  if (Subquery) Subquery->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlCPUnique::Evaluate(TnxSqlContext* context, Variant& value) {
  if (!FBound) Bind(context);
  // A set operation or a join answers from its combined rows.
  if (TnxSqlTableExp* compound = CompoundQueryOf(Subquery.get())) {
    value = Variant(compound->IsUnique(context));
    return;
  }
  value = Variant(SubqueryOps().EvaluateUnique(context));
}

TnxSqlCPMatch::~TnxSqlCPMatch() = default;

TnxSqlSimpleExpression* TnxSqlCPMatch::SetTested(std::unique_ptr<TnxSqlSimpleExpression> e) {
  Tested = std::move(e);
  return Tested.get();
}

void TnxSqlCPMatch::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPMatch>(source);
  Kind = other.Kind;
  Unique = other.Unique;
  Tested = CloneUnder(other.Tested, this);
  Subquery = CloneUnder(other.Subquery, this);
}

bool TnxSqlCPMatch::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPMatch>(other);
  return o && o->Kind == Kind && o->Unique == Unique && NodesEqual(Tested.get(), o->Tested.get()) &&
         NodesEqual(Subquery.get(), o->Subquery.get());
}

void TnxSqlCPMatch::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  const int32_t kind = reader.ReadInteger();
  if (kind < nxSqlMatchPlain || kind > nxSqlMatchFull) TnxSqlPSMReader::RaiseIncompatible();
  Kind = kind;
  Unique = reader.ReadBoolean();
  Tested = reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this);
  Subquery = ReadOptionalSubquery(reader, this);
}

void TnxSqlCPMatch::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteBoolean(Unique);
  writer.WriteOptionalNode(Tested.get());
  writer.WriteOptionalNode(Subquery.get());
}

std::u16string TnxSqlCPMatch::GetSqlText() const {
  std::u16string text = Text(Tested.get()) + u" MATCH";
  if (Unique) text += u" UNIQUE";
  if (Kind == nxSqlMatchPartial) text += u" PARTIAL";
  else if (Kind == nxSqlMatchFull) text += u" FULL";
  return text + u"(" + SubqueryText() + u")";
}

void TnxSqlCPMatch::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                              bool enterQueries) {
  callback(userData, this, data);
  if (Tested) Tested->EnumNodes(callback, userData, data, enterQueries);
  if (Subquery) Subquery->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlCPMatch::Bind(TnxSqlContext* context) {
  if (Tested) Tested->GetFieldType(context);
  SubqueryOps().OpenAsSubquery(context, false);
  FBound = true;
}

void TnxSqlCPMatch::Clear() {
  Tested.reset();
  Subquery.reset();
}

bool TnxSqlCPMatch::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Tested && Tested->DependsOnTable(context, table);
}

void TnxSqlCPMatch::Evaluate(TnxSqlContext* context, Variant& value) {
  if (!FBound) Bind(context);
  Variant v;
  if (Tested) Tested->GetValue(context, v);
  value = Variant(SubqueryOps().MatchValue(context, v, Unique));
}

bool TnxSqlCPMatch::ReferencesTable(std::string_view tableName) {
  return (Tested && Tested->ReferencesTable(tableName)) ||
         TnxSqlCPSubqueryBase::ReferencesTable(tableName);
}

bool TnxSqlCPMatch::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return (Tested && Tested->ReferencesColumn(tableName, columnName)) ||
         TnxSqlCPSubqueryBase::ReferencesColumn(tableName, columnName);
}

bool TnxSqlCPMatch::DependsOnContext() {
  return (Tested && Tested->DependsOnContext()) || TnxSqlCPSubqueryBase::DependsOnContext();
}

bool TnxSqlCPMatch::Simplify() {
  return (Tested && Tested->Simplify()) || TnxSqlCPSubqueryBase::Simplify();
}

void TnxSqlCPMatch::ResetBinding() {
  if (Tested) Tested->ResetBinding();
  TnxSqlCPSubqueryBase::ResetBinding();
}

}  // namespace nx
