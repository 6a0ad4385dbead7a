#include "SysUtils.h"

#include <cstring>

namespace nx {

std::string SysErrorMessage(int errorCode) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errorCode, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

}  // namespace nx
