/*
 * Keeps one parsed column definition or LIKE item as a tree node that can be copied, compared,
 * written to and read from a node stream, and turned back into SQL text. A column's locale and
 * code page may be given as a number or as a name; the resolvers turn a name into its number on
 * first use and keep it in the node, and saving stores that resolved number beside the name.
 * SaveToStream and LoadFromStream have to walk the same sequence of fields. The remaining
 * functions refuse statements inside ATOMIC blocks and give statements their target database,
 * opened tables and locale descriptors.
 */
#include "nxsqlDDLBase.h"

#include "DB.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlLiterals.h"
#include "nxsqlNodeStream.h"
#include "nxsqlValues.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlTableProxy.h"

namespace nx {

namespace {

std::u16string DdlWide(std::string_view text) { return nxStringToWideString(text, 0); }

// The value 1 and any number outside 0 to 3 give RESTRICT, which is also the action OnUpdate and
// OnDelete start with.
std::u16string_view DdlActionText(int32_t action) {
  switch (action) {
    case nxSqlActionCascade: return u"CASCADE";
    case nxSqlActionSetNull: return u"SET NULL";
    case nxSqlActionSetDefault: return u"SET DEFAULT";
    default: return u"RESTRICT";
  }
}

}  // namespace

// ------------------------------------------------------------ DDL bases

void TnxSqlDDLRootNode::CheckDDLAllowedHere() {
  // IsDDL is virtual, so a derived statement that answers false is exempt from the check.
  if (!IsDDL()) return;
  // The climb goes through every ancestor up to the root. A non-atomic block inside an atomic one
  // therefore does not lift the ban.
  for (TnxSqlNode* node = this; node; node = node->Parent())
    if (const auto* block = dynamic_cast<const TnxSqlStatementBlock*>(node); block && block->Atomic)
      throw Exception("DDL statements not allowed in ATOMIC blocks");
}

std::u16string TnxSqlWideName::Get() const {
  // A token wins over FText. SetToken leaves FText as it was, so FText may hold an older text
  // while a token is set.
  if (FToken) return TokenUnquotedTextW(FToken);
  return FText;
}

void TnxSqlWideName::Set(std::u16string_view text) {
  // Setting the text already shown changes nothing, which keeps the token. For a different text
  // the token has to go, or Get would go on returning the token's text.
  if (text == Get()) return;
  FText = text;
  FToken = nullptr;
}

// Kinds 0 and 1 also end in NULL here. Kind 1 is a literal, whose text the caller takes from the
// literal node instead.
std::u16string nxSqlDefaultKindText(int32_t kind) {
  switch (kind) {
    case 2: return u"EMPTY";
    case 3: return u"CURRENT_DATE";
    case 4: return u"CURRENT_TIME";
    case 5: return u"CURRENT_TIMESTAMP";
    case 6: return u"NEWGUID";
    case 7: return u"CURRENT_USER";
    default: return u"NULL";
  }
}

// -------------------------------------------------------- table element

TnxSqlTableElement::TnxSqlTableElement(TnxSqlNode* parent) : TnxSqlNode(parent) {}

TnxSqlTableElement::~TnxSqlTableElement() = default;

TnxSqlColumn* TnxSqlTableElement::SetColumn(std::unique_ptr<TnxSqlColumn> column) {
  return nxSqlAdoptNode(FColumn, std::move(column), this);
}
TnxSqlLiteral* TnxSqlTableElement::SetDefaultLiteral(std::unique_ptr<TnxSqlLiteral> literal) {
  return nxSqlAdoptNode(FDefaultLiteral, std::move(literal), this);
}
TnxSqlColumn* TnxSqlTableElement::SetReferencedColumn(std::unique_ptr<TnxSqlColumn> column) {
  return nxSqlAdoptNode(FReferencedColumn, std::move(column), this);
}
TnxSqlCondExp* TnxSqlTableElement::SetCheckCondition(std::unique_ptr<TnxSqlCondExp> condition) {
  return nxSqlAdoptNode(FCheck, std::move(condition), this);
}
TnxSqlCompareFlags* TnxSqlTableElement::SetCompareFlags(
    std::unique_ptr<TnxSqlCompareFlags> flags) {
  return nxSqlAdoptNode(FCompareFlags, std::move(flags), this);
}

std::string TnxSqlTableElement::GetColumnName() const {
  return FColumn ? FColumn->GetColumnName() : std::string();
}

int32_t TnxSqlTableElement::GetLocale() const {
  // Although the method is const it may fill the mutable FResolvedLocale, and it throws when the
  // collation name is unknown. GetCodePage works the same way with its own cache.
  return nxSqlResolveLocale(LocaleNumber, Collation, FResolvedLocale);
}

int32_t TnxSqlTableElement::GetCodePage() const {
  return nxSqlResolveCodePage(CodePageNumber, CharacterSet, FResolvedCodePage);
}

void TnxSqlTableElement::GetDefaultValue(TnxSqlContext* context, Variant& value) const {
  // Kinds 2 to 7, such as CURRENT_DATE, come back unassigned like no default at all. A caller that
  // needs them must look at DefaultKind.
  if (DefaultKind == 1 && FDefaultLiteral)
    FDefaultLiteral->GetValue(context, value);
  else
    value = Variant();
}

void TnxSqlTableElement::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlTableElement>(source);
  FieldType = other.FieldType;
  Size = other.Size;
  Decimals = other.Decimals;
  NotNull = other.NotNull;
  HasReferences = other.HasReferences;
  PrimaryKey = other.PrimaryKey;
  Unique = other.Unique;
  DefaultKind = other.DefaultKind;
  OnUpdate = other.OnUpdate;
  OnDelete = other.OnDelete;
  AutoIncStart = other.AutoIncStart;
  AutoIncStep = other.AutoIncStep;
  LocaleNumber = other.LocaleNumber;
  CodePageNumber = other.CodePageNumber;
  // The cached numbers travel with the names they were resolved from, so the copy needs no second
  // lookup.
  FResolvedLocale = other.FResolvedLocale;
  FResolvedCodePage = other.FResolvedCodePage;
  CharacterSet.Set(other.CharacterSet.Get());
  Collation.Set(other.Collation.Get());
  ReferencedTable.Set(other.ReferencedTable.Get());
  PrimaryKeyName.Set(other.PrimaryKeyName.Get());
  UniqueName.Set(other.UniqueName.Get());
  CheckName.Set(other.CheckName.Get());
  ForeignKeyName.Set(other.ForeignKeyName.Get());
  // Copying through Get and Set hands over the text, not the source's token pointer.
  Description.Set(other.Description.Get());
  FColumn = nxSqlCloneNode(other.FColumn.get(), this);
  FDefaultLiteral = nxSqlCloneNode(other.FDefaultLiteral.get(), this);
  FReferencedColumn = nxSqlCloneNode(other.FReferencedColumn.get(), this);
  FCheck = nxSqlCloneNode(other.FCheck.get(), this);
  FCompareFlags = nxSqlCloneNode(other.FCompareFlags.get(), this);
}

