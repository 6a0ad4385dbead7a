// Schema changes through a table proxy: every one edits a copy of the
// table's dictionary and has the server restructure the table to it.
#include <functional>
#include <memory>
#include <string>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryStorage.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxllWideString.h"
#include "DB.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerEngineTasks.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlNode.h"
#include "nxsqlProxies.h"
#include "nxsqlTableProxy.h"

namespace nx {

namespace {

// The protected second phase of a field, reached through a member pointer:
// the one way to change a field's required flag in place.
struct TSchemaFieldInit : TnxFieldDescriptor {
  // InitField is protected, so its address may only be formed through this derived struct's name;
  // the pointer then works on a plain TnxFieldDescriptor, and no field need really be a
  // TSchemaFieldInit.
  static void Reinit(TnxFieldDescriptor& field, TnxFieldType type, int32_t units,
                     int32_t decimals, bool required) {
    const auto init = &TSchemaFieldInit::InitField;
    // Name and description are copied first, so the arguments do not depend on the field's own
    // storage while it is being initialised again.
    const std::string name = field.Name();
    const std::string description = field.Description();
    (field.*init)(name, description, type, units, decimals, required);
  }
  // Passes the field's current type, units and decimals back in, so the required flag is the one
  // argument that differs.
  static void SetRequired(TnxFieldDescriptor& field, bool required) {
    Reinit(field, field.FieldType(), field.fdUnits(), field.fdDecPl(), required);
  }
};

// Throws for an unknown column instead of answering -1. The edits call it on the copied
// dictionary, before the cursor is released and before the server is asked for anything, so a
// wrong name leaves the table as it was.
int32_t SchemaFieldIndex(TnxFieldsDescriptor& fields, std::string_view name) {
  const int32_t index = fields.IndexOfField(name);
  if (index < 0) throw Exception(Format("Column %s not found in table", std::string(name)));
  return index;
}

// The cast relies on the descriptor being created from the very class info passed in; keep the two
// class names the same.
void SchemaSetConstDefault(TnxFieldDescriptor& field, const Variant& value) {
  static_cast<TnxConstDefaultValueDescriptor&>(
      field.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
      .SetValueFromVariant(value);
}

// Whether the name matching sees the dictionary before or after the edit.
enum class TSchemaMapping { AfterEdit, BeforeEdit };

using TSchemaEdit = std::function<bool(TnxDataDictionary&)>;
using TSchemaExtraMapping = std::function<void(TnxRecordMapperDescriptor&)>;

}  // namespace

// The one restructure every schema change goes through. The edit answers
// false when there is nothing to change (no restructure, answer 0); Extra
// adds mappings after the name matching.
static TnxResult SchemaRestructure(TnxSqlTableProxy& proxy, TSchemaMapping when,
                                   const TSchemaEdit& edit,
                                   const TSchemaExtraMapping& extra = nullptr) {
  // The layout comes from the proxy's open cursor. Without a cursor, or with one that has no
  // dictionary, the change is refused with an exception rather than a result code.
  TnxServerBaseCursor* cursor = proxy.GetCursor();
  TnxDataDictionary* source = cursor ? cursor->GetDataDictionary() : nullptr;
  if (!source) throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  // The edit works on this copy, so an edit that throws or answers false simply drops it and the
  // cursor's own dictionary stays unchanged.
  auto dictionary = TnxServerDataDict::Create();
  dictionary->Assign(*source);
  TnxTableMapperDescriptor mapper;
  // A value the new layout cannot hold fails the change: nothing is cut,
  // clamped or nulled.
  if (when == TSchemaMapping::BeforeEdit) mapper.MapMatchingNames(*source, *dictionary, dlaFail);
  // Leaves before ReleaseCursor, so a change that turns out to be unnecessary keeps the proxy's
  // cursor open.
  if (!edit(*dictionary)) return 0;
  // Edits may add, remove or resize fields, which moves those behind them; the offsets must be
  // right before the dictionary goes to the server.
  dictionary->FieldsDescriptor().RecalcOffsets();
  // Matching after the edit suits changes to the set of names: a dropped column has no partner
  // left, and an added one finds none in the source.
  if (when == TSchemaMapping::AfterEdit) mapper.MapMatchingNames(*source, *dictionary, dlaFail);
  if (extra)
    if (auto* record = dynamic_cast<TnxRecordMapperDescriptor*>(mapper.RecordMapper()))
      extra(*record);
  // Copied while the proxy still has its cursor, so the restructure does not depend on what
  // ReleaseCursor leaves behind.
  const std::string tableName = proxy.TableName();
  TnxServerDatabase& database = proxy.DatabaseProxy()->ServerDatabase();
  // The restructure takes the table exclusively: this proxy's cursor goes.
  proxy.ReleaseCursor();
  TnxServerTaskInfo* task = nullptr;
  // Success without a task means there is nothing to run, and 0 is returned as it stands.
  TnxResult code = database.DoTableRestructure(tableName, "", *dictionary, mapper, task);
  if (code == 0 && task) {
    code = task->Execute();
    bool completed = false;
    TnxTaskStatus status{};
    const TnxResult statusCode = task->GetStatus(completed, status);
    // The first failure wins: Execute's code, then that of the status call, then the result stored
    // in the status. If both calls answer 0 and ResultCode is 5, the caller gets 5.
    if (code == 0) code = statusCode != 0 ? statusCode : status.ResultCode;
    nxFreeServerObject(task);
  }
  return code;
}

// Entry point for edits written elsewhere. Names are matched before the edit runs, so a field that
// the edit adds is not among the matched ones. The callback must answer true for its changes to be
// applied.
TnxResult nxSqlRestructureTable(TnxSqlTableProxy& table,
                                const std::function<bool(TnxDataDictionary&)>& edit) {
  return SchemaRestructure(table, TSchemaMapping::BeforeEdit, edit);
}

TnxResult TnxSqlTableProxy::AddColumn(const TColumnSpec& column) {
  // The edit captures by reference, which is sound because SchemaRestructure calls it before
  // returning and does not keep it.
  return SchemaRestructure(*this, TSchemaMapping::AfterEdit,
                           [&](TnxDataDictionary& dictionary) {
                             TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
                             TnxFieldDescriptor& field =
                                 fields.AddField(column.Name, column.Description, column.FieldType,
                                                 column.Size, column.Decimals, column.Required);
                             if (column.Locale)
                               field.CreateLocaleDescriptor().Assign(*column.Locale);
                             if (column.DefaultKind == nxSqlDefaultConstant) {
                               // A null or empty constant creates no default descriptor, so the
                               // column is added without a default.
                               if (!column.DefaultValue.IsNullOrEmpty())
                                 SchemaSetConstDefault(field, column.DefaultValue);
                             } else {
                               nxSqlSetDefaultKind(field, column.DefaultKind);
                             }
                             // The dictionary has one blob descriptor for all its large object
                             // columns; it is created with the first of them and left alone
                             // afterwards.
                             if (nxSqlIsLargeObjectType(column.FieldType) &&
                                 !dictionary.BlobDescriptor())
                               dictionary.CreateBlobDescriptor();
                             if (column.FieldType == nxtAutoInc) {
                               // A start or step other than 1 needs the advanced descriptor,
                               // created even if the dictionary already has one: start 100 with
                               // step 5 stores 100 and 5. With 1 and 1 the plain descriptor is
                               // enough, and an existing one is kept.
                               if (column.AutoIncStart != 1 || column.AutoIncStep != 1) {
                                 auto& adv = static_cast<TnxAdvAutoIncDescriptor&>(
                                     dictionary.CreateAutoIncDescriptor(
                                         &TnxAdvAutoIncDescriptor::ClassInfo()));
                                 adv.SetInitialValue(column.AutoIncStart);
                                 adv.SetStep(column.AutoIncStep);
                               } else if (!dictionary.AutoIncDescriptor()) {
                                 dictionary.CreateAutoIncDescriptor();
                               }
                             }
                             return true;
                           });
}

TnxResult TnxSqlTableProxy::DropColumn(std::string_view name) {
  // Carries the refusal out of the edit. Answering false alone would make SchemaRestructure return
  // 0, which would look like success, so the flag replaces that code below.
  bool last = false;
  const TnxResult code =
      SchemaRestructure(*this, TSchemaMapping::AfterEdit, [&](TnxDataDictionary& dictionary) {
        TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
        const int32_t index = SchemaFieldIndex(fields, name);
        // Tested after the lookup, so an unknown name raises the exception even in a table with
        // one column. A table must keep at least one field.
        last = fields.GetFieldCount() == 1;
        if (!last) fields.RemoveField(index);
        return !last;
      });
  return last ? DBIERR_INVALIDRECSTRUCT : code;
}

TnxResult TnxSqlTableProxy::RenameColumn(std::string_view oldName, std::string_view newName) {
  // Filled by the edit and read by the extra mapping, which SchemaRestructure calls later; hence
  // they live outside both lambdas.
  std::string old, renamed;
  return SchemaRestructure(
      *this, TSchemaMapping::AfterEdit,
      [&](TnxDataDictionary& dictionary) {
        TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
        TnxFieldDescriptor& field = fields.Field(SchemaFieldIndex(fields, oldName));
        // Both names are read from the field, not taken from the arguments, so the mapping uses
        // the spelling the dictionaries hold.
        old = field.Name();
        field.SetName(newName);
        renamed = field.Name();
        return true;
      },
      // The data follow the rename.
      [&](TnxRecordMapperDescriptor& record) { record.AddFieldMapping(old, renamed, dlaFail); });
}

TnxResult TnxSqlTableProxy::AlterColumnType(std::string_view name, TnxFieldType type,
                                            const TnxLocaleDescriptor* locale, int32_t units,
                                            int32_t decimals) {
  // Names are matched while both dictionaries are still equal, so the column is paired with itself
  // before its type changes.
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit, [&](TnxDataDictionary& dictionary) {
    TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
    TnxFieldDescriptor& field = fields.Field(SchemaFieldIndex(fields, name));
    // Initialising normalises type, units, decimals and the length.
    TSchemaFieldInit::Reinit(field, type, units, decimals, field.fdRequired());
    // The old locale never survives a type change: the caller passes the one to use, and null
    // leaves the column without a locale descriptor.
    field.RemoveLocaleDescriptor();
    if (locale) field.CreateLocaleDescriptor().Assign(*locale);
    if (nxSqlIsLargeObjectType(type) && !dictionary.BlobDescriptor())
      dictionary.CreateBlobDescriptor();
    return true;
  });
}

TnxResult TnxSqlTableProxy::SetColumnRequired(std::string_view name, bool required) {
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit,
                           [&](TnxDataDictionary& dictionary) {
                             TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
                             TnxFieldDescriptor& field = fields.Field(SchemaFieldIndex(fields, name));
                             // Saves a whole restructure when the flag already has the wanted
                             // value; the caller sees 0, as for a change that was made.
                             if (field.fdRequired() == required) return false;
                             TSchemaFieldInit::SetRequired(field, required);
                             return true;
                           });
}

