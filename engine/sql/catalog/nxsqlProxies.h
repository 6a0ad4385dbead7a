// The exceptions of the SQL engine's handles on the server's databases,
// tables and fields.
#pragma once

#include "nxllException.h"

namespace nx {

// Engine result codes met by the proxies.
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlProxyException, EnxBaseException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlDatabaseProxyException, EnxSqlProxyException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlTableProxyException, EnxSqlProxyException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlFieldProxyException, EnxSqlProxyException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlAbstractFieldCopierException, EnxSqlProxyException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlMapFieldCopierException, EnxSqlAbstractFieldCopierException)

}  // namespace nx
