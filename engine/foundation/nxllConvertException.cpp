/*
 * Turns a caught exception into a result code and leaves its text as the calling thread's last
 * error. nxConvertCurrentException rethrows the exception being handled to learn its type, passes
 * std::exception descendants to nxConvertException and describes other objects itself. Finish then
 * stores code and text for the thread, reports to the log if there is one and hands the code back.
 */
#include "nxllConvertException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllException.h"

namespace nx {

namespace {

std::string DemangledName(const char* name) {
  if (!name) return "<unknown>";
  int status = 0;
  // The demangler allocates its result with malloc, so it must go back through free and not
  // delete.
  const std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::string ClassNameOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  return DemangledName(typeid(e).name());
}

std::string ForeignText(std::string_view className, std::string_view message) {
  return Format("Unexpected exception object raised: [%s] %s", className, message) +
         nxErrorKeyValue("Exception.Class", className) +
         nxErrorKeyValue("Exception.Message", message);
}

TnxErrorCode Finish(TnxErrorCode code, std::string_view text, std::string_view message,
                    InxLog* log) {
  EnxBaseException::SetThreadError(code, text);
  if (log) {
    // A log that fails must not replace the failure it reports.
    try {
      log->AddLogEntry(Format("Exception Cvt: %s", message), code, "default", 3,
                       0xFFFFFFF);
    } catch (...) {
    }
  }
  return code;
}

}  // namespace

TnxErrorCode nxConvertException(const std::exception& e, InxLog* log) {
  const std::string_view message = e.what();
  if (const auto* info = dynamic_cast<const InxExceptionInfo*>(&e)) {
    const TnxErrorCode code = info->GetErrorCode();
    // Zero means success to nxCheckErrorCode, so an exception without a code must not return it.
    if (code == 0) return Finish(nxeNoErrorCode, message, message, log);
    // The raw text is stored, not what(), because InitByCodeMsg adds the prefix and code again
    // when the exception is recreated.
    std::string text = info->HasRawMessage() ? info->GetRawMessage() : std::string();
    for (const std::string& line : info->GetKeyValues()) {
      // Splitting at the first '=' keeps later ones in the value: "Path=a=b" gives key "Path" and
      // value "a=b".
      const size_t eq = line.find('=');
      text += nxErrorKeyValue(std::string_view(line).substr(0, eq),
                              eq == std::string::npos ? std::string_view()
                                                      : std::string_view(line).substr(eq + 1));
    }
    return Finish(code, text, message, log);
  }
  if (const auto* os = dynamic_cast<const EOSError*>(&e)) {
    const std::string text = std::string(message) +
                             nxErrorKeyValue("OSError", std::to_string(os->ErrorCode)) +
                             nxErrorKeyValue("Exception.Class", os->ClassName()) +
                             nxErrorKeyValue("Exception.Message", message);
    return Finish(DBIERR_OSUNKNOWN, text, message, log);
  }
  // Both the standard library and our own streams run out of memory.
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const EOutOfMemory*>(&e))
    return Finish(DBIERR_NOMEMORY, "", message, log);
  return Finish(nxeUnexpectedException, ForeignText(ClassNameOf(e), message), message, log);
}

TnxErrorCode nxConvertCurrentException(InxLog* log) noexcept {
  // Rethrowing with no exception in flight would terminate the process.
  if (!std::current_exception()) return 0;
  try {
    // A handler's own exceptions skip its sibling handlers, so failures during conversion need the
    // outer try.
    try {
      throw;
    } catch (const std::exception& e) {
      return nxConvertException(e, log);
    } catch (...) {
      // The type is null for an exception from another language's runtime, which is then reported
      // as "<unknown>".
      const std::type_info* type = abi::__cxa_current_exception_type();
      const std::string className = DemangledName(type ? type->name() : nullptr);
      return Finish(nxeUnexpectedException, ForeignText(className, ""), "", log);
    }
  } catch (...) {
    // Building the text failed (out of memory): keep a code, drop the text.
    EnxBaseException::SetThreadError(DBIERR_NOMEMORY, {});
    return DBIERR_NOMEMORY;
  }
}

}  // namespace nx
