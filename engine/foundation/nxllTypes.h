// Basic engine types shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nx {

// Result code of every engine operation: 0 is success.
using TnxErrorCode = int32_t;
constexpr TnxErrorCode DBIERR_NONE = 0;
// What an engine API operation returns: a result code, 0 for success.
using TnxResult = TnxErrorCode;

// Raw values and wide text as the engine passes them around.
using TnxDynByteArray = std::vector<uint8_t>;
using TnxWideString = std::u16string;

}  // namespace nx
