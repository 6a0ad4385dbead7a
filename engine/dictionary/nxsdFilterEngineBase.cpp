#include "nxsdFilterEngineBase.h"

#include <iterator>
#include <string>

#include "nxEngineStartup.h"
#include "nxsdFilterEngineCallback.h"
#include "nxsdFilterEngineHub.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsdFilterEngineSimpleExpression.h"

namespace nx {

TnxClassRegistry* TnxBaseFilterEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

TnxFilterEngineRef TnxBaseFilterEngine::CreateForDescriptor(
    const TnxBaseFilterDescriptor& descriptor, InxFieldsSource* fieldsSource) {
  const std::string name = nxEngineClassName(descriptor.ClassName());
  const TClass& cls = nxGetRegisteredClass<TnxBaseFilterEngine>(nxFilterEngineWord, name);
  return cls.Create(&descriptor, fieldsSource);
}

TnxBaseFilterEngine::TnxBaseFilterEngine(const TnxBaseFilterDescriptor*,
                                         InxFieldsSource* fieldsSource)
    : FFieldsSource(fieldsSource) {}

TnxFilterEngineRef TnxBaseFilterEngine::Clone(InxFieldsSource* fieldsSource) const {
  const std::unique_ptr<TnxBaseFilterDescriptor> descriptor = GetDescriptor();
  TnxFilterEngineRef clone = CreateForDescriptor(*descriptor, fieldsSource);
  clone->SetActive(GetActive());
  return clone;
}

TnxResult TnxBaseFilterEngine::Remove(const TnxBaseFilterEngine* engine,
                                      TnxFilterEngineRef& engineRef) {
  if (engine != this || engineRef.get() != this) return DBIERR_INVALIDFILTERHANDLE;
  engineRef.reset();  // frees this engine
  return 0;
}

TnxResult TnxBaseFilterEngine::SetActiveFor(const TnxBaseFilterEngine* engine, bool value) {
  if (engine && engine != this) return DBIERR_INVALIDFILTERHANDLE;
  SetActive(value);
  return 0;
}

TnxResult TnxBaseFilterEngine::Activate(const TnxBaseFilterEngine* engine) {
  return SetActiveFor(engine, true);
}

TnxResult TnxBaseFilterEngine::Deactivate(const TnxBaseFilterEngine* engine) {
  return SetActiveFor(engine, false);
}

// ------------------------------------------------------------ registration

namespace {

struct TnxFilterRegistration {
  void (*Register)();
  void (*Unregister)() noexcept;
};

template <class T>
void RegisterUnderClassName() {
  nxRegisterFamilyClass<T>();
}

template <class T>
constexpr TnxFilterRegistration Registration() {
  return {&RegisterUnderClassName<T>, &nxUnregisterFamilyClass<T>};
}

// In registration order; shutdown walks it backwards.
const TnxFilterRegistration kFilterRegistrations[] = {
    Registration<TnxCallbackFilterDescriptor>(),
    Registration<TnxCallbackFilterEngine>(),
    Registration<TnxSimpleExpressionFilterDescriptor>(),
    Registration<TnxSimpleExpressionFilterEngine>(),
    Registration<TnxSqlFilterDescriptor>(),
    Registration<TnxSqlFilterEngine>(),
    Registration<TnxFilterDescriptorHub>(),
    Registration<TnxFilterEngineHub>(),
};

}  // namespace

void nxRegisterFilterClasses() {
  size_t done = 0;
  try {
    for (; done < std::size(kFilterRegistrations); ++done) kFilterRegistrations[done].Register();
  } catch (...) {
    // Leave nothing half registered.
    while (done > 0) kFilterRegistrations[--done].Unregister();
    throw;
  }
}

void nxUnregisterFilterClasses() noexcept {
  for (size_t i = std::size(kFilterRegistrations); i > 0; --i)
    kFilterRegistrations[i - 1].Unregister();
}

void nxAddFilterStartupSteps() {
  nxAddEngineStartupStep(nxslDictionary, "filters", nxRegisterFilterClasses,
                         nxUnregisterFilterClasses);
}

}  // namespace nx
