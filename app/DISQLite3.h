// The phone database: a connection to the phone app's SQLite file, a
// forward-only reader of its tables, and the table export that rebuilds a
// phone table from a dataset. Texts cross here between the datasets'
// code-page text and SQLite's UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "DB.h"
#include "SysUtils.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nx {

// A failure reported by SQLite; ErrorCode is its extended result code.
class ESQLiteError : public Exception {
public:
  ESQLiteError(std::string msg, int32_t errorCode)
      : Exception(std::move(msg)), ErrorCode(errorCode) {}
  const char* ClassName() const noexcept override { return "ESQLiteError"; }
  int32_t ErrorCode;
};

// The two directions of the text edge: code-page text <-> UTF-8.
std::string PhoneTextToUtf8(std::string_view codePageText);
std::string PhoneTextFromUtf8(std::string_view utf8);

// UTF-8 text cut to at most Count characters (code points).
std::string_view Utf8Left(std::string_view utf8, size_t count);

// Phone dates are Julian day numbers: midnight of a day is day count since
// 1899-12-30 + 2415018.5. Reading keeps only the day; values that are not
// a day between the years 1 and 9999 raise EConvertError.
double DateTimeToJulianDay(double dateTime);
double JulianDayToDate(double julianDay);

class TDISQLite3UniDirQuery;

// The connection. Opening it never creates a file: the phone database is
// outside input and is checked before anything else reads it.
class TDISQLite3Database {
public:
  TDISQLite3Database() = default;
  ~TDISQLite3Database();
  TDISQLite3Database(const TDISQLite3Database&) = delete;
  TDISQLite3Database& operator=(const TDISQLite3Database&) = delete;

  // Path of the database file (UTF-8). When no file has exactly this
  // name, a single file of its folder whose name differs only in case is
  // taken: the phone stores "tarvekpro.db", the program asks for
  // "TarvekPro.db".
  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(std::string value);

  // Opens read-write and verifies the file; a missing, empty, read-only,
  // damaged or truncated file raises ESQLiteError naming the file.
  void Open();
  void Close();
  void Connect() { Open(); }
  void Disconnect() { Close(); }
  bool Connected() const { return FHandle != nullptr; }

  // Runs one or more statements (code-page text).
  void Execute(std::string_view sql);

  // A transaction that may nest inside an outer one: rolling back undoes
  // only what happened since StartSavepoint.
  void StartSavepoint(std::string_view name);
  void ReleaseSavepoint(std::string_view name);
  void RollbackSavepoint(std::string_view name);

  sqlite3* Handle() const { return FHandle; }
  // Raises ESQLiteError with SQLite's message for Code.
  [[noreturn]] void RaiseError(int code) const;

private:
  friend class TDISQLite3UniDirQuery;
  friend class TDISQLite3DataSetImporter;
  void ExecuteUtf8(std::string_view utf8);
  void Attach(TDISQLite3UniDirQuery* query);
  void Detach(TDISQLite3UniDirQuery* query);
  void Verify();

  std::string FDatabaseName;
  sqlite3* FHandle = nullptr;
  std::vector<TDISQLite3UniDirQuery*> FQueries;
};

// One column of the reader's current row, read the way a dataset field is
// read. SQLite keeps a type per value, so the accessors convert from
// whatever the row holds. At the end of the data every column is null.
class TDISQLite3Field {
public:
  TDISQLite3Field(TDISQLite3UniDirQuery& query, int index, std::string name)
      : FQuery(query), FIndex(index), FFieldName(std::move(name)) {}

  const std::string& FieldName() const { return FFieldName; }
  int Index() const { return FIndex; }

