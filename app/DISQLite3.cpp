/*
 * Opens a SQLite database file that came from the phone, reads it with forward-only queries and
 * writes whole tables into it. Opening checks the file header first, then lets SQLite check the
 * contents, and leaves no handle behind if either fails. Program text is in the ANSI code page and
 * SQLite text is UTF-8, so names, SQL and values are converted where they cross. Open queries
 * register with their database, which closes them before it closes its own handle. A field reads
 * straight from the current row of its query's statement, so it is usable only while that query is
 * open. Import replaces a table inside a savepoint, so a failed export leaves the old table in
 * place.
 */
#include "DISQLite3.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "IcuCodePages.h"
#include "NumberFormat.h"

namespace nx {

namespace {

// Days of 0001-01-01 and 9999-12-31 counted from 1899-12-30.
constexpr double kMinDate = -693593;
constexpr double kMaxDate = 2958465;
// The half day is there because Julian days begin at noon, while day 0 here begins at midnight.
constexpr double kJulianDayOfDateZero = 2415018.5;

// Names and keywords compared without regard to ASCII case.
bool SameTextAscii(std::string_view a, std::string_view b) {
  return SameFieldName(a, b);
}

// Texts that must reach SQLite as names: double quotes, embedded ones
// doubled.
std::string Quoted(std::string_view name) {
  // For example, a"b becomes "a""b", so a quote inside a name cannot end it early.
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// The file named by Path, or the only file of its folder whose name
// differs from it in case alone; Path itself when there is none or more.
std::string ResolveNameCase(const std::string& path) {
  namespace fs = std::filesystem;
  // Errors land in ec instead of being thrown: a folder that cannot be read ends the loop, the
  // path comes back as given, and the stat in Open reports the cause.
  std::error_code ec;
  const fs::path p(path);
  if (fs::exists(p, ec)) return path;
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const std::string wanted = p.filename().string();
  std::string found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (SameTextAscii(name, wanted)) {
      if (!found.empty()) return path;
      found = it->path().string();
    }
  }
  return found.empty() ? path : found;
}

// Takes at most 4 bytes, the width of the result. The two bytes 0x10 0x00 give 4096.
uint32_t BigEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Checks the file's header against the bytes that are there: a file cut
// off on its way from the phone is named as such before SQLite reads it.
const char* CheckFileHeader(const std::string& path, uint64_t fileSize) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  unsigned char header[100];
  if (fileSize < sizeof header) return "the file is too short to be a database";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;  // SQLite reports why it cannot open it
  const ssize_t got = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof header))
    return "the file cannot be read";
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return "the file is not a database";
  uint32_t pageSize = BigEndian(header + 16, 2);
  // The two-byte field cannot hold 65536, so the file format writes that size as 1.
  if (pageSize == 1) pageSize = 65536;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000 & 4999 is
  // not.
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
    return "the file is damaged: invalid page size";
  if (fileSize % pageSize != 0) return "the file is truncated";
  // The page count in the header counts only when the version-valid-for
  // number matches the change counter.
  const uint32_t pageCount = BigEndian(header + 28, 4);
  // Ten pages of 4096 bytes need 40960 bytes, so a file of 36864 is refused although it divides
  // evenly into pages. The product is taken in 64 bits because a large page count would overflow
  // 32. A file longer than the header says is let through.
  if (pageCount != 0 && BigEndian(header + 24, 4) == BigEndian(header + 92, 4) &&
      uint64_t{pageCount} * pageSize > fileSize)
    return "the file is truncated";
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text edge

std::string PhoneTextToUtf8(std::string_view codePageText) {
  return AnsiToUtf8(codePageText, CP_ACP);
}

// Characters the code page lacks do not survive this step; LostText finds such values by
// converting back and comparing.
std::string PhoneTextFromUtf8(std::string_view utf8) {
  return Utf8ToAnsi(utf8, CP_ACP);
}

