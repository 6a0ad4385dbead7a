// The node-tree stream against hand-written golden bytes, its reader against
// damaged and hostile bytes, and the node-class registry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HexFixture.h"
#include "SqlTestNodes.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsqlInsert.h"
#include "nxsqlOrderItems.h"
#include "nxsqlBlock.h"
#include "nxsqlParser.h"
#include "nxsqlSetPasswords.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlUpdateDelete.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The second test is
// nested and not joined with &&, because a compiler without __has_feature could not parse the call
// even in a branch that is false.
#define NX_ALLOCATION_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NX_ALLOCATION_HOOK 1
#endif
#endif
#ifdef NX_ALLOCATION_HOOK
// The sanitizer runtime's hook, declared here: not every toolchain ships
// its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, size_t), void (*freeHook)(const volatile void*));
#endif

namespace nx::test {
namespace {

// Takes the case name without its extension, so the same name serves as fixture file and as trace
// text.
TBytes Golden(const std::string& name) {
  return nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", name + ".hex"));
}

// Little-endian pieces of hand-made streams.
struct TStreamBytes {
  TBytes Bytes;
  TStreamBytes& Byte(uint8_t b) {
    Bytes.push_back(b);
    return *this;
  }
  // Shifts the unsigned form, so negative values have a defined result: -2 becomes FE FF FF FF,
  // lowest byte first.
  TStreamBytes& Int(int32_t v) {
    for (int i = 0; i < 4; ++i) Bytes.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return *this;
  }
  TStreamBytes& Text(std::string_view s) {
    Bytes.insert(Bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Writes the head of a node record: the marker 0xFF, a four-byte version, then the class name
  // behind a single length byte. Node("TnxSqlColumn") gives FF, 01 00 00 00, 0C and the twelve
  // letters. The one-byte length limits a name to 255 characters. Version and name are not checked
  // here, so the damaged-stream tests can ask for version 0 or an unknown class.
  TStreamBytes& Node(std::string_view className, int32_t version = 1) {
    return Byte(0xFF).Int(version).Byte(uint8_t(className.size())).Text(className);
  }
  // Strings in a node's body carry a four-byte length, unlike the class name in the head with its
  // one byte.
  TStreamBytes& String(std::string_view s) { return Int(int32_t(s.size())).Text(s); }
};

// ------------------------------------------------------------ golden trees

std::unique_ptr<TnxSqlColumn> Column(TnxSqlNode* parent, std::string_view name) {
  auto column = std::make_unique<TnxSqlColumn>(parent);
  column->SetColumnName(name);
  return column;
}

// Adds the passwords in the order given; the golden bytes hold them in a fixed order, so that
// order matters.
std::unique_ptr<TnxSqlNode> Passwords(TnxSqlPasswordMode mode,
                                      std::vector<std::string> passwords) {
  auto node = std::make_unique<TnxSqlSetPasswords>(nullptr);
  node->SetMode(mode);
  for (const auto& password : passwords) node->AddPassword(password);
  return node;
}

// Pairs a fixture name with a builder of the same tree. Build makes a new tree on each call, so
// tests share no nodes.
struct TGoldenCase {
  const char* File;
  std::function<std::unique_ptr<TnxSqlNode>()> Build;
};

// Both the round-trip test and the truncation test run over this table. A new entry therefore
// needs its .hex fixture, and each proper prefix of that fixture must fail as an incompatible
// stream.
std::vector<TGoldenCase> GoldenCases() {
  return {
      {"column", [] { return Column(nullptr, "Order Date"); }},
      {"column_empty_name", [] { return Column(nullptr, ""); }},
      {"insert_item_list",
       [] {
         auto list = std::make_unique<TnxSqlNodeList>(nullptr);
         for (const char* name : {"ID", "Name"}) {
           // The item needs the raw pointer of the list as its parent, while the list takes
           // ownership of the item through Add.
           auto item = std::make_unique<TnxSqlInsertItem>(list.get());
           item->SetColumnName(name);
           list->Add(std::move(item));
         }
         return std::unique_ptr<TnxSqlNode>(std::move(list));
       }},
      {"insert_default_values",
       [] {
         auto insert = std::make_unique<TnxSqlINSERT>(nullptr);
         insert->SetDatabaseName("Other");
         insert->SetTableName("People");
         insert->SetDefaultValues(true);
         return std::unique_ptr<TnxSqlNode>(std::move(insert));
       }},
      {"insert_column_list",
       [] {
         auto insert = std::make_unique<TnxSqlINSERT>(nullptr);
         insert->SetTableName("t");
         auto list = std::make_unique<TnxSqlNodeList>(insert.get());
         auto item = std::make_unique<TnxSqlInsertItem>(list.get());
         item->SetColumnName("ID");
         list->Add(std::move(item));
         // The list is filled before it is handed over, because the local pointer is null after
         // the move.
         insert->SetColumnNames(std::move(list));
         return std::unique_ptr<TnxSqlNode>(std::move(insert));
       }},
      {"update_item_default",
       [] {
         auto item = std::make_unique<TnxSqlUpdateItem>(nullptr);
         item->SetColumnName("Name");
         item->SetDefault(true);
         return std::unique_ptr<TnxSqlNode>(std::move(item));
       }},
      {"set_passwords_clear", [] { return Passwords(nxpmRemoveAll, {}); }},
      {"set_passwords_add", [] { return Passwords(nxpmAdd, {"alpha"}); }},
      {"set_passwords_remove", [] { return Passwords(nxpmRemove, {"alpha", "beta"}); }},
      {"set_passwords_replace", [] { return Passwords(nxpmReplace, {"one", "two"}); }},
      {"statement_absent_child",
       [] {
         // Child stays unset and Items empty, so this case covers the form of an absent optional
         // node.
         auto statement = std::make_unique<TnxTestStatement>(nullptr);
         statement->Tag = 7;
         return std::unique_ptr<TnxSqlNode>(std::move(statement));
       }},
      {"version2_inside_version1",
       [] {
         auto statement = std::make_unique<TnxTestStatement>(nullptr);
         statement->Tag = 1;
         // The version-2 node sits between the statement's own fields and its item list. The
         // reader thus has to change version in the middle of the outer record and change back for
         // what follows.
         auto inner = std::make_unique<TnxTestVersion2>(statement.get());
         inner->Extra = 42;
         statement->Child = std::move(inner);
         statement->Items->Add(Column(statement.get(), ""));
         return std::unique_ptr<TnxSqlNode>(std::move(statement));
       }},
  };
}

class nxsqlNodeStreamGolden : public ::testing::Test {
protected:
  // gtest builds a new fixture object for each test, so the scope is entered before the test body
  // and left after it, also when an assertion ends the body early.
  TSqlNodeClassesScope Classes;
};

TEST_F(nxsqlNodeStreamGolden, EachStreamReadsEqualRewritesIdenticalAndClonesEqual) {
  for (const TGoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.File);
    const TBytes golden = Golden(c.File);
    // An ASSERT, because ReadTree below throws on an empty stream. It ends the whole test, so
    // later cases are not run either.
    ASSERT_FALSE(golden.empty());
    const auto expected = c.Build();
    // Writer and reader are each checked against the fixture. A write followed by a read alone
    // would pass if both made the same mistake, such as two swapped fields.
    EXPECT_EQ(WriteTree(*expected), golden);

    const auto read = ReadTree(golden);
    EXPECT_EQ(read->ClassName(), expected->ClassName());
    // Equality is asked from both sides, since an Equals that looks at only what its own object
    // holds could accept a difference in one direction.
    EXPECT_TRUE(read->Equals(expected.get()));
    EXPECT_TRUE(expected->Equals(read.get()));
    EXPECT_EQ(WriteTree(*read), golden);

    const auto clone = read->Clone(nullptr);
    EXPECT_TRUE(clone->Equals(read.get()));
    // The bytes are compared as well as Equals, which catches a field that Clone drops and Equals
    // does not look at.
    EXPECT_EQ(WriteTree(*clone), golden);
  }
}

// UPDATE and DELETE as the parser builds them, against the bytes written by
// hand from their stored forms.
TEST_F(nxsqlNodeStreamGolden, UpdateAndDeleteAsParsed) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"UPDATE People SET Name = DEFAULT, B = 1, A = NULL", "update_set_list"},
      {u"DELETE FROM Other.People AS p WHERE b = 'x'", "delete_where"},
  };
  for (const auto& [text, file] : cases) {
    SCOPED_TRACE(file);
    // The parser fills this pointer through a reference. It is declared before the script, so it
    // is destroyed after it.
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(text, tokens);
    // Stops before GetStatement(0) when the text did not give exactly one statement. The reference
    // taken next points into the script, which lives to the end of the loop pass.
    ASSERT_EQ(script->StatementCount(), 1);
    const TnxSqlNode& parsed = *script->GetStatement(0);
    const TBytes golden = Golden(file);
    EXPECT_EQ(WriteTree(parsed), golden);
    const auto read = ReadTree(golden);
    EXPECT_TRUE(read->Equals(&parsed));
    EXPECT_EQ(WriteTree(*read), golden);
    // The tree from the stream must also produce the same SQL text as the parsed one, so what text
    // generation needs has to survive the stream.
    EXPECT_EQ(read->GetSqlText(), parsed.GetSqlText());
  }
}

