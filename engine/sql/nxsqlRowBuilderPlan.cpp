// The join planner of the row builder.
#include "nxsqlRowBuilder.h"

#include "nxsqlCondExp.h"
#include "nxsqlTableProxy.h"

namespace nx {

void TnxSqlRowBuilder::Plan(bool optimize, TnxSqlContext* context) {
  (void)optimize;
  (void)context;
  // While FPlanned is set, further calls return here and leave FOptimized and FTermPlans as they
  // are, whatever optimize says.
  if (FPlanned) return;
  FOptimized = false;
  FTermPlans.clear();
  FPlanned = true;
}

void TnxSqlRowBuilder::RecordInnerRelations() {
  for (int32_t i = 0; i < FTables.GetCount(); ++i) FTables.GetRange(i)->InnerRelation = nullptr;
}

bool TnxSqlRowBuilder::IsFullyOptimized() { return false; }

bool TnxSqlRowBuilder::SuggestIndexes() { return false; }

// Adds nothing to either factor list, and ApplyFilterRange answers false, so no condition narrows
// a table's range here.
void TnxSqlRowBuilder::CollectFilters(TnxSqlTableProxy*, TnxSqlTableProxy*, TnxSqlFactorList&,
                                      TnxSqlFactorList*, std::span<TnxSqlCondFactor* const>) {}

bool TnxSqlRowBuilder::ApplyFilterRange(TnxSqlTableProxy*, TnxSqlFactorList&) { return false; }

// The factor list is unnamed and has no say: a table of 1000 records is estimated at 1000, however
// selective its conditions are.
void TnxSqlRowBuilder::EstimateRecords(TnxSqlRowRange& range, TnxSqlFactorList*) {
  range.EstimatedRecords = range.Table->GetRecordCount();
}

bool TnxSqlRowBuilder::CompareTables(TnxSqlRowRange&, TnxSqlRowRange&, TnxSqlFactorList*,
                                     TnxSqlFactorList*) {
  return false;
}

bool TnxSqlRowBuilder::OuterPlanFits() const { return false; }

uint8_t TnxSqlRowBuilder::ChooseOutputOrderIndex() { return 0; }

uint8_t TnxSqlRowBuilder::CheckPlannedOrder() { return 0; }

void TnxSqlRowBuilder::CheckAlreadySorted() { FOutputOrderState = 0; }

}  // namespace nx