// Counts code points, not bytes, and never cuts inside one: with a count of 2, "aéb" gives the
// three bytes of "aé". The result is a view into the argument, so the caller's text must outlive
// it. Text shorter than the count comes back whole.
std::string_view Utf8Left(std::string_view utf8, size_t count) {
  size_t pos = 0;
  for (size_t chars = 0; pos < utf8.size(); ++chars) {
    if (chars == count) break;
    ++pos;
    // Continuation bytes belong to the character before them.
    while (pos < utf8.size() &&
           (static_cast<unsigned char>(utf8[pos]) & 0xC0) == 0x80)
      ++pos;
  }
  return utf8.substr(0, pos);
}

// ---------------------------------------------------------------------------
// Julian days

double DateTimeToJulianDay(double dateTime) {
  // Before day 0 the fraction runs forward from the (negative) day.
  const double day = std::trunc(dateTime);
  // For -1.25 the day is -1 and the fraction 0.25, which gives -0.75 and so Julian day 2415017.75.
  // Adding the constant to -1.25 directly would land half a day too early.
  const double linear = day + std::fabs(dateTime - day);
  return linear + kJulianDayOfDateZero;
}

double JulianDayToDate(double julianDay) {
  // Taking off half a day moves the day's start from noon to midnight, and the truncation drops
  // the time of day. For 2440587.5 this gives 2440587 - 2415018 = 25569, which is 1970-01-01.
  const double day = std::trunc(julianDay - 0.5) - 2415018;
  if (!std::isfinite(julianDay) || day < kMinDate || day > kMaxDate)
    throw EConvertError(Format("'%s' is not a valid phone date",
                               FloatToStr(julianDay)));
  return day;
}

// ---------------------------------------------------------------------------
// Database

TDISQLite3Database::~TDISQLite3Database() { Close(); }

// Setting the same name again keeps the connection; a different one closes it together with its
// open queries.
void TDISQLite3Database::SetDatabaseName(std::string value) {
  if (value == FDatabaseName) return;
  Close();
  FDatabaseName = std::move(value);
}

// The text is the handle's latest error, so call this before any other SQLite call on the handle,
// finalizing included. Without a handle only the general text for the code is available.
void TDISQLite3Database::RaiseError(int code) const {
  const char* msg = FHandle ? sqlite3_errmsg(FHandle) : sqlite3_errstr(code);
  throw ESQLiteError(PhoneTextFromUtf8(msg ? msg : ""), code);
}

// Does nothing when already open. The cheap checks on the file run before SQLite touches it, and
// Verify runs last because it needs the handle.
void TDISQLite3Database::Open() {
  if (FHandle) return;
  const std::string path = ResolveNameCase(FDatabaseName);
  // Closes before throwing, so a failed Open can be tried again. A reason that lives in the
  // handle's memory must be copied before it is passed in, because Close frees that memory.
  auto fail = [&](std::string_view why, int code) {
    Close();
    throw ESQLiteError(
        Format("Cannot open the phone database \"%s\": %s", path, why), code);
  };

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    fail(SysErrorMessage(errno), SQLITE_CANTOPEN);
  if (!S_ISREG(st.st_mode)) fail("not a file", SQLITE_CANTOPEN);
  // SQLite takes an empty file for a new, empty database; a phone
  // database that arrived empty was cut off on its way.
  if (st.st_size == 0) fail("the file is empty", SQLITE_NOTADB);
  if (const char* why = CheckFileHeader(path, static_cast<uint64_t>(st.st_size)))
    fail(why, SQLITE_NOTADB);

  // Without the create flag, a file that vanished after the checks is an error and not a new,
  // empty database. SQLite usually sets the handle even when it fails, so the failure path has to
  // close it.
  const int rc = sqlite3_open_v2(path.c_str(), &FHandle,
                                 SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = FHandle ? sqlite3_errmsg(FHandle)
                                    : sqlite3_errstr(rc);
    fail(why, rc);
  }
  // From here on error codes carry their detail in the higher bits, for example 266 for a failed
  // read where the plain code is 10. Mask with 0xFF before comparing with a plain code.
  sqlite3_extended_result_codes(FHandle, 1);
  // SQLite falls back to a read-only connection when it may not write the file, and still reports
  // success, so this has to be asked separately.
  if (sqlite3_db_readonly(FHandle, "main") == 1)
    fail("the file is read-only", SQLITE_READONLY);
  try {
    Verify();
  } catch (const ESQLiteError& e) {
    fail(e.Message, e.ErrorCode);
  }
}

