/*
 * Keeps the passwords of a SET PASSWORDS statement and applies them to the database proxy when the
 * statement is bound; it also checks the name prefixes of temporary tables. The parser or a stored
 * stream fills the node through one add path, and Prepare then hands the list to the proxy
 * according to the mode. The list wipes each string it drops, and the helpers wipe their own
 * temporary copies.
 */
#include "nxsqlSetPasswords.h"

#include "nxllUtils.h"
#include "nxsqlNodeStream.h"
#include "nxsqlDatabaseProxy.h"

namespace nx {

// ---------------------------------------------------------- password list

TnxSqlPasswordList::TnxSqlPasswordList(const TnxSqlPasswordList& other) {
  // Reserving the full size first keeps the pushes from reallocating, which would leave password
  // characters behind in freed memory.
  FItems.reserve(other.FItems.size());
  for (const std::string& password : other.FItems) FItems.push_back(password);
}

TnxSqlPasswordList::~TnxSqlPasswordList() {
  for (std::string& password : FItems) nxWipeString(password);
}

void TnxSqlPasswordList::Add(std::string_view password) {
  if (FItems.size() == FItems.capacity()) {
    // Growing by moves would free short passwords' characters unwiped.
    std::vector<std::string> grown;
    // Capacity goes 0, 4, 8, 16. Each string is copied and the old one wiped before the old block
    // is freed at the end of this scope.
    grown.reserve(std::max<size_t>(4, FItems.size() * 2));
    for (std::string& kept : FItems) {
      grown.push_back(kept);
      nxWipeString(kept);
    }
    FItems.swap(grown);
  }
  // There is spare capacity by now, so this cannot trigger the vector's own growth.
  FItems.emplace_back(password);
}

// ---------------------------------------------------------- SET PASSWORDS

void TnxSqlSetPasswords::AddPassword(std::string_view password) {
  if (!FPasswords) FPasswords = std::make_unique<TnxSqlPasswordList>();
  FPasswords->Add(password);
}

void TnxSqlSetPasswords::AddPasswordToken(PTokenEntry token) {
  // The literal's value: a doubled quote inside stands for one.
  std::string text = TokenUnquotedTextA(token);
  size_t kept = 0;
  // Compacts in place: kept never passes i. For a''b the second quote is skipped and kept ends at
  // 3, giving a'b.
  for (size_t i = 0; i < text.size(); ++i) {
    text[kept++] = text[i];
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  AddPassword(std::string_view(text).substr(0, kept));
  nxWipeString(text);
}

void TnxSqlSetPasswords::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlSetPasswords>(source);
  FPasswords.reset();
  FMode = other.FMode;
  if (other.FPasswords) FPasswords = std::make_unique<TnxSqlPasswordList>(*other.FPasswords);
}

bool TnxSqlSetPasswords::Equals(const TnxSqlNode* other) const {
  const auto* node = OtherAs<TnxSqlSetPasswords>(other);
  if (!node || node->FMode != FMode) return false;
  // A nil list equals only another nil list.
  if (!FPasswords || !node->FPasswords) return !FPasswords && !node->FPasswords;
  return *FPasswords == *node->FPasswords;
}

void TnxSqlSetPasswords::LoadFromStream(TnxSqlPSMReader& reader) {
  const int32_t mode = reader.ReadInteger();
  // Checked before the cast, so FMode holds one of the four modes that Prepare's switch handles.
  if (mode < nxpmRemoveAll || mode > nxpmReplace) TnxSqlPSMReader::RaiseIncompatible();
  FMode = TnxSqlPasswordMode(mode);
  FPasswords.reset();
  // Each password takes at least its 4-byte length.
  const int32_t count = reader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i) {
    std::string password = reader.ReadString();
    AddPassword(password);
    nxWipeString(password);
  }
}

void TnxSqlSetPasswords::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(FMode);
  // A nil list is written as count 0, which loads back as nil.
  writer.WriteInteger(FPasswords ? FPasswords->Count() : 0);
  if (FPasswords)
    for (const std::string& password : FPasswords->Items()) writer.WriteString(password);
}

std::u16string TnxSqlSetPasswords::GetSqlText() const {
  std::u16string text = u"SET PASSWORDS";
  // Without passwords the text is the bare statement, whatever the mode.
  if (!FPasswords || FPasswords->Count() == 0) return text;
  if (FMode == nxpmAdd) text += u" ADD";
  else if (FMode == nxpmRemove) text += u" REMOVE";
  for (int32_t i = 0; i < FPasswords->Count(); ++i) text += i == 0 ? u" '****'" : u", '****'";
  return text;
}

void TnxSqlSetPasswords::Prepare(bool, TnxSqlContext*) {
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  if (!proxy) return;
  // Stands in for a nil list, so the proxy gets an empty one.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& passwords = FPasswords ? FPasswords->Items() : kNone;
  switch (FMode) {
    case nxpmRemoveAll:
      proxy->RemoveAllPasswords();
      break;
    case nxpmAdd:
      proxy->AddPasswords(passwords);
      break;
    case nxpmRemove:
      proxy->RemovePasswords(passwords);
      break;
    case nxpmReplace:
      // Removal comes first; the other order would drop the new passwords too.
      proxy->RemoveAllPasswords();
      proxy->AddPasswords(passwords);
      break;
  }
}

// ------------------------------------------------------ temporary tables

namespace {

bool StartsWith(PTokenEntry token, std::u16string_view prefix) {
  const std::u16string name = TokenUnquotedTextW(token);
  // substr stops at the name's end, so a name shorter than the prefix compares unequal.
  return std::u16string_view(name).substr(0, prefix.size()) == prefix;
}

}  // namespace

void nxSqlCheckGlobalTempName(PTokenEntry nameToken) {
  if (!StartsWith(nameToken, u"###"))
    throw Exception("The name of a global temporary table must start with a ### prefix");
}

void nxSqlCheckLocalTempName(PTokenEntry nameToken) {
  // One # is enough to cover both prefixes the message names.
  if (!StartsWith(nameToken, u"#"))
    throw Exception(
        "The name of a local temporary table must start with either a # or a ## prefix");
}

}  // namespace nx