// Handles the whole list in one restructure. Of three names with one already required, two fields
// are changed and the table is rebuilt once. An empty list changes nothing and answers 0.
TnxResult TnxSqlTableProxy::SetColumnsRequired(std::span<const std::string> names) {
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit, [&](TnxDataDictionary& dictionary) {
    TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
    bool changed = false;
    for (const std::string& name : names) {
      // An unknown name throws and discards the flags already set in this loop, since they exist
      // only in the copy. A name listed twice is skipped the second time.
      TnxFieldDescriptor& field = fields.Field(SchemaFieldIndex(fields, name));
      if (field.fdRequired()) continue;
      TSchemaFieldInit::SetRequired(field, true);
      changed = true;
    }
    return changed;
  });
}

TnxResult TnxSqlTableProxy::DropColumnDefault(std::string_view name) {
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit,
                           [&](TnxDataDictionary& dictionary) {
                             TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
                             TnxFieldDescriptor& field = fields.Field(SchemaFieldIndex(fields, name));
                             // A column without a default counts as done: no restructure, result
                             // 0.
                             if (!field.DefaultValueDescriptor()) return false;
                             field.RemoveDefaultValueDescriptor();
                             return true;
                           });
}

TnxResult TnxSqlTableProxy::SetColumnDefaultValue(std::string_view name, const Variant& value) {
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit,
                           [&](TnxDataDictionary& dictionary) {
                             TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
                             // Unlike AddColumn, this does not test for a null or empty value;
                             // whatever is given goes to the constant descriptor, and the table is
                             // always restructured.
                             SchemaSetConstDefault(fields.Field(SchemaFieldIndex(fields, name)),
                                                   value);
                             return true;
                           });
}