// The file comes from the phone: no schema may run code on us, and a
// damaged file must be found before anything reads it.
void TDISQLite3Database::Verify() {
  // Both settings come before any statement, since the checks below already make SQLite read the
  // schema.
  int on = 0;
  if (sqlite3_db_config(FHandle, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) !=
          SQLITE_OK ||
      sqlite3_db_config(FHandle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &on) !=
          SQLITE_OK)
    throw ESQLiteError("cannot switch on SQLite's defensive mode",
                       SQLITE_ERROR);
  // Makes SQLite check the cells of each page as it is first read, so it has to be on before
  // quick_check goes through the pages.
  ExecuteUtf8("PRAGMA cell_size_check=ON;");

  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(FHandle, "PRAGMA quick_check", -1, &stmt,
                              nullptr);
  std::string problem;
  if (rc == SQLITE_OK) {
    // Runs to the end although only the first problem is kept: rc must finish as SQLITE_DONE to
    // show that the check itself completed.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const std::string line = text ? text : "";
      if (line != "ok" && problem.empty()) problem = line;
    }
  }
  // Copied before the finalize, which may change the handle's message.
  const std::string errmsg = sqlite3_errmsg(FHandle);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE)
    throw ESQLiteError("the file is damaged: " + errmsg, rc);
  if (!problem.empty())
    throw ESQLiteError("the file is damaged: " + problem, SQLITE_CORRUPT);

  // A rollback journal leaves the database whole in its one file, which
  // is what goes back to the phone.
  rc = sqlite3_prepare_v2(FHandle, "PRAGMA journal_mode=DELETE", -1, &stmt,
                          nullptr);
  std::string mode;
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text =
        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    mode = text ? text : "";
  }
  const std::string modeErr = sqlite3_errmsg(FHandle);
  sqlite3_finalize(stmt);
  // When a row came back with another mode, rc is SQLITE_ROW, which is no error code, so
  // SQLITE_ERROR is reported in its place.
  if (!SameTextAscii(mode, "delete"))
    throw ESQLiteError("cannot set the rollback journal: " +
                           (mode.empty() ? modeErr : mode),
                       rc == SQLITE_ROW ? SQLITE_ERROR : rc);
}

// Each query's Close takes it off FQueries through Detach, which is what ends the loop. Statements
// are finalized before the handle they belong to is closed.
void TDISQLite3Database::Close() {
  while (!FQueries.empty()) FQueries.back()->Close();
  if (FHandle) {
    sqlite3_close_v2(FHandle);
    FHandle = nullptr;
  }
}

// The list holds plain pointers to queries with a live statement and owns none of them. A query
// joins when it opens and leaves when it closes.
void TDISQLite3Database::Attach(TDISQLite3UniDirQuery* query) {
  FQueries.push_back(query);
}

void TDISQLite3Database::Detach(TDISQLite3UniDirQuery* query) {
  std::erase(FQueries, query);
}

// Takes code-page text. SQL that is already UTF-8, such as the output of the table functions
// below, must go to ExecuteUtf8 or it would be converted twice.
void TDISQLite3Database::Execute(std::string_view sql) {
  ExecuteUtf8(PhoneTextToUtf8(sql));
}

// Runs the statements one after another and discards their rows. If one fails, those before it
// keep their effect unless a savepoint or transaction encloses them.
void TDISQLite3Database::ExecuteUtf8(std::string_view utf8) {
  if (!FHandle) throw ESQLiteError("The phone database is not open", SQLITE_MISUSE);
  const char* tail = utf8.data();
  const char* end = utf8.data() + utf8.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles one statement and moves tail behind it, so the next round begins at the following
    // one.
    int rc = sqlite3_prepare_v2(FHandle, tail, static_cast<int>(end - tail),
                                &stmt, &tail);
    if (rc != SQLITE_OK) RaiseError(rc);
    if (!stmt) continue;  // blanks or a comment
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      const std::string msg = sqlite3_errmsg(FHandle);
      sqlite3_finalize(stmt);
      throw ESQLiteError(PhoneTextFromUtf8(msg), rc);
    }
    sqlite3_finalize(stmt);
  }
}