bool TnxSqlTableElement::Equals(const TnxSqlNode* other) const {
  // The resolved locale and code page are left out on purpose of the comparison: they derive from
  // the names, and an element that has already resolved its name must still equal one that has
  // not. The names here compare exactly, while TnxSqlCloneName compares its names through
  // nxSqlSameName.
  const auto* e = OtherAs<TnxSqlTableElement>(other);
  return e && e->FieldType == FieldType && e->Size == Size && e->Decimals == Decimals &&
         e->NotNull == NotNull && e->HasReferences == HasReferences &&
         e->PrimaryKey == PrimaryKey && e->Unique == Unique && e->DefaultKind == DefaultKind &&
         e->OnUpdate == OnUpdate && e->OnDelete == OnDelete &&
         e->AutoIncStart == AutoIncStart && e->AutoIncStep == AutoIncStep &&
         e->LocaleNumber == LocaleNumber && e->CodePageNumber == CodePageNumber &&
         e->CharacterSet.Get() == CharacterSet.Get() && e->Collation.Get() == Collation.Get() &&
         e->ReferencedTable.Get() == ReferencedTable.Get() &&
         e->PrimaryKeyName.Get() == PrimaryKeyName.Get() &&
         e->UniqueName.Get() == UniqueName.Get() && e->CheckName.Get() == CheckName.Get() &&
         e->ForeignKeyName.Get() == ForeignKeyName.Get() &&
         e->Description.Get() == Description.Get() && NodesEqual(FColumn.get(), e->FColumn.get()) &&
         NodesEqual(FDefaultLiteral.get(), e->FDefaultLiteral.get()) &&
         NodesEqual(FReferencedColumn.get(), e->FReferencedColumn.get()) &&
         NodesEqual(FCheck.get(), e->FCheck.get()) &&
         NodesEqual(FCompareFlags.get(), e->FCompareFlags.get());
}

