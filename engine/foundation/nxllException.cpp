/*
 * Keeps each thread's last error and builds the messages of the engine's exceptions.
 * SetThreadError stores a code and text; InitByCode or InitForComponentCode picks the text up
 * again if the code matches. Raw text first loses its key/value markers to FKeyValues, is then
 * combined with the code's own text, and finally gets the common prefix to become Message. The
 * Init methods of EnxBaseException clear the thread's text when they end, so one message does not
 * leak into a later exception.
 */
#include "nxllException.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>

namespace nx {

namespace {

// An empty Msg means that just the code is known; clearing the text leaves Code as it was.
struct TThreadError {
  TnxErrorCode Code = 0;
  std::string Msg;
};

// The state is freed by a thread-specific key's destructor, which runs
// after the thread's C++ thread_local destructors: an engine torn down by
// one of them, or by a static destructor at process exit (after the main
// thread's thread_locals are gone), still finds it. The main thread's stays
// to the end of the process.
thread_local TThreadError* tThreadError = nullptr;

void FreeThreadError(void* error) noexcept {
  delete static_cast<TThreadError*>(error);
  // Without this reset, a later ThreadError() call from another key's destructor would return
  // freed memory.
  tThreadError = nullptr;
}

struct TThreadErrorKey {
  pthread_key_t Key{};
  // Without a key (the process ran out of them) each thread's state is
  // left to the end of the process.
  bool Made = pthread_key_create(&Key, &FreeThreadError) == 0;
};

TThreadError& ThreadError() noexcept {
  if (!tThreadError) {
    // Made once for the process, by the first thread to get here. It has no destructor to run, so
    // the key stays valid while static destructors execute.
    static const TThreadErrorKey key;
    auto* error = new TThreadError;
    // A key destructor that sets the value again gets another round, so a
    // state made inside another key's destructor is freed as well.
    if (key.Made) pthread_setspecific(key.Key, error);
    tThreadError = error;
  }
  return *tThreadError;
}

// Every factory of the base family ends by forgetting the thread's last
// message (the code stays), also when building the exception failed.
class TClearThreadMessage {
public:
  TClearThreadMessage() = default;
  TClearThreadMessage(const TClearThreadMessage&) = delete;
  TClearThreadMessage& operator=(const TClearThreadMessage&) = delete;
  ~TClearThreadMessage() { ThreadError().Msg.clear(); }
};

// Folds A to Z without consulting the locale; other bytes must match exactly, and texts of
// different length are unequal.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// Decimal with an optional sign, or "$" hexadecimal; def otherwise.
int32_t StrToIntDef(std::string_view s, int32_t def) noexcept {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  // 64 bits leave room for the range check after the sign is applied: "-2147483648" is accepted,
  // while "2147483648" and "$FFFFFFFF" give def. "-$1F" gives -31.
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return def;
  return static_cast<int32_t>(value);
}

// A template so that const and non-const lists both work; the result is the end iterator when no
// key matches.
template <class TItems>
auto FindKey(TItems& items, std::string_view key) {
  return std::find_if(items.begin(), items.end(),
                      [key](const auto& item) { return SameTextAscii(item.first, key); });
}

// The prefix and a message's format as one format text.
std::string PrefixedFormat(std::string_view format) {
  std::string text;
  text.reserve(sizeof rsnxExceptionPrefix - 1 + format.size());
  text.append(rsnxExceptionPrefix).append(format);
  return text;
}

std::string CodeMessage(std::string_view display, TnxErrorCode code) {
  // The display text goes in as an argument, so percent signs inside it are not taken for format
  // specifiers.
  return Format(PrefixedFormat(rsnxExceptionCodeFmt), display, code, code);
}

std::string NoCodeMessage(std::string_view display) {
  return Format(PrefixedFormat(rsnxExceptionNoCodeFmt), display);
}

}  // namespace

// Nothing is escaped: a key must not contain '=', and neither part may contain a marker, or
// nxExtractErrorKeyValues will split the item elsewhere.
std::string nxErrorKeyValue(std::string_view key, std::string_view value) {
  std::string result;
  result.reserve(nxKeyValueStart.size() + key.size() + 1 + value.size() +
                 nxKeyValueEnd.size());
  result.append(nxKeyValueStart).append(key).append(1, '=').append(value).append(
      nxKeyValueEnd);
  return result;
}

std::string nxExtractErrorKeyValues(std::string_view msg, TnxExceptionKeyValues& keyValues) {
  std::string text(msg);
  size_t start;
  // Each pass removes at least one start marker, so the loop ends.
  while ((start = text.find(nxKeyValueStart)) != std::string::npos) {
    const size_t itemStart = start + nxKeyValueStart.size();
    const size_t end = text.find(nxKeyValueEnd, itemStart);
    // A start marker without its end marker claims the rest of the text, which then disappears
    // from the returned message.
    const size_t itemEnd = end == std::string::npos ? text.size() : end;
    const std::string item = text.substr(itemStart, itemEnd - itemStart);
    text.erase(start, (end == std::string::npos ? text.size()
                                                : end + nxKeyValueEnd.size()) -
                          start);
    const size_t eq = item.find('=');
    // Items with no '=', an empty key or an empty value are dropped. The value test matters
    // because Set would take an empty value as a request to delete an entry found earlier. For a
    // repeated key the last value wins.
    if (eq != std::string::npos && eq > 0 && eq + 1 < item.size())
      keyValues.Set(std::string_view(item).substr(0, eq),
                    std::string_view(item).substr(eq + 1));
  }
  return text;
}

std::string nxBuildErrorDisplayMessage(std::string_view raw, std::string_view codeText) {
  const std::string_view text = Trim(raw);
  const size_t marker = text.find(nxOriginMarker);
  // Plain text replaces the code's text entirely; the code's text is used when raw is blank or
  // asks for it with the origin marker.
  if (marker == std::string_view::npos && !text.empty()) return std::string(text);

  std::string result;
  // The marker is where the code's text goes. With code text "Not found", raw text "Open: " +
  // marker + " at start" becomes "Open: Not found. at start".
  if (marker != std::string_view::npos) result.assign(text.substr(0, marker));
  result += codeText;
  if (marker != std::string_view::npos) {
    // The size test avoids starting the message with a lone full stop when nothing precedes it.
    if (result.size() > 1 && result.back() != '.') result += '.';
    result.append(text.substr(marker + nxOriginMarker.size()));
  }
  return result;
}

std::string nxComponentDisplayName(const InxNamedComponent* component) {
  if (!component) return "<nil pointer>";
  std::string name = component->GetDisplayName();
  if (name.empty()) name = Format("<unnamed %s instance>", component->GetClassName());
  return name;
}

// --- TnxExceptionKeyValues ---

void TnxExceptionKeyValues::Set(std::string_view key, std::string_view value) {
  // Keys are unique apart from ASCII case, and an update keeps the first spelling and position:
  // setting "oserror" to 5 after "OSError=2" leaves "OSError=5". An empty value removes the entry.
  const auto it = FindKey(FItems, key);
  if (value.empty()) {
    if (it != FItems.end()) FItems.erase(it);
  } else if (it != FItems.end()) {
    it->second.assign(value);
  } else {
    FItems.emplace_back(std::string(key), std::string(value));
  }
}

// Set stores no empty values, so an empty result means the key is absent.
std::string TnxExceptionKeyValues::Get(std::string_view key) const {
  const auto it = FindKey(FItems, key);
  return it == FItems.end() ? std::string() : it->second;
}

bool TnxExceptionKeyValues::Contains(std::string_view key) const {
  return FindKey(FItems, key) != FItems.end();
}

std::vector<std::string> TnxExceptionKeyValues::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(FItems.size());
  for (const auto& [key, value] : FItems) lines.push_back(key + "=" + value);
  return lines;
}