  bool IsNull() const;
  // Null gives "", integers their decimal text, reals the general float
  // text with the current decimal separator, texts their code-page form.
  std::string AsString() const;
  // The text as the phone holds it (UTF-8) when the code-page form loses
  // characters of it (they become "?"); empty when nothing is lost.
  std::string LostText() const;
  // Null gives 0; reals round half to even; texts must be an optional sign
  // and decimal digits; out of range or unconvertible raises EConvertError.
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  // Null gives 0; texts are read with the current decimal separator.
  double AsFloat() const;
  // Booleans are stored 0/1: any non-zero number is True; texts "True",
  // "False" or a number. Null raises EConvertError: a missing flag is not
  // silently False.
  bool AsBoolean() const;
  // The date of a phone date column (Julian day, see JulianDayToDate).
  // Null raises EConvertError.
  double AsDate() const;

private:
  int StorageType() const;
  [[noreturn]] void RaiseConvert(const char* typeName) const;

  TDISQLite3UniDirQuery& FQuery;
  int FIndex;
  std::string FFieldName;
};

// The forward-only reader: Open runs the SELECT and stands on its first
// row; Next steps; Eof is set after the last row. First starts again.
class TDISQLite3UniDirQuery {
public:
  explicit TDISQLite3UniDirQuery(TDISQLite3Database* database = nullptr);
  ~TDISQLite3UniDirQuery();
  TDISQLite3UniDirQuery(const TDISQLite3UniDirQuery&) = delete;
  TDISQLite3UniDirQuery& operator=(const TDISQLite3UniDirQuery&) = delete;

  TDISQLite3Database* Database() const { return FDatabase; }
  void SetDatabase(TDISQLite3Database* value);
  // The SELECT text (code-page text).
  const std::string& SelectSQL() const { return FSelectSQL; }
  void SetSelectSQL(std::string value);

  void Open();
  void Open(std::string_view selectSQL);
  void Close();
  bool Active() const { return FStmt != nullptr; }

  void First();
  void Next();
  bool Eof() const { return FEof; }

  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TDISQLite3Field& Fields(int index);
  // Names are compared without regard to case; FieldByName raises
  // EDatabaseError for an unknown name.
  TDISQLite3Field* FindField(std::string_view name);
  TDISQLite3Field& FieldByName(std::string_view name);

private:
  friend class TDISQLite3Field;
  friend class TDISQLite3Database;
  void CheckActive() const;
  void Step();

  TDISQLite3Database* FDatabase = nullptr;
  std::string FSelectSQL;
  sqlite3_stmt* FStmt = nullptr;
  bool FEof = true;
  std::vector<std::unique_ptr<TDISQLite3Field>> FFields;
};

// A value of one field as the table export writes it.
struct TExportValue {
  enum class TKind : uint8_t { Null, Integer, Float, Text, Blob };
  TKind Kind = TKind::Null;
  int64_t Int = 0;
  double Float = 0;
  // Code-page text for Text, raw bytes for Blob.
  std::string Bytes;
};

// What the table export needs of a field.
struct TExportField {
  std::string FieldName;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;  // characters of a text field
  bool Required = false;
};

// What the table export needs of a dataset. Begin opens the dataset when
// it is closed and notes its position; End puts both back.
class TExportSource {
public:
  virtual ~TExportSource() = default;
  virtual void BeginExport() = 0;
  virtual void EndExport() = 0;
  virtual std::vector<TExportField> ExportFields() = 0;
  virtual void First() = 0;
  virtual bool Eof() = 0;
  virtual void Next() = 0;
  // The value of field Index of the current row, in the kind that the
  // field's column stores (see TDISQLite3DataSetImporter).
  virtual TExportValue FieldValue(int index) = 0;
};

// The SQLite column type of a dataset field type.
std::string SQLiteColumnType(TFieldType type);
// The statements of the export, as SQLite receives them (UTF-8).
std::string DropTableSQL(std::string_view tableName);
std::string CreateTableSQL(std::string_view tableName,
                           const std::vector<TExportField>& fields);
std::string InsertSQL(std::string_view tableName, size_t fieldCount);