void TnxSqlTableElement::SaveToStream(TnxSqlPSMWriter& writer) const {
  // Resolved first: an unknown name fails before anything is written.
  const int32_t locale = GetLocale();
  const int32_t codePage = GetCodePage();
  // The column is the one child LoadFromStream reads as mandatory, so an element without it is
  // refused before the first write.
  if (!FColumn) TnxSqlPSMReader::RaiseIncompatible();
  // The order from here on is the stream format. LoadFromStream reads the same sequence, so a
  // field added or moved here must be added or moved there too.
  writer.WriteNode(*FColumn);
  writer.WriteOptionalNode(FCheck.get());
  writer.WriteOptionalNode(FCompareFlags.get());
  writer.WriteInteger(int32_t(FieldType));
  writer.WriteInteger(Size);
  writer.WriteInteger(Decimals);
  // A literal default without its literal is stored as NULL.
  const int32_t kind = DefaultKind == 1 && !FDefaultLiteral ? 0 : DefaultKind;
  writer.WriteInteger(kind);
  // The literal follows only a stored kind of 1. The reader decides from the kind it has just read
  // whether a literal comes next.
  if (kind == 1) writer.WriteNode(*FDefaultLiteral);
  writer.WriteWideString(Description.Get());
  writer.WriteBoolean(NotNull);
  writer.WriteInteger(locale);
  writer.WriteString(Collation.Get());
  writer.WriteInteger(codePage);
  writer.WriteString(CharacterSet.Get());
  writer.WriteBoolean(PrimaryKey);
  writer.WriteBoolean(Unique);
  writer.WriteBoolean(HasReferences);
  writer.WriteString(ReferencedTable.Get());
  writer.WriteOptionalNode(FReferencedColumn.get());
  writer.WriteInteger(OnUpdate);
  writer.WriteInteger(OnDelete);
  writer.WriteString(PrimaryKeyName.Get());
  writer.WriteString(UniqueName.Get());
  writer.WriteString(CheckName.Get());
  writer.WriteString(ForeignKeyName.Get());
  // The pair closes the record and is written for auto-increment columns alone; for other types
  // the loader falls back to 1 and 1.
  if (FieldType == nxtAutoInc) {
    writer.WriteInteger(AutoIncStart);
    writer.WriteInteger(AutoIncStep);
  }
}

void TnxSqlTableElement::LoadFromStream(TnxSqlPSMReader& reader) {
  FColumn = reader.ReadNodeOf<TnxSqlColumn>(this);
  FCheck = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  FCompareFlags = reader.ReadOptionalNodeOf<TnxSqlCompareFlags>(this);
  const int32_t type = reader.ReadInteger();
  // The range is tested on the plain integer, before the cast can put an undefined value into
  // FieldType.
  if (type < 0 || type > nxtLastFieldType) TnxSqlPSMReader::RaiseIncompatible();
  FieldType = TnxFieldType(type);
  Size = reader.ReadInteger();
  Decimals = reader.ReadInteger();
  DefaultKind = reader.ReadInteger();
  if (DefaultKind < 0 || DefaultKind > 7) TnxSqlPSMReader::RaiseIncompatible();
  // Drops a literal left from earlier contents, since the stream brings a new one only for kind 1.
  FDefaultLiteral.reset();
  if (DefaultKind == 1) FDefaultLiteral = reader.ReadNodeOf<TnxSqlLiteral>(this);
  Description.Set(reader.ReadWideString());
  NotNull = reader.ReadBoolean();
  // The stored numbers are the resolved ones: with a name they are its
  // cached resolution, without one the number as given.
  const int32_t locale = reader.ReadInteger();
  Collation.Set(reader.ReadString());
  const int32_t codePage = reader.ReadInteger();
  CharacterSet.Set(reader.ReadString());
  const bool named = !Collation.Get().empty(), setNamed = !CharacterSet.Get().empty();
  // Example: an element with LocaleNumber 7 and a collation name is stored with 7. Read back,
  // LocaleNumber is 0 and FResolvedLocale is 7, and GetLocale still returns 7 without looking the
  // name up.
  LocaleNumber = named ? 0 : locale;
  FResolvedLocale = named ? locale : 0;
  CodePageNumber = setNamed ? 0 : codePage;
  FResolvedCodePage = setNamed ? codePage : 0;
  nxSqlCheckStoredNames(Collation, FResolvedLocale, CharacterSet, FResolvedCodePage);
  PrimaryKey = reader.ReadBoolean();
  Unique = reader.ReadBoolean();
  HasReferences = reader.ReadBoolean();
  ReferencedTable.Set(reader.ReadString());
  FReferencedColumn = reader.ReadOptionalNodeOf<TnxSqlColumn>(this);
  OnUpdate = reader.ReadInteger();
  OnDelete = reader.ReadInteger();
  PrimaryKeyName.Set(reader.ReadString());
  UniqueName.Set(reader.ReadString());
  CheckName.Set(reader.ReadString());
  ForeignKeyName.Set(reader.ReadString());
  AutoIncStart = 1;
  AutoIncStep = 1;
  if (FieldType == nxtAutoInc) {
    AutoIncStart = reader.ReadInteger();
    AutoIncStep = reader.ReadInteger();
  }
}

