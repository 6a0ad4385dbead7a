// The filter-expression byte code of the datasets: its format (one
// definition, read by the engine's interpreter), the builder of node trees
// (TFilterExpr) and the parser of a dataset's Filter text (TExprParser).
//
// Buffer layout (little-endian): a header of five 16-bit words -- version,
// total size, node count, node area start, literal area start -- then the
// nodes and the literals. Node offsets count from the node area start,
// literal offsets from the literal area start; the root node is at node
// offset 0. A node is its class and its operator (32 bits each) and then
// 16-bit words:
//   1 unary     operand node
//   2 binary    operand 1 node, operand 2 node
//   3 compare   ignore-case flag, partial length, operand 1, operand 2
//   4 field     field number (from 1), field-name literal (zero-ended)
//   5 constant  data type, size in bytes, value literal
//   7 continue  a value; true when it is not 0
#ifndef NX_PLATFORM_DBCOMMON_H
#define NX_PLATFORM_DBCOMMON_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DB.h"
#include "Variant.h"

namespace nx {

inline constexpr size_t nxCANHeaderSize = 10;
inline constexpr uint16_t nxCANExprVersion = 1;

// Node classes.
inline constexpr uint32_t nxCANNodeUnary = 1;
inline constexpr uint32_t nxCANNodeBinary = 2;
inline constexpr uint32_t nxCANNodeCompare = 3;
inline constexpr uint32_t nxCANNodeField = 4;
inline constexpr uint32_t nxCANNodeConst = 5;
inline constexpr uint32_t nxCANNodeContinue = 7;

// Operators the interpreter evaluates; any other evaluates to False.
inline constexpr uint32_t nxCANIsBlank = 1;
inline constexpr uint32_t nxCANNotBlank = 2;
inline constexpr uint32_t nxCANEq = 3;
inline constexpr uint32_t nxCANNe = 4;
inline constexpr uint32_t nxCANGt = 5;
inline constexpr uint32_t nxCANLt = 6;
inline constexpr uint32_t nxCANGe = 7;
inline constexpr uint32_t nxCANLe = 8;
inline constexpr uint32_t nxCANNot = 9;
inline constexpr uint32_t nxCANAnd = 10;
inline constexpr uint32_t nxCANOr = 11;
inline constexpr uint32_t nxCANLike = 30;

// Data types of constants; other types compare as raw bytes.
inline constexpr uint16_t nxCANZString = 1;   // zero-ended 8-bit text
inline constexpr uint16_t nxCANDate = 2;      // 32-bit day, 1 Jan 0001 = 1
inline constexpr uint16_t nxCANBoolean = 4;   // 16-bit, non-zero = True
inline constexpr uint16_t nxCANInt16 = 5;
inline constexpr uint16_t nxCANInt32 = 6;
inline constexpr uint16_t nxCANFloat = 7;     // 8-byte floating point
inline constexpr uint16_t nxCANTime = 10;     // 32-bit milliseconds of the day
inline constexpr uint16_t nxCANTimeStamp = 11;  // 8-byte: day * 86400000 + ms
inline constexpr uint16_t nxCANUInt16 = 12;
inline constexpr uint16_t nxCANUInt32 = 13;
inline constexpr uint16_t nxCANFloat10 = 14;  // 10-byte floating point
inline constexpr uint16_t nxCANInt64 = 18;

// The deepest nesting of nodes accepted (far beyond what a filter text
// gives; it bounds the interpreter's recursion). The root is at depth 0.
inline constexpr int32_t nxCANMaxDepth = 1000;

// One filter-expression buffer.
using TExprData = std::vector<uint8_t>;

// The texts of the parser's and builder's failures (EDatabaseError). Each
// ends with the place: the 1-based character position in the text.
inline constexpr const char* SExprTermination =
    "Filter expression incorrectly terminated at position %d";
inline constexpr const char* SExprStringError = "Unterminated string constant at position %d";
inline constexpr const char* SExprNameError = "Unterminated field name at position %d";
inline constexpr const char* SExprInvalidChar =
    "Invalid filter expression character: '%s' at position %d";
inline constexpr const char* SExprExpected = "Expression expected but %s found at position %d";
inline constexpr const char* SExprNoRParen = "')' expected but %s found at position %d";
inline constexpr const char* SExprNoComparison =
    "Comparison expected but %s found at position %d";
inline constexpr const char* SExprFieldNotFound = "Field '%s' not found at position %d";
inline constexpr const char* SExprBadField =
    "Field '%s' cannot be used in a filter expression at position %d";
inline constexpr const char* SExprNoArith =
    "Arithmetic in filter expressions not supported at position %d";
inline constexpr const char* SExprNoFunction =
    "Function '%s' in filter expressions not supported at position %d";
inline constexpr const char* SExprNoIn = "IN in filter expressions not supported at position %d";
inline constexpr const char* SExprBadLike =
    "LIKE supports only a pattern of the form '%%text%%' at position %d";
inline constexpr const char* SExprBadNullTest =
    "NULL only allowed with '=', '<>' and IS at position %d";
inline constexpr const char* SExprBadConst =
    "Constant '%s' is not a valid value for field '%s' at position %d";
inline constexpr const char* SExprTooDeep = "Filter expression nested too deeply at position %d";
inline constexpr const char* SExprTooLong = "Filter expression too long";
inline constexpr const char* SExprNothing = "nothing";

// Builds a node tree and writes it as byte code. Nodes belong to the
// builder. Constants given for a field take the field's type, in the forms
// the interpreter reads.
class TFilterExpr {
public:
  struct TExprNode {
    uint32_t Class = 0;
    uint32_t Op = 0;
    TExprNode* Left = nullptr;   // unary, binary and compare operands
    TExprNode* Right = nullptr;
    bool CaseInsensitive = false;  // compare
    uint16_t PartialLength = 0;    // compare
    int32_t FieldNo = 0;           // field
    std::string FieldName;         // field
    uint16_t DataType = 0;         // constant
    std::vector<uint8_t> Data;     // constant
    int32_t Height = 0;            // levels of nodes below this one
    bool IsText = false;           // a text field or text constant
  };

