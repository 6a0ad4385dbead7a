// SET PASSWORDS, which changes the connection's list of table passwords,
// and the name checks that CREATE TABLE applies to temporary tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlNode.h"

namespace nx {

// Passwords in the order written; every copy the list held is wiped
// before its memory goes.
class TnxSqlPasswordList {
public:
  TnxSqlPasswordList() = default;
  TnxSqlPasswordList(const TnxSqlPasswordList& other);
  TnxSqlPasswordList& operator=(const TnxSqlPasswordList&) = delete;
  ~TnxSqlPasswordList();

  void Add(std::string_view password);
  int32_t Count() const noexcept { return int32_t(FItems.size()); }
  const std::string& Item(int32_t index) const { return FItems.at(size_t(index)); }
  const std::vector<std::string>& Items() const noexcept { return FItems; }
  bool operator==(const TnxSqlPasswordList& other) const { return FItems == other.FItems; }

private:
  std::vector<std::string> FItems;
};

// What SET PASSWORDS does with the session's list.
enum TnxSqlPasswordMode : uint8_t {
  nxpmRemoveAll = 0,  // SET PASSWORDS
  nxpmAdd = 1,        // SET PASSWORDS ADD 'a', ...
  nxpmRemove = 2,     // SET PASSWORDS REMOVE 'a', ...
  nxpmReplace = 3,    // SET PASSWORDS 'a', ...
};

class TnxSqlSetPasswords : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlSetPasswords, "TnxSqlSetPasswords")
  using TnxSqlRootNode::TnxSqlRootNode;

  TnxSqlPasswordMode Mode() const noexcept { return FMode; }
  void SetMode(TnxSqlPasswordMode mode) noexcept { FMode = mode; }
  // Nil until the first password.
  const TnxSqlPasswordList* Passwords() const noexcept { return FPasswords.get(); }
  void AddPassword(std::string_view password);
  // The string literal's value: without its quotes, each doubled quote
  // inside read as one.
  void AddPasswordToken(PTokenEntry token);

  void Assign(const TnxSqlNode& source) override;
  // Same mode and the same passwords in the same order.
  bool Equals(const TnxSqlNode* other) const override;
  // The mode (Integer), the number of passwords, each password as an
  // AnsiString: the stored form keeps them readable.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "SET PASSWORDS", " ADD" or " REMOVE" with a list, then a mask per
  // password: never the passwords themselves.
  std::u16string GetSqlText() const override;
  // Nothing is reported: the node has no parts.
  void EnumNodes(TnxSqlEnumNodesCallback, void*, void*, bool) override {}

  // The statement acts here, when the script is bound, through its
  // database proxy; nothing happens without one.
  void Prepare(bool initial, TnxSqlContext* context) override;
  TnxResult Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&, int32_t&, int32_t&) override {
    return 0;
  }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

private:
  TnxSqlPasswordMode FMode = nxpmRemoveAll;
  std::unique_ptr<TnxSqlPasswordList> FPasswords;
};

// CREATE GLOBAL TEMPORARY TABLE: the unquoted name must start with "###",
// else "The name of a global temporary table must start with a ### prefix".
void nxSqlCheckGlobalTempName(PTokenEntry nameToken);
// CREATE LOCAL TEMPORARY TABLE: the unquoted name must start with "#", else
// "The name of a local temporary table must start with either a # or a ##
// prefix".
void nxSqlCheckLocalTempName(PTokenEntry nameToken);

}  // namespace nx