std::u16string TnxSqlTableElement::GetSqlText() const {
  std::u16string text = FColumn ? FColumn->GetSqlText() : std::u16string();
  text += DdlWide(nxSqlFieldTypeToSqlText(FieldType, Decimals, Size));
  if (FieldType == nxtAutoInc)
    text += u"(" + DdlWide(std::to_string(AutoIncStart)) + u", " +
            DdlWide(std::to_string(AutoIncStep)) + u")";
  if (FCompareFlags) text += FCompareFlags->GetSqlText();
  // The DEFAULT clause is always written. Kind 0, or kind 1 without a literal, prints as NULL.
  text += u" DEFAULT ";
  if (DefaultKind == 1 && FDefaultLiteral)
    text += FDefaultLiteral->GetSqlText();
  else if (DefaultKind >= 2 && DefaultKind <= 7)
    text += nxSqlDefaultKindText(DefaultKind);
  else
    text += u"NULL ";
  if (NotNull) text += u" NOT NULL";
  if (PrimaryKey) text += u" PRIMARY KEY";
  if (Unique) text += u" UNIQUE";
  if (FCheck) text += u" CHECK(" + FCheck->GetSqlText() + u") ";
  if (HasReferences) {
    text += u" FOREIGN KEY REFERENCES " + DdlWide(ReferencedTable.Get());
    if (FReferencedColumn) text += u" (" + FReferencedColumn->GetSqlText() + u")";
    text += u" ON UPDATE " + std::u16string(DdlActionText(OnUpdate));
    text += u" ON DELETE " + std::u16string(DdlActionText(OnDelete));
  }
  // A collation name takes precedence in the text and the number is printed only without one. The
  // character set and code page below follow the same rule.
  if (const std::string collation = Collation.Get(); !collation.empty())
    text += u" COLLATION '" + DdlWide(collation) + u"'";
  else if (LocaleNumber != 0)
    text += u" LOCALE " + DdlWide(std::to_string(LocaleNumber));
  if (const std::string set = CharacterSet.Get(); !set.empty())
    text += u" CHARACTER SET '" + DdlWide(set) + u"'";
  else if (CodePageNumber != 0)
    text += u" CODEPAGE " + DdlWide(std::to_string(CodePageNumber));
  return text;
}

void TnxSqlTableElement::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                   bool enterQueries) {
  // The element itself is reported before its children. FReferencedColumn is not passed on, so a
  // callback does not meet it through this walk.
  callback(userData, this, data);
  if (FColumn) FColumn->EnumNodes(callback, userData, data, enterQueries);
  if (FDefaultLiteral) FDefaultLiteral->EnumNodes(callback, userData, data, enterQueries);
  if (FCheck) FCheck->EnumNodes(callback, userData, data, enterQueries);
  if (FCompareFlags) FCompareFlags->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------ LIKE item

void TnxSqlCloneName::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCloneName>(source);
  TableName.Set(other.TableName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  Position = other.Position;
}

bool TnxSqlCloneName::Equals(const TnxSqlNode* other) const {
  const auto* node = OtherAs<TnxSqlCloneName>(other);
  return node && node->Position == Position &&
         nxSqlSameName(node->TableName.Get(), TableName.Get()) &&
         nxSqlSameName(node->DatabaseName.Get(), DatabaseName.Get());
}

void TnxSqlCloneName::LoadFromStream(TnxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  Position = reader.ReadInteger();
  // Position counts the column definitions ahead of the item, so a negative number cannot come
  // from a valid tree.
  if (Position < 0) TnxSqlPSMReader::RaiseIncompatible();
}

void TnxSqlCloneName::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteInteger(Position);
}