TEST_F(nxsqlNodeStreamGolden, AVersion2NodeReadsItsLayoutAndTheOuterNodeGoesOnWithVersion1) {
  const auto read = ReadTree(Golden("version2_inside_version1"));
  // The casts are to references: a wrong class throws std::bad_cast and fails the test instead of
  // giving a null pointer to follow.
  auto& statement = dynamic_cast<TnxTestStatement&>(*read);
  auto& inner = dynamic_cast<TnxTestVersion2&>(*statement.Child);
  EXPECT_EQ(inner.VersionRead, 2);
  EXPECT_EQ(inner.Extra, 42);
  // The version belongs to one record. If the reader kept 2 after the child, the statement would
  // read the rest of its fields by the wrong layout.
  EXPECT_EQ(statement.VersionAfterChild, 1);
  EXPECT_EQ(inner.Parent(), &statement);
  EXPECT_EQ(inner.Root(), &statement);
  EXPECT_EQ(statement.Items->GetItem(0)->Parent(), statement.Items.get());
}

TEST_F(nxsqlNodeStreamGolden, ARecordWithoutMarkerIsVersion1AndIsRewrittenWithIt) {
  // An older record begins directly with the length byte of its class name. A first byte of 0xFF
  // tells the reader that a version comes before the name.
  const auto read = ReadTree(Golden("column_without_marker"));
  EXPECT_EQ(dynamic_cast<TnxSqlColumn&>(*read).GetColumnName(), "abc");
  EXPECT_EQ(WriteTree(*read), TStreamBytes().Node("TnxSqlColumn").String("abc").Bytes);

  // A class of version 2 met in the older record reads its version-1 layout.
  const auto old = ReadTree(TStreamBytes().Byte(15).Text("TnxTestVersion2").Bytes);
  EXPECT_EQ(dynamic_cast<TnxTestVersion2&>(*old).VersionRead, 1);
  // The record ends after the class name. The version-1 layout has no Extra, so the field keeps 0
  // and no further bytes are asked for.
  EXPECT_EQ(dynamic_cast<TnxTestVersion2&>(*old).Extra, 0);
}

