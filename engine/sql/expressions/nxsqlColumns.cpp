/*
 * Implements SQL nodes that carry little more than a name, the list of result columns, and the
 * name helpers both rely on. A node reads its name back for its stream form, its SQL text and its
 * comparisons, while a column list entry pairs a name or token with an expression node that it may
 * own. Names are matched through nxSqlSameName, without regard to case. TnxSqlNameSet collects
 * names already taken and a suffix counter per base name, first by direct comparison and, once
 * either list is full, through sort keys.
 */
#include "nxsqlColumns.h"

#include <algorithm>
#include <array>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxllWideString.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTokenizer.h"

namespace nx {

namespace {

bool IsAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Works byte by byte and keeps the length: ASCII letters, digits and the characters in kept stay,
// and each other byte becomes '_'. A character stored as two bytes therefore gives two
// underscores.
std::string ReplaceOutside(std::string_view name, std::string_view kept) {
  std::string result(name);
  for (char& c : result)
    if (!IsAsciiLetter(c) && !IsDigit(c) && kept.find(c) == std::string_view::npos) c = '_';
  return result;
}

using sqlnode_helpers::Wide;

void ReportSelf(TnxSqlNode* node, TnxSqlEnumNodesCallback callback, void* userData, void* data) {
  callback(userData, node, data);
}

}  // namespace

// ------------------------------------------------------------------ names

void TnxSqlName::Set(std::string_view text) {
  // Setting the text the name already has must leave FToken alone; only a different text cuts the
  // link to the token.
  if (text == Get()) return;
  FText = text;
  FToken = nullptr;
}

void TnxSqlName::SetToken(PTokenEntry token) {
  // The unquoted text is taken from the token now and held beside it; a null token leaves it
  // empty. FText is not touched.
  FTokenText = token ? TokenUnquotedTextA(token) : std::string();
  FToken = token;
}

// ----------------------------------------------------------------- column

void TnxSqlColumn::Assign(const TnxSqlNode& source) {
  SetColumnName(SourceAs<TnxSqlColumn>(source).GetColumnName());
}

bool TnxSqlColumn::Equals(const TnxSqlNode* other) const {
  const auto* column = OtherAs<TnxSqlColumn>(other);
  return column && nxSqlSameName(GetColumnName(), column->GetColumnName());
}

void TnxSqlColumn::LoadFromStream(TnxSqlPSMReader& reader) { FName.Set(reader.ReadString()); }

void TnxSqlColumn::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetColumnName());
}

std::u16string TnxSqlColumn::GetSqlText() const {
  const std::string name = GetColumnName();
  // A name such as Unit Price comes out as "Unit Price" in double quotes, Total as it is. Both
  // start with a blank so that the text can follow another word directly.
  const bool quoted = nxSqlNeedsQuotes(name) || nxSqlIsReservedWord(name);
  // Appended, not added up: g++ 12 at -O3 reads a literal added to a
  // temporary as a copy of an impossible size.
  std::u16string text(quoted ? u" \"" : u" ");
  text.append(Wide(name));
  if (quoted) text.push_back(u'"');
  return text;
}

void TnxSqlColumn::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool) {
  ReportSelf(this, callback, userData, data);
}

// ------------------------------------------------------------ insert item

void TnxSqlInsertItem::DefineColumn() {
  // Does nothing unless the root of the tree owns a column list. The entry gets a name and a token
  // but no node.
  if (auto* owner = dynamic_cast<TnxSqlColumnListOwner*>(Root()))
    owner->Columns().Add(GetColumnName(), nullptr, ColumnToken());
}

void TnxSqlInsertItem::Assign(const TnxSqlNode& source) {
  SetColumnName(SourceAs<TnxSqlInsertItem>(source).GetColumnName());
}

bool TnxSqlInsertItem::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlInsertItem>(other);
  return item && nxSqlSameName(GetColumnName(), item->GetColumnName());
}

void TnxSqlInsertItem::LoadFromStream(TnxSqlPSMReader& reader) {
  FName.Set(reader.ReadString());
}

void TnxSqlInsertItem::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetColumnName());
}

// Unlike TnxSqlColumn, the bare name: no leading blank and no quotes.
std::u16string TnxSqlInsertItem::GetSqlText() const { return Wide(GetColumnName()); }

void TnxSqlInsertItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool) {
  ReportSelf(this, callback, userData, data);
}

// ------------------------------------------------------------ base column

