// The bases of the data-definition statements, the column definition of
// CREATE TABLE and ALTER TABLE ... ADD (TnxSqlTableElement) and the LIKE
// item of CREATE TABLE (TnxSqlCloneName).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsqlColumns.h"
#include "nxsqlNode.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlCompareFlags;
class TnxSqlCondExp;
class TnxSqlDatabaseProxy;
class TnxSqlTableProxy;
class TnxSqlLiteral;

// Referential actions of REFERENCES and FOREIGN KEY.
enum : int32_t {
  nxSqlActionCascade = 0,
  nxSqlActionRestrict = 1,
  nxSqlActionSetNull = 2,
  nxSqlActionSetDefault = 3,
};

// Every data-definition statement.
class TnxSqlDDLRootNode : public TnxSqlRootNode {
public:
  using TnxSqlRootNode::TnxSqlRootNode;
  // "DDL statements not allowed in ATOMIC blocks" when a block above the
  // statement is ATOMIC.
  virtual void CheckDDLAllowedHere();
  bool IsDDL() const override { return true; }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
};

class TnxSqlCREATE : public TnxSqlDDLRootNode {
public:
  using TnxSqlDDLRootNode::TnxSqlDDLRootNode;
};
// A DROP names its object and holds no child nodes; it binds nothing.
class TnxSqlDROP : public TnxSqlDDLRootNode {
public:
  using TnxSqlDDLRootNode::TnxSqlDDLRootNode;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }
  void Prepare(bool, TnxSqlContext*) override {}
};
class TnxSqlALTER : public TnxSqlDDLRootNode {
public:
  using TnxSqlDDLRootNode::TnxSqlDDLRootNode;
};

// A wide text held as a token or a text, as TnxSqlName holds names.
class TnxSqlWideName {
public:
  std::u16string Get() const;
  void Set(std::u16string_view text);
  void SetToken(PTokenEntry token) noexcept { FToken = token; }
  PTokenEntry Token() const noexcept { return FToken; }

private:
  PTokenEntry FToken = nullptr;
  std::u16string FText;
};

// One column definition.
class TnxSqlTableElement : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlTableElement, "TnxSqlTableElement")
  explicit TnxSqlTableElement(TnxSqlNode* parent);
  ~TnxSqlTableElement() override;

  // --- plain values
  TnxFieldType FieldType = nxtInt32;
  int32_t Size = 0;
  // Scale; for nxtNullString and nxtWideString 1 marks a fixed length.
  int32_t Decimals = 0;
  bool NotNull = false;
  bool HasReferences = false;
  bool PrimaryKey = false;
  bool Unique = false;
  int32_t DefaultKind = 0;
  int32_t OnUpdate = nxSqlActionRestrict;
  int32_t OnDelete = nxSqlActionRestrict;
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
  // As given (LOCALE n, CODEPAGE n); 0 = none. Names resolve on first use.
  int32_t LocaleNumber = 0;
  int32_t CodePageNumber = 0;

  // --- names (token or text)
  TnxSqlName CharacterSet;
  TnxSqlName Collation;
  TnxSqlName ReferencedTable;
  TnxSqlName PrimaryKeyName;
  TnxSqlName UniqueName;
  TnxSqlName CheckName;
  TnxSqlName ForeignKeyName;
  TnxSqlWideName Description;

  // --- owned nodes
  TnxSqlColumn* Column() const noexcept { return FColumn.get(); }
  TnxSqlColumn* SetColumn(std::unique_ptr<TnxSqlColumn> column);
  TnxSqlLiteral* DefaultLiteral() const noexcept { return FDefaultLiteral.get(); }
  TnxSqlLiteral* SetDefaultLiteral(std::unique_ptr<TnxSqlLiteral> literal);
  TnxSqlColumn* ReferencedColumn() const noexcept { return FReferencedColumn.get(); }
  TnxSqlColumn* SetReferencedColumn(std::unique_ptr<TnxSqlColumn> column);
  TnxSqlCondExp* CheckCondition() const noexcept { return FCheck.get(); }
  TnxSqlCondExp* SetCheckCondition(std::unique_ptr<TnxSqlCondExp> condition);
  TnxSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags.get(); }
  TnxSqlCompareFlags* SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags);

  std::string GetColumnName() const;
  // The locale: the number given, else the collation name resolved once
  // and kept ("Invalid collation name:%s"); 0 for none.
  int32_t GetLocale() const;
  // The code page likewise ("Invalid character set:%s").
  int32_t GetCodePage() const;
  // The literal's value for kind 1, else unassigned.
  void GetDefaultValue(TnxSqlContext* context, Variant& value) const;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The node, the column, the default literal, the CHECK condition, the
  // compare flags.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  std::unique_ptr<TnxSqlColumn> FColumn;
  std::unique_ptr<TnxSqlLiteral> FDefaultLiteral;
  std::unique_ptr<TnxSqlColumn> FReferencedColumn;
  std::unique_ptr<TnxSqlCondExp> FCheck;
  std::unique_ptr<TnxSqlCompareFlags> FCompareFlags;
  mutable int32_t FResolvedLocale = 0;
  mutable int32_t FResolvedCodePage = 0;
};

// LIKE [database.]table inside CREATE TABLE.
class TnxSqlCloneName : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlCloneName, "TnxSqlCloneName")
  using TnxSqlNode::TnxSqlNode;

  TnxSqlName TableName;
  TnxSqlName DatabaseName;
  // The number of column definitions written before the item.
  int32_t Position = 0;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Database name, table name, position.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "LIKE " [database "."] table.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }
};

// The text of a default kind after " DEFAULT " for kinds 2 to 7.
std::u16string nxSqlDefaultKindText(int32_t kind);

// The number given, else the name resolved once into Cache; 0 for none.
// "Invalid collation name:%s" / "Invalid character set:%s".
int32_t nxSqlResolveLocale(int32_t given, const TnxSqlName& collation, int32_t& cache);
int32_t nxSqlResolveCodePage(int32_t given, const TnxSqlName& characterSet, int32_t& cache);
// A collation and a character set read from a node stream with their
// stored resolutions: a name stored without one must resolve, or the tree
// read could not be written back; such a stream is refused as incompatible.
void nxSqlCheckStoredNames(const TnxSqlName& collation, int32_t resolvedLocale,
                           const TnxSqlName& characterSet, int32_t resolvedCodePage);

// A column's locale descriptor, nil when neither a locale, a code page nor
// compare flags are given.
std::unique_ptr<TnxLocaleDescriptor> nxSqlMakeLocaleDescriptor(int32_t locale, int32_t codePage,
                                                               const TnxSqlCompareFlags* flags);

// A table a statement opened itself: freed without an owner node.
struct TnxSqlTableCloser {
  void operator()(TnxSqlTableProxy* table) const noexcept;
};
using TnxSqlOpenedTable = std::unique_ptr<TnxSqlTableProxy, TnxSqlTableCloser>;
// The unable-to-open error, at the name's position when it has a token.
[[noreturn]] void nxSqlRaiseCannotOpen(const TnxSqlName& tableName);
// The database a statement names (its own for an empty name); without a
// statement database EnxSqlException DBIERR_INVALIDHNDL.
TnxSqlDatabaseProxy& nxSqlTargetDatabase(const TnxSqlRootNode& node, const TnxSqlName& databaseName);
// Read-write and exclusive; nil when the table cannot be had so.
TnxSqlOpenedTable nxSqlOpenExclusive(TnxSqlDatabaseProxy& database, const std::string& name);

}  // namespace nx