// Outside a transaction this also begins one, and releasing that outermost savepoint commits it.
void TDISQLite3Database::StartSavepoint(std::string_view name) {
  ExecuteUtf8("SAVEPOINT " + Quoted(PhoneTextToUtf8(name)) + ";");
}

void TDISQLite3Database::ReleaseSavepoint(std::string_view name) {
  ExecuteUtf8("RELEASE " + Quoted(PhoneTextToUtf8(name)) + ";");
}

void TDISQLite3Database::RollbackSavepoint(std::string_view name) {
  const std::string quoted = Quoted(PhoneTextToUtf8(name));
  // ROLLBACK TO undoes the changes but keeps the savepoint itself; without the RELEASE the
  // transaction would stay open.
  ExecuteUtf8("ROLLBACK TO " + quoted + "; RELEASE " + quoted + ";");
}

// ---------------------------------------------------------------------------
// Fields

int TDISQLite3Field::StorageType() const {
  // Past the last row, or after the query is closed, a field counts as null, and no column of a
  // missing row is asked for. The type belongs to the value and can differ from row to row.
  if (!FQuery.FStmt || FQuery.FEof) return SQLITE_NULL;
  return sqlite3_column_type(FQuery.FStmt, FIndex);
}

void TDISQLite3Field::RaiseConvert(const char* typeName) const {
  throw EConvertError(Format("Cannot read field '%s' as %s: its value is '%s'",
                             FFieldName, typeName, AsString()));
}

bool TDISQLite3Field::IsNull() const { return StorageType() == SQLITE_NULL; }

// Gives the original UTF-8 when a trip through the code page would change it, and an empty string
// when nothing is lost or the value is not text.
std::string TDISQLite3Field::LostText() const {
  if (StorageType() != SQLITE_TEXT) return {};
  sqlite3_stmt* stmt = FQuery.FStmt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, FIndex));
  const std::string_view utf8(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(stmt, FIndex)) : 0);
  // Pure ASCII needs no conversion; the first other byte settles the answer for the whole text.
  for (unsigned char c : utf8)
    if (c >= 0x80) return PhoneTextToUtf8(PhoneTextFromUtf8(utf8)) == utf8 ? std::string() : std::string(utf8);
  return {};
}

std::string TDISQLite3Field::AsString() const {
  sqlite3_stmt* stmt = FQuery.FStmt;
  switch (StorageType()) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, FIndex));
    case SQLITE_FLOAT:
      return FloatToStr(sqlite3_column_double(stmt, FIndex));
    case SQLITE_TEXT: {
      const auto* p =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, FIndex));
      // Asked for after the text, so that the length is that of the UTF-8 form just fetched.
      const int n = sqlite3_column_bytes(stmt, FIndex);
      return PhoneTextFromUtf8(std::string_view(p ? p : "", p ? n : 0));
    }
    default: {
      // Blob bytes are handed over as they are, without a code-page conversion.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, FIndex));
      const int n = sqlite3_column_bytes(stmt, FIndex);
      return std::string(p ? p : "", p ? n : 0);
    }
  }
}

int64_t TDISQLite3Field::AsLargeInt() const {
  sqlite3_stmt* stmt = FQuery.FStmt;
  switch (StorageType()) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, FIndex);
    case SQLITE_FLOAT: {
      // Rounds to the nearest whole number, with ties going to the even one in the default
      // rounding mode: 2.5 gives 2 and 3.5 gives 4.
      const double d = std::nearbyint(sqlite3_column_double(stmt, FIndex));
      // 2^63 itself is out of range; every double below it converts.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        RaiseConvert("Integer");
      return static_cast<int64_t>(d);
    }
    case SQLITE_TEXT: {
      int64_t v = 0;
      if (!TryStrToInt64(AsString(), v)) RaiseConvert("Integer");
      return v;
    }
    default:
      RaiseConvert("Integer");
  }
}

int32_t TDISQLite3Field::AsInteger() const {
  // A value such as 3000000000 passes the 64-bit read and is then refused here, not wrapped.
  const int64_t v = AsLargeInt();
  if (v < INT32_MIN || v > INT32_MAX) RaiseConvert("Integer");
  return static_cast<int32_t>(v);
}