  // Options: foCaseInsensitive marks every comparison to ignore case;
  // foNoPartialCompare turns off the trailing "*" of the parser.
  explicit TFilterExpr(TFilterOptions options = 0) : FOptions(options) {}
  TFilterOptions Options() const noexcept { return FOptions; }

  // A field of a dataset; EDatabaseError for a field the interpreter
  // cannot read (not a data field, BLOB, byte array...). Position is the
  // place named in a failure.
  TExprNode* NewFieldNode(const TField& field, int32_t position = 0);
  // A constant of the field's type from Value; Null or Empty cannot be a
  // constant. EDatabaseError when the value does not convert.
  TExprNode* NewFieldConstNode(const TField& field, const Variant& value, int32_t position = 0);
  // A constant of the value's own kind: integers 32 or 64 bits, floating
  // point, Boolean, dates as time stamps, the rest as text.
  TExprNode* NewConstNode(const Variant& value);
  // A comparison (nxCANEq ... nxCANLe, nxCANLike) of two operands, with the
  // builder's case option.
  TExprNode* NewCompareNode(uint32_t op, TExprNode* left, TExprNode* right, int32_t position = 0);
  // Field op Value; a Null or Empty value gives the is-blank test (for
  // nxCANNe the not-blank test).
  TExprNode* NewCompareNode(const TField& field, uint32_t op, const Variant& value,
                            int32_t position = 0);
  // nxCANAnd, nxCANOr.
  TExprNode* NewBinaryNode(uint32_t op, TExprNode* left, TExprNode* right, int32_t position = 0);
  // nxCANNot, nxCANIsBlank, nxCANNotBlank.
  TExprNode* NewUnaryNode(uint32_t op, TExprNode* operand, int32_t position = 0);
  // Marks a comparison of text as a prefix match: the constant's length
  // (without its zero) is the partial length. Nothing for other nodes.
  static void MarkPartial(TExprNode* compare);

  // The byte code of the tree under Root; EDatabaseError SExprTooLong when
  // it exceeds the 16-bit offsets.
  TExprData GetFilterData(const TExprNode* root) const;

private:
  TExprNode* Add(TExprNode node, int32_t position);

  TFilterOptions FOptions;
  std::vector<std::unique_ptr<TExprNode>> FNodes;
};

// The search expression of Locate and Lookup over Fields: one comparison
// "field = value" per field, each joined to the previous ones with AND
// (the new comparison on the left); a Null or Empty value gives the
// is-blank test. Values is a Variant array with one element per field
// (taken from its low bound on), or one value for one field (an array then
// gives its first element). The comparisons ignore case with
// loCaseInsensitive; with loPartialKey the last one matches a prefix. A
// "*" in a value is an ordinary character.
TExprData BuildSearchExpression(const std::vector<const TField*>& fields, const Variant& values,
                                TLocateOptions options);

// Parses a Filter text against a dataset's fields into byte code.
// Syntax: conditions joined by AND and OR (AND binds tighter), NOT,
// brackets; a condition is a comparison (=, <>, <, >, <=, >=) of two
// operands, "operand IS [NOT] NULL", "field = NULL" / "field <> NULL",
// "operand LIKE '%text%'" (a contains test) or a Boolean field alone.
// Operands: field names, bare or in [brackets]; texts in single quotes (a
// doubled quote inside); numbers (a point as decimal separator); TRUE and
// FALSE. A text ending in "*" compared with = or <> matches as a prefix
// unless foNoPartialCompare. A constant compared with a field takes the
// field's type (dates and times read through FormatSettings). Functions,
// arithmetic and IN are refused: the interpreter cannot evaluate them.
class TExprParser {
public:
  // Parses at once; EDatabaseError naming the place for a text that does
  // not parse or cannot be evaluated.
  TExprParser(const TDataSet& dataSet, std::string_view text, TFilterOptions options = 0);

  const TExprData& FilterData() const noexcept { return FFilterData; }
  size_t DataSize() const noexcept { return FFilterData.size(); }

private:
  TExprData FFilterData;
};

// ---------------------------------------------------------------------------
// What a provider reads from a statement's text. Comments ("--", "//",
// "/* */"), literals in single quotes and names in double quotes or
// [brackets] are understood; anything else is a word or a sign.

// The one table a SELECT reads FROM (no join, no list, no sub-query), the
// table of UPDATE, DELETE [FROM] and INSERT INTO; "" otherwise. A quoted
// name comes without its quotes.
std::string GetTableNameFromSQL(std::string_view sql);

// The order of the statement's top-level ORDER BY as an unnamed index
// definition over those fields (a column number names the dataset's field
// at that position; DESC fields also go to DescFields); nullptr without
// ORDER BY or when an item is not a plain field.
std::unique_ptr<TIndexDef> GetIndexForOrderBy(std::string_view sql, const TDataSet& dataSet);

}  // namespace nx

#endif  // NX_PLATFORM_DBCOMMON_H
