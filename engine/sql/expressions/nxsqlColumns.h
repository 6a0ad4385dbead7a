// Column names: the name nodes of column lists, group and order columns,
// the plain column list that statements keep, the statement base that owns
// one, and the text helpers that SQL text generation and result naming
// share.
//
// A name is held either as the parser's token or as a stored text: the
// getter answers the token's text without surrounding quotes while there
// is a token, else the text; setting a different text drops the token.
// Nodes read from a stream have texts only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nxsqlNode.h"

namespace nx {

class TnxSqlTableProxy;
class TnxSqlColumnListOwner;

// A name as a token or a text. A token's text is made when the token is
// set: a name is asked for many times while a statement binds.
class TnxSqlName {
public:
  const std::string& Get() const noexcept { return FToken ? FTokenText : FText; }
  void Set(std::string_view text);
  void SetToken(PTokenEntry token);
  PTokenEntry Token() const noexcept { return FToken; }

private:
  PTokenEntry FToken = nullptr;
  std::string FTokenText;
  std::string FText;
};

// Base of the items that define a column of their statement (INSERT column
// items, UPDATE items, select-list items).
class TnxSqlColumnDefiner : public TnxSqlNode {
public:
  using TnxSqlNode::TnxSqlNode;
  // Puts the item's column into its statement's column list.
  virtual void DefineColumn() = 0;
};

// A column name of a table definition or an index.
class TnxSqlColumn : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlColumn, "TnxSqlColumn")
  using TnxSqlNode::TnxSqlNode;

  std::string GetColumnName() const { return FName.Get(); }
  void SetColumnName(std::string_view name) { FName.Set(name); }
  void SetColumnToken(PTokenEntry token) { FName.SetToken(token); }
  PTokenEntry ColumnToken() const noexcept { return FName.Token(); }

  void Assign(const TnxSqlNode& source) override;
  // Same class and names equal ignoring case in the user's locale.
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // A blank and the name, in double quotes when it needs them or is a
  // reserved word.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  TnxSqlName FName;
};

// One column of an INSERT column list or of a view's column list.
class TnxSqlInsertItem : public TnxSqlColumnDefiner {
  NX_SQL_NODE_CLASS(TnxSqlInsertItem, "TnxSqlInsertItem")
  using TnxSqlColumnDefiner::TnxSqlColumnDefiner;

  std::string GetColumnName() const { return FName.Get(); }
  void SetColumnName(std::string_view name) { FName.Set(name); }
  void SetColumnToken(PTokenEntry token) { FName.SetToken(token); }
  PTokenEntry ColumnToken() const noexcept { return FName.Token(); }

  // Appends the name, with no node, to the column list of the statement
  // root when that keeps one.
  void DefineColumn() override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // The name alone.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  TnxSqlName FName;
};

// A column name with a table qualifier, of GROUP BY or ORDER BY; its
// descendants implement the remaining node operations.
class TnxSqlBaseColumn : public TnxSqlNode {
public:
  using TnxSqlNode::TnxSqlNode;

  std::string GetColumnName() const { return FColumn.Get(); }
  void SetColumnName(std::string_view name) { FColumn.Set(name); }
  void SetColumnToken(PTokenEntry token) { FColumn.SetToken(token); }
  std::string GetTableName() const { return FTable.Get(); }
  void SetTableName(std::string_view name) { FTable.Set(name); }
  void SetTableToken(PTokenEntry token) { FTable.SetToken(token); }
  // " at line %d, pos %d" of the column token; empty without one.
  std::string GetPositionText() const { return TokenPositionText(FColumn.Token()); }

  // The qualifier, then the column name.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;

private:
  TnxSqlName FTable;
  TnxSqlName FColumn;
};

// One entry of a column list.
class TnxColumn : public TnxObject {
public:
  TnxColumn(PTokenEntry nameToken, TnxSqlNode* node) : FNameToken(nameToken), FNode(node) {}

  // The stored name when not empty, else the token's text without quotes.
  std::string GetName() const;
  void SetName(std::string_view name) { FName = name; }
  bool HasToken() const noexcept { return FNameToken != nullptr; }
  PTokenEntry NameToken() const noexcept { return FNameToken; }
  std::string GetPositionText() const { return TokenPositionText(FNameToken); }
  // The column's expression, or nil.
  TnxSqlNode* Node() const noexcept { return FNode; }
  // The reference of a column factor leading the column's expression, else
  // nil.
  TnxSqlFieldRef* GetFieldRef() const;
  bool OwnsNode() const noexcept { return FOwnedNode != nullptr; }
  // An extra column that is not shown (the ORDER BY columns a result needs
  // beyond the select list).
  bool Hidden() const noexcept { return FHidden; }
  // The field the column is bound to, once bound.
  TnxSqlFieldProxy* FieldProxy() const noexcept { return FFieldProxy; }
  void SetFieldProxy(TnxSqlFieldProxy* field) noexcept { FFieldProxy = field; }

private:
  friend class TnxColumnList;
  std::string FName;
  PTokenEntry FNameToken;
  TnxSqlNode* FNode;
  std::unique_ptr<TnxSqlNode> FOwnedNode;
  bool FHidden = false;
  TnxSqlFieldProxy* FFieldProxy = nullptr;
};