double TDISQLite3Field::AsFloat() const {
  sqlite3_stmt* stmt = FQuery.FStmt;
  switch (StorageType()) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
      // Whole numbers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(sqlite3_column_int64(stmt, FIndex));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, FIndex);
    case SQLITE_TEXT: {
      double d = 0;
      if (!TryStrToFloat(AsString(), d)) RaiseConvert("Float");
      return d;
    }
    default:
      RaiseConvert("Float");
  }
}

// Null raises here, whereas the numeric reads turn it into 0. Text may be True or False in any
// case, or a number, where anything but zero is true.
bool TDISQLite3Field::AsBoolean() const {
  switch (StorageType()) {
    case SQLITE_NULL:
      throw EConvertError(
          Format("Field '%s' holds no Boolean value", FFieldName));
    case SQLITE_INTEGER:
      return sqlite3_column_int64(FQuery.FStmt, FIndex) != 0;
    case SQLITE_FLOAT:
      return sqlite3_column_double(FQuery.FStmt, FIndex) != 0;
    case SQLITE_TEXT: {
      const std::string text = AsString();
      if (SameTextAscii(text, "True")) return true;
      if (SameTextAscii(text, "False")) return false;
      double d = 0;
      if (!TryStrToFloat(text, d)) RaiseConvert("Boolean");
      return d != 0;
    }
    default:
      RaiseConvert("Boolean");
  }
}

double TDISQLite3Field::AsDate() const {
  sqlite3_stmt* stmt = FQuery.FStmt;
  switch (StorageType()) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return JulianDayToDate(sqlite3_column_double(stmt, FIndex));
    case SQLITE_TEXT: {
      // SQLite's own text form of a number.
      const auto* p =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, FIndex));
      const int n = sqlite3_column_bytes(stmt, FIndex);
      double d = 0;
      // Reads with a point as the decimal sign whatever the locale, and must use up the whole
      // text, so "2440587.5" is accepted but "2440587.5 " is not.
      const auto [end, ec] = std::from_chars(p, p + n, d);
      if (ec != std::errc() || end != p + n) RaiseConvert("Date");
      return JulianDayToDate(d);
    }
    case SQLITE_NULL:
      throw EConvertError(Format("Field '%s' holds no date", FFieldName));
    default:
      RaiseConvert("Date");
  }
}

// ---------------------------------------------------------------------------
// Forward-only query

TDISQLite3UniDirQuery::TDISQLite3UniDirQuery(TDISQLite3Database* database)
    : FDatabase(database) {}

// If the database closed first, it has already closed this query, so Close returns without
// touching the database pointer.
TDISQLite3UniDirQuery::~TDISQLite3UniDirQuery() { Close(); }

void TDISQLite3UniDirQuery::SetDatabase(TDISQLite3Database* value) {
  if (value == FDatabase) return;
  // Must come before the pointer changes, so that the query is detached from the database it
  // registered with.
  Close();
  FDatabase = value;
}

void TDISQLite3UniDirQuery::SetSelectSQL(std::string value) {
  Close();
  FSelectSQL = std::move(value);
}

void TDISQLite3UniDirQuery::Open(std::string_view selectSQL) {
  SetSelectSQL(std::string(selectSQL));
  Open();
}

// Leaves the query on its first row, or at Eof when there is none. Only the first statement of the
// text is compiled; anything after it is ignored.
void TDISQLite3UniDirQuery::Open() {
  if (FStmt) return;
  if (!FDatabase || !FDatabase->Connected())
    throw ESQLiteError("The phone database is not open", SQLITE_MISUSE);
  const std::string utf8 = PhoneTextToUtf8(FSelectSQL);
  const int rc = sqlite3_prepare_v2(FDatabase->Handle(), utf8.c_str(),
                                    static_cast<int>(utf8.size()), &FStmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    FStmt = nullptr;
    FDatabase->RaiseError(rc);
  }
  // Blank text or a lone comment compiles without error but yields no statement.
  if (!FStmt) throw ESQLiteError("The query has no statement", SQLITE_MISUSE);
  FDatabase->Attach(this);
  const int count = sqlite3_column_count(FStmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(FStmt, i);
    FFields.push_back(std::make_unique<TDISQLite3Field>(
        *this, i, PhoneTextFromUtf8(name ? name : "")));
  }
  try {
    Step();
  } catch (...) {
    // Without this, a failed first step would leave the query looking open, and the next Open
    // would return at once.
    Close();
    throw;
  }
}

