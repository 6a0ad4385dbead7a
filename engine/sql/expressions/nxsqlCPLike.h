// LIKE: the compiled pattern and the predicate tested [NOT] LIKE pattern
// [ESCAPE escape] [IGNORE CASE].
//
// A pattern is compiled once into a fixed prefix, a fixed suffix and the
// segments between its '%' signs, each with a mask of its '_' positions,
// so that matching is two anchored comparisons and one forward search per
// segment, never a backtrack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxllClasses.h"
#include "nxsqlCP.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlValues.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlFieldProxy;
class TnxSqlTableProxy;

class TnxSqlLikePattern : public TnxObject {
public:
  // Escape: the pattern's escape character, if any. Escapes are read left
  // to right: the escape character makes the character after it literal
  // (itself included); one at the very end stands for itself. With
  // IgnoreCase the literal characters are upper-cased by the locale (the
  // system default without one) after the escapes are read.
  TnxSqlLikePattern(std::u16string_view pattern, const TnxLocaleDescriptor* locale,
                    std::optional<char16_t> escape, bool ignoreCase);

  // The value as wide text, upper-cased by the locale only with IGNORE
  // CASE, without its blanks at both ends when asked and something else
  // remains. "Type mismatch" for a byte or byte-array value.
  bool MatchValue(const Variant& value, const TnxLocaleDescriptor* locale,
                  bool trimBlanks = false) const;
  // A text read where it is stored, as MatchValue matches the Variant the
  // column would give; nothing when only that Variant can answer.
  std::optional<bool> MatchStored(const TnxSqlText& text, const TnxLocaleDescriptor* locale,
                                  bool trimBlanks) const;
  // Text already folded as the pattern expects.
  bool Match(const char16_t* text, int32_t length) const;

  bool IgnoreCase() const noexcept { return FIgnoreCase; }
  bool MatchesAll() const noexcept { return FMatchAll; }
  // A run of ASCII characters other than '_' and NUL, then only '%'
  // signs, matched with case: the run's bytes, found once when the pattern
  // is compiled; empty for any other pattern.
  std::string_view StoredPrefix() const noexcept { return FStoredPrefix; }

private:
  // A fixed run of the pattern; Mask is empty when the run holds no '_',
  // else it has a '_' wherever any character matches. Narrow is the text
  // as bytes when the whole pattern is ASCII.
  struct TPiece {
    std::u16string Text;
    std::u16string Mask;
    std::string Narrow;
    int32_t Length() const noexcept { return int32_t(Text.size()); }
    template <class TView>
    TView View() const noexcept;
    template <class TView>
    bool MatchAt(TView text, size_t index) const noexcept;
    // The position after the first occurrence in Text[Start .. Limit), else -1.
    template <class TView>
    int32_t FindIn(TView text, size_t limit, size_t start) const noexcept;
  };

  template <class TView>
  bool MatchText(TView text) const noexcept;
  bool AsciiPrefixOnly(std::string& prefix) const;

  TPiece FPrefix;
  TPiece FSuffix;
  std::vector<TPiece> FSegments;
  bool FExactLength = false;  // no '%' at all
  bool FMatchAll = false;     // only '%' signs
  bool FIgnoreCase = false;
  // Every literal character is ASCII: an 8-bit text of a single-byte code
  // page matches as its bytes, unconverted.
  bool FAscii = false;
  std::string FStoredPrefix;
};

// tested [NOT] LIKE pattern [ESCAPE escape] [IGNORE CASE]. A NULL tested
// value, pattern or escape gives NULL. A CHAR value (padded) loses its
// blanks at both ends before it is matched, unless it holds only blanks.
class TnxSqlCPLike : public TnxSqlCP {
  NX_SQL_NODE_CLASS(TnxSqlCPLike, "TnxSqlCPLike")
  using TnxSqlCP::TnxSqlCP;
  ~TnxSqlCPLike() override;

  std::unique_ptr<TnxSqlSimpleExpression> Escape;  // nil without ESCAPE
  bool IgnoreCase = false;
  bool Negated = false;
  std::unique_ptr<TnxSqlSimpleExpression> Tested;
  std::unique_ptr<TnxSqlSimpleExpression> Pattern;
  TnxSqlSimpleExpression* SetTested(std::unique_ptr<TnxSqlSimpleExpression> expression);
  TnxSqlSimpleExpression* SetPattern(std::unique_ptr<TnxSqlSimpleExpression> expression);
  TnxSqlSimpleExpression* SetEscape(std::unique_ptr<TnxSqlSimpleExpression> expression);