void TnxSqlBaseColumn::LoadFromStream(TnxSqlPSMReader& reader) {
  // Table first, then column, in the order SaveToStream writes them; change both together.
  FTable.Set(reader.ReadString());
  FColumn.Set(reader.ReadString());
}

void TnxSqlBaseColumn::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetTableName());
  writer.WriteString(GetColumnName());
}

// ------------------------------------------------------------ column list

TnxSqlFieldRef* TnxColumn::GetFieldRef() const {
  // Follows the expression down to the first factor of its first term, testing each count before
  // indexing. The result is null when the node is no simple expression or that factor is no
  // column.
  const TnxSqlSimpleExpression* expression = nxSqlAsSimpleExpression(FNode);
  if (!expression || expression->TermCount() == 0) return nullptr;
  const TnxSqlTerm* term = expression->GetTerm(0);
  if (term->FactorCount() == 0) return nullptr;
  const TnxSqlFacColumn* factor = term->GetFactor(0)->AsFacColumn();
  return factor ? factor->FieldRef() : nullptr;
}

std::string TnxColumn::GetName() const {
  // A name given explicitly wins over the token's text.
  if (!FName.empty()) return FName;
  return TokenUnquotedTextA(FNameToken);
}

// The list does not take ownership of node, so it must outlive the entry's use of it; AddOwned is
// the form that keeps it. Entries are allocated one by one, so the returned reference survives
// later additions.
TnxColumn& TnxColumnList::Add(std::string_view name, TnxSqlNode* node, PTokenEntry nameToken) {
  auto column = std::make_unique<TnxColumn>(nameToken, node);
  column->FName = name;
  FItems.push_back(std::move(column));
  return *FItems.back();
}

TnxColumn& TnxColumnList::AddOwned(std::string_view name, std::unique_ptr<TnxSqlNode> expression,
                                   bool hidden) {
  // The raw pointer is taken before expression is moved from; the move hands over ownership and
  // leaves the node where it is.
  auto column = std::make_unique<TnxColumn>(nullptr, expression.get());
  column->FName = name;
  column->FOwnedNode = std::move(expression);
  column->FHidden = hidden;
  FItems.push_back(std::move(column));
  return *FItems.back();
}

// With duplicate names the first one wins; -1 when none matches.
int32_t TnxColumnList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (nxSqlSameName(FItems[i]->GetName(), name)) return int32_t(i);
  return -1;
}

// ---------------------------------------------------------------- helpers

std::string nxSqlMakeFieldName(std::string_view name) {
  return ReplaceOutside(name, " !#$%&()+-.@[]^_{}~");
}

// As nxSqlMakeFieldName, except that parentheses are replaced too: SUM(x) becomes SUM_x_ here and
// stays SUM(x) there.
std::string nxSqlMakeStorableName(std::string_view name) {
  return ReplaceOutside(name, " !#$%&+-.@[]^_{}~");
}

std::string nxSqlFieldTypeToSqlText(TnxFieldType fieldType, int32_t decimals, int32_t size) {
  // Indexed by the numeric value of TnxFieldType, so the order must follow the enumeration. An
  // entry missing at the end would still compile and leave a null pointer.
  static constexpr std::array<const char*, nxFieldTypeCount> kNames = {
      " BOOL",      " CHAR",     " NCHAR",    " TINYINT",   " WORD",        " DWORD",
      " SHORTINT",  " SMALLINT", " INT",      " LARGEINT",  " AUTOINC",     " FLOAT",
      " REAL",      " EXTENDED", " MONEY",    " DATE",      " TIME",        " DATETIME",
      " INTERVAL",  " BLOB",     " TEXT",     " IMAGE",     " BYTEARRAY",   " SHORTSTRING",
      " NULLSTRING", " NVARCHAR", " RECREV",  " GUID",      " DECIMAL",     " NTEXT",
      " FMTBCD"};
  if (size_t(fieldType) >= kNames.size()) return {};
  std::string text = kNames[size_t(fieldType)];
  switch (fieldType) {
    case nxtSingle:
    case nxtDouble:
    case nxtExtended:
    case nxtCurrency:
      // Zero decimals add nothing; 2 adds "(2)".
      if (decimals != 0) text += Format("(%d)", decimals);
      break;
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
      text += Format("(%d)", size);
      break;
    case nxtBCD:
    case nxtFmtBCD:
      // Size comes before decimals: 20 and 4 give "(20, 4)".
      text += Format("(%d, %d)", size, decimals);
      break;
    default:
      break;
  }
  return text;
}