void TDISQLite3UniDirQuery::Close() {
  if (!FStmt) return;
  sqlite3_finalize(FStmt);
  FStmt = nullptr;
  FEof = true;
  // Destroys the field objects, so references and pointers from Fields, FindField or FieldByName
  // end here. The SQL text stays, and Open can run it again.
  FFields.clear();
  if (FDatabase) FDatabase->Detach(this);
}

void TDISQLite3UniDirQuery::CheckActive() const {
  if (!FStmt) throw EDatabaseError(SDataSetClosed);
}

void TDISQLite3UniDirQuery::Step() {
  const int rc = sqlite3_step(FStmt);
  if (rc == SQLITE_ROW) {
    FEof = false;
  } else if (rc == SQLITE_DONE) {
    FEof = true;
  } else {
    FEof = true;
    FDatabase->RaiseError(rc);
  }
}

void TDISQLite3UniDirQuery::First() {
  CheckActive();
  // Puts the statement back before its first row; the step that follows runs the query afresh.
  sqlite3_reset(FStmt);
  Step();
}

void TDISQLite3UniDirQuery::Next() {
  CheckActive();
  // Stepping a finished statement again would make SQLite start the query over, so Next stays put
  // at the end.
  if (!FEof) Step();
}

TDISQLite3Field& TDISQLite3UniDirQuery::Fields(int index) {
  if (index < 0 || index >= FieldCount())
    throw EDatabaseError(Format("Field index out of range (%d)", index));
  return *FFields[static_cast<size_t>(index)];
}

// Returns null for an unknown name, where FieldByName raises.
TDISQLite3Field* TDISQLite3UniDirQuery::FindField(std::string_view name) {
  return FindFieldByName(FFields, name);
}

TDISQLite3Field& TDISQLite3UniDirQuery::FieldByName(std::string_view name) {
  if (auto* f = FindField(name)) return *f;
  throw EDatabaseError(Format(SFieldNotFound, name));
}

// ---------------------------------------------------------------------------
// Table export

std::string SQLiteColumnType(TFieldType type) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftFixedWideChar:
    case ftMemo: case ftFmtMemo: case ftWideMemo:
      return "TEXT";
    case ftSmallint: case ftInteger: case ftWord: case ftLargeint:
    case ftBoolean:
      return "INTEGER";
    case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd: case ftDate:
    case ftTime: case ftDateTime: case ftTimeStamp:
      return "REAL";
    // This form makes the column the table's row number: numbers supplied are kept, a null gets a
    // new one, and a duplicate fails. SQLite allows one primary key per table, so a second such
    // field makes the CREATE fail.
    case ftAutoInc:
      return "INTEGER PRIMARY KEY";
    default:
      return "BLOB";
  }
}

std::string DropTableSQL(std::string_view tableName) {
  return "DROP TABLE IF EXISTS " + Quoted(PhoneTextToUtf8(tableName)) + ";";
}

// An Id of type ftAutoInc and a required Name of type ftString give CREATE TABLE "T"("Id" INTEGER
// PRIMARY KEY, "Name" TEXT NOT NULL); with the names already in UTF-8.
std::string CreateTableSQL(std::string_view tableName,
                           const std::vector<TExportField>& fields) {
  std::string sql = "CREATE TABLE " + Quoted(PhoneTextToUtf8(tableName)) + "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += Quoted(PhoneTextToUtf8(fields[i].FieldName));
    sql += ' ';
    sql += SQLiteColumnType(fields[i].DataType);
    if (fields[i].Required) sql += " NOT NULL";
  }
  sql += ");";
  return sql;
}

// Three fields give VALUES (?,?,?). No columns are named, so values go in by position and must
// keep the order used in CreateTableSQL.
std::string InsertSQL(std::string_view tableName, size_t fieldCount) {
  std::string sql = "INSERT INTO " + Quoted(PhoneTextToUtf8(tableName)) + " VALUES (";
  for (size_t i = 0; i < fieldCount; ++i) {
    if (i > 0) sql += ',';
    sql += '?';
  }
  sql += ");";
  return sql;
}