  // --- node
  void CheckConstant(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBoolean; }
  int32_t GetSize(TnxSqlContext*) override { return 1; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Escape (optional node), IGNORE CASE (Boolean), NOT (Boolean), pattern
  // (node), tested (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  // --- predicate
  // Character types take the pattern as their own type, BLOBs as a null
  // string; any other type: "The LIKE operator cannot be applied to
  // columns of type %s".
  void Bind(TnxSqlContext* context) override;
  // A constant pattern without ESCAPE and '_' on a column of Table that is
  // not padded (CHAR): a prefix match for 'abc%...' (operator 7, 8 when
  // negated), an equality for a pattern without '%' (1, or 6 when negated).
  bool GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                      bool& nullRelation, bool& exact, TnxSqlNode*& value, TnxSqlRelOp& op,
                      TnxSqlFieldProxy*& field) override;
  // The constant pattern is its prefix and one '%' after it ('abc%': no
  // other '%', no '_', no ESCAPE): that prefix.
  bool PrefixOnlyPattern(TnxSqlContext* context, std::u16string& prefix);
  bool RestrictsColumnOfTable(std::string_view tableName) override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  void Clear() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  std::string GetColumnName(bool) override { return "LIKE"; }
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  TnxSqlTruth EvaluateTruth(TnxSqlContext* context) override;
  // As GetKeyRelation offers a prefix range.
  bool CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table,
                      std::string& fieldName) override;
  bool UsesOuterReference(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool IsValidCheckCondition() override { return true; }
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  // All but a constant prefix pattern ('abc%...' without ESCAPE and '_').
  bool IsCostly() override;
  // The operands' own step; else UPPER(x) LIKE p becomes x LIKE p IGNORE
  // CASE when that answers the same (p upper-case already, or IGNORE CASE
  // given).
  bool Simplify() override;
  void ResetBinding() override;
  void PrepareFilter(TnxSqlContext* context) override;
  bool SetColumnName(std::string_view tableName, std::string_view columnName) override;
  // Bound with the tested column read where it is stored.
  bool ReadsTestedInPlace() const noexcept { return FTestedText != nullptr; }
  // A fixed ASCII prefix pattern on a host record's 8-bit text field of a
  // code page that keeps ASCII, its trailing blanks kept.
  bool GetHostPrefixTest(TnxSqlContext* context, TnxSqlStoredPrefixTest& test) override;

private:
  // The constant pattern's text when there is no ESCAPE, else false.
  bool ConstantPatternText(TnxSqlContext* context, std::u16string& text);
  // The text holds no '_' and its first '%' comes after its first
  // character.
  static bool IsPrefixPattern(std::u16string_view text);
  // The compiled pattern of the current row; nil for a NULL pattern or
  // escape.
  const TnxSqlLikePattern* CompiledPattern(TnxSqlContext* context);
  // The current row's answer, bound and not constant.
  TnxSqlTruth RowTruth(TnxSqlContext* context);
  // The compiled pattern's stored prefix against a null-terminated 8-bit
  // text read where it is stored: its bytes compared, no text made; false
  // when the text is another kind and MatchStored answers.
  bool StoredPrefixTruth(TnxSqlTruth& truth);
  TnxSqlTruth RowTruthThroughValue(TnxSqlContext* context);

  std::unique_ptr<TnxSqlLikePattern> FCompiled;
  // The tested column read in place; nil when it is read as a Variant.
  std::unique_ptr<TnxSqlTextEval> FTestedText;
  // The pattern and the escape are the same for every row: the compiled
  // pattern (or their NULL) is kept.
  bool FPatternFixed = false;
  bool FPatternIsNull = false;
  std::unique_ptr<TnxSqlSimpleExpression> FKeyValue;
  const TnxLocaleDescriptor* FLocale = nullptr;
  bool FTrim = false;
  // The resolved code page StoredPrefixTruth last found to keep ASCII.
  uint32_t FAsciiCodePage = UINT32_MAX;
};

}  // namespace nx