// Takes a kind without a value; SetColumnDefaultValue is the way to store a constant.
TnxResult TnxSqlTableProxy::SetColumnDefaultKind(std::string_view name, int32_t kind) {
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit,
                           [&](TnxDataDictionary& dictionary) {
                             TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
                             nxSqlSetDefaultKind(fields.Field(SchemaFieldIndex(fields, name)),
                                                  kind);
                             return true;
                           });
}

TnxResult TnxSqlTableProxy::SetColumnDescription(std::string_view name,
                                                 std::string_view description) {
  // Descriptions live in the dictionary, so even a change of text alone goes through the full
  // restructure and releases the cursor.
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit,
                           [&](TnxDataDictionary& dictionary) {
                             TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
                             fields.Field(SchemaFieldIndex(fields, name)).SetDescription(description);
                             return true;
                           });
}

TnxResult TnxSqlTableProxy::SetTableDescription(std::string_view description) {
  return SchemaRestructure(*this, TSchemaMapping::BeforeEdit,
                           [&](TnxDataDictionary& dictionary) {
                             // The table's description is the one kept on its first file.
                             dictionary.FilesDescriptor().File(0).SetDescription(description);
                             return true;
                           });
}

void TnxSqlTableProxy::AddCheckConstraint(std::string_view name, std::string_view condition) {
  // An unnamed check is stored under this fixed name. DropCheckConstraint makes no such
  // substitution, so it must be given this name to find the check.
  const std::string checkName = name.empty() ? std::string("$SQL$DEFAULTCHECK") : std::string(name);
  const std::string text(condition);
  const TnxResult code =
      SchemaRestructure(*this, TSchemaMapping::BeforeEdit, [&](TnxDataDictionary& dictionary) {
        TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
        // The first validation of a table needs the container created; the cast below then has an
        // object to refer to.
        if (!fields.ValidationsDescriptor()) fields.CreateValidationsDescriptor();
        auto& validations =
            static_cast<TnxFieldValidationsDescriptor&>(*fields.ValidationsDescriptor());
        auto& check = validations.AddValidation<TnxSqlCheckValidationDescriptor>(checkName);
        check.SetConstraint(nxStringToWideString(text, 0));
        // The message quotes the condition, not the constraint's name: Qty > 0 gives CHECK
        // CONSTRAINT "Qty > 0" failed.
        check.SetErrorMessage("CHECK CONSTRAINT \"" + text + "\" failed");
        return true;
      });
  if (code != 0) throw EnxSqlTableProxyException::CreateByCode(code);
}

