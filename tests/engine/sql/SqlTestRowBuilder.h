// A row builder over tables of integer columns in a started engine: the
// query bound from SQL text, its tables fed to a builder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "SqlTestQueries.h"
#include "nxsqlContext.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSelect.h"
#include "nxsrThreadContext.h"

namespace nx::test {

using TValue = std::optional<int32_t>;

// Id and V (both integers, V may be NULL).
inline std::unique_ptr<TnxServerDataDict> IdValueDictionary(const std::vector<std::string>& names) {
  // Not limited to Id and V: every name given becomes an integer field, in the order in which
  // Fill's rows list their values.
  auto d = TnxServerDataDict::Create();
  for (const std::string& name : names)
    d->FieldsDescriptor().AddField(name, "", nxtInt32, 0, 0, false);
  d->CheckValid(true);
  return d;
}

// A test calls Create and Fill for its tables, then Bound for the query, then Builder on the bound
// tree.
struct TBuilderWorld : TProxyWorld {
  TBuilderWorld() { nxStartOperationTimeout(0, true); }

  void Create(const std::string& name, const std::vector<std::string>& columns) {
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_EQ(Db->TableCreate(false, name, "", *IdValueDictionary(columns), 0, false), 0);
  }
  void Fill(const std::string& name, const std::vector<std::vector<TValue>>& rows) {
    auto table = Open(name);
    // Declared after the table so that the batch guard is destroyed while the table still exists.
    TnxSqlBatchInsertGuard batch(*table);
    for (const auto& row : rows) {
      table->InitRecordBuffer();
      for (size_t i = 0; i < row.size(); ++i)
        table->GetField(int32_t(i)).SetValue(row[i] ? Variant(*row[i]) : Variant::Null(), 0,
                                             false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }
  // The query bound to the database; its tables feed a builder.
  TQueryTree Bound(const std::string& sql, bool parsed = false) {
    // With parsed true the tree comes from the SQL parser, otherwise from the test reader, so one
    // test can run over both.
    TQueryTree tree = parsed ? ParseQuery(sql) : ReadQuery(sql);
    tree.Select->SetDatabaseProxy(&Proxy());
    tree.Select->Prepare(true, &Context);
    return tree;
  }
  std::unique_ptr<TnxSqlRowBuilder> Builder(TQueryTree& tree) {
    // The builder is handed pointers into the tree and to Context, so keep both alive while it is
    // used. Tables are added in the order of the SELECT's table list.
    auto builder = std::make_unique<TnxSqlRowBuilder>(&Context, false, false,
                                                      tree.Select->GetWhere(), tree.Script.get(),
                                                      &Proxy(), nullptr, tree.Select);
    for (int32_t i = 0; i < tree.Select->TableList().GetCount(); ++i)
      builder->AddTable(tree.Select->TableList().GetItem(i).TableProxy());
    return builder;
  }

  TnxSqlContext Context{nullptr, 0};
};

// NULL becomes nullopt, so results compare directly with the rows given to Fill. The column must
// exist, as the found field is used without a check.
inline TValue ValueOf(TnxSqlTableProxy& table, const char* column) {
  Variant value;
  table.FindField(column)->GetValue(nullptr, value);
  if (value.IsNull()) return std::nullopt;
  return value.AsInteger();
}

}  // namespace nx::test