bool nxSqlIsReservedWord(std::string_view name) {
  return nxSqlLookupReservedKind(Wide(name));
}

// Digits are plain except in first place: a2 needs no quotes, 2nd does. An empty name reports
// false.
bool nxSqlNeedsQuotes(std::string_view name) noexcept {
  if (name.empty()) return false;
  const auto plain = [](char c) { return IsAsciiLetter(c) || c == '@' || c == '_'; };
  if (!plain(name[0])) return true;
  for (size_t i = 1; i < name.size(); ++i)
    if (!plain(name[i]) && !IsDigit(name[i])) return true;
  return false;
}

// Positions count from 1, leaving 0 for not found: ',' in "ab,c" gives 3.
int32_t nxSqlCharPos(char ch, std::string_view text) noexcept {
  const size_t at = text.find(ch);
  return at == std::string_view::npos ? 0 : int32_t(at + 1);
}

// Splits at the first ch: "a.b.c" at '.' gives before "a" and after "b.c". Without ch the whole
// text goes to after, so an unqualified name lands where the last part is expected. text must not
// be a view into before, which is written while text is still needed.
void nxSqlSplitAtChar(char ch, std::string_view text, std::string& after, std::string& before) {
  const size_t at = text.find(ch);
  if (at == std::string_view::npos) {
    before.clear();
    after = text;
    return;
  }
  before = text.substr(0, at);
  after = text.substr(at + 1);
}

std::string nxSqlStripQuotes(std::string_view text) {
  // Both ends must hold the same quote character, and the length test keeps a lone quote as it is.
  // Only the outer pair goes; quotes inside are left unchanged.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::u16string nxSqlQuoteString(std::u16string_view text) { return nxWideQuotedStr(text, u'\''); }

bool nxSqlSameName(std::string_view a, std::string_view b) {
  if (a == b) return true;  // the usual answer, without a collation
  return CompareStringAnsi(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b) == 0;
}

// Uses the same locale and the same ignore-case flag as nxSqlSameName. The two must stay in step,
// or TnxSqlNameSet would answer differently after it switches to keys.
std::string nxSqlNameKey(std::string_view name) {
  const std::vector<uint8_t> key =
      GetSortKey(LOCALE_USER_DEFAULT, NORM_IGNORECASE,
                 AnsiToWide(name, CompareCodePage(LOCALE_USER_DEFAULT)));
  return std::string(key.begin(), key.end());
}

bool TnxSqlNameSet::Contains(std::string_view name) const {
  if (FKeyed) return FTaken.count(nxSqlNameKey(name)) != 0;
  return std::any_of(FNames.begin(), FNames.end(),
                     [name](const std::string& taken) { return nxSqlSameName(taken, name); });
}

void TnxSqlNameSet::Add(std::string_view name) {
  // The list may fill up to kComparedNames; the next name moves everything to keys before it is
  // added. Duplicates are not filtered out here, so they count towards that limit.
  if (!FKeyed && FNames.size() == kComparedNames) KeyAll();
  if (FKeyed) {
    FTaken.insert(nxSqlNameKey(name));
    return;
  }
  // Reserved once: a select list of two or three names grows it no further.
  if (FNames.empty()) FNames.reserve(kComparedNames);
  FNames.emplace_back(name);
}

// Returns the counter itself for the caller to advance; it starts at 0 for a new base in either
// mode. A reference into FSuffixes ends when KeyAll clears that list, which Add or a further new
// base can trigger, so use it before calling either.
int32_t& TnxSqlNameSet::NextSuffix(std::string_view base) {
  if (!FKeyed) {
    for (auto& [name, next] : FSuffixes)
      if (nxSqlSameName(name, base)) return next;
    if (FSuffixes.size() < kComparedNames) {
      // Reserved: the answer stays valid while more bases are added.
      FSuffixes.reserve(kComparedNames);
      return FSuffixes.emplace_back(base, 0).second;
    }
    KeyAll();
  }
  return FNextSuffix[nxSqlNameKey(base)];
}

// Moves names and counters together, since FKeyed governs both lookups. The counters keep their
// values, so numbering continues where it stood.
void TnxSqlNameSet::KeyAll() {
  for (const std::string& name : FNames) FTaken.insert(nxSqlNameKey(name));
  for (const auto& [name, next] : FSuffixes) FNextSuffix.emplace(nxSqlNameKey(name), next);
  FNames.clear();
  FSuffixes.clear();
  FKeyed = true;
}

}  // namespace nx