// Answers false when no check has that name, which also means no restructure; a failed restructure
// throws, so true means the check was removed.
bool TnxSqlTableProxy::DropCheckConstraint(std::string_view name) {
  bool found = false;
  const TnxResult code =
      SchemaRestructure(*this, TSchemaMapping::BeforeEdit, [&](TnxDataDictionary& dictionary) {
        auto* validations = dynamic_cast<TnxFieldValidationsDescriptor*>(
            dictionary.FieldsDescriptor().ValidationsDescriptor());
        if (!validations) return false;
        // Runs from the last validation to the first (2, 1, 0 for three) and stops at the first
        // match, so one call removes at most one check.
        for (int32_t i = validations->ValidationCount(); i-- > 0;) {
          auto* check =
              dynamic_cast<TnxSqlCheckValidationDescriptor*>(&validations->Validation(i));
          // Validations of other classes are passed over even if their name matches.
          if (!check || !SameFieldName(check->Name(), name)) continue;
          validations->RemoveValidation(i);
          found = true;
          return true;
        }
        return false;
      });
  if (code != 0) throw EnxSqlTableProxyException::CreateByCode(code);
  return found;
}

void TnxSqlTableProxy::SetPrimaryKeyIndex(std::string_view name) {
  const TnxResult code =
      SchemaRestructure(*this, TSchemaMapping::BeforeEdit, [&](TnxDataDictionary& dictionary) {
        TnxMainIndicesDescriptor& indices = dictionary.EnsureIndicesDescriptor();
        // A name that matches no index leaves 0, which selects the first index. If several match,
        // the last one wins, as the loop does not stop early.
        int32_t number = 0;
        for (int32_t i = 0; i < indices.IndexCount(); ++i)
          if (SameFieldName(indices.Index(i).Name(), name)) number = i;
        // Nothing to do when that index is already the default, so the restructure is skipped.
        if (indices.DefaultIndex() == number) return false;
        indices.SetDefaultIndex(number);
        return true;
      });
  if (code != 0) throw EnxSqlTableProxyException::CreateByCode(code);
}

}  // namespace nx