TEST_F(nxsqlNodeStreamGolden, PrimitivesHaveTheirByteForms) {
  TnxMemoryStream stream;
  TnxSqlPSMWriter writer(stream);
  writer.WriteBoolean(true);
  writer.WriteByte(0xAB);
  writer.WriteInteger(-2);
  writer.WriteInt64(0x0102030405060708);
  writer.WriteString("");
  writer.WriteShortString("ab");
  writer.WriteWideString(u"A\u00e9");
  writer.WriteWideString(u"");
  writer.WriteOptionalNode(nullptr);
  // In order: true, AB, -2 in four bytes, the Int64 in eight with 08 first, four zero bytes for
  // the empty string, 02 'a' 'b', then the wide string. Its length 02 00 00 00 counts 16-bit
  // units, not bytes, so four bytes follow. The last five zeros are the empty wide string's length
  // and the one byte of an absent node.
  const TBytes expected = {0x01, 0xAB, 0xFE, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04,
                           0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 'a',  'b',  0x02,
                           0x00, 0x00, 0x00, 'A',  0x00, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00};
  // The reading half below works on a copy of the expected bytes, not on the writer's output.
  ASSERT_EQ(TBytes(stream.Memory(), stream.Memory() + stream.Size()), expected);

  // Any non-zero byte reads as true.
  TBytes bytes = expected;
  bytes[0] = 0x7F;
  TnxStaticMemoryStream source(static_cast<const void*>(bytes.data()), int64_t(bytes.size()));
  TnxSqlPSMReader reader(source);
  // Primitives carry no type tag, so the reads must follow the order of the writes exactly; one
  // read of the wrong width would shift all those after it.
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_EQ(reader.ReadByte(), 0xAB);
  EXPECT_EQ(reader.ReadInteger(), -2);
  EXPECT_EQ(reader.ReadInt64(), 0x0102030405060708);
  EXPECT_EQ(reader.ReadString(), "");
  EXPECT_EQ(reader.ReadShortString(), "ab");
  EXPECT_EQ(reader.ReadWideString(), u"A\u00e9");
  EXPECT_EQ(reader.ReadWideString(), u"");
  EXPECT_EQ(reader.ReadOptionalNode(nullptr), nullptr);
  // Confirms that the reads used up the whole stream, including the single byte of the absent
  // node.
  EXPECT_EQ(reader.BytesLeft(), 0);
}

