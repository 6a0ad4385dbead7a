/*
 * Filters records by an SQL condition whose evaluation is delegated to a statement object made by
 * an installed class. The descriptor carries the condition as text and streams it; the engine
 * takes that text and has the statement created once, in its constructor. For each record the
 * engine calls the statement, which holds the record pointer for the length of the call and reads
 * fields through the fields source. The statement class must therefore be installed before the
 * first engine is constructed.
 */
#include "nxsdFilterEngineSQL.h"

#include <cstring>
#include <limits>
#include <string>

#include "nxllClassSlot.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryField.h"

namespace nx {

namespace {

// Both versions are read, but only version 2 is written.
constexpr uint8_t kSqlBlockVersion8Bit = 1;
constexpr uint8_t kSqlBlockVersion = 2;

bool FilterIsBlobType(TnxFieldType fieldType) noexcept {
  return fieldType == nxtBlob || fieldType == nxtBlobMemo || fieldType == nxtBlobGraphic ||
         fieldType == nxtBlobWideMemo;
}

// The function-local static is constructed on first use, so the slot is ready even if it is needed
// during static initialisation.
TnxClassSlot<TnxSqlFilterStatementClass>& FilterStatementClassSlot() noexcept {
  static TnxClassSlot<TnxSqlFilterStatementClass> slot;
  return slot;
}

}  // namespace

// ------------------------------------------------------------ descriptors

TnxWideString TnxBaseSqlFilterDescriptor::ReadExpression(TStream& stream) {
  using E = EnxSqlFilterDescriptorException;
  const uint8_t version = nxReadFilterBlockVersion<E>(stream, kSqlBlockVersion8Bit, kSqlBlockVersion);
  const auto length = nxReadFilterValue<E, int32_t>(stream);
  // The product is formed in 64 bits: a version 2 length of 1,500,000,000 gives 3,000,000,000
  // bytes, too many for 32 bits. A negative length stays negative and is refused by the next
  // check, before it could be cast to a huge allocation size.
  const int64_t bytes = int64_t(length) * (version == kSqlBlockVersion ? 2 : 1);
  nxCheckFilterBytesLeft<E>(stream, bytes);
  if (version == kSqlBlockVersion8Bit) {
    std::string text(static_cast<size_t>(length), '\0');
    nxReadFilterBlock<E>(stream, text.data(), bytes);
    return nxStringToWideString(text, 0);
  }
  TnxWideString expression(static_cast<size_t>(length), u'\0');
  nxReadFilterBlock<E>(stream, expression.data(), bytes);
  return expression;
}

std::unique_ptr<TnxBaseRegisterableDescriptor> TnxBaseSqlFilterDescriptor::CreateInstanceFromStream(
    TStream& stream) {
  return std::make_unique<TnxBaseSqlFilterDescriptor>(ReadExpression(stream));
}

// Hides the inherited function, which would return a TnxBaseSqlFilterDescriptor and so lose the
// class name by which the engine is chosen.
std::unique_ptr<TnxBaseRegisterableDescriptor> TnxSqlFilterDescriptor::CreateInstanceFromStream(
    TStream& stream) {
  return std::make_unique<TnxSqlFilterDescriptor>(ReadExpression(stream));
}

TnxErrorCode TnxBaseSqlFilterDescriptor::WriteToStream(TStream& stream) const {
  // The limit is 1,073,741,823 characters, whose byte count of 2,147,483,646 still fits in 32
  // bits. It is tested before the first write, so a refusal leaves the stream untouched.
  if (FExpression.size() > size_t(std::numeric_limits<int32_t>::max() / 2))
    return DBIERR_NOTSUPPORTED;
  const uint8_t version = kSqlBlockVersion;
  const int32_t length = static_cast<int32_t>(FExpression.size());
  stream.WriteBuffer(&version, 1);
  stream.WriteBuffer(&length, sizeof length);
  if (length > 0) stream.WriteBuffer(FExpression.data(), int64_t(length) * 2);
  return 0;
}

// ---------------------------------------------------------- the statement

TnxBaseSqlFilterStatement::TnxBaseSqlFilterStatement(InxFieldsSource* fieldsSource,
                                                     const TnxWideString&)
    : FFieldsSource(fieldsSource) {}

// The output parameters are assigned only once every test has passed; on -1 they keep the caller's
// values.
int32_t TnxBaseSqlFilterStatement::ResolveField(std::string_view name, TnxFieldType& fieldType,
                                                int32_t& units, int32_t& decimals,
                                                TnxLocaleDescriptor*& locale) {
  if (!FFieldsSource) return -1;
  const int32_t index = FFieldsSource->GetFieldIndexByName(name);
  if (index < 0) return -1;
  InxFieldInfo* info = FFieldsSource->GetFieldInterface(index);
  if (!info) return -1;
  const TnxFieldType type = info->GetType();
  if (FilterIsBlobType(type) && !FFieldsSource->CanReadBlobs()) return -1;
  fieldType = type;
  units = info->GetUnits();
  decimals = info->GetDecimals();
  locale = info->GetLocale();
  return index;
}

void TnxBaseSqlFilterStatement::GetFieldValue(int32_t fieldIndex, Variant& value) {
  if (!FRecord || !FFieldsSource) {
    value = Variant::Null();
    return;
  }
  FFieldsSource->GetFieldValue(FRecord, fieldIndex, value);
}

bool TnxBaseSqlFilterStatement::Evaluate(const void* record) {
  // The destructor clears FRecord on a normal return and on an exception alike, so no pointer to a
  // past record remains. A nested Evaluate on the same statement would clear it too, and the outer
  // call would then read Null for its fields.
  struct TCurrentRecord {
    const void*& Slot;
    ~TCurrentRecord() { Slot = nullptr; }
  } current{FRecord};
  FRecord = record;
  return Execute();
}

const TnxSqlFilterStatementClass* nxSqlFilterStatementClass() noexcept {
  return FilterStatementClassSlot().Get();
}

// The slot receives the address of the class object, which must therefore outlive its
// installation; the static object from nxSqlFilterStatementClassOf lasts until the process ends.
bool nxInstallSqlFilterStatementClass(const TnxSqlFilterStatementClass& cls) noexcept {
  return FilterStatementClassSlot().Install(&cls);
}

void nxUninstallSqlFilterStatementClass(const TnxSqlFilterStatementClass& cls) noexcept {
  FilterStatementClassSlot().Uninstall(&cls);
}

// ---------------------------------------------------------------- engines

TnxSqlFilterEngine::TnxSqlFilterEngine(const TnxBaseFilterDescriptor* descriptor,
                                       InxFieldsSource* fieldsSource)
    : TnxBaseSqlFilterEngine(descriptor, fieldsSource) {
  if (const auto* sql = dynamic_cast<const TnxBaseSqlFilterDescriptor*>(descriptor))
    FExpression = sql->Expression();
  // The slot is consulted at construction only, so an engine keeps its statement whatever is
  // installed later.
  const TnxSqlFilterStatementClass* cls = nxSqlFilterStatementClass();
  if (!cls) throw EnxSqlFilterEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
  FStatement = cls->Create(fieldsSource, FExpression);
}

TnxSqlFilterEngine::~TnxSqlFilterEngine() = default;

std::unique_ptr<TnxBaseFilterDescriptor> TnxSqlFilterEngine::GetDescriptor() const {
  return std::make_unique<TnxSqlFilterDescriptor>(FExpression);
}

bool TnxSqlFilterEngine::Evaluate(const void* record) {
  // Accepting while inactive lets a surrounding hub leave the decision to its other engines.
  if (!GetActive() || !record || !FStatement) return true;
  return FStatement->Evaluate(record);
}

}  // namespace nx
