/*
 * Copies and compares parameter and variable declarations, including their default literal.
 */
#include "nxsqlParmDef.h"

#include "Classes.h"

namespace nx {

// Copied field by field because the copy constructor is deleted; a new field must be added here
// too.
std::unique_ptr<TnxSqlParmDef> TnxSqlParmDef::Clone() const {
  auto copy = std::make_unique<TnxSqlParmDef>();
  copy->Decimals = Decimals;
  copy->Size = Size;
  copy->Name = Name;
  copy->FieldType = FieldType;
  copy->Mode = Mode;
  copy->CharSetName = CharSetName;
  copy->CodePage = CodePage;
  copy->CollationName = CollationName;
  copy->Locale = Locale;
  copy->DefaultKind = DefaultKind;
  // Cloned with a null parent, since a declaration is not itself a node. Without a literal the
  // copy's pointer stays null.
  if (DefaultLiteral)
    copy->DefaultLiteral.reset(static_cast<TnxSqlLiteral*>(DefaultLiteral->Clone(nullptr).release()));
  return copy;
}

bool TnxSqlParmDef::Equals(const TnxSqlParmDef& other) const {
  return TStringList::CompareOrdinal(Name, other.Name, false) == 0 && FieldType == other.FieldType && Size == other.Size &&
         Decimals == other.Decimals && DefaultKind == other.DefaultKind && Mode == other.Mode &&
         TnxSqlNode::NodesEqual(DefaultLiteral.get(), other.DefaultLiteral.get());
}

}  // namespace nx