class TnxColumnList : public TnxObject {
public:
  // An entry that links the node (owned elsewhere, or nil).
  TnxColumn& Add(std::string_view name, TnxSqlNode* node, PTokenEntry nameToken = nullptr);
  // An entry that owns the expression.
  TnxColumn& AddOwned(std::string_view name, std::unique_ptr<TnxSqlNode> expression,
                      bool hidden = false);
  // Frees owned expressions and all entries.
  void Clear() noexcept { FItems.clear(); }
  void Reserve(size_t count) { FItems.reserve(count); }
  int32_t GetCount() const noexcept { return int32_t(FItems.size()); }
  TnxColumn& GetItem(int32_t index) const { return *FItems.at(size_t(index)); }
  // The first entry whose name equals Name ignoring case, else -1.
  int32_t IndexOfName(std::string_view name) const;
  bool ContainsName(std::string_view name) const { return IndexOfName(name) >= 0; }

private:
  std::vector<std::unique_ptr<TnxColumn>> FItems;
};

// A statement with result or target columns: SELECT, INSERT, UPDATE and
// DELETE.
class TnxSqlColumnListOwner : public TnxSqlRootNode {
public:
  using TnxSqlRootNode::TnxSqlRootNode;

  TnxColumnList& Columns() noexcept { return FColumns; }
  const TnxColumnList& Columns() const noexcept { return FColumns; }
  // The table the statement writes (a link; the statement's own proxy).
  TnxSqlTableProxy* TargetTableProxy() const noexcept { return FTargetTableProxy; }
  void SetTargetTableProxy(TnxSqlTableProxy* proxy) noexcept { FTargetTableProxy = proxy; }

private:
  TnxColumnList FColumns;
  TnxSqlTableProxy* FTargetTableProxy = nullptr;
};

// ---------------------------------------------------------------- helpers

// A clone of the node under Parent, typed as the node; nil for nil.
template <class T>
std::unique_ptr<T> nxSqlCloneNode(const T* node, TnxSqlNode* parent) {
  if (!node) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(node->Clone(parent).release()));
}
// Puts the node (re-parented under Parent when it was made elsewhere) into
// the slot; answers it.
template <class T>
T* nxSqlAdoptNode(std::unique_ptr<T>& slot, std::unique_ptr<T> node, TnxSqlNode* parent) {
  if (node && node->Parent() != parent) node->Reparent(parent);
  slot = std::move(node);
  return slot.get();
}

// Every character other than the blank, ! # $ % & ( ) + - . @ [ ] ^ _ { } ~,
// the digits and the ASCII letters becomes '_'.
std::string nxSqlMakeFieldName(std::string_view name);
// The same without the brackets ( ): a name a table may keep.
std::string nxSqlMakeStorableName(std::string_view name);
// The SQL type name of a field type with a leading blank, and its size or
// decimals where the type takes them.
std::string nxSqlFieldTypeToSqlText(TnxFieldType fieldType, int32_t decimals, int32_t size);
// The tokenizer's reserved-word test on the name's wide form.
bool nxSqlIsReservedWord(std::string_view name);
// False for an empty name; true when the first character is not a letter,
// '@' or '_', or a later one not a letter, digit, '@' or '_'.
bool nxSqlNeedsQuotes(std::string_view name) noexcept;
// The 1-based position of the first Ch in Text, 0 when absent.
int32_t nxSqlCharPos(char ch, std::string_view text) noexcept;
// Before: Text up to the first Ch; After: the rest behind it. Without Ch
// Before is empty and After the whole text.
void nxSqlSplitAtChar(char ch, std::string_view text, std::string& after, std::string& before);
// Without one pair of surrounding double quotes, or else of single quotes.
std::string nxSqlStripQuotes(std::string_view text);
// Text in single quotes, each single quote inside doubled.
std::u16string nxSqlQuoteString(std::u16string_view text);
// Names compared as the user's locale compares them, ignoring case.
bool nxSqlSameName(std::string_view a, std::string_view b);
// A key two names share exactly when nxSqlSameName takes them as one.
std::string nxSqlNameKey(std::string_view name);

// Names taken, looked up as nxSqlSameName compares them; for each base
// name the next number worth trying as its suffix, so that numbering n
// equal names costs n steps rather than n squared. A few names are
// compared one by one (a collation key costs more than the comparisons of
// a short select list); past that each is keyed, in constant time.
class TnxSqlNameSet {
public:
  bool Contains(std::string_view name) const;
  void Add(std::string_view name);
  // Valid until the set is keyed or goes.
  int32_t& NextSuffix(std::string_view base);

private:
  static constexpr size_t kComparedNames = 8;
  void KeyAll();

  std::vector<std::string> FNames;  // until keyed
  std::vector<std::pair<std::string, int32_t>> FSuffixes;
  bool FKeyed = false;
  std::unordered_set<std::string> FTaken;
  std::unordered_map<std::string, int32_t> FNextSuffix;
};

}  // namespace nx