namespace {

bool IsTextType(TFieldType type) { return SQLiteColumnType(type) == "TEXT"; }

// Finalizes a prepared statement when it goes.
struct TStatement {
  sqlite3_stmt* Stmt = nullptr;
  ~TStatement() { sqlite3_finalize(Stmt); }
};

}  // namespace

// Drops and rebuilds the table, then copies the source row by row through one prepared insert.
// Either all of it takes effect or none of it.
void TDISQLite3DataSetImporter::Import(TExportSource& source,
                                       std::string_view tableName) {
  if (!FDatabase || !FDatabase->Connected())
    throw ESQLiteError("The phone database is not open", SQLITE_MISUSE);
  sqlite3* db = FDatabase->Handle();
  constexpr std::string_view kSavepoint = "nx_table_export";

  // Stands outside the try: if it throws, EndExport is not called. Once it succeeds, both ways out
  // call EndExport.
  source.BeginExport();
  try {
    const std::vector<TExportField> fields = source.ExportFields();
    // Stands outside the inner try, so the rollback runs only when there is a savepoint to roll
    // back.
    FDatabase->StartSavepoint(kSavepoint);
    try {
      FDatabase->ExecuteUtf8(DropTableSQL(tableName));
      FDatabase->ExecuteUtf8(CreateTableSQL(tableName, fields));

      TStatement insert;
      const std::string sql = InsertSQL(tableName, fields.size());
      int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()),
                                  &insert.Stmt, nullptr);
      if (rc != SQLITE_OK) FDatabase->RaiseError(rc);

      for (source.First(); !source.Eof(); source.Next()) {
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        sqlite3_reset(insert.Stmt);
        sqlite3_clear_bindings(insert.Stmt);
        for (size_t i = 0; i < fields.size(); ++i) {
          // SQLite numbers parameters from 1, the source numbers its fields from 0.
          const int param = static_cast<int>(i) + 1;
          const TExportValue v = source.FieldValue(static_cast<int>(i));
          switch (v.Kind) {
            case TExportValue::TKind::Null:
              rc = sqlite3_bind_null(insert.Stmt, param);
              break;
            case TExportValue::TKind::Integer:
              rc = sqlite3_bind_int64(insert.Stmt, param, v.Int);
              break;
            case TExportValue::TKind::Float:
              rc = sqlite3_bind_double(insert.Stmt, param, v.Float);
              break;
            case TExportValue::TKind::Text: {
              std::string utf8 = PhoneTextToUtf8(v.Bytes);
              // Size counts characters, so the cut is made on the UTF-8 text: with Size 3, "años"
              // keeps "año", which is four bytes. A Size of 0 means no cut.
              if (IsTextType(fields[i].DataType) && fields[i].Size > 0)
                utf8.resize(Utf8Left(utf8, static_cast<size_t>(fields[i].Size)).size());
              // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because utf8 is
              // gone before the insert is stepped.
              rc = sqlite3_bind_text(insert.Stmt, param, utf8.data(),
                                     static_cast<int>(utf8.size()),
                                     SQLITE_TRANSIENT);
              break;
            }
            case TExportValue::TKind::Blob:
              rc = sqlite3_bind_blob(insert.Stmt, param, v.Bytes.data(),
                                     static_cast<int>(v.Bytes.size()),
                                     SQLITE_TRANSIENT);
              break;
          }
          if (rc != SQLITE_OK) FDatabase->RaiseError(rc);
        }
        rc = sqlite3_step(insert.Stmt);
        if (rc != SQLITE_DONE) FDatabase->RaiseError(rc);
      }
      FDatabase->ReleaseSavepoint(kSavepoint);
    } catch (...) {
      // By now unwinding has finalized the insert statement, so it no longer holds the table when
      // the savepoint is rolled back.
      try {
        FDatabase->RollbackSavepoint(kSavepoint);
      } catch (...) {
        // The first error is the one worth reporting.
      }
      throw;
    }
  } catch (...) {
    source.EndExport();
    throw;
  }
  source.EndExport();
}

}  // namespace nx
