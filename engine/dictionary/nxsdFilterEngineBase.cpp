/*
 * Selects, copies, switches and frees filter engines on behalf of all engine classes, and
 * registers the filter classes with the start-up routine. An engine is found through the class
 * name of its descriptor, so creation depends on the registrations having run first. Cloning takes
 * the same path: engine to descriptor to new engine.
 */
#include "nxsdFilterEngineBase.h"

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
  // The two classes are tied by name alone: TnxSqlFilterDescriptor leads to TnxSqlFilterEngine,
  // and TnxFilterDescriptorHub to TnxFilterEngineHub. Renaming one of a pair without the other
  // ends in the unknown-engine exception.
  const std::string name = nxEngineClassName(descriptor.ClassName());
  const TClass& cls = nxGetRegisteredClass<TnxBaseFilterEngine>(nxFilterEngineWord, name);
  return cls.Create(&descriptor, fieldsSource);
}

TnxBaseFilterEngine::TnxBaseFilterEngine(const TnxBaseFilterDescriptor*,
                                         InxFieldsSource* fieldsSource)
    : FFieldsSource(fieldsSource) {}

TnxFilterEngineRef TnxBaseFilterEngine::Clone(InxFieldsSource* fieldsSource) const {
  // Only what the descriptor carries reaches the clone. The active flag is not part of it, and a
  // new engine starts inactive, so the flag is copied separately.
  const std::unique_ptr<TnxBaseFilterDescriptor> descriptor = GetDescriptor();
  TnxFilterEngineRef clone = CreateForDescriptor(*descriptor, fieldsSource);
  clone->SetActive(GetActive());
  return clone;
}

TnxResult TnxBaseFilterEngine::Remove(const TnxBaseFilterEngine* engine,
                                      TnxFilterEngineRef& engineRef) {
  // Both tests are needed before the reset: the first confirms that this engine is meant, the
  // second that the reset destroys this engine and not another one held by the reference.
  if (engine != this || engineRef.get() != this) return DBIERR_INVALIDFILTERHANDLE;
  engineRef.reset();  // frees this engine
  return 0;
}

TnxResult TnxBaseFilterEngine::SetActiveFor(const TnxBaseFilterEngine* engine, bool value) {
  // A null engine means whichever engine receives the call. SetActive is virtual, so an override
  // decides what switching does.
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

// In registration order; shutdown walks it backwards.
const TnxClassRegistration kFilterRegistrations[] = {
    nxClassRegistration<TnxCallbackFilterDescriptor>(),
    nxClassRegistration<TnxCallbackFilterEngine>(),
    nxClassRegistration<TnxSimpleExpressionFilterDescriptor>(),
    nxClassRegistration<TnxSimpleExpressionFilterEngine>(),
    nxClassRegistration<TnxSqlFilterDescriptor>(),
    nxClassRegistration<TnxSqlFilterEngine>(),
    nxClassRegistration<TnxFilterDescriptorHub>(),
    nxClassRegistration<TnxFilterEngineHub>(),
};

}  // namespace

void nxRegisterFilterClasses() { nxRunClassRegistrations(kFilterRegistrations); }

void nxUnregisterFilterClasses() noexcept { nxUndoClassRegistrations(kFilterRegistrations); }

void nxAddFilterStartupSteps() {
  nxAddEngineStartupStep(nxslDictionary, "filters", nxRegisterFilterClasses,
                         nxUnregisterFilterClasses);
}

}  // namespace nx
