// CREATE [UNIQUE | PRIMARY] INDEX: an index over named columns, each with
// its own ordering, added to the table and filled at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nxsqlDDLBase.h"

namespace nx {

class TnxSqlCompareFlags;

class TnxSqlIndexElement : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlIndexElement, "TnxSqlIndexElement")
  explicit TnxSqlIndexElement(TnxSqlNode* parent);
  ~TnxSqlIndexElement() override;

  bool IgnoreCase = false;
  // nbTop, nbBottom, nbFilterNull or nbFilterNonNull.
  int32_t NullBehaviour = 0;
  TnxSqlName Collation;
  bool Descending = false;
  // LOCALE n, or the collation resolved on first use; 0 for none.
  int32_t LocaleNumber = 0;

  TnxSqlColumn* Column() const noexcept { return FColumn.get(); }
  TnxSqlColumn* SetColumn(std::unique_ptr<TnxSqlColumn> column);
  TnxSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags.get(); }
  TnxSqlCompareFlags* SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags);
  // "Unknown collation:%s" for a name the engine does not know.
  int32_t GetLocale();

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The locale is stored resolved: a collation name is not kept.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }

private:
  int32_t ResolvedLocale() const;

  std::unique_ptr<TnxSqlColumn> FColumn;
  std::unique_ptr<TnxSqlCompareFlags> FCompareFlags;
};

class TnxSqlCREATEINDEX : public TnxSqlCREATE {
  NX_SQL_NODE_CLASS(TnxSqlCREATEINDEX, "TnxSqlCREATEINDEX")
  explicit TnxSqlCREATEINDEX(TnxSqlNode* parent);
  ~TnxSqlCREATEINDEX() override;

  bool Primary = false;
  TnxSqlName IndexName;
  TnxSqlName TableName;
  TnxSqlName DatabaseName;
  bool Unique = false;

  void AddElement(std::unique_ptr<TnxSqlIndexElement> element);
  int32_t ElementCount() const noexcept { return int32_t(FElements.size()); }
  TnxSqlIndexElement& GetElement(int32_t index) const { return *FElements.at(size_t(index)); }

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }
  void Prepare(bool, TnxSqlContext*) override {}
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  void Unprepare() override {}

private:
  std::vector<std::unique_ptr<TnxSqlIndexElement>> FElements;
};

}  // namespace nx