TEST_F(nxsqlNodeStreamGolden, AssignAcrossClassesNamesBothClasses) {
  TnxSqlColumn column(nullptr);
  TnxSqlInsertItem item(nullptr);
  try {
    column.Assign(item);
    FAIL() << "assigned";
  } catch (const EnxBaseException&) {
    // This handler stands before the general one, so a coded exception is told apart; the mismatch
    // must be reported as a plain Exception.
    FAIL() << "a coded exception";
  } catch (const Exception& e) {
    // The source is named first and the target second.
    EXPECT_EQ(e.Message, "TnxSqlInsertItem not compatible with TnxSqlColumn");
  }
}

// ---------------------------------------------------------- damaged streams

#ifdef NX_ALLOCATION_HOOK
std::atomic<bool> gRecording{false};
// Holds the maximum since the last reset. It is atomic because the hook is called for allocations
// on all threads.
std::atomic<size_t> gLargest{0};
// Keeps allocations by other threads out of the figure. The hook runs inside the allocator, so it
// uses only plain flags and atomics and must not allocate itself.
thread_local bool tRecordingThread = false;

void MallocHook(const volatile void*, size_t size) {
  if (!gRecording.load(std::memory_order_relaxed) || !tRecordingThread) return;
  size_t seen = gLargest.load(std::memory_order_relaxed);
  // A failed exchange loads the current maximum into seen, and the loop tries again only while
  // size is still larger. Allocations of 40, 200 and 90 bytes leave 200.
  while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
  }
}
// The hooks are installed as a pair; releases are not measured, so this one is empty.
void FreeHook(const volatile void*) {}

// The largest single allocation made by Work on this thread.
size_t LargestAllocation(const std::function<void()>& work) {
  // The static initialiser runs once per process, because each further install call would add the
  // same pair again. A result of 0 means the hooks were not installed.
  static const bool installed = [] {
    return __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;
  }();
  EXPECT_TRUE(installed);
  // The maximum is reset before recording starts, so earlier measurements do not count.
  gLargest = 0;
  tRecordingThread = true;
  gRecording = true;
  work();
  gRecording = false;
  tRecordingThread = false;
  return gLargest;
}
#else
// Without the hook the work still runs and its errors are still checked. The result 0 satisfies
// the upper bound, and the check for a non-zero figure is compiled out.
size_t LargestAllocation(const std::function<void()>& work) {
  work();
  return 0;
}
#endif

// What reading gave: the result code of a coded failure (0 for another
// exception, -1 for none) and the text.
struct TOutcome {
  int32_t Code = -1;
  std::string Message;
};

// Turns what ReadTree throws into a value that tests can compare, and discards the tree when it
// succeeds. The coded handler comes first so that its result code is kept.
TOutcome ReadDamaged(const TBytes& bytes) {
  TOutcome outcome;
  try {
    ReadTree(bytes);
  } catch (const EnxBaseException& e) {
    outcome.Code = e.ErrorCode();
    outcome.Message = e.Message;
  } catch (const Exception& e) {
    outcome.Code = 0;
    outcome.Message = e.Message;
  }
  return outcome;
}

// Each list but the innermost claims one item, which is the next list. Depth 3 gives the counts 1,
// 1, 0, so the stream is well formed and only its depth can be refused.
TBytes NestedLists(int depth) {
  TStreamBytes s;
  for (int i = 0; i < depth; ++i) s.Node("TnxSqlNodeList").Int(i + 1 < depth ? 1 : 0);
  return s.Bytes;
}

