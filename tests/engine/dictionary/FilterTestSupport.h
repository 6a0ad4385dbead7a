// Test doubles for the filter tests and the filter fuzz target: a fields
// source over a small record layout of its own (fields packed, one null
// byte per field after them) and a builder that assembles filter-expression
// byte code by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nxsdDataDictionaryField.h"
#include "nxsdFieldsSource.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdFilterEngineSimpleExpression.h"

namespace nx::test {

using TBytes = std::vector<uint8_t>;

// Copies the value's object representation, so the bytes are in the host's order: on a
// little-endian host int32_t 1 becomes 01 00 00 00. T has to be trivially copyable.
template <class T>
TBytes BytesOf(T value) {
  TBytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// ------------------------------------------------------------ the source

class TTestField : public InxFieldInfo {
public:
  TTestField(std::string name, TnxFieldType type, int32_t units, int32_t length, int32_t offset)
      : Name(std::move(name)), Type(type), Units(units), Length(length), Offset(offset) {}

  // The count is a constant because the field is an element of the source's vector and lives and
  // dies with it; releasing it must not free anything.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }
  TnxFieldType GetType() override { return Type; }
  int32_t GetUnits() override { return Units; }
  int32_t GetDecimals() override { return 0; }
  TnxLocaleDescriptor* GetLocale() override { return nullptr; }

  std::string Name;
  TnxFieldType Type;
  int32_t Units;
  int32_t Length;
  int32_t Offset;
};

// Record: the fields' bytes in order, then one byte per field, non-zero
// for null. Counts the references filters take on it.
class TTestFieldsSource : public InxFieldsSource {
public:
  // Counts but never deletes at zero: the test owns the source and can read Refs to see whether a
  // filter gave back what it took.
  int32_t AddRef() noexcept override { return ++Refs; }
  int32_t Release() noexcept override { return --Refs; }

  // Adds a field of Length bytes and answers its index.
  int32_t Add(std::string name, TnxFieldType type, int32_t units, int32_t length) {
    // The new field starts where the data ended so far. Fields of 4 and 11 bytes get offsets 0 and
    // 4, DataLength becomes 15, the null bytes sit at 15 and 16 and a record has 17 bytes. Add all
    // fields before making records, since each further field moves the null bytes, and before
    // keeping a GetFieldInterface pointer, since the vector may reallocate.
    Fields.emplace_back(std::move(name), type, units, length, DataLength);
    DataLength += length;
    return static_cast<int32_t>(Fields.size()) - 1;
  }
  size_t RecordLength() const { return size_t(DataLength) + Fields.size(); }
  TBytes NewRecord() const { return TBytes(RecordLength(), 0); }

  void SetNull(TBytes& record, int32_t index, bool isNull) const {
    record[size_t(DataLength) + size_t(index)] = isNull ? 1 : 0;
  }
  // Writes from the start of the field and leaves the rest of it, and its null byte, as they were.
  // An unknown index throws from at(), a value that is too long throws before anything is copied.
  void SetBytes(TBytes& record, int32_t index, const TBytes& bytes) const {
    const TTestField& f = Fields.at(size_t(index));
    if (bytes.size() > size_t(f.Length)) throw std::length_error("value longer than its field");
    std::memcpy(record.data() + f.Offset, bytes.data(), bytes.size());
  }

  // Fails only for an index out of range. Without a record it still succeeds, reporting the type
  // and units with a null value and no data.
  bool GetFieldDataInfo(int32_t fieldIndex, const void* record, uint16_t& fieldType,
                        uint16_t& units, bool& isNull, const uint8_t*& data) override {
    if (fieldIndex < 0 || fieldIndex >= FieldCount()) return false;
    const TTestField& f = Fields[size_t(fieldIndex)];
    const auto* bytes = static_cast<const uint8_t*>(record);
    fieldType = f.Type;
    units = static_cast<uint16_t>(f.Units);
    isNull = !bytes || bytes[size_t(DataLength) + size_t(fieldIndex)] != 0;
    data = bytes ? bytes + f.Offset : nullptr;
    // A short string keeps its length in its first byte. For 03 'a' 'b' 'c' the units become 3,
    // not the declared size, and data points at the 'a'.
    if (f.Type == nxtShortString && bytes) {
      units = bytes[f.Offset];
      data = bytes + f.Offset + 1;
    }
    return true;
  }
  void GetFieldValue(const void* record, int32_t fieldIndex, Variant& value) override {
    // Doesn't look at the record: it logs the request and answers ten times the index, so field 3
    // gives 30 and a test can tell which field was asked for.
    ValueRequests.push_back({record, fieldIndex});
    value = Variant(int32_t(fieldIndex * 10));
  }
  bool CanReadBlobs() override { return BlobsReadable; }
  int32_t GetFieldIndexByName(std::string_view name) override {
    // Exact, case-sensitive match; the first of several equal names wins.
    for (size_t i = 0; i < Fields.size(); ++i)
      if (Fields[i].Name == name) return static_cast<int32_t>(i);
    return -1;
  }
  int32_t FieldCount() override { return static_cast<int32_t>(Fields.size()); }
  InxFieldInfo* GetFieldInterface(int32_t fieldIndex) override {
    return fieldIndex >= 0 && fieldIndex < FieldCount() ? &Fields[size_t(fieldIndex)] : nullptr;
  }
  TnxObject* GetCursor() override { return nullptr; }
  int32_t GetDataOffset() override { return 0; }

  struct TValueRequest {
    const void* Record;
    int32_t FieldIndex;
  };

  std::vector<TTestField> Fields;
  int32_t DataLength = 0;
  int32_t Refs = 0;
  bool BlobsReadable = false;
  std::vector<TValueRequest> ValueRequests;
};

// ------------------------------------------------------ expression builder

// One node of an expression tree, serialised root first.
struct TNode {
  uint32_t Class = 0;
  uint32_t Op = 0;
  std::vector<uint16_t> Words;  // for constant, field, continue and unknown nodes
  std::vector<TNode> Kids;      // operands of unary, binary and compare nodes
  uint16_t CaseFlag = 0;        // compare nodes
  // Written as the second word of a compare node, after CaseFlag.
  uint16_t Partial = 0;
  TBytes Literal;               // constant value or field name with its zero
};

// The name's zero is part of the literal. Words holds the number alone; Emit appends where the
// name lies.
inline TNode Field(uint16_t number, std::string_view name = "F") {
  TNode n{nxCANNodeField, 0, {number}, {}, 0, 0, TBytes(name.begin(), name.end())};
  n.Literal.push_back(0);
  return n;
}
// Words holds only the data type; Emit adds the literal's length and position.
inline TNode Const(uint16_t dataType, TBytes value) {
  return TNode{nxCANNodeConst, 0, {dataType}, {}, 0, 0, std::move(value)};
}
// The closing zero counts towards the length, so "ab" is a constant of 3 bytes.
inline TNode Str(std::string_view text) {
  TBytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return Const(nxCANZString, bytes);
}
inline TNode Int32(int32_t value) { return Const(nxCANInt32, BytesOf(value)); }
inline TNode Float(double value) { return Const(nxCANFloat, BytesOf(value)); }
// A boolean constant takes two bytes here, not one.
inline TNode Bool(bool value) { return Const(nxCANBoolean, BytesOf<uint16_t>(value ? 1 : 0)); }
// Operands are moved in (an initializer list would copy whole subtrees).
inline TNode WithKids(uint32_t nodeClass, uint32_t op, TNode a, TNode* b = nullptr) {
  TNode n{nodeClass, op, {}, {}, 0, 0, {}};
  n.Kids.push_back(std::move(a));
  if (b) n.Kids.push_back(std::move(*b));
  return n;
}
inline TNode Unary(uint32_t op, TNode operand) {
  return WithKids(nxCANNodeUnary, op, std::move(operand));
}
inline TNode Binary(uint32_t op, TNode a, TNode b) {
  return WithKids(nxCANNodeBinary, op, std::move(a), &b);
}
inline TNode Compare(uint32_t op, TNode a, TNode b, uint16_t partial = 0, bool ignoreCase = false) {
  TNode n = WithKids(nxCANNodeCompare, op, std::move(a), &b);
  n.CaseFlag = ignoreCase ? 1 : 0;
  n.Partial = partial;
  return n;
}
inline TNode Continue(uint16_t value) { return TNode{nxCANNodeContinue, 0, {value}, {}, 0, 0, {}}; }

// Nodes, literals and the count accumulate and are not cleared, so a builder serves one Build.
// Offsets and sizes are 16 bits wide, which keeps a whole expression below 64 KB.
class TExprBuilder {
public:
  // The whole buffer: header, nodes (root first), literals.
  TBytes Build(const TNode& root) {
    // Has to run first: the header needs the node count and the final size of both parts.
    Emit(root);
    TBytes out;
    const auto put16 = [&](uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); };
    const size_t total = nxCANHeaderSize + FNodes.size() + FLiterals.size();
    put16(1);
    put16(static_cast<uint16_t>(total));
    put16(FCount);
    put16(static_cast<uint16_t>(nxCANHeaderSize));
    // Where the literals start, counted from the beginning of the buffer.
    put16(static_cast<uint16_t>(nxCANHeaderSize + FNodes.size()));
    out.insert(out.end(), FNodes.begin(), FNodes.end());
    out.insert(out.end(), FLiterals.begin(), FLiterals.end());
    return out;
  }

private:
  // Appends the node, then its operands depth first, and returns the node's offset from the first
  // node, not from the header. A binary root has two 4-byte values and two operand words, so its
  // first operand lands at offset 12.
  uint16_t Emit(const TNode& n) {
    const auto offset = static_cast<uint16_t>(FNodes.size());
    ++FCount;
    Put32(n.Class);
    Put32(n.Op);
    std::vector<uint16_t> words = n.Words;
    // A compare node has the flag and partial words in front of its two operand slots; unary and
    // binary nodes have just the slots. The zeros are placeholders filled in below.
    if (n.Class == nxCANNodeCompare) words = {n.CaseFlag, n.Partial, 0, 0};
    else if (!n.Kids.empty()) words.assign(n.Kids.size(), 0);
    if (n.Class == nxCANNodeField || n.Class == nxCANNodeConst) {
      if (n.Class == nxCANNodeConst) words.push_back(static_cast<uint16_t>(n.Literal.size()));
      // Counted from the start of the literals. Equal literals are not shared; each node stores
      // its own.
      words.push_back(static_cast<uint16_t>(FLiterals.size()));
      FLiterals.insert(FLiterals.end(), n.Literal.begin(), n.Literal.end());
    }
    // Kept as an index because the recursive calls grow FNodes and may move its storage.
    const size_t wordsAt = FNodes.size();
    for (uint16_t w : words) Put16(w);
    const size_t firstKidWord = n.Class == nxCANNodeCompare ? 2 : 0;
    for (size_t i = 0; i < n.Kids.size(); ++i) {
      // The operand is emitted before FNodes.data() is taken, or the patch could go through a
      // stale pointer. For a compare node's second operand it goes 2 * (2 + 1) = 6 bytes past
      // wordsAt.
      const uint16_t kid = Emit(n.Kids[i]);
      std::memcpy(FNodes.data() + wordsAt + 2 * (firstKidWord + i), &kid, 2);
    }
    return offset;
  }
  void Put16(uint16_t v) {
    FNodes.push_back(uint8_t(v));
    FNodes.push_back(uint8_t(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(uint16_t(v));
    Put16(uint16_t(v >> 16));
  }

  TBytes FNodes, FLiterals;
  uint16_t FCount = 0;
};

// Uses a fresh builder for each expression, so nothing carries over.
inline TBytes Expr(const TNode& root) { return TExprBuilder().Build(root); }

// The filter classes registered for the life of a test.
struct TFilterClassesRegistered {
  // Tied to scope, so the classes are unregistered even when a failed ASSERT leaves the test
  // early.
  TFilterClassesRegistered() { nxRegisterFilterClasses(); }
  ~TFilterClassesRegistered() { nxUnregisterFilterClasses(); }
};

}  // namespace nx::test