std::u16string TnxSqlCloneName::GetSqlText() const {
  std::u16string text = u"LIKE ";
  // Table T in database D gives "LIKE D.T"; an empty database name gives "LIKE T" without the dot.
  if (const std::string database = DatabaseName.Get(); !database.empty())
    text += DdlWide(database) + u".";
  return text + DdlWide(TableName.Get());
}

// ------------------------------------------------------------- helpers

int32_t nxSqlResolveLocale(int32_t given, const TnxSqlName& collation, int32_t& cache) {
  // The number given beats the cache, and the cache beats the name. A zero in either means nothing
  // is known there.
  if (given != 0) return given;
  if (cache != 0) return cache;
  const std::string name = collation.Get();
  if (name.empty()) return 0;
  const int32_t locale = nxLocaleFromName(name);
  // Only a negative result is an error. A name that resolves to 0 is accepted, but because 0 also
  // marks an empty cache it is looked up again on each call.
  if (locale < 0) throw Exception("Invalid collation name:" + name);
  cache = locale;
  return locale;
}

void nxSqlCheckStoredNames(const TnxSqlName& collation, int32_t resolvedLocale,
                           const TnxSqlName& characterSet, int32_t resolvedCodePage) {
  const std::string locale = collation.Get(), codePage = characterSet.Get();
  // These are the same failure tests as in the two resolvers: below 0 for a locale, 0 or below for
  // a code page. A name with a nonzero stored number is not looked up at all.
  if ((!locale.empty() && resolvedLocale == 0 && nxLocaleFromName(locale) < 0) ||
      (!codePage.empty() && resolvedCodePage == 0 && nxCodePageFromName(codePage) <= 0))
    TnxSqlPSMReader::RaiseIncompatible();
}

int32_t nxSqlResolveCodePage(int32_t given, const TnxSqlName& characterSet, int32_t& cache) {
  if (given != 0) return given;
  if (cache != 0) return cache;
  const std::string name = characterSet.Get();
  if (name.empty()) return 0;
  const int32_t codePage = nxCodePageFromName(name);
  // Unlike for locales, 0 counts as a failure here, so a cached code page is nonzero.
  if (codePage <= 0) throw Exception("Invalid character set:" + name);
  cache = codePage;
  return codePage;
}

std::unique_ptr<TnxLocaleDescriptor> nxSqlMakeLocaleDescriptor(int32_t locale, int32_t codePage,
                                                               const TnxSqlCompareFlags* flags) {
  if (locale == 0 && codePage == 0 && !flags) return nullptr;
  std::unique_ptr<TnxLocaleDescriptor> descriptor = TnxLocaleDescriptor::Create();
  // A locale of 0 leaves the one the new descriptor starts with. The code page is set in either
  // case, so 0 is passed on when only a locale or flags are given.
  if (locale != 0) descriptor->SetLocale(uint32_t(locale));
  descriptor->SetOverrideStorageCodePage(uint16_t(codePage));
  if (flags) {
    descriptor->SetIgnoreKanaType(flags->IgnoreKanaType);
    descriptor->SetIgnoreNonSpace(flags->IgnoreNonSpace);
    descriptor->SetIgnoreSymbols(flags->IgnoreSymbols);
    descriptor->SetIgnoreWidth(flags->IgnoreWidth);
    descriptor->SetStringSort(flags->UseStringSort);
  }
  return descriptor;
}

void TnxSqlTableCloser::operator()(TnxSqlTableProxy* table) const noexcept {
  // The owner has to be cleared while the table still exists. No null test is needed, because
  // unique_ptr calls its deleter only for a non-null pointer.
  table->SetOwnerNode(nullptr);
  delete table;
}

void nxSqlRaiseCannotOpen(const TnxSqlName& tableName) {
  // The function is declared noreturn, so both raising calls must throw; the second is reached
  // only when the name has no token.
  if (tableName.Token()) TnxSqlNode::RaiseCannotOpenTableAt(tableName.Token());
  TnxSqlNode::RaiseCannotOpenTable(tableName.Get());
}

TnxSqlDatabaseProxy& nxSqlTargetDatabase(const TnxSqlRootNode& node,
                                          const TnxSqlName& databaseName) {
  TnxSqlDatabaseProxy* own = node.DatabaseProxy();
  if (!own) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  return *own->GetDatabaseProxy(databaseName.Get());
}

TnxSqlOpenedTable nxSqlOpenExclusive(TnxSqlDatabaseProxy& database, const std::string& name) {
  return TnxSqlOpenedTable(database.OpenTable(nullptr, "", "", false, 2, "", name));
}

}  // namespace nx
