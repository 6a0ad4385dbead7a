// The node-tree stream in which stored functions, procedures, triggers and
// views keep their compiled trees, and the registry of node classes by the
// names that stand in it.
//
// Layout, little-endian, no header: a stream is one node record.
//   Boolean / byte      1 byte (any non-zero byte reads as true)
//   Integer / Int64     4 / 8 bytes, signed
//   AnsiString          Integer length n, n bytes
//   short string        1 byte length n, n bytes
//   WideString          Integer count n, 2n bytes of UTF-16LE
//   node                $FF, Integer version, short-string class name, the
//                       class's own fields; an older record has no $FF and
//                       version 1 (its first byte is the name's length)
//   optional node       0, or 1 and a node
//   list of nodes       Integer count, that many nodes
//
// Stored trees come from table files, so the reader trusts nothing: every
// length and count is checked against the bytes left before anything is
// allocated, and a short stream, a version outside 1..the class's own, a
// nesting deeper than the parser builds or a child of an unexpected class
// raise EnxSqlException 15498 with the partial tree freed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Streams.h"
#include "nxsqlNode.h"

namespace nx {

// The deepest node nesting a stored tree may have: the parser's frame
// limit, which no built tree exceeds.
inline constexpr int32_t nxSqlMaxStreamNesting = 350;

class TnxSqlPSMWriter {
public:
  // Writes at the stream's position; the stream is not owned.
  explicit TnxSqlPSMWriter(TStream& stream) : FStream(stream) {}
  TnxSqlPSMWriter(const TnxSqlPSMWriter&) = delete;
  TnxSqlPSMWriter& operator=(const TnxSqlPSMWriter&) = delete;

  void WriteBoolean(bool value);
  void WriteByte(uint8_t value);
  void WriteInteger(int32_t value);
  void WriteInt64(int64_t value);
  void WriteString(std::string_view value);
  // At most 255 bytes; a longer text is an error of the caller.
  void WriteShortString(std::string_view value);
  void WriteWideString(std::u16string_view value);
  // $FF, the class's version, its name and its fields.
  void WriteNode(const TnxSqlNode& node);
  void WriteOptionalNode(const TnxSqlNode* node);
  // Integer count, then each node.
  template <class TNode>
  void WriteNodes(const std::vector<TNode*>& nodes) {
    WriteInteger(int32_t(nodes.size()));
    for (const TNode* node : nodes) WriteNode(*node);
  }

private:
  void Put(const void* bytes, size_t count);
  TStream& FStream;
};

class TnxSqlPSMReader {
public:
  // Reads from the stream's position up to its size; not owned.
  explicit TnxSqlPSMReader(TStream& stream);
  TnxSqlPSMReader(const TnxSqlPSMReader&) = delete;
  TnxSqlPSMReader& operator=(const TnxSqlPSMReader&) = delete;

  bool ReadBoolean();
  uint8_t ReadByte();
  int32_t ReadInteger();
  int64_t ReadInt64();
  std::string ReadString();
  std::string ReadShortString();
  std::u16string ReadWideString();
  // A count of items that take at least MinItemBytes each: 15498 when it is
  // negative or more than the bytes left could hold.
  int32_t ReadCount(int32_t minItemBytes = 1);

  // A node of any registered class under Parent (nil: a free-standing
  // tree). An unregistered name raises "Type %s is not registered with the
  // PSM streaming system".
  std::unique_ptr<TnxSqlNode> ReadNode(TnxSqlNode* parent);
  // Nil for an absent node.
  std::unique_ptr<TnxSqlNode> ReadOptionalNode(TnxSqlNode* parent);
  // A node that must be a T: 15498 for another class.
  template <class T>
  std::unique_ptr<T> ReadNodeOf(TnxSqlNode* parent) {
    return Expect<T>(ReadNode(parent));
  }
  template <class T>
  std::unique_ptr<T> ReadOptionalNodeOf(TnxSqlNode* parent) {
    std::unique_ptr<TnxSqlNode> node = ReadOptionalNode(parent);
    if (!node) return nullptr;
    return Expect<T>(std::move(node));
  }

  // The version of the node whose fields are being read (1 outside).
  int32_t StreamVersion() const noexcept { return FVersion; }
  int64_t BytesLeft() const noexcept { return FEnd - FPosition; }
  // 15498 "Incompatible stream".
  [[noreturn]] static void RaiseIncompatible();

private:
  template <class T>
  static std::unique_ptr<T> Expect(std::unique_ptr<TnxSqlNode> node) {
    T* typed = dynamic_cast<T*>(node.get());
    if (!typed) RaiseIncompatible();
    node.release();
    return std::unique_ptr<T>(typed);
  }
  void Take(void* bytes, int64_t count);

  TStream& FStream;
  int64_t FPosition;
  int64_t FEnd;
  int32_t FVersion = 1;
  int32_t FDepth = 0;
};

// --------------------------------------------------------------- registry

// Adds the class under its persisted name; a class, or a name in any
// letter case, that is there already raises "Class already registered".
void nxSqlRegisterNodeClass(const TnxSqlNode::TClass& nodeClass);
template <class T>
void nxSqlRegisterNodeClass() {
  nxSqlRegisterNodeClass(nxClassOf<T>());
}
// Removes the class when it is there; the registry goes with its last
// class.
void nxSqlUnregisterNodeClass(const TnxSqlNode::TClass& nodeClass) noexcept;
template <class T>
void nxSqlUnregisterNodeClass() noexcept {
  nxSqlUnregisterNodeClass(nxClassOf<T>());
}
// Nil when no class is registered under the name (any letter case).
const TnxSqlNode::TClass* nxSqlFindNodeClass(std::string_view className) noexcept;
// A new node of the class registered under the name, made under Parent;
// "Type %s is not registered with the PSM streaming system" otherwise.
std::unique_ptr<TnxSqlNode> nxSqlCreateNodeByName(std::string_view className,
                                                  TnxSqlNode* parent);
// The registered names in their sorted order.
std::vector<std::string> nxSqlRegisteredNodeClassNames();

}  // namespace nx
