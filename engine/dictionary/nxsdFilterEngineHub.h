// The hub: several filters that must all accept a record. A cursor that
// already has a filter adds another by making a hub over the pair.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nxsdFilterDescriptorBase.h"
#include "nxsdFilterEngineBase.h"

namespace nx {

// Owns its descriptors and frees them from the last to the first. Cannot be
// streamed.
class TnxFilterDescriptorHub : public TnxBaseFilterDescriptor {
  NX_PERSISTENT_CLASS(TnxFilterDescriptorHub, "TnxFilterDescriptorHub")

  TnxFilterDescriptorHub() = default;
  ~TnxFilterDescriptorHub() override;

  void Add(std::unique_ptr<TnxBaseFilterDescriptor> descriptor);
  const TnxBaseFilterDescriptor* Get(int32_t index) const;
  int32_t Count() const noexcept { return static_cast<int32_t>(FDescriptors.size()); }

private:
  std::vector<std::unique_ptr<TnxBaseFilterDescriptor>> FDescriptors;
};

// Owns its engines and frees them from the last to the first.
class TnxFilterEngineHub : public TnxBaseFilterEngine {
  NX_PERSISTENT_CLASS(TnxFilterEngineHub, "TnxFilterEngineHub")

  // For a descriptor hub one engine per contained descriptor; for another
  // descriptor one engine for it; without a descriptor an empty hub.
  TnxFilterEngineHub(const TnxBaseFilterDescriptor* descriptor, InxFieldsSource* fieldsSource);
  ~TnxFilterEngineHub() override;

  // A hub over First's fields source holding First and then Second.
  static std::unique_ptr<TnxFilterEngineHub> CreateFromPair(TnxFilterEngineRef first,
                                                            TnxFilterEngineRef second);

  void AddEngine(TnxFilterEngineRef engine);
  int32_t Count() const noexcept { return static_cast<int32_t>(FEngines.size()); }
  TnxBaseFilterEngine* Get(int32_t index) const { return FEngines.at(size_t(index)).get(); }

  // True when any engine is active.
  bool GetActive() const override { return AnyActive(); }
  // Sets every engine.
  void SetActive(bool value) override;
  TnxFilterEngineRef Clone(InxFieldsSource* fieldsSource) const override;
  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override;
  // True when every engine accepts (an empty hub accepts); stops at the
  // first that does not.
  bool Evaluate(const void* record) override;

  // Engine = the hub: as the base. Otherwise Engine is freed and leaves
  // the hub (also from a hub inside this one); when one engine is left,
  // EngineRef (which must own the hub) receives it and the hub is freed;
  // when none is left, EngineRef is cleared and the hub is freed. 10050
  // when Engine is not in the hub.
  TnxResult Remove(const TnxBaseFilterEngine* engine, TnxFilterEngineRef& engineRef) override;
  // Passed to each engine in order. With a given engine the fan-out stops
  // at the first that answers 0; the answer is the last engine's, or 10050
  // when the hub is empty. Nothing (or the hub itself) sets every engine.
  TnxResult Activate(const TnxBaseFilterEngine* engine) override;
  TnxResult Deactivate(const TnxBaseFilterEngine* engine) override;
  void Refresh() override;
  bool AnyActive() const override;
  bool AnyInactive() const override;

protected:
  // An empty hub of this hub's class, for Clone.
  virtual std::unique_ptr<TnxFilterEngineHub> NewHub(InxFieldsSource* fieldsSource) const;

private:
  TnxResult FanOut(const TnxBaseFilterEngine* engine, bool activate);
  // After an engine left: hands the last engine to EngineRef or frees the
  // hub as the rule says.
  void CollapseInto(TnxFilterEngineRef& engineRef);

  std::vector<TnxFilterEngineRef> FEngines;
};

}  // namespace nx
