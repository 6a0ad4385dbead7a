#include "SyncMessages.h"

#include <cerrno>
#include <cstring>

#include "SysUtils.h"
#include "nxllException.h"

namespace nx {

namespace {

std::string OsReason(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Drops the key-value tail the engine appends for its logs.
std::string WithoutKeyValues(std::string_view text) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t start = text.find(nxKeyValueStart, at);
    out.append(text.substr(at, start == std::string_view::npos ? std::string_view::npos : start - at));
    if (start == std::string_view::npos) break;
    const size_t end = text.find(nxKeyValueEnd, start);
    if (end == std::string_view::npos) break;
    at = end + nxKeyValueEnd.size();
  }
  return out;
}

// " [$2728/10024]" at the end: the decimal code, taken out of Text.
std::string TakeResultCode(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty() || text.back() != ']') return {};
  const size_t open = text.rfind("[$");
  if (open == std::string::npos) return {};
  const size_t slash = text.find('/', open);
  if (slash == std::string::npos || slash > text.size() - 2) return {};
  const std::string code = text.substr(slash + 1, text.size() - 1 - slash - 1);
  for (char c : code)
    if (c < '0' || c > '9') return {};
  text.erase(open);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return code;
}

// "Unexpected exception object raised: [Class] ", "RozizAZ: ", "nxTable7: ",
// "INTERNAL: ": where the text came from, not what failed.
bool DropPrefix(std::string& text) {
  static constexpr std::string_view kForeign = "Unexpected exception object raised: [";
  if (StartsWithText(text, kForeign)) {
    const size_t close = text.find("] ", kForeign.size());
    if (close != std::string::npos) {
      text.erase(0, close + 2);
      return true;
    }
  }
  size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  if (i > 0 && i + 2 < text.size() && text[i] == ':' && text[i + 1] == ' ') {
    text.erase(0, i + 2);
    return true;
  }
  return false;
}

// The engine's file messages: "Error when writing to file [path, error 28,
// No space left on device]" or "Could not read exact number of bytes from
// file [path, 512 bytes]".
bool RewordFileError(std::string& text) {
  const size_t open = text.find(" [");
  if (open == std::string::npos || text.back() != ']') return false;
  const std::string what = text.substr(0, open);
  const std::string inside = text.substr(open + 2, text.size() - open - 3);
  const size_t comma = inside.rfind(", error ");
  if (comma != std::string::npos) {
    const std::string path = inside.substr(0, comma);
    const std::string rest = inside.substr(comma + 8);
    const size_t next = rest.find(", ");
    const int error = std::atoi(rest.substr(0, next).c_str());
    const std::string reason = next == std::string::npos ? OsReason(error) : rest.substr(next + 2);
    if (error == ENOSPC || error == EDQUOT) {
      text = "the disk is full (" + what + " " + path + ")";
    } else {
      text = what + " " + path + ": " + reason;
    }
    return true;
  }
  if (StartsWithText(what, "Could not read exact number of bytes")) {
    const size_t bytes = inside.rfind(", ");
    text = "the file " + inside.substr(0, bytes) +
           " ends before its data does: it is damaged or was cut short";
    return true;
  }
  return false;
}

// UTF-8 characters: every byte but the continuation bytes.
size_t Characters(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A quote opens a value after a blank or an opening sign, and closes it
// before one of its closing signs: the apostrophe of "phone's" does neither.
bool OpensQuote(const std::string& text, size_t at) {
  return at == 0 || (text[at - 1] != '\0' && std::strchr(" ([{=:,", text[at - 1]) != nullptr);
}
size_t ClosingQuote(const std::string& text, size_t open) {
  for (size_t at = text.find(text[open], open + 1); at != std::string::npos;
       at = text.find(text[open], at + 1))
    if (at + 1 == text.size() || (text[at + 1] != '\0' && std::strchr(" ,.;:)]}", text[at + 1]) != nullptr))
      return at;
  return std::string::npos;
}

// Cuts every quoted value longer than the limit.
std::string CutQuotedValues(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if ((c == '\'' || c == '"') && OpensQuote(text, at)) {
      const size_t close = ClosingQuote(text, at);
      // A value cut already ends in "..." and is cut no more.
      const bool cut = close != std::string::npos && close >= at + 4 &&
                       text.compare(close - 3, 3, "...") == 0;
      // Characters, as QuoteValue counts them: a value longer only in
      // bytes stays whole, in its own quotes.
      const std::string_view value = close == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(text).substr(at + 1, close - at - 1);
      if (!cut && Characters(value) > kQuotedValueLimit) {
        std::string quoted = QuoteValue(value);
        // The last "...'": the value's own text may hold one too.
        if (c == '"') quoted.front() = '"', quoted[quoted.rfind("...'") + 3] = '"';
        out += quoted;
        at = close + 1;
        continue;
      }
    }
    out += c;
    ++at;
  }
  return out;
}

std::string Thousands(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string QuoteValue(std::string_view text) {
  // Characters, not bytes: a UTF-8 sequence is never cut.
  size_t chars = 0, cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kQuotedValueLimit) cut = i;
    ++chars;
  }
  if (chars <= kQuotedValueLimit) return "'" + std::string(text) + "'";
  return "'" + std::string(text.substr(0, cut)) + "...' (" + Thousands(chars) + " characters)";
}

bool IsDiskFull(std::string_view what) {
  return what.find(OsReason(ENOSPC)) != std::string_view::npos ||
         what.find(OsReason(EDQUOT)) != std::string_view::npos ||
         what.find("the disk is full") != std::string_view::npos;
}

std::string UserCause(std::string_view what) {
  std::string text = WithoutKeyValues(what);
  const std::string code = TakeResultCode(text);
  // A message that wraps another one holds it on a line of its own.
  std::string joined;
  bool reworded = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(Trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    while (DropPrefix(line)) {
    }
    reworded = RewordFileError(line) || reworded;
    if (!line.empty()) joined += (joined.empty() ? "" : " ") + line;
  }
  if (!reworded && IsDiskFull(joined)) joined = "the disk is full (" + joined + ")";
  joined = CutQuotedValues(joined);
  if (!code.empty()) joined += " [code " + code + "]";
  return joined;
}

std::string UserCause(const std::exception& e) {
  if (const auto* os = dynamic_cast<const EOSError*>(&e)) {
    if (os->ErrorCode == ENOSPC || os->ErrorCode == EDQUOT)
      return "the disk is full (" + CutQuotedValues(os->what()) + ")";
  }
  return UserCause(std::string_view(e.what()));
}

}  // namespace nx