// Writes a dataset into the phone database as a table: in one transaction
// the table is dropped, created with the dataset's columns in order, and
// given every row. On any failure the transaction is rolled back whole, so
// the old table stays as it was, and the error is passed on.
//
// Encodings: text fields are TEXT cut to their size in characters; 16-,
// 32- and 64-bit integers and Booleans are INTEGER (Booleans 0/1);
// floating-point, currency, BCD, dates and times are REAL, dates as the
// Julian day number; auto-increment fields are INTEGER PRIMARY KEY; all
// else is BLOB. Null fields are NULL.
class TDISQLite3DataSetImporter {
public:
  explicit TDISQLite3DataSetImporter(TDISQLite3Database* database = nullptr)
      : FDatabase(database) {}
  TDISQLite3Database* Database() const { return FDatabase; }
  void SetDatabase(TDISQLite3Database* value) { FDatabase = value; }

  void Import(TExportSource& source, std::string_view tableName);
  // Any dataset shaped like the class library's (Active, Open, Close,
  // RecNo, First, Next, Eof, FieldCount, Fields(i) with FieldName,
  // DataType, Size, Required, IsNull and the As... accessors).
  template <class TDataSet>
    requires(!std::is_base_of_v<TExportSource, TDataSet>)
  void Import(TDataSet& dataSet, std::string_view tableName);

private:
  TDISQLite3Database* FDatabase;
};

// Adapts any dataset shaped like the class library's to TExportSource.
template <class TDataSet>
class TDataSetExportSource final : public TExportSource {
public:
  explicit TDataSetExportSource(TDataSet& dataSet) : FDataSet(dataSet) {}

  void BeginExport() override {
    FWasActive = FDataSet.Active();
    if (!FWasActive) FDataSet.Open();
    FRecNo = FDataSet.RecNo();
  }
  void EndExport() override {
    if (!FWasActive) {
      FDataSet.Close();
    } else if (FRecNo > 0 && FRecNo <= FDataSet.RecordCount()) {
      FDataSet.SetRecNo(FRecNo);
    }
  }
  std::vector<TExportField> ExportFields() override {
    std::vector<TExportField> fields;
    for (int i = 0; i < FDataSet.FieldCount(); ++i) {
      auto& f = FDataSet.Fields(i);
      fields.push_back({f.FieldName(), f.DataType(), f.Size(), f.Required()});
    }
    return fields;
  }
  void First() override { FDataSet.First(); }
  bool Eof() override { return FDataSet.Eof(); }
  void Next() override { FDataSet.Next(); }
  TExportValue FieldValue(int index) override {
    auto& f = FDataSet.Fields(index);
    TExportValue v;
    if (f.IsNull()) return v;
    switch (f.DataType()) {
      case ftString: case ftFixedChar: case ftWideString:
      case ftFixedWideChar: case ftMemo: case ftFmtMemo: case ftWideMemo:
        v.Kind = TExportValue::TKind::Text;
        v.Bytes = f.AsString();
        break;
      case ftBoolean:
        v.Kind = TExportValue::TKind::Integer;
        v.Int = f.AsBoolean() ? 1 : 0;
        break;
      case ftSmallint: case ftInteger: case ftWord: case ftLargeint:
      case ftAutoInc:
        v.Kind = TExportValue::TKind::Integer;
        v.Int = f.AsLargeInt();
        break;
      case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd:
        v.Kind = TExportValue::TKind::Float;
        v.Float = f.AsFloat();
        break;
      case ftDate: case ftTime: case ftDateTime: case ftTimeStamp:
        v.Kind = TExportValue::TKind::Float;
        v.Float = DateTimeToJulianDay(f.AsDateTime());
        break;
      default:
        v.Kind = TExportValue::TKind::Blob;
        v.Bytes = f.AsString();
        break;
    }
    return v;
  }

private:
  TDataSet& FDataSet;
  bool FWasActive = false;
  int FRecNo = 0;
};

template <class TDataSet>
  requires(!std::is_base_of_v<TExportSource, TDataSet>)
void TDISQLite3DataSetImporter::Import(TDataSet& dataSet,
                                       std::string_view tableName) {
  TDataSetExportSource<TDataSet> source(dataSet);
  Import(static_cast<TExportSource&>(source), tableName);
}

}  // namespace nx
