// The hash and merge joins through SQL: which method the row builder
// picks (read from the script log), and the rows every method gives
// against the nested loop (#I-).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "SqlStatementSupport.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsrMemoryInfo.h"

namespace nx::test {
namespace {

struct TJoinTableSpec {
  int Rows = 0;
  // K of row i is i % Modulo.
  int Modulo = 1;
  // A unique (Modulo >= Rows) or duplicates index on K.
  bool Indexed = false;
  // The table's locale (0: the default).
  uint32_t Locale = 0;
};

class nxsqlJoinQueryTest : public TSqlEngineWorld {
protected:
  nxsqlJoinQueryTest() { nxStartOperationTimeout(0, true); }

  // Id, K (ints) and S (varchar 20, "s" + K).
  void MakeTable(const std::string& name, const TJoinTableSpec& spec) {
    auto d = TnxServerDataDict::Create();
    TnxFieldsDescriptor& f = d->FieldsDescriptor();
    f.AddField("Id", "", nxtInt32, 0, 0, false);
    f.AddField("K", "", nxtInt32, 0, 0, false);
    f.AddField("S", "", nxtNullString, 20, 0, false);
    if (spec.Locale) d->CreateLocaleDescriptor().SetLocale(spec.Locale);
    if (spec.Indexed) {
      auto& key = static_cast<TnxCompKeyDescriptor&>(
          d->EnsureIndicesDescriptor()
              .AddIndex(name + "ByK", 0, spec.Modulo >= spec.Rows ? nxIndexUnique : nxIndexDuplicates,
                        "", &TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor());
      key.AddKeyField(1);
    }
    d->CheckValid(true);
    ASSERT_EQ(Db->TableCreate(false, name, "", *d, 0, false), 0);
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> table(proxy.OpenTable(nullptr, "", "", true, 1, "", name));
    TnxSqlBatchInsertGuard batch(*table);
    for (int i = 0; i < spec.Rows; ++i) {
      table->InitRecordBuffer();
      table->GetField(0).SetValue(Variant(int32_t(i)), 0, false);
      table->GetField(1).SetValue(Variant(int32_t(i % spec.Modulo)), 0, false);
      table->GetField(2).SetValue(Variant("s" + std::to_string(i % spec.Modulo)), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }

  // The lines of the script log in the last reply.
  std::vector<std::string> LogLines() {
    const std::string reply = Bytes(Reply);
    std::vector<std::string> lines;
    // Each line is its length (32 bits) and its text; the log is the
    // longest run of such lines that ends the reply.
    for (size_t start = 0; start < reply.size(); ++start) {
      std::vector<std::string> run;
      size_t at = start;
      while (at + 4 <= reply.size()) {
        int32_t length = 0;
        std::memcpy(&length, reply.data() + at, 4);
        if (length < 0 || at + 4 + size_t(length) > reply.size()) break;
        run.push_back(reply.substr(at + 4, size_t(length)));
        at += 4 + size_t(length);
      }
      if (at == reply.size() && run.size() > lines.size()) lines = run;
    }
    return lines;
  }

  // The method the log names for the query: "hash <driving table>",
  // "merge" or "standard" ("none" without a join condition); its rows in
  // Rows.
  std::string Method(const std::string& text, std::vector<std::string>* rows = nullptr) {
    std::vector<std::string> result = Query(AnsiToWide("#L+ " + text));
    if (rows) *rows = result;
    std::string method = "none";
    for (const std::string& line : LogLines()) {
      const std::string_view trimmed = Trim(line);
      if (trimmed.starts_with("Driving table:"))
        method = "hash " + std::string(trimmed.substr(14));
      else if (trimmed.starts_with("Prep-time:"))
        method = "merge";
      else if (trimmed == "Using standard join")
        method = "standard";
    }
    if (!result.empty() && result[0].starts_with("error")) method += " " + result[0];
    return method;
  }
};

// The methods chosen for JOIN ... ON under #S- (the inner join stays a
// join): by the sizes of the tables, their join indexes and the join.
TEST_F(nxsqlJoinQueryTest, TheMethodFollowsSizesIndexesAndTheKindOfJoin) {
  MakeTable("a1000", {1000, 1000});
  MakeTable("b3000", {3000, 1000});
  MakeTable("p5000", {5000, 5000, true});
  MakeTable("d20", {20, 20});
  MakeTable("e60", {60, 20});
  MakeTable("p1020", {1020, 1020, true});
  MakeTable("c100", {100, 100, false, 1049});
  MakeTable("r250", {250, 250, true});
  struct TCase {
    const char* Query;
    const char* Method;
  } const cases[] = {
      {"SELECT a.Id FROM a1000 a JOIN b3000 b ON a.K = b.K", "hash a1000 (a)"},
      // The probe has a join index and over four times the driver's rows.
      {"SELECT a.Id FROM a1000 a JOIN p5000 p ON a.K = p.K", "merge"},
      // The same over fifty times, or with another code page.
      {"SELECT d.Id FROM d20 d JOIN p1020 p ON d.K = p.K", "standard"},
      {"SELECT c.Id FROM c100 c JOIN p1020 p ON c.K = p.K", "standard"},
      {"SELECT d.Id FROM d20 d JOIN e60 e USING (K)", "standard"},
      {"SELECT d.Id FROM d20 d NATURAL JOIN e60 e", "standard"},
      // In place, the indexed right table is over ten times the left one.
      {"SELECT d.Id FROM d20 d LEFT JOIN r250 r ON d.K = r.K", "standard"},
      {"SELECT a.Id FROM a1000 a LEFT JOIN b3000 b ON a.K = b.K", "hash a1000 (a)"},
      {"SELECT a.Id FROM a1000 a LEFT JOIN p5000 p ON a.K = p.K", "merge"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(Method(std::string("#S- ") + c.Query), c.Method);
  }
}

}  // namespace
}  // namespace nx::test
