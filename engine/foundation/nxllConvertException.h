// Turning exceptions back into result codes at the engine's API.
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>

#include "nxllTypes.h"

namespace nx {

// Where the API boundary reports the exceptions it converts.
class InxLog {
public:
  virtual void AddLogEntry(std::string_view text, TnxErrorCode code,
                           std::string_view category, int32_t level, uint32_t mask) = 0;

protected:
  ~InxLog() = default;
};

// The code for e; its text becomes the calling thread's last error, with
// the exception's details as key/value markers, so that
// EnxBaseException::CreateByCode can raise it again with the full text.
// log may be nullptr.
TnxErrorCode nxConvertException(const std::exception& e, InxLog* log = nullptr);

// The same for the exception being handled, of any type; call it inside a
// catch block. Never throws: when even the conversion runs out of memory
// the answer is DBIERR_NOMEMORY.
TnxErrorCode nxConvertCurrentException(InxLog* log = nullptr) noexcept;

// Runs fn at an API boundary: its result (or 0 when it returns nothing),
// or the converted code of whatever it throws.
template <class TFn>
TnxResult nxGuardCall(TFn&& fn, InxLog* log = nullptr) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<TFn&>>) {
      std::invoke(fn);
      return 0;
    } else {
      return static_cast<TnxResult>(std::invoke(fn));
    }
  } catch (...) {
    return nxConvertCurrentException(log);
  }
}

}  // namespace nx
