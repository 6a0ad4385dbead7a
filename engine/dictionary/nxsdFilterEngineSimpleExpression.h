// The simple-expression filter: the filter-expression byte code that the
// dataset components make from a dataset's Filter text, interpreted on each
// record.
//
// The buffer format, with its node classes, operators and constant types,
// is the datasets' filter byte code (DBCommon.h). The buffer may come from a table file or a stream: it is checked before
// any engine uses it, and the interpreter checks every offset again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "DBCommon.h"
#include "nxllTypes.h"
#include "nxsdFieldsSource.h"
#include "nxsdFilterDescriptorBase.h"
#include "nxsdFilterEngineBase.h"

namespace nx {

// One filter-expression buffer.
using TnxCANExpr = TnxDynByteArray;
static_assert(std::is_same_v<TnxCANExpr, TExprData>);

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
