/*
 * Runs a textual search condition as a record filter. The compiled condition parses the text,
 * binds it to the cursor's database when there is a server cursor, and reaches host fields through
 * two callbacks: one resolves a name to an index and type, the other reads a value by index. The
 * filter statement supplies both with itself as user data, refuses expressions that cannot be
 * filters and prepares the rest before Execute is used.
 */
#include "nxsqlFilterStatement.h"

#include <vector>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlEngine.h"
#include "nxsqlNode.h"
#include "nxsqlSelect.h"
#include "nxsqlTableExp.h"
#include "nxsqlTokenList.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nx {

// ---------------------------------------------------------- the condition

TnxSqlCompiledCondition::TnxSqlCompiledCondition(const TnxWideString& condition,
                                                 TnxObject* cursor,
                                                 TnxSqlHostFieldResolver resolver,
                                                 TnxSqlHostFieldReader reader, void* userData) {
  // The parser gets the bare condition, while this text holds the complete form: for a > 1 it is
  // the prefix, then a > 1, then a semicolon.
  FWrappedText.assign(nxSqlConditionPrefix.begin(), nxSqlConditionPrefix.end());
  FWrappedText += condition;
  FWrappedText += u';';
  FScript = nxSqlParseCondition(condition, FTokenList);
  FRoot = FScript->AsRootNode();
  if (!FRoot) throw Exception("Stand-alone SQL statement expected");
  const TnxLocaleDescriptor* locale = nullptr;
  // A null cursor, or one that is not a server cursor, fails this cast; the condition then has no
  // database proxy and its context no default locale.
  if (auto* server = dynamic_cast<TnxServerBaseCursor*>(cursor)) {
    TnxServerDatabase& database = server->ServerDatabase();
    uint32_t localeId = 0;
    TnxSqlPSMDictionaryMode mode = TnxSqlPSMDictionaryMode(0);
    // When the session's engine has no SQL engine of this class, locale 0 and mode 0 are used for
    // the proxy.
    if (auto* engine = dynamic_cast<TnxSqlEngine*>(database.ServerSession().Engine().SqlEngine())) {
      localeId = TnxSqlEngine::kLocale;
      mode = engine->DictionaryMode();
    }
    FRoot->SetDatabaseProxy(&nxGetSqlDatabaseProxy(database, localeId, mode));
    locale = database.ServerSession().GetDefaultLocale();
  }
  FContext = std::make_unique<TnxSqlContext>(locale, Now());
  // Resolver and reader share one userData, so an index returned by the first is meaningful to the
  // second.
  FContext->SetHostFieldResolver(resolver, userData);
  FContext->SetHostFieldReader(reader, userData);
}

TnxSqlCompiledCondition::~TnxSqlCompiledCondition() {
  // The tree goes before the list its tokens live in.
  FScript.reset();
  FTokenList.reset();
}

TnxSqlTruth TnxSqlCompiledCondition::Evaluate() {
  // Later calls take this short path: once the WHERE condition is known it is evaluated directly,
  // without going through the surrounding query.
  if (FWhere) return FWhere->EvaluateTruth(FContext.get());
  const TnxSqlTruth truth = FRoot->EvaluateFilter(FContext.get());
  // The condition is looked up only after a full evaluation has returned; if that throws, nothing
  // is remembered and the next call takes the full path again. FWhereTried limits the search to
  // one, even when it finds nothing.
  if (!FWhereTried) {
    FWhereTried = true;
    if (TnxSqlSELECT* select = FilterSelect()) FWhere = select->GetWhere();
  }
  return truth;
}

TnxSqlSELECT* TnxSqlCompiledCondition::FilterSelect() const {
  std::vector<TnxSqlSELECT*> selects;
  FRoot->EnumNodes(
      [](void* found, TnxSqlNode* node, void*) {
        auto* primary = dynamic_cast<TnxSqlNonJoinTablePrimary*>(node);
        if (primary && primary->Select())
          static_cast<std::vector<TnxSqlSELECT*>*>(found)->push_back(primary->Select());
      },
      &selects, nullptr, false);
  // Only a single SELECT lets its WHERE stand for the whole filter. With none or several the
  // answer is null, and Evaluate keeps going through the root.
  return selects.size() == 1 ? selects[0] : nullptr;
}

// ------------------------------------------------------------------ filter

namespace {

// The fields descriptor whose layout the source reads every field but a
// BLOB from, as that descriptor's GetFieldValue does: a table's fields
// descriptor, and a cursor (through its table's). Nil for any other
// source (a key engine's fields are read from its keys).
TnxFieldsDescriptor* RecordLayout(InxFieldsSource* source) {
  if (auto* fields = dynamic_cast<TnxFieldsDescriptor*>(source)) return fields;
  if (auto* cursor = dynamic_cast<TnxAbstractCursor*>(source)) {
    TnxBaseTableDescriptor* table = cursor->GetTableDescriptor();
    return table ? &table->FieldsDescriptor() : nullptr;
  }
  return nullptr;
}

}  // namespace

TnxSqlFilterStatement::TnxSqlFilterStatement(InxFieldsSource* fieldsSource,
                                             const TnxWideString& expression)
    : TnxBaseSqlFilterStatement(fieldsSource, expression),
      FCursor(fieldsSource ? fieldsSource->GetCursor() : nullptr) {
  FCondition = std::make_unique<TnxSqlCompiledCondition>(expression, FCursor, &ResolveHostField,
                                                         &ReadHostField, this);
  TnxSqlContext& context = FCondition->Context();
  // The context is completed before PrepareFilter receives it: the filter mark, and the record
  // layout where the source has one.
  context.IsFilterContext = true;
  if (TnxFieldsDescriptor* fields = RecordLayout(fieldsSource))
    context.SetHostRecord(fields, &CurrentRecord, this);
  // A refused expression is never prepared, and the compiled condition is released by its
  // unique_ptr when the constructor throws.
  if (!FCondition->Script().CanBeFilter())
    throw Exception(Format("The statement \"%s\" cannot be used as a stand-alone SQL filter "
                           "statement",
                           WideToAnsi(expression)));
  FCondition->Script().PrepareFilter(&context);
}

TnxSqlFilterStatement::~TnxSqlFilterStatement() = default;

// Anything but true rejects the record. By SQL rules a > 5 is unknown when a is Null, so such a
// record does not pass.
bool TnxSqlFilterStatement::Execute() { return FCondition->Evaluate() == nxSqlTruthTrue; }

int32_t TnxSqlFilterStatement::ResolveHostField(void* userData, std::string_view name,
                                                TnxFieldType& fieldType,
                                                const TnxLocaleDescriptor*& locale,
                                                int32_t& size, int32_t& decimals) {
  TnxLocaleDescriptor* fieldLocale = nullptr;
  const int32_t index = static_cast<TnxSqlFilterStatement*>(userData)->ResolveField(
      name, fieldType, size, decimals, fieldLocale);
  // The caller's locale is overwritten only when the field was found; a negative index leaves it
  // as it was.
  if (index >= 0) locale = fieldLocale;
  return index;
}

void TnxSqlFilterStatement::ReadHostField(void* userData, int32_t index, Variant& value) {
  static_cast<TnxSqlFilterStatement*>(userData)->GetFieldValue(index, value);
}

const void* TnxSqlFilterStatement::CurrentRecord(void* userData) {
  // The record is asked for at each call instead of being stored with the layout, so evaluation
  // follows the filter from record to record.
  return static_cast<TnxSqlFilterStatement*>(userData)->Record();
}

}  // namespace nx
