// SELECT execution on the plain path: the result table filled by the row
// builder inside a transaction, then made distinct, ordered, cut to TOP
// and numbered; INTO copies or hands over the result.
#pragma once

#include <cstdint>
#include <memory>

namespace nx {

class TnxIndexDescriptor;
class TnxSqlContext;
class TnxSqlSELECT;
class TnxSqlTableProxy;

// The rows of the SELECT (no grouping) in a new temporary table owned by
// the caller. RowsRead grows by the rows the builder visited.
std::unique_ptr<TnxSqlTableProxy> nxSqlBuildPlainResult(TnxSqlSELECT& select,
                                                        TnxSqlContext* context,
                                                        int32_t& rowsRead);
// TOP on a finished result: the rows from the start (1-based, the first
// when none) on, at most the count (a percentage of the rows with
// PERCENT). Nothing without TOP or when it would keep every row.
void nxSqlApplyTop(TnxSqlSELECT& select, TnxSqlTableProxy& result);
// SYSTEM_ROW# as the first result column: each row gets its position.
void nxSqlNumberRows(TnxSqlSELECT& select, TnxSqlTableProxy& result);
// The "OrderByIndex" key of the ORDER BY for a table of the result's
// layout.
std::unique_ptr<TnxIndexDescriptor> nxSqlOrderByIndex(TnxSqlSELECT& select,
                                                      TnxSqlTableProxy& table);

}  // namespace nx
