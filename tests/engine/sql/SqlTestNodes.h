// Node classes that only tests register: a statement with an optional child
// and a list, a query node where owner searches stop, and a class of stream
// version 2. With them the framework's trees, streams and moves are tested
// before the engine's own statements exist.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nxEngineStartup.h"
#include "nxllStreams.h"
#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlNodeStream.h"
#include "nxsqlRegistration.h"

namespace nx::test {

// The statement operations of a test statement on TBase: nothing to do.
template <class TBase>
class TnxTestQuietStatement : public TBase {
public:
  using TBase::TBase;
  void Prepare(bool, TnxSqlContext*) override {}
  TnxResult Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&, int32_t&, int32_t&) override {
    return 0;
  }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
};

// Fields: Tag (Integer), Child (optional node), Items (a node list).
class TnxTestStatement : public TnxTestQuietStatement<TnxSqlRootNode> {
  NX_SQL_NODE_CLASS(TnxTestStatement, "TnxTestStatement")

  explicit TnxTestStatement(TnxSqlNode* parent)
      : TnxTestQuietStatement(parent), Items(std::make_unique<TnxSqlNodeList>(this)) {}

  void Assign(const TnxSqlNode& source) override {
    const auto& other = SourceAs<TnxTestStatement>(source);
    Tag = other.Tag;
    Child = other.Child ? other.Child->Clone(this) : nullptr;
    Items->Assign(*other.Items);
  }
  bool Equals(const TnxSqlNode* other) const override {
    const auto* node = OtherAs<TnxTestStatement>(other);
    return node && node->Tag == Tag && NodesEqual(Child.get(), node->Child.get()) &&
           TnxSqlNodeList::ListsEqual(Items.get(), node->Items.get());
  }
  void LoadFromStream(TnxSqlPSMReader& reader) override {
    Tag = reader.ReadInteger();
    Child = reader.ReadOptionalNode(this);
    VersionAfterChild = reader.StreamVersion();
    Items = reader.ReadNodeOf<TnxSqlNodeList>(this);
  }
  void SaveToStream(TnxSqlPSMWriter& writer) const override {
    writer.WriteInteger(Tag);
    writer.WriteOptionalNode(Child.get());
    writer.WriteNode(*Items);
  }
  std::u16string GetSqlText() const override { return u"TEST"; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    callback(userData, this, data);
    if (Child) Child->EnumNodes(callback, userData, data, enterQueries);
    Items->EnumNodes(callback, userData, data, enterQueries);
  }

  int32_t Tag = 0;
  std::unique_ptr<TnxSqlNode> Child;
  std::unique_ptr<TnxSqlNodeList> Items;
  int32_t VersionAfterChild = 0;
};

// A statement where owner-SELECT searches stop.
class TnxTestSelect : public TnxTestStatement {
  NX_SQL_NODE_CLASS(TnxTestSelect, "TnxTestSelect")
  using TnxTestStatement::TnxTestStatement;
  bool IsSelectNode() const override { return true; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    if (enterQueries) TnxTestStatement::EnumNodes(callback, userData, data, enterQueries);
  }
};

// Version 2 added Extra; the version met while reading is kept.
class TnxTestVersion2 : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxTestVersion2, "TnxTestVersion2")
  using TnxSqlNode::TnxSqlNode;

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TnxSqlNode& source) override {
    Extra = SourceAs<TnxTestVersion2>(source).Extra;
  }
  bool Equals(const TnxSqlNode* other) const override {
    const auto* node = OtherAs<TnxTestVersion2>(other);
    return node && node->Extra == Extra;
  }
  void LoadFromStream(TnxSqlPSMReader& reader) override {
    VersionRead = reader.StreamVersion();
    if (VersionRead >= 2) Extra = reader.ReadInteger();
  }
  void SaveToStream(TnxSqlPSMWriter& writer) const override { writer.WriteInteger(Extra); }
  std::u16string GetSqlText() const override { return u"V2"; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }

  int32_t Extra = 0;
  int32_t VersionRead = 0;
};

// The engine started with the SQL step and the test classes registered,
// all undone afterwards.
class TSqlNodeClassesScope {
public:
  TSqlNodeClassesScope() {
    nxAddSqlStartupSteps();
    nxEngineStartup();
    nxSqlRegisterNodeClass<TnxTestStatement>();
    nxSqlRegisterNodeClass<TnxTestSelect>();
    nxSqlRegisterNodeClass<TnxTestVersion2>();
  }
  ~TSqlNodeClassesScope() {
    nxSqlUnregisterNodeClass<TnxTestVersion2>();
    nxSqlUnregisterNodeClass<TnxTestSelect>();
    nxSqlUnregisterNodeClass<TnxTestStatement>();
    nxEngineShutdown();
  }
  TSqlNodeClassesScope(const TSqlNodeClassesScope&) = delete;
  TSqlNodeClassesScope& operator=(const TSqlNodeClassesScope&) = delete;
};

using TBytes = std::vector<uint8_t>;

inline TBytes WriteTree(const TnxSqlNode& node) {
  TnxMemoryStream stream;
  TnxSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  const auto* data = stream.Memory();
  return TBytes(data, data + stream.Size());
}

inline std::unique_ptr<TnxSqlNode> ReadTree(const TBytes& bytes) {
  TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()), int64_t(bytes.size()));
  TnxSqlPSMReader reader(stream);
  return reader.ReadNode(nullptr);
}

// The node read back from its stream is equal and writes the same bytes.
inline void ExpectStreamRoundTrip(const TnxSqlNode& node) {
  const TBytes bytes = WriteTree(node);
  std::unique_ptr<TnxSqlNode> read = ReadTree(bytes);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(node.Equals(read.get()));
  EXPECT_EQ(WriteTree(*read), bytes);
}

}  // namespace nx::test