// --- EnxBaseException ---

std::string EnxBaseException::GetErrorCodeText(TnxErrorCode code) const {
  return nxErrorCodeToText(code);
}

std::string EnxBaseException::GetDisplayMessage() const {
  return BuildDisplayMessage(FRawMessage);
}

std::string EnxBaseException::BuildDisplayMessage(std::string_view raw) const {
  // Uses the current FErrorCode, so the code must be set before a display message is built.
  return nxBuildErrorDisplayMessage(raw, GetErrorCodeText(FErrorCode));
}

std::string EnxBaseException::ExtractKeyValues(std::string_view msg) {
  // Adds to the details already collected instead of starting afresh; InitForOSError depends on
  // that to keep its entries through InitByCodeMsg.
  std::string text = nxExtractErrorKeyValues(msg, FKeyValues);
  if (FKeyValues.Contains("OSError"))
    FOSError = StrToIntDef(FKeyValues.Get("OSError"), 0);
  return text;
}

void EnxBaseException::SetRawMessage(std::string_view msg) {
  FRawMessage = ExtractKeyValues(msg);
  // Set even when msg is empty, which tells a given but empty text apart from none at all.
  FHasRawMessage = true;
}

void EnxBaseException::InitByCode(TnxErrorCode code) {
  // Declared first so that it is destroyed last, after the stored text has been used.
  TClearThreadMessage clear;
  TThreadError& last = ThreadError();
  // The codes must agree, or text left by an unrelated failure would be attached to this one. With
  // 5 stored and 7 asked for, the message uses the text of code 7.
  if (code == last.Code && !last.Msg.empty()) {
    // InitByCodeMsg takes a view and clears last.Msg before it returns, so it gets a copy.
    const std::string msg = last.Msg;
    InitByCodeMsg(code, msg);
    return;
  }
  FErrorCode = code;
  Message = CodeMessage(GetDisplayMessage(), code);
}

