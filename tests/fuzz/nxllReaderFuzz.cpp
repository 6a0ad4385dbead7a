// libFuzzer target for the value-stream reader: arbitrary bytes are read as
// a sequence of values (each read chosen by the byte before it). Reads may
// fail only with EReadError; whatever is read must survive being written
// and read back.
#include "nxllStreams.h"

#include "SysUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace nx;

// Aborting makes libFuzzer report the input as a crash; the text on stderr tells which kind of
// value differed.
[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "round trip changed a %s\n", what);
  std::abort();
}

// Equality that ignores case for A-Z only: "Field1" matches "fIELD1", while bytes outside that
// range must be identical. ReadOne uses it for identifiers, so a change of letter case on the way
// through the stream is accepted there.
bool SameIdent(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Writes with one callback into a fresh stream and returns what the other reads from it. The inner
// block destroys the writer before the stream is rewound, so the reader starts only when writing
// is over.
template <class Write, class Read>
auto RoundTrip(Write write, Read read) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    write(writer);
  }
  stream.SetPosition(0);
  TnxReader reader(stream);
  auto result = read(reader);
  // A reader that returns the right value but stops short of the written bytes fails too.
  if (reader.BytesLeft() != 0) Mismatch("length");
  return result;
}

// The remainder of op by 12 picks the read. Cases 0 to 5 also send the value through RoundTrip;
// the others only move or query the reader.
void ReadOne(TnxReader& r, uint8_t op) {
  switch (op % 12) {
    case 0: {
      const int32_t v = r.ReadInteger();
      if (RoundTrip([&](TnxWriter& w) { w.WriteInteger(v); },
                    [](TnxReader& x) { return x.ReadInteger(); }) != v)
        Mismatch("integer");
      break;
    }
    case 1: {
      const int64_t v = r.ReadInt64();
      if (RoundTrip([&](TnxWriter& w) { w.WriteInteger(v); },
                    [](TnxReader& x) { return x.ReadInt64(); }) != v)
        Mismatch("64-bit integer");
      break;
    }
    case 2: {
      const std::string s = r.ReadString();
      // The same text goes out through two write calls, and ReadString must give it back from
      // either.
      if (RoundTrip([&](TnxWriter& w) { nxWriteRawString(w, s); },
                    [](TnxReader& x) { return x.ReadString(); }) != s)
        Mismatch("raw string");
      if (RoundTrip([&](TnxWriter& w) { w.WriteString(s); },
                    [](TnxReader& x) { return x.ReadString(); }) != s)
        Mismatch("string");
      break;
    }
    case 3: {
      const std::u16string s = r.ReadWideString();
      if (RoundTrip([&](TnxWriter& w) { w.WriteWideString(s); },
                    [](TnxReader& x) { return x.ReadWideString(); }) != s)
        Mismatch("wide string");
      if (RoundTrip([&](TnxWriter& w) { w.WriteRawWideString(s); },
                    [](TnxReader& x) { return x.ReadWideString(); }) != s)
        Mismatch("raw wide string");
      break;
    }
    case 4: {
      const bool b = r.ReadBoolean();
      if (RoundTrip([&](TnxWriter& w) { w.WriteBoolean(b); },
                    [](TnxReader& x) { return x.ReadBoolean(); }) != b)
        Mismatch("Boolean");
      break;
    }
    case 5: {
      const std::string id = r.ReadIdent();
      if (!SameIdent(RoundTrip([&](TnxWriter& w) { w.WriteIdent(id); },
                               [](TnxReader& x) { return x.ReadIdent(); }),
                     id))
        Mismatch("identifier");
      break;
    }
    case 6: r.ReadListBegin(); break;
    case 7: r.ReadListEnd(); break;
    case 8: (void)r.EndOfList(); break;
    case 9: r.SkipValue(); break;
    case 10: (void)r.NextValue(); break;
    case 11: {
      char raw[16];
      // The quotient supplies the length: op 47 gives 47 % 12 = 11 and 47 / 12 % 16 = 3 bytes. The
      // result is 0 to 15, so it fits raw.
      r.Read(raw, op / 12 % 16);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TnxStaticMemoryStream stream(static_cast<const void*>(data),
                               static_cast<int64_t>(size));
  int64_t consumed = 0;
  {
    TnxReader reader(stream);
    try {
      // Each pass takes at least the op byte, so an op that consumes nothing more cannot stall the
      // loop.
      while (reader.BytesLeft() > 0) {
        uint8_t op;
        reader.Read(&op, 1);
        ReadOne(reader, op);
      }
    } catch (const EReadError&) {
      // A damaged stream is refused; anything else escapes and is a find.
    }
    // Taken while the reader still exists, and after a refused read as well.
    consumed = reader.Position();
  }
  // Checked once the reader is destroyed: the stream must then stand exactly where the reader
  // stopped, within the input.
  if (consumed < 0 || consumed > static_cast<int64_t>(size) ||
      stream.Position() != consumed)
    std::abort();
  return 0;
}
