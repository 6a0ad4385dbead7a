// The phone app's tables that this system writes from in-memory client
// datasets: their names and their columns, in order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ClientDataSet.h"

namespace nx {

// Names of the phone tables.
inline constexpr std::string_view kPhoneConfigTable = "iPhoneConfig";
inline constexpr std::string_view kPhoneFlightTable = "FR";
inline constexpr std::string_view kPhoneAircraftTable = "AC";
inline constexpr std::string_view kPhoneAirportTable = "AP";
inline constexpr std::string_view kPhoneCaptainTable = "P1";
inline constexpr std::string_view kPhoneCopilotTable = "P2";
inline constexpr std::string_view kPhoneDutyHoursTable = "DH";
inline constexpr std::string_view kPhoneDutyPeriodTable = "FDP";
inline constexpr std::string_view kPhoneStudentTable = "STU";
inline constexpr std::string_view kPhoneSimulatorTable = "SR";
inline constexpr std::string_view kPhoneSimDeviceTable = "SD";

struct TPhoneColumn {
  std::string_view Name;
  TFieldType DataType;  // ftString, ftBoolean or ftDate
  int32_t Size;         // characters of a text column
};

// The columns of a phone table that a client dataset holds ("iPhoneConfig",
// "FR", "AC", "DH", "FDP", "SR"); empty for any other name. Names are
// compared without regard to case.
std::span<const TPhoneColumn> PhoneTableColumns(std::string_view tableName);

// Defines the dataset's fields as the phone table's columns and opens it
// empty. EDatabaseError for a table that has no client dataset.
void CreatePhoneDataSet(TClientDataSet& dataSet, std::string_view tableName);

}  // namespace nx
