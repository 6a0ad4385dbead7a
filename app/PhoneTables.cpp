/*
 * Keeps the column layout of each phone table that has a client dataset as a compile-time array,
 * and builds empty datasets from those arrays. A table name is matched to its array by
 * PhoneTableColumns, and CreatePhoneDataSet turns the result into field definitions one by one.
 * Array order therefore becomes field order, so moving an entry moves the column in the dataset.
 */
#include "PhoneTables.h"

#include <array>

#include "SysUtils.h"

namespace nx {

namespace {

// Size counts characters and is given for text columns only; B and D below pass 0 for it.
constexpr TPhoneColumn T(std::string_view name, int32_t size) {
  return {name, ftString, size};
}
constexpr TPhoneColumn B(std::string_view name) { return {name, ftBoolean, 0}; }
constexpr TPhoneColumn D(std::string_view name) { return {name, ftDate, 0}; }

// The element type and length are deduced from the entries, so a column is added by adding an
// entry, with no count to update.
constexpr std::array kConfigColumns = {
    T("P2DEFAULT", 15), T("PICDEFAULT", 15), T("DEPDEFAULT", 15), B("OPDEFAULT"),
    B("MINSFORMAT"),    T("FDHCAT", 5),      T("DH7", 5),         T("DH14", 5),
    T("DH28", 5),       T("FH3", 5),         T("FH7", 5),         T("FH28", 5),
    B("PC_PPCRECS"),    B("SHOWPCRECS"),     T("REGDEFAULT", 10), T("DD7", 5),
    T("DD14", 5),       T("DD28", 5),        T("FD3", 5),         T("FD7", 5),
    T("FD28", 5),       B("AUTOINST"),       B("AUTOILS"),        T("COND_VER", 5),
    T("DB_VER", 5),     T("APPTYPE1", 5),    T("APPTYPE2", 5),    T("APPTYPE3", 5),
    B("WIFI"),
};

// Sizes belong to the table, not to the column name: ILS1 holds 1 character here but 2 in
// kSimulatorColumns.
constexpr std::array kFlightColumns = {
    D("DATE"),      T("FROM", 15),    T("DEP", 5),      T("TO", 15),
    T("ARR", 5),    T("REGIST", 7),   B("S_CREW"),      T("CAPT", 15),
    T("COPILOT", 15), T("STU", 3),    T("REMARKS", 50), T("COST", 6),
    T("DP1", 5),    T("DP2", 5),      T("DP3", 5),      T("DP4", 5),
    T("NP1", 5),    T("NP2", 5),      T("NP3", 5),      T("NP4", 5),
    T("RLF", 4),    T("INST", 5),     T("AUTOLANDS", 1), T("ILS1", 1),
    T("ILS2", 1),   T("ILS3", 1),     T("LOC", 1),      T("VOR", 1),
    T("NDB", 1),    T("SRA", 1),      T("PAR", 1),      T("GPS", 1),
    T("ARA", 1),    T("DTO", 2),      T("DLDG", 2),     T("NTO", 2),
    T("NLDG", 2),   B("READONLY"),    B("VALID"),
};

constexpr std::array kAircraftColumns = {T("REGIST", 10), B("PT")};

constexpr std::array kDutyHoursColumns = {
    D("DATE"),         T("DAY", 1),    T("DP1STIME", 5), T("DP1ETIME", 5),
    T("DP2STIME", 5),  T("DP2ETIME", 5), T("DHOURS", 5), T("DP1", 5),
    T("DP2", 5),       B("READONLY"),
};

constexpr std::array kDutyPeriodColumns = {
    T("F_CREW", 10), T("STIME", 5), T("ETIME", 5), T("H1", 5), T("H2", 5),
    T("H3", 5),      T("H4", 5),    T("H5", 5),    T("H6", 5), T("H7", 5),
    T("H8", 5),      T("H9", 5),    T("H10", 5),
};

constexpr std::array kSimulatorColumns = {
    D("DATE"),     T("TYPE", 10), T("CODE", 10), T("TEST", 25), T("DUR", 5),
    B("INS"),      T("STU", 3),   T("ILS1", 2),  T("ILS2", 2),  T("ILS3", 2),
    T("LOC", 2),   T("VOR", 2),   T("NDB", 2),   T("SRA", 2),   T("PAR", 2),
    T("GPS", 2),   T("DTO", 2),   T("DLDG", 2),  T("NTO", 2),   T("NLDG", 2),
    T("REMARKS", 50), B("READONLY"), B("VALID"),
};

}  // namespace

// The span points into arrays with static storage, so callers may keep it without copying.
std::span<const TPhoneColumn> PhoneTableColumns(std::string_view tableName) {
  if (SameFieldName(tableName, kPhoneConfigTable)) return kConfigColumns;
  if (SameFieldName(tableName, kPhoneFlightTable)) return kFlightColumns;
  if (SameFieldName(tableName, kPhoneAircraftTable)) return kAircraftColumns;
  if (SameFieldName(tableName, kPhoneDutyHoursTable)) return kDutyHoursColumns;
  if (SameFieldName(tableName, kPhoneDutyPeriodTable)) return kDutyPeriodColumns;
  if (SameFieldName(tableName, kPhoneSimulatorTable)) return kSimulatorColumns;
  // Names declared in the header without an array here, such as kPhoneAirportTable, also end up
  // here.
  return {};
}

void CreatePhoneDataSet(TClientDataSet& dataSet, std::string_view tableName) {
  const auto columns = PhoneTableColumns(tableName);
  // Checked before the dataset is touched, so an unknown name leaves its rows and definitions as
  // they were.
  if (columns.empty())
    throw EDatabaseError(Format("No client dataset holds the phone table '%s'", tableName));
  dataSet.Close();
  // Add appends, so a dataset reused for "AC" after "FR" would otherwise define 39 + 2 fields,
  // with REGIST twice.
  dataSet.FieldDefs().Clear();
  for (const TPhoneColumn& c : columns)
    dataSet.FieldDefs().Add(c.Name, c.DataType, c.Size);
  dataSet.CreateDataSet();
}

}  // namespace nx