class nxsqlNodeStreamDamaged : public ::testing::Test {
protected:
  TSqlNodeClassesScope Classes;
};

TEST_F(nxsqlNodeStreamDamaged, EveryTruncationOfEveryGoldenStreamIsAnIncompatibleStream) {
  for (const TGoldenCase& c : GoldenCases()) {
    const TBytes golden = Golden(c.File);
    // Runs from the empty stream to one byte short of the full one. A cut inside a class name must
    // also give the coded error: looking up the shortened name would give the registry's uncoded
    // one, seen here as 0.
    for (size_t length = 0; length < golden.size(); ++length) {
      SCOPED_TRACE(std::string(c.File) + " cut at " + std::to_string(length));
      const TOutcome outcome = ReadDamaged(TBytes(golden.begin(), golden.begin() + length));
      EXPECT_EQ(outcome.Code, nxeIncompatibleStream);
    }
  }
}

TEST_F(nxsqlNodeStreamDamaged, HostileBytesGiveTheirErrorWithoutLargeAllocations) {
  const std::string unregistered = "Type TnxNoSuchNode is not registered with the PSM streaming system";
  struct TCase {
    const char* Name;
    TBytes Bytes;
    // Uses the values of TOutcome, so 0 stands for the registry's exception, which has no result
    // code.
    int32_t Code;
    std::string Message;  // checked when not empty
  };
  // A statement with Tag 0 and a zero byte for its absent child. The next thing the reader expects
  // is the item list, so the tail given to withHead lands in that place.
  const TBytes statementHead = TStreamBytes().Node("TnxTestStatement").Int(0).Byte(0).Bytes;
  auto withHead = [&](const TBytes& tail) {
    TBytes bytes = statementHead;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  // Counts and lengths are tried far too large, negative, and slightly too large: three items
  // claimed with one present. The last kind cannot be seen from the sign or size of the number
  // alone.
  const std::vector<TCase> cases = {
      {"huge list count", TStreamBytes().Node("TnxSqlNodeList").Int(0x7FFFFFFF).Bytes,
       nxeIncompatibleStream, ""},
      {"negative list count", TStreamBytes().Node("TnxSqlNodeList").Int(-1).Bytes,
       nxeIncompatibleStream, ""},
      {"list count beyond its items",
       TStreamBytes().Node("TnxSqlNodeList").Int(3).Node("TnxSqlColumn").String("a").Bytes,
       nxeIncompatibleStream, ""},
      {"huge name length", TStreamBytes().Node("TnxSqlColumn").Int(0x7FFFFFF0).Text("ab").Bytes,
       nxeIncompatibleStream, ""},
      {"negative name length", TStreamBytes().Node("TnxSqlColumn").Int(-5).Text("ab").Bytes,
       nxeIncompatibleStream, ""},
      {"huge password count",
       TStreamBytes().Node("TnxSqlSetPasswords").Int(1).Int(0x40000000).String("x").Bytes,
       nxeIncompatibleStream, ""},
      {"negative password count",
       TStreamBytes().Node("TnxSqlSetPasswords").Int(1).Int(-1).Bytes, nxeIncompatibleStream,
       ""},
      {"password mode outside 0..3",
       TStreamBytes().Node("TnxSqlSetPasswords").Int(9).Int(0).Bytes, nxeIncompatibleStream,
       ""},
      {"unregistered class", TStreamBytes().Node("TnxNoSuchNode").Bytes, 0, unregistered},
      {"unregistered class inside a list",
       TStreamBytes().Node("TnxSqlNodeList").Int(2).Node("TnxSqlColumn").String("a")
           .Node("TnxNoSuchNode").Bytes,
       0, unregistered},
      {"version 0", TStreamBytes().Node("TnxSqlColumn", 0).String("a").Bytes,
       nxeIncompatibleStream, ""},
      {"version 2 of a version-1 class", TStreamBytes().Node("TnxSqlColumn", 2).String("a").Bytes,
       nxeIncompatibleStream, ""},
      {"version 3 of a version-2 class", TStreamBytes().Node("TnxTestVersion2", 3).Int(1).Bytes,
       nxeIncompatibleStream, ""},
      {"negative version", TStreamBytes().Node("TnxSqlColumn", -1).String("a").Bytes,
       nxeIncompatibleStream, ""},
      {"a column where the statement's list belongs",
       withHead(TStreamBytes().Node("TnxSqlColumn").String("a").Bytes), nxeIncompatibleStream,
       ""},
      {"10,000 nested lists", NestedLists(10000), nxeIncompatibleStream, ""},
      {"351 nested lists", NestedLists(nxSqlMaxStreamNesting + 1), nxeIncompatibleStream, ""},
      {"empty class name", TStreamBytes().Byte(0xFF).Int(1).Byte(0).Bytes, 0,
       "Type  is not registered with the PSM streaming system"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOutcome outcome;
    // The outcome comes back through the capture, since the work returns nothing. The bound
    // checked below is 4096 bytes up to an input of 256 bytes and 16 times the input beyond that.
    // A list record of 24 bytes claiming 0x7FFFFFFF items must therefore stay within 4096.
    const size_t largest = LargestAllocation([&] { outcome = ReadDamaged(c.Bytes); });
    EXPECT_EQ(outcome.Code, c.Code);
    if (!c.Message.empty()) {
      EXPECT_EQ(outcome.Message, c.Message);
    }
    if (c.Code == nxeIncompatibleStream) {
      EXPECT_NE(outcome.Message.find("Incompatible stream"), std::string::npos) << outcome.Message;
    }
    // Nodes, names and exception texts only: nothing sized by a claimed
    // length or count.
    EXPECT_LE(largest, std::max<size_t>(4096, 16 * c.Bytes.size()));
#ifdef NX_ALLOCATION_HOOK
    EXPECT_GT(largest, 0u);  // the hook sees the reader's allocations
#endif
  }
}

// A name stored without its resolution is resolved when the tree is
// written back: one that names nothing must be refused when read, not
// when the tree that read it is written.
TEST_F(nxsqlNodeStreamDamaged, ACollationOrCharacterSetThatNamesNothingIsRefusedWhenRead) {
  // Only the two names vary and the other fields are fixed. The case with neither name shows that
  // the fixed part reads by itself, so a failure in another case comes from the name.
  auto createTable = [](std::string_view characterSet, std::string_view collation) {
    TStreamBytes s;
    s.Node("TnxSqlCREATETABLE").String("t").Int(4).Int(0).Int(0).Int(0);
    s.String("").String("").String("").String(characterSet).Int(0).String(collation).Int(0);
    return s.Byte(0).Byte(0).Byte(0).Int(0).Int(0).Int(0).Bytes;
  };
  struct TCase {
    const char* Name;
    TBytes Bytes;
    int32_t Code;
  };
  // Taken from nxLocaleToName instead of a literal, so the case uses a name the engine itself
  // gives. Copying it to char unit by unit below keeps it intact only for ASCII.
  const std::u16string known = nxLocaleToName(1033);
  const TCase cases[] = {
      {"neither named", createTable("", ""), -1},
      {"a known collation", createTable("", std::string(known.begin(), known.end())), -1},
      {"an unknown collation", createTable("", "NoSuchCollation"), nxeIncompatibleStream},
      {"an unknown character set", createTable("NoSuchSet", ""), nxeIncompatibleStream},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome outcome = ReadDamaged(c.Bytes);
    EXPECT_EQ(outcome.Code, c.Code) << outcome.Message;
    if (c.Code == -1) {
      // Reads the bytes a second time, because ReadDamaged keeps no tree. Writing must then
      // succeed, as the stored name is resolved at that point.
      const std::unique_ptr<TnxSqlNode> tree = ReadTree(c.Bytes);
      EXPECT_NO_THROW(WriteTree(*tree));
    }
  }
}

TEST_F(nxsqlNodeStreamDamaged, NestingUpToTheParsersDepthReads) {
  // The deepest nesting allowed. With the case one level deeper in the hostile table, it fixes the
  // limit from both sides.
  EXPECT_NO_THROW(ReadTree(NestedLists(nxSqlMaxStreamNesting)));
}

TEST_F(nxsqlNodeStreamDamaged, AWrongChildClassAskedByTypeIsRefused) {
  const TBytes bytes = TStreamBytes().Node("TnxSqlColumn").String("a").Bytes;
  TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()), int64_t(bytes.size()));
  TnxSqlPSMReader reader(stream);
  try {
    // The record is valid and its class is registered, so only the type asked for can cause the
    // refusal.
    reader.ReadNodeOf<TnxSqlNodeList>(nullptr);
    FAIL() << "accepted";
  } catch (const EnxSqlException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
  }
}

