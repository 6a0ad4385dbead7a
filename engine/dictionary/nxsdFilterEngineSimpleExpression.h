// The simple-expression filter: the filter-expression byte code that the
// dataset components make from a dataset's Filter text, interpreted on each
// record.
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
//
// The buffer may come from a table file or a stream: it is checked before
// any engine uses it, and the interpreter checks every offset again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "nxllTypes.h"
#include "nxsdFieldsSource.h"
#include "nxsdFilterDescriptorBase.h"
#include "nxsdFilterEngineBase.h"

namespace nx {

// One filter-expression buffer.
using TnxCANExpr = TnxDynByteArray;

inline constexpr size_t nxCANHeaderSize = 10;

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
// gives; it bounds the interpreter's recursion).
inline constexpr int32_t nxCANMaxDepth = 1000;

// True when the Size bytes at Data hold an empty expression (a total size
// of 0) or a well-formed one: a total size that the bytes hold, area starts
// inside it, and from the root a tree (no node reached twice, no deeper
// than nxCANMaxDepth) whose nodes, words and literals all lie inside the
// total size, whose constants are as long as their types need and whose
// field names end inside it.
bool nxIsValidFilterExpression(const uint8_t* data, size_t size) noexcept;

// The value of the root node of a valid, non-empty expression for Record.
// A node or literal outside the buffer raises EnxBaseFilterEngineException
// 15498.
bool nxEvaluateFilterExpression(const TnxCANExpr& expression, InxFieldsSource* fieldsSource,
                                const void* record);

// ------------------------------------------------------------ descriptors

class TnxBaseSimpleExpressionFilterDescriptor : public TnxBaseFilterDescriptor {
  NX_PERSISTENT_CLASS(TnxBaseSimpleExpressionFilterDescriptor,
                      "TnxBaseSimpleExpressionFilterDescriptor")
  using TException = EnxSimpleExpressionFilterDescriptorException;
};

// Stream block after the class name: a version byte (1 without text, 2
// with); the 16-bit expression size and the expression; version 2: the
// 16-bit text length and the 8-bit text.
class TnxSimpleExpressionFilterDescriptor : public TnxBaseSimpleExpressionFilterDescriptor {
  NX_PERSISTENT_CLASS(TnxSimpleExpressionFilterDescriptor,
                      "TnxSimpleExpressionFilterDescriptor")

  // A malformed expression raises 15498.
  explicit TnxSimpleExpressionFilterDescriptor(TnxCANExpr expression = {},
                                               std::string text = {});
  // Copies as many of the BufferSize bytes at Buffer as the header's total
  // size says; no buffer or a total size of 0 gives the empty expression.
  // 15498 when the bytes do not hold a well-formed expression.
  static std::unique_ptr<TnxSimpleExpressionFilterDescriptor> CreateFromExpression(
      const void* buffer, size_t bufferSize);
  // 15498 for a version other than 1 or 2, a stream that ends early or a
  // malformed expression.
  static std::unique_ptr<TnxBaseRegisterableDescriptor> CreateInstanceFromStream(
      TStream& stream);

  // 9986 without writing when the text is longer than 65535 bytes.
  TnxErrorCode WriteToStream(TStream& stream) const override;

  const TnxCANExpr& Expression() const noexcept { return FExpression; }
  // The filter's source text (optional).
  const std::string& Text() const noexcept { return FText; }
  void SetText(std::string text) { FText = std::move(text); }

private:
  TnxCANExpr FExpression;
  std::string FText;
};

// ---------------------------------------------------------------- engines

class TnxBaseSimpleExpressionFilterEngine : public TnxBaseFilterEngine {
  NX_PERSISTENT_CLASS(TnxBaseSimpleExpressionFilterEngine,
                      "TnxBaseSimpleExpressionFilterEngine")
  using TnxBaseFilterEngine::TnxBaseFilterEngine;
};

class TnxSimpleExpressionFilterEngine : public TnxBaseSimpleExpressionFilterEngine {
  NX_PERSISTENT_CLASS(TnxSimpleExpressionFilterEngine, "TnxSimpleExpressionFilterEngine")

  // Copies the descriptor's expression (none without a simple-expression
  // descriptor).
  TnxSimpleExpressionFilterEngine(const TnxBaseFilterDescriptor* descriptor,
                                  InxFieldsSource* fieldsSource);

  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override;
  // True when inactive or the expression is empty; otherwise the value of
  // the root node.
  bool Evaluate(const void* record) override;

  const TnxCANExpr& Expression() const noexcept { return FExpression; }

private:
  TnxCANExpr FExpression;
  std::string FText;
};

}  // namespace nx
