// The engine world of the tests of stored views and triggers: the
// connection's routine dictionary, and statements that must run or must
// fail with a message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "HexFixture.h"
#include "SqlStatementSupport.h"
#include "SqlTestStreamBytes.h"
#include "nxllWideString.h"
#include "nxsqlPSMDictionary.h"

namespace nx::test {

class TSqlStoredObjectWorld : public TSqlEngineWorld {
protected:
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  TnxSqlPSMDictionary& Dictionary() { return *nxSqlPSMDictionaryOf(Proxy()); }
  void Ran(std::u16string_view text) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << nxWideStringToString(std::u16string(text), 0) << ": "
                           << run.Message;
  }
  // Text fails, with Message in its text.
  void Refused(std::u16string_view text, const std::string& message) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(text), 0));
    const TSqlRun run = RunCounted(text);
    EXPECT_NE(run.Code, 0);
    EXPECT_NE(run.Message.find(message), std::string::npos) << run.Message;
  }
  // A stored object of the kind has the name.
  bool Stored(TnxSqlPSMKind kind, const std::string& name) {
    TnxSqlPSMLock lock(&Dictionary());
    return Dictionary().Exists(kind, name);
  }
};

// The bytes of a stored-form fixture of tests/fixtures/sql/streams (the
// seeds of the node-stream fuzz target).
inline std::string SqlStreamFixture(const std::string& name) {
  const std::vector<uint8_t> bytes =
      nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", name + ".hex"));
  return std::string(bytes.begin(), bytes.end());
}

// Every cut of the bytes short of their end is refused with the stream
// code.
inline void ExpectEveryCutRefused(const std::string& bytes) {
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    try {
      SqlNodeOf(bytes.substr(0, cut));
      ADD_FAILURE() << "cut at " << cut;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
    }
  }
}

}  // namespace nx::test