void EnxBaseException::InitByCodeMsg(TnxErrorCode code, std::string_view msg) {
  TClearThreadMessage clear;
  FErrorCode = code;
  SetRawMessage(msg);
  Message = CodeMessage(GetDisplayMessage(), code);
}

void EnxBaseException::InitNoCodeMsg(std::string_view msg) {
  TClearThreadMessage clear;
  FErrorCode = 0;
  SetRawMessage(msg);
  Message = NoCodeMessage(GetDisplayMessage());
}

void EnxBaseException::InitForOSError(TnxErrorCode code, std::string_view action,
                                      int osError) {
  TClearThreadMessage clear;
  // Details inside the action join the list: left in place, their markers
  // would end up nested inside the "Action" marker and break it.
  const std::string plainAction = ExtractKeyValues(action);
  FOSError = osError;
  // Set after the extraction, so osError overrides an "OSError" marker that came inside action. An
  // empty plainAction likewise removes any "Action" entry.
  FKeyValues.Set("OSError", std::to_string(osError));
  FKeyValues.Set("Action", plainAction);

  std::string raw;
  // The number appears in hexadecimal and decimal: error 32 ends in ($20/32).
  if (osError != 0 && !plainAction.empty())
    raw = Format("Operating system error in %s: %s ($%x/%d)", plainAction,
                 SysErrorMessage(osError), osError, osError);
  else if (osError != 0)
    raw = Format("Operating system error: %s ($%x/%d)", SysErrorMessage(osError),
                 osError, osError);
  else if (!plainAction.empty())
    raw = Format("A call to an OS function failed in %s", plainAction);
  else
    raw = "A call to an OS function failed.";
  InitByCodeMsg(code != 0 ? code : DBIERR_OSUNKNOWN, raw);
}

// Replaces the previous error. With an empty msg, a later InitByCode falls back to the code's own
// text.
void EnxBaseException::SetThreadError(TnxErrorCode code, std::string_view msg) {
  TThreadError& last = ThreadError();
  last.Code = code;
  last.Msg.assign(msg);
}

TnxErrorCode EnxBaseException::ReturnThreadError(TnxErrorCode code,
                                                 std::string_view msg) {
  SetThreadError(code, msg);
  return code;
}

void EnxBaseException::GetThreadError(TnxErrorCode& code, std::string& msg) {
  const TThreadError& last = ThreadError();
  code = last.Code;
  msg = last.Msg;
}

// Call it on the thread that received the code, before another error replaces the stored text.
TnxErrorCode nxCheckErrorCode(TnxErrorCode code) {
  if (code != 0) throw EnxBaseException::CreateByCode(code);
  return 0;
}

// --- EnxComponentException ---

std::string EnxComponentException::GetComponentName(
    const InxNamedComponent* component) const {
  return nxComponentDisplayName(component);
}

void EnxComponentException::InitForComponent(const InxNamedComponent* component,
                                             std::optional<TnxErrorCode> code,
                                             std::optional<std::string_view> msg) {
  // The code comes first because GetDisplayMessage reads it; a missing code counts as 0.
  SetErrorCode(code.value_or(0));
  if (msg) SetRawMessage(*msg);
  // The component's name is filled in through "%s", ahead of the display text, so the arguments
  // below must keep that order.
  const std::string prefix = std::string(rsnxExceptionPrefix) + "%s: ";
  if (code)
    Message = Format(prefix + rsnxExceptionCodeFmt, GetComponentName(component),
                     GetDisplayMessage(), *code, *code);
  else
    Message = Format(prefix + rsnxExceptionNoCodeFmt, GetComponentName(component),
                     GetDisplayMessage());
}

void EnxComponentException::InitForComponentCode(const InxNamedComponent* component,
                                                 TnxErrorCode code) {
  TnxErrorCode lastCode;
  std::string lastMsg;
  GetThreadError(lastCode, lastMsg);
  // The same match as in InitByCode. Passing nullopt leaves the raw message unset, so the code's
  // own text is shown.
  if (code == lastCode && !lastMsg.empty())
    InitForComponent(component, code, lastMsg);
  else
    InitForComponent(component, code, std::nullopt);
}

}  // namespace nx