// --------------------------------------------------------------- registry

class TnxOtherColumn : public TnxSqlColumn {
  // A separate C++ class whose registered name differs from TnxSqlColumn's only in case. It can
  // therefore clash by name while being new as a class.
  NX_SQL_NODE_CLASS(TnxOtherColumn, "TNXSQLCOLUMN")
  using TnxSqlColumn::TnxSqlColumn;
};

// Returns a fixed word when nothing is thrown, so a registration that wrongly succeeds shows up as
// a readable mismatch.
std::string RegisterText(const std::function<void()>& work) {
  try {
    work();
  } catch (const Exception& e) {
    return e.Message;
  }
  return "registered";
}

class nxsqlNodeStreamRegistry : public ::testing::Test {
protected:
  TSqlNodeClassesScope Classes;
};

TEST_F(nxsqlNodeStreamRegistry, NamesAreFoundInAnyCase) {
  EXPECT_EQ(nxSqlFindNodeClass("tnxsqlcolumn"), &nxClassOf<TnxSqlColumn>());
  EXPECT_EQ(nxSqlFindNodeClass("TNXSQLSETPASSWORDS"), &nxClassOf<TnxSqlSetPasswords>());
  // One letter more than a registered name: the whole name must match, not a prefix.
  EXPECT_EQ(nxSqlFindNodeClass("TnxSqlColumns"), nullptr);
  EXPECT_EQ(nxSqlFindNodeClass(""), nullptr);
  TnxTestStatement parent(nullptr);
  const auto node = nxSqlCreateNodeByName("tnxsqlinsertitem", &parent);
  // The node reports the spelling of its class, not the lower-case one it was asked for.
  EXPECT_EQ(node->ClassName(), "TnxSqlInsertItem");
  EXPECT_EQ(node->Parent(), &parent);
  EXPECT_EQ(node->Root(), &parent);
}

