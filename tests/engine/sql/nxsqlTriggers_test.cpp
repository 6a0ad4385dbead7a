// Triggers through the engine: CREATE TRIGGER stores its row and tree,
// DROP TRIGGER and DROP TABLE delete them, the refusals, the grammar and
// the stored forms of both versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlStoredObjectSupport.h"
#include "nxllComponent.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlBlock.h"
#include "nxsqlColumns.h"
#include "nxsqlCondExp.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlParser.h"
#include "nxsqlTriggers.h"

namespace nx::test {
namespace {

// Each test starts with the target table t and the table log that the trigger bodies write to,
// both made by the constructor. The helpers look past the SQL layer into the dictionary, so a test
// can tell a refused statement from one that left a row behind.
class nxsqlTriggersRun : public TSqlStoredObjectWorld {
protected:
  nxsqlTriggersRun() {
    Ran(u"CREATE TABLE t (a INT, b INT, c VARCHAR(10))");
    Ran(u"CREATE TABLE log (n INT)");
  }
  bool TriggerStored(const std::string& name) { return Stored(TnxSqlPSMKind::Trigger, name); }
  // The stored tree of the trigger.
  std::unique_ptr<TnxSqlCREATETRIGGER> StoredTrigger(const std::string& name) {
    // The dictionary lock is taken before Load and held until the tree has been read from the
    // stream.
    TnxSqlPSMLock lock(&Dictionary());
    std::unique_ptr<TnxMemoryStream> stream = Dictionary().Load(TnxSqlPSMKind::Trigger, name);
    TnxSqlPSMReader reader(*stream);
    return reader.ReadNodeOf<TnxSqlCREATETRIGGER>(nullptr);
  }
  // A shared cursor of another session on the table; freed by the caller.
  TnxAbstractCursor* HoldInAnotherSession(const std::string& table) {
    // The cursor comes from the world's database object rather than from a SQL statement, and it
    // stays open until the test frees it. While it is open, statements that need t exclusively are
    // refused.
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(World.Database()->TableOpen(cursor, table, "", nxomReadWrite, nxsmShared, 0, false),
              0);
    return cursor;
  }
};

TEST_F(nxsqlTriggersRun, TheStoredRowAndTree) {
  const std::u16string text =
      u"CREATE TRIGGER  tr AFTER INSERT,  DELETE ON t DESCRIPTION 'audit'  FOR EACH ROW "
      u"INSERT INTO log VALUES (1) ;";
  Ran(text);
  {
    TnxSqlPSMLock lock(&Dictionary());
    std::u16string description, source;
    std::string target;
    ASSERT_TRUE(
        Dictionary().GetInfo(TnxSqlPSMKind::Trigger, "tr", description, source, &target));
    EXPECT_EQ(description, u"audit");
    EXPECT_EQ(target, "t");
    // The text as written, blanks and the ";" after the body kept.
    EXPECT_EQ(source, text);
  }
  auto trigger = StoredTrigger("tr");
  // Events is a set of bits, one for each event named, so INSERT and DELETE are compared as an OR
  // of both; the timing is a separate field.
  EXPECT_EQ(trigger->Events, nxSqlTriggerInsert | nxSqlTriggerDelete);
  EXPECT_EQ(trigger->Timing, nxSqlTriggerAfter);
  EXPECT_EQ(trigger->StoredEngineVersion, nxVersionNumber);
  EXPECT_EQ(trigger->TargetName.Get(), "t");
  EXPECT_EQ(trigger->SourceText, text);
  // The session's default locale, the one the statement ran under.
  if (const TnxLocaleDescriptor* session = Db->ServerSession().GetDefaultLocale()) {
    ASSERT_NE(trigger->Locale(), nullptr);
    EXPECT_EQ(trigger->Locale()->GetLocale(), session->GetLocale());
  } else {
    EXPECT_EQ(trigger->Locale(), nullptr);
  }
  // The regenerated text joins its pieces with doubled blanks.
  EXPECT_EQ(trigger->GetSqlText(),
            u"CREATE TRIGGER tr AFTER  INSERT  DELETE  ON t " + trigger->Body()->GetSqlText());
  // Nothing fires it.
  Ran(u"INSERT INTO t VALUES (1, 2, 'x')");
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM log"), (std::vector<std::string>{"0"}));
}

TEST_F(nxsqlTriggersRun, CreateTriggerRefusals) {
  // This trigger exists so that the last case can collide with it. That case writes the name as
  // TR, which shows that trigger names are matched without regard to case, while the message keeps
  // the spelling of the refused statement.
  Ran(u"CREATE TRIGGER tr BEFORE UPDATE ON t INSERT INTO log VALUES (1)");
  const struct {
    const char16_t* Text;
    const char* Message;
  } cases[] = {
      {u"CREATE TABLE #tmp (a INT); "
       u"CREATE TRIGGER x BEFORE INSERT ON #tmp INSERT INTO log VALUES (1)",
       "Triggers on temporary tables are not supported"},
      {u"CREATE TRIGGER x BEFORE INSERT ON nosuch INSERT INTO log VALUES (1)",
       "Error in statement: Unable to open table: \"nosuch\""},
      {u"CREATE TRIGGER TR AFTER DELETE ON t INSERT INTO log VALUES (1)",
       "Error in TriggerAddBegin: Trigger already exists: TR"},
  };
  for (const auto& c : cases) Refused(c.Text, c.Message);
  // Two of the refused statements used the name x; neither may have left a row.
  EXPECT_FALSE(TriggerStored("x"));
}

TEST_F(nxsqlTriggersRun, ATableHeldElsewhereGetsNoTriggerAndKeepsItsTriggers) {
  Ran(u"CREATE TRIGGER kept AFTER INSERT ON t INSERT INTO log VALUES (1)");
  TnxAbstractCursor* held = HoldInAnotherSession("t");
  // The position is that of the table name, counted from 1: "CREATE TRIGGER tr BEFORE INSERT ON "
  // takes 35 characters, so t stands at 36.
  Refused(u"CREATE TRIGGER tr BEFORE INSERT ON t INSERT INTO log VALUES (1)",
          "Error in statement: Unable to obtain exclusive access to table: \"t\" at line 1, "
          "pos 36");
  Refused(u"DROP TRIGGER kept", "Unable to open table: \"t\"");
  // A DROP TABLE that cannot have the table keeps its triggers.
  Refused(u"DROP TABLE t", "Unable to open table for exclusive use");
  // The cursor must be freed before the second DROP TABLE. That statement then succeeds on the
  // same table, which shows that the open cursor caused the earlier refusals, and it takes the
  // trigger "kept" with it.
  nxFreeServerObject(held);
  EXPECT_FALSE(TriggerStored("tr"));
  EXPECT_TRUE(TriggerStored("kept"));
  Ran(u"DROP TABLE t");
  EXPECT_FALSE(TriggerStored("kept"));
}

TEST_F(nxsqlTriggersRun, DropTrigger) {
  Ran(u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO log VALUES (1)");
  // An unknown name is an error by default, and IF EXISTS turns the same case into a quiet
  // success.
  Refused(u"DROP TRIGGER nosuch", "Unknown trigger:nosuch");
  Ran(u"DROP TRIGGER IF EXISTS nosuch");
  Ran(u"DROP TRIGGER TR");
  EXPECT_FALSE(TriggerStored("tr"));
  // The trigger of a table deleted by other means goes without a table.
  Ran(u"CREATE TABLE gone (a INT)");
  Ran(u"CREATE TRIGGER orphan BEFORE DELETE ON gone INSERT INTO log VALUES (1)");
  // Deleting the table through the database object bypasses the DROP TABLE statement that would
  // have removed its triggers, so the row of "orphan" is still there for DROP TRIGGER to delete.
  ASSERT_EQ(Db->TableDelete("gone", ""), 0);
  Ran(u"DROP TRIGGER orphan");
  EXPECT_FALSE(TriggerStored("orphan"));
}

TEST_F(nxsqlTriggersRun, DependenciesOfTheBodyAndOfUpdateOf) {
  Ran(u"CREATE TRIGGER watch BEFORE UPDATE OF b ON t INSERT INTO log VALUES (1)");
  // Only the columns in the UPDATE OF list are protected: b is listed and cannot be dropped, while
  // c is not and goes without complaint.
  Refused(u"ALTER TABLE t DROP COLUMN b",
          "The column \"t.b\" cannot be dropped. It is referred to from the trigger \"watch\"");
  Ran(u"ALTER TABLE t DROP COLUMN c");
  // The body's FROM items count; its target does not.
  Ran(u"CREATE TRIGGER copy AFTER INSERT ON t INSERT INTO log SELECT a FROM t");
  // Here t is both the target of "copy" and the source its body selects from. The second role
  // blocks the drop; "watch", which merely has t as its target, does not, as the successful DROP
  // TABLE below shows.
  Refused(u"DROP TABLE t",
          "The table \"t\" cannot be dropped. It is referred to from the trigger \"copy\"");
  Ran(u"DROP TRIGGER copy");
  Ran(u"DROP TABLE t");
  EXPECT_FALSE(TriggerStored("watch"));
}

TEST_F(nxsqlTriggersRun, ATriggerThatFailsToSaveStoresNothing) {
  // The body parses, but its ORDER BY 1 is refused when the tree is written, which comes late in
  // the statement. The check that follows makes sure no half-made row survives.
  Refused(u"CREATE TRIGGER tr AFTER INSERT ON t SELECT a FROM log ORDER BY 1",
          "An ORDER BY column position cannot be stored");
  EXPECT_FALSE(TriggerStored("tr"));
  // Reusing the name tr proves the failed attempt left nothing that would count as a duplicate,
  // and ordering by the column name instead of its position can be stored.
  Ran(u"CREATE TRIGGER tr AFTER INSERT ON t SELECT n FROM log ORDER BY n");
  EXPECT_TRUE(TriggerStored("tr"));
}

TEST_F(nxsqlTriggersRun, TheTriggersSystemTableListsEachTrigger) {
  Ran(u"CREATE TRIGGER one AFTER INSERT, DELETE ON t REFERENCING NEW AS n DESCRIPTION 'first' "
      u"WHEN (n.a > 1) INSERT INTO log VALUES (1)");
  Ran(u"CREATE TRIGGER two BEFORE UPDATE OF a, b ON t REFERENCING OLD o INSERT INTO log VALUES (2)");
  // Query joins the columns of a row with "|". In the expected rows a missing condition or column
  // list shows as NULL, whereas a missing description or alias is an empty string. Each event name
  // is followed by a blank, hence "INSERT DELETE " and "UPDATE ".
  EXPECT_EQ(Query(u"SELECT TRIGGER_INDEX, TRIGGER_NAME, TRIGGER_TARGET, TRIGGER_DESCRIPTION, "
                  u"TRIGGER_CONDITION, TRIGGER_FOR_UPDATE_OF_COLUMN_LIST, TRIGGER_TIMING, "
                  u"TRIGGER_EVENTS, TRIGGER_NEW_REF, TRIGGER_OLD_REF, TRIGGER_FOR_EACH "
                  u"FROM #TRIGGERS"),
            (std::vector<std::string>{
                "0|one|t|first|n.a > 1|NULL|AFTER|INSERT DELETE |n||ROW",
                "1|two|t||NULL|a, b|BEFORE|UPDATE ||o|ROW"}));
  const std::vector<std::string> sources = Query(u"SELECT TRIGGER_SOURCE FROM #TRIGGERS");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_TRUE(sources[1].starts_with("CREATE TRIGGER two BEFORE UPDATE OF a, b")) << sources[1];
}

// ------------------------------------------------------------ grammar

TEST(nxsqlTriggersGrammar, EventsColumnsAliasesConditionAndText) {
  std::unique_ptr<TTokenList> tokens;
  // One statement packs in the optional forms: a database prefix, an alias with ROW AS, an alias
  // without AS, a stray AS after the NEW alias, and a BEGIN block as body. The DROP TRIGGER behind
  // it shows where the source text of the first statement stops.
  auto script = nxSqlParseScript(
      u"CREATE TRIGGER db.tr AFTER INSERT, UPDATE OF a, b ON t REFERENCING OLD ROW AS o NEW n "
      u"AS FOR EACH ROW WHEN (1 = 1) BEGIN INSERT INTO log VALUES (1); END; DROP TRIGGER "
      u"IF EXISTS db.tr",
      tokens);
  auto& trigger = dynamic_cast<TnxSqlCREATETRIGGER&>(*script->GetStatement(0));
  EXPECT_EQ(trigger.TriggerName.Get(), "tr");
  EXPECT_EQ(trigger.DatabaseName.Get(), "db");
  EXPECT_EQ(trigger.Events, nxSqlTriggerInsert | nxSqlTriggerUpdate);
  ASSERT_NE(trigger.UpdateColumns(), nullptr);
  EXPECT_EQ(trigger.UpdateColumns()->GetCount(), 2);
  EXPECT_EQ(trigger.OldName.Get(), "o");
  EXPECT_EQ(trigger.NewName.Get(), "n");
  ASSERT_NE(trigger.WhenCondition(), nullptr);
  ASSERT_NE(trigger.Body(), nullptr);
  EXPECT_EQ(trigger.Body()->StatementCount(), 1);
  // Column b counts as referenced because it is in the UPDATE OF list of the target t, and both
  // names match without regard to case. The target does not count as a table reference, so
  // ReferencesTable("t") is false even though the trigger sits on t.
  EXPECT_TRUE(trigger.ReferencesColumn("T", "B"));
  EXPECT_FALSE(trigger.ReferencesColumn("t", "c"));
  EXPECT_FALSE(trigger.ReferencesTable("t"));
  EXPECT_TRUE(trigger.SourceText.ends_with(u"VALUES (1); END;")) << nxWideStringToString(trigger.SourceText, 0);
  // The regenerated text is shorter than the source: the UPDATE OF columns, the REFERENCING
  // aliases and FOR EACH ROW are left out. SourceText is therefore the place to find the statement
  // as it was written.
  EXPECT_EQ(trigger.GetSqlText(), u"CREATE TRIGGER db.tr AFTER  INSERT  UPDATE  ON t  WHEN (" +
                                      trigger.WhenCondition()->GetSqlText() + u") " +
                                      trigger.Body()->GetSqlText());
  auto& drop = dynamic_cast<TnxSqlDROPTRIGGER&>(*script->GetStatement(1));
  EXPECT_TRUE(drop.IfExists);
  // The text of the drop omits both IF EXISTS and the database prefix, although the node keeps the
  // flag.
  EXPECT_EQ(drop.GetSqlText(), u"DROP TRIGGER tr");
  // A later UPDATE OF replaces the earlier list; the last trigger ends the text.
  auto last = nxSqlParseScript(
      u"CREATE TRIGGER x BEFORE UPDATE OF a, UPDATE OF c ON t DELETE FROM log  ", tokens);
  auto& second = dynamic_cast<TnxSqlCREATETRIGGER&>(*last->GetStatement(0));
  EXPECT_EQ(second.Timing, nxSqlTriggerBefore);
  // A count of 1 shows that the second list (c) took the place of the first (a); adding them up
  // would give 2.
  EXPECT_EQ(second.UpdateColumns()->GetCount(), 1);
  // The two blanks at the end of the script are not part of the source text.
  EXPECT_EQ(second.SourceText,
            u"CREATE TRIGGER x BEFORE UPDATE OF a, UPDATE OF c ON t DELETE FROM log");
  EXPECT_TRUE(second.GetSqlText().starts_with(u"CREATE TRIGGER x BEFORE UPDATE  ON t DELETE"));
}

TEST(nxsqlTriggersGrammar, PseudoTablesResolveToNothingInThisEngine) {
  std::unique_ptr<TTokenList> tokens;
  auto script = nxSqlParseScript(
      u"CREATE TRIGGER tr AFTER UPDATE ON t REFERENCING OLD AS was INSERT INTO log VALUES (1)",
      tokens);
  auto& trigger = dynamic_cast<TnxSqlCREATETRIGGER&>(*script->GetStatement(0));
  bool outer = false;
  // Returns the text of whatever ResolveColumn throws, or "resolved" if it returns normally.
  // Engine exceptions are read through RawMessage, without the additions a full message may carry.
  const auto message = [&](std::string_view qualifier, bool raise) {
    try {
      trigger.ResolveColumn(nullptr, false, qualifier, "a", " at x", nullptr, 0, outer, raise);
      return std::string("resolved");
    } catch (const EnxBaseException& e) {
      return e.RawMessage();
    } catch (const Exception& e) {
      return e.Message;
    }
  };
  // The alias "was" and the plain prefix OLD give the same error, and the prefix fails even with
  // raise off. NEW, which has no alias here, gets a different message.
  EXPECT_EQ(message("was", true), "Invalid use of OLD. pseudo-table prefix.");
  EXPECT_EQ(message("old", false), "Invalid use of OLD. pseudo-table prefix.");
  EXPECT_EQ(message("NEW", true), "Invalid use of trigger pseudo-table prefix.");
  // For a qualifier that is no pseudo-table, raise decides: off, the call returns quietly; on, it
  // throws, with one wording for a bare column and another for a qualified one.
  EXPECT_EQ(message("other", false), "resolved");
  EXPECT_EQ(message("", true), "Unknown column a at x");
  EXPECT_EQ(message("other", true), "No node could resolve the column other.a  at x");
  // Comparing triggers is not supported, so even a trigger compared with itself throws.
  EXPECT_THROW(trigger.Equals(&trigger), Exception);
}

// ------------------------------------------------------------ streams

// The node classes are registered while the engine is started.
class nxsqlTriggersStream : public ::testing::Test {
protected:
  TSqlStartupScope Startup;
};


// The fields after the locale, as the statement below stores them.
TSqlStreamBytes& TriggerTail(TSqlStreamBytes& bytes, const TnxSqlCREATETRIGGER& trigger) {
  // Both stored versions share these fields in this order, so the versions differ only in what
  // precedes them. The caller passes in a buffer that already holds the header, and the tail is
  // appended to it.
  bytes.Str("tr").Str("").Str("t").Wide(u"d").Int(2).Int(0);
  bytes.Raw(SqlStreamOf(*trigger.Body())).Wide(trigger.SourceText);
  // The column list is preceded by a true flag. After it come the aliases, OLD before NEW: the
  // statement names only NEW, so the first is empty and the second is "nw".
  bytes.Bool(true).Raw(SqlStreamOf(*trigger.UpdateColumns()));
  return bytes.Str("").Str("nw").Bool(false);
}

TEST_F(nxsqlTriggersStream, CreateTriggerVersionTwoAndOne) {
  std::unique_ptr<TTokenList> tokens;
  auto script = nxSqlParseScript(
      u"CREATE TRIGGER tr BEFORE UPDATE OF a ON t REFERENCING NEW AS nw DESCRIPTION 'd' "
      u"DELETE FROM log;",
      tokens);
  auto& trigger = dynamic_cast<TnxSqlCREATETRIGGER&>(*script->GetStatement(0));
  // The locale is set by hand so that the bytes do not depend on a session; the same 1031 must
  // appear in the header built below.
  trigger.SetLocaleId(1031);
  TSqlStreamBytes v2;
  v2.Node("TnxSqlCREATETRIGGER", 2).Int(20706).Int(1031);
  const std::string bytes = SqlStreamOf(trigger);
  EXPECT_EQ(bytes, TriggerTail(v2, trigger).Get());
  // The first comparison uses bytes assembled from the node's own parts, so a change inside the
  // body or column list would alter both sides. The fixture is fixed and catches that.
  EXPECT_EQ(bytes, SqlStreamFixture("create_trigger_v2"));
  auto back = SqlNodeOf(bytes);
  auto& read = dynamic_cast<TnxSqlCREATETRIGGER&>(*back);
  ASSERT_NE(read.Locale(), nullptr);
  EXPECT_EQ(read.Locale()->GetLocale(), 1031u);
  EXPECT_EQ(read.NewName.Get(), "nw");
  EXPECT_EQ(SqlStreamOf(read), bytes);

  // Version 1 has no locale; it is written back as version 2.
  TSqlStreamBytes v1;
  v1.Node("TnxSqlCREATETRIGGER", 1).Int(20600);
  const std::string old = TriggerTail(v1, trigger).Get();
  EXPECT_EQ(old, SqlStreamFixture("create_trigger_v1"));
  auto oldNode = SqlNodeOf(old);
  auto& oldTrigger = dynamic_cast<TnxSqlCREATETRIGGER&>(*oldNode);
  EXPECT_EQ(oldTrigger.StoredEngineVersion, 20600);
  EXPECT_EQ(oldTrigger.Locale(), nullptr);
  EXPECT_EQ(oldTrigger.Events, nxSqlTriggerUpdate);
  TSqlStreamBytes rewritten;
  // Rewriting an old trigger changes the header alone: the node version goes from 1 to 2, the
  // engine version from 20600 to 20706, and the absent locale is written as 0.
  rewritten.Node("TnxSqlCREATETRIGGER", 2).Int(20706).Int(0);
  EXPECT_EQ(SqlStreamOf(oldTrigger), TriggerTail(rewritten, trigger).Get());

  ExpectEveryCutRefused(bytes);
}

TEST_F(nxsqlTriggersStream, DropTriggerStoredForm) {
  std::unique_ptr<TTokenList> tokens;
  auto script = nxSqlParseScript(u"DROP TRIGGER IF EXISTS db.tr", tokens);
  const std::string bytes = SqlStreamOf(*script->GetStatement(0));
  // The flag is the last field, after name and database, so IF EXISTS survives storing although
  // the regenerated text leaves it out.
  EXPECT_EQ(bytes,
            TSqlStreamBytes().Node("TnxSqlDROPTRIGGER").Str("tr").Str("db").Bool(true).Get());
  EXPECT_EQ(bytes, SqlStreamFixture("drop_trigger"));
  EXPECT_TRUE(SqlNodeOf(bytes)->Equals(script->GetStatement(0)));
}

}  // namespace
}  // namespace nx::test
