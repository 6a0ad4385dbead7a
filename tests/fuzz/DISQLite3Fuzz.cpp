// libFuzzer target for a phone database's values as the sync program reads
// and converts them. A phone file with one row is made once; each input
// stores one value in it, read back through the phone reader with every
// accessor, and its text goes through every conversion the program applies
// to a phone column (whole numbers, times as hours:minutes or decimal
// hours, dates in a stored format, the date a row names) and the messages
// that quote it. The first byte picks the value's storage class (bits
// 0-1: text, BLOB, integer, real), the minutes format (bit 2), the decimal
// separator (bit 3) and the stored date format (bits 4-5); the rest is the
// value (its first 8 bytes, little-endian, for a number). Only the class
// library's exceptions may come out, and a time of hours:minutes above zero
// must read back from the text it writes.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "DISQLite3.h"
#include "DateTimeFormat.h"
#include "NumberFormat.h"
#include "SyncMessages.h"
#include "ValueFormat.h"

namespace {

using namespace nx;

struct TWorld {
  TWorld() {
    char folder[] = "/tmp/nxphonefuzzXXXXXX";
    if (!mkdtemp(folder)) abort();
    const std::string path = std::string(folder) + "/tarvekpro.db";
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
        sqlite3_exec(raw, "CREATE TABLE R(V); INSERT INTO R VALUES (NULL);", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      abort();
    sqlite3_close(raw);
    Db.SetDatabaseName(path);
    Db.Open();
    // Each input is one change: no sync, no journal file for it.
    if (sqlite3_exec(Db.Handle(), "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      abort();
    if (sqlite3_prepare_v2(Db.Handle(), "UPDATE R SET V = ?1", -1, &Store, nullptr) != SQLITE_OK)
      abort();
  }
  TDISQLite3Database Db;
  sqlite3_stmt* Store = nullptr;
};

// Runs one conversion; a refusal is the class library's exception, whose
// message goes through the program's wording as a failed row's would.
template <typename F>
void Try(F convert) {
  try {
    convert();
  } catch (const Exception& e) {
    (void)UserCause(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld* world = new TWorld;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const uint8_t* value = data + 1;
  const size_t length = size - 1;
  uint64_t bits = 0;
  std::memcpy(&bits, value, std::min<size_t>(length, 8));
  sqlite3_stmt* store = world->Store;
  switch (flags & 3) {
    case 0:
      sqlite3_bind_text(store, 1, reinterpret_cast<const char*>(value), int(length),
                        SQLITE_TRANSIENT);
      break;
    case 1:
      sqlite3_bind_blob(store, 1, value, int(length), SQLITE_TRANSIENT);
      break;
    case 2:
      sqlite3_bind_int64(store, 1, int64_t(bits));
      break;
    default: {
      double d;
      std::memcpy(&d, &bits, 8);
      sqlite3_bind_double(store, 1, d);
    }
  }
  if (sqlite3_step(store) != SQLITE_DONE) abort();
  sqlite3_reset(store);

  const bool minutesFormat = flags & 4;
  TFormatSettings fs = DefaultFormatSettings();
  fs.DecimalSeparator = flags & 8 ? ',' : '.';
  static const char* const kDateFormats[] = {"dd/mm/yyyy", "yyyy-mm-dd", "m.d.yy", "d/m/y"};
  const char* dateFormat = kDateFormats[(flags >> 4) & 3];

  TDISQLite3UniDirQuery q(&world->Db);
  q.Open("SELECT V FROM R");
  const TDISQLite3Field& field = q.Fields(0);
  (void)field.IsNull();
  const std::string text = field.AsString();
  const std::string lost = field.LostText();
  (void)QuoteValue(text);
  (void)QuoteValue(lost);
  (void)PhoneTextToUtf8(text);
  Try([&] { (void)field.AsInteger(); });
  Try([&] { (void)field.AsLargeInt(); });
  Try([&] { (void)field.AsFloat(); });
  Try([&] { (void)field.AsBoolean(); });
  Try([&] { (void)FormatDateTime("yyyy-mm-dd", field.AsDate(), fs); });
  Try([&] { (void)StrToNum(text); });
  Try([&] { (void)HoursTextToMins(text, TMinutesRounding::Truncate, fs); });
  Try([&] { (void)HoursMinsTextToMins(text, fs); });
  Try([&] { (void)DateToStr(tmpStrToDate(dateFormat, text, fs), fs); });
  Try([&] {
    const int32_t minutes = PPCFormatToMins(text, minutesFormat, fs);
    const std::string written = MinsToPPCFormat(minutes, minutesFormat, fs);
    if (minutesFormat && minutes > 0 && PPCFormatToMins(written, true, fs) != minutes)
      __builtin_trap();
  });
  double cost = 0;
  (void)TryStrToFloat(text, cost, fs);
  return 0;
}