TEST_F(nxsqlNodeStreamRegistry, AClassOrANameTwiceIsRefused) {
  EXPECT_EQ(RegisterText([] { nxSqlRegisterNodeClass<TnxSqlColumn>(); }),
            "Class already registered");
  // The first attempt repeats the class itself; this one repeats only the name, ignoring case.
  EXPECT_EQ(RegisterText([] { nxSqlRegisterNodeClass<TnxOtherColumn>(); }),
            "Class already registered");
  // The refused registrations must leave the first entry in place.
  EXPECT_EQ(nxSqlFindNodeClass("TnxSqlColumn"), &nxClassOf<TnxSqlColumn>());
  EXPECT_EQ(RegisterText([] { nxSqlCreateNodeByName("TnxNothing", nullptr); }),
            "Type TnxNothing is not registered with the PSM streaming system");
}

TEST_F(nxsqlNodeStreamRegistry, TheEngineRestartFillsTheRegistryAgain) {
  const auto before = nxSqlRegisteredNodeClassNames();
  EXPECT_NE(std::find(before.begin(), before.end(), "TnxSqlNodeList"), before.end());
  nxEngineShutdown();
  EXPECT_EQ(nxSqlFindNodeClass("TnxSqlNodeList"), nullptr);
  // The test classes are not part of the engine's own start-up, so they stay registered through
  // its shutdown.
  EXPECT_EQ(nxSqlFindNodeClass("TnxTestStatement"), &nxClassOf<TnxTestStatement>());
  nxEngineStartup();
  EXPECT_EQ(nxSqlRegisteredNodeClassNames(), before);
  // A failed start-up leaves no class of the step behind.
  nxEngineShutdown();
  // With the engine down the name is free, so this registration succeeds. The next start-up then
  // clashes when it registers TnxSqlColumn under the same name.
  nxSqlRegisterNodeClass<TnxOtherColumn>();
  EXPECT_ANY_THROW(nxEngineStartup());
  EXPECT_EQ(nxSqlFindNodeClass("TnxSqlNodeList"), nullptr);
  // The clashing class has to go before the next start-up, which would otherwise fail again. The
  // engine is then left running with the same names as at the start.
  nxSqlUnregisterNodeClass<TnxOtherColumn>();
  nxEngineStartup();
  EXPECT_EQ(nxSqlRegisteredNodeClassNames(), before);
}

}  // namespace
}  // namespace nx::test
