// The message of the exception of class E that an action raises, or
// "(no error)" when it raises none.
#pragma once

#include <string>

template <class E, class Action>
std::string ExceptionText(Action&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message;
  }
  return "(no error)";
}
