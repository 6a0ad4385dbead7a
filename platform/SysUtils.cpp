/*
 * Provides small helpers that trim text, turn bad floating-point results into exceptions and fetch
 * system error text, and a printf-like formatter that does most of the work. FormatArgs builds a
 * TFormatter for one call: Run copies plain text and hands each percent sign to Spec, which parses
 * one specifier, takes its argument and writes it padded. Both move one shared position through
 * the format and one argument index through the list; malformed formats raise EConvertError.
 */
#include "SysUtils.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

namespace nx {

std::string_view Trim(std::string_view s) noexcept {
  // char may be signed, and then bytes from 0x80 up would compare as negative and be trimmed as
  // blanks; the cast keeps them.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // This is a view into the caller's characters, valid only as long as they are.
  return s;
}

double CheckFloatResult(double value) {
  if (std::isnan(value)) throw EInvalidOp();
  if (std::isinf(value)) throw EOverflow();
  return value;
}

std::string SysErrorMessage(int errorCode) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errorCode, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}


namespace {

[[noreturn]] void RaiseInvalidFormat(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) +
                      "' invalid or incompatible with argument");
}

[[noreturn]] void RaiseArgumentMissing(std::string_view fmt) {
  throw EConvertError("No argument for format '" + std::string(fmt) + "'");
}

// Reads one format specifier after its "%" and writes its text.
class TFormatter {
public:
  TFormatter(std::string_view fmt, std::span<const TFormatArg> args)
      : Fmt(fmt), Args(args) {}

  std::string Run() {
    std::string out;
    out.reserve(Fmt.size() + 16 * Args.size());
    while (Pos < Fmt.size()) {
      const size_t pct = Fmt.find('%', Pos);
      if (pct == std::string_view::npos) {
        out.append(Fmt.substr(Pos));
        break;
      }
      out.append(Fmt.substr(Pos, pct - Pos));
      // Spec starts just after the percent sign; if the format ends there, its first Peek raises.
      Pos = pct + 1;
      Spec(out);
    }
    return out;
  }

private:
  char Peek() const {
    if (Pos >= Fmt.size()) RaiseInvalidFormat(Fmt);
    return Fmt[Pos];
  }

  const TFormatArg& NextArg() {
    // The index form may set ArgIndex past the list, and that is caught here, not where it is set.
    if (ArgIndex >= Args.size()) RaiseArgumentMissing(Fmt);
    return Args[ArgIndex++];
  }

  // A number written in the format, or "*" for the next argument.
  std::optional<int64_t> Number() {
    if (Peek() == '*') {
      ++Pos;
      const TFormatArg& arg = NextArg();
      if (arg.Kind != TFormatArg::TKind::Integer || arg.Int > INT32_MAX ||
          arg.Int < -INT32_MAX)
        RaiseInvalidFormat(Fmt);
      return arg.Int;
    }
    // Stays empty when no digit follows, so a missing number differs from a written 0.
    std::optional<int64_t> value;
    while (Peek() >= '0' && Peek() <= '9') {
      value = value.value_or(0) * 10 + (Fmt[Pos] - '0');
      // Checked after each digit, so the value never grows enough to overflow 64 bits.
      if (*value > INT32_MAX) RaiseInvalidFormat(Fmt);
      ++Pos;
    }
    return value;
  }

  void Spec(std::string& out) {
    if (Peek() == '%') {
      out += '%';
      ++Pos;
      return;
    }
    std::optional<int64_t> width = Number();
    if (Peek() == ':') {  // the first number was an argument index
      ++Pos;
      if (!width || *width < 0) RaiseInvalidFormat(Fmt);
      // Later specifiers go on from here: "%1:s %s" takes arguments 1 and 2, counted from 0.
      ArgIndex = static_cast<size_t>(std::min<int64_t>(*width, INT32_MAX));
      width.reset();
    }
    bool left = false;
    if (!width) {
      if (Peek() == '-') {
        left = true;
        ++Pos;
      }
      width = Number();
    }
    if (width && *width < 0) {  // a negative "*" width
      left = true;
      width = -*width;
    }
    std::optional<int64_t> prec;
    if (Peek() == '.') {
      ++Pos;
      prec = Number();
    }
    const char type = Peek();
    ++Pos;

    // Taken last, since each "*" uses up an argument first: "%*.*d" reads width, precision, then
    // value.
    const TFormatArg& arg = NextArg();
    std::string text;
    switch (type) {
      case 'd': case 'D': case 'u': case 'U': case 'x': case 'X':
        if (arg.Kind != TFormatArg::TKind::Integer) RaiseInvalidFormat(Fmt);
        text = Digits(arg, type, prec);
        break;
      case 's': case 'S':
        if (arg.Kind == TFormatArg::TKind::Integer) RaiseInvalidFormat(Fmt);
        if (arg.Kind == TFormatArg::TKind::Char)
          text.assign(1, arg.Ch);
        else
          text.assign(arg.Str);
        // Precision cuts the text by bytes; a negative one from "*" has no effect.
        if (prec && *prec >= 0 && static_cast<uint64_t>(*prec) < text.size())
          text.resize(static_cast<size_t>(*prec));
        break;
      default:
        RaiseInvalidFormat(Fmt);
    }
    const size_t pad = width && *width > static_cast<int64_t>(text.size())
                           ? static_cast<size_t>(*width) - text.size()
                           : 0;
    if (!left) out.append(pad, ' ');
    out += text;
    if (left) out.append(pad, ' ');
  }

  static std::string Digits(const TFormatArg& arg, char type,
                            std::optional<int64_t> prec) {
    bool negative = false;
    uint64_t magnitude;
    if (type == 'd' || type == 'D') {
      negative = arg.Int < 0;
      // Negated as unsigned, because the lowest int64_t has no positive counterpart: it becomes
      // 2^63.
      magnitude = negative ? 0 - static_cast<uint64_t>(arg.Int)
                           : static_cast<uint64_t>(arg.Int);
    } else {
      // Unsigned forms see the argument's own width in two's complement.
      magnitude = arg.Is64 ? static_cast<uint64_t>(arg.Int)
                           : static_cast<uint32_t>(arg.Int);
    }
    const unsigned base = (type == 'x' || type == 'X') ? 16 : 10;
    std::string digits;
    // Digits come out last first and are reversed at the end; the loop runs once even for 0. With
    // precision 5, -42 builds "24000-" and returns "-00042".
    do {
      digits += "0123456789ABCDEF"[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
    if (prec && *prec > static_cast<int64_t>(digits.size()))
      digits.append(static_cast<size_t>(*prec) - digits.size(), '0');
    if (negative) digits += '-';
    return std::string(digits.rbegin(), digits.rend());
  }

  std::string_view Fmt;
  std::span<const TFormatArg> Args;
  size_t Pos = 0;
  size_t ArgIndex = 0;
};

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const TFormatArg> args) {
  return TFormatter(fmt, args).Run();
}

}  // namespace nx
