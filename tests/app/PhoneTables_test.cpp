/*
 * Pins the column layout that CreatePhoneDataSet gives the phone tables, in two ways. The first
 * test turns freshly made datasets into CREATE TABLE text and compares the whole statement. The
 * second posts a text longer than its column and reads back what was kept. The datasets are local
 * to each test or helper call, so no state passes from one check to the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientDataSet.h"
#include "DISQLite3.h"
#include "PhoneTables.h"

namespace nx {
namespace {

// The CREATE TABLE text a phone table gets from its client dataset.
std::string CreateTextOf(std::string_view table) {
  TClientDataSet ds;
  // The dataset gets its columns from this call, so it has to run before ExportFields reads them.
  CreatePhoneDataSet(ds, table);
  TDataSetExportSource<TClientDataSet> source(ds);
  return CreateTableSQL(table, source.ExportFields());
}

// The full text is compared, so adding, dropping, renaming, reordering or retyping a column fails
// here until the expected statement changes with it.
TEST(PhoneTables, CreateTextsOfTheClientDataSetTables) {
  EXPECT_EQ(CreateTextOf("iPhoneConfig"),
            "CREATE TABLE \"iPhoneConfig\"(\"P2DEFAULT\" TEXT, \"PICDEFAULT\" TEXT, "
            "\"DEPDEFAULT\" TEXT, \"OPDEFAULT\" INTEGER, \"MINSFORMAT\" INTEGER, "
            "\"FDHCAT\" TEXT, \"DH7\" TEXT, \"DH14\" TEXT, \"DH28\" TEXT, \"FH3\" TEXT, "
            "\"FH7\" TEXT, \"FH28\" TEXT, \"PC_PPCRECS\" INTEGER, \"SHOWPCRECS\" INTEGER, "
            "\"REGDEFAULT\" TEXT, \"DD7\" TEXT, \"DD14\" TEXT, \"DD28\" TEXT, \"FD3\" TEXT, "
            "\"FD7\" TEXT, \"FD28\" TEXT, \"AUTOINST\" INTEGER, \"AUTOILS\" INTEGER, "
            "\"COND_VER\" TEXT, \"DB_VER\" TEXT, \"APPTYPE1\" TEXT, \"APPTYPE2\" TEXT, "
            "\"APPTYPE3\" TEXT, \"WIFI\" INTEGER);");
  // DATE is REAL, which can hold the half day of a phone date: JulianDay in SyncTestSupport.h
  // turns 3 March 2026 (day 46084) into 2461102.5.
  EXPECT_EQ(CreateTextOf("FR"),
            "CREATE TABLE \"FR\"(\"DATE\" REAL, \"FROM\" TEXT, \"DEP\" TEXT, \"TO\" TEXT, "
            "\"ARR\" TEXT, \"REGIST\" TEXT, \"S_CREW\" INTEGER, \"CAPT\" TEXT, "
            "\"COPILOT\" TEXT, \"STU\" TEXT, \"REMARKS\" TEXT, \"COST\" TEXT, \"DP1\" TEXT, "
            "\"DP2\" TEXT, \"DP3\" TEXT, \"DP4\" TEXT, \"NP1\" TEXT, \"NP2\" TEXT, "
            "\"NP3\" TEXT, \"NP4\" TEXT, \"RLF\" TEXT, \"INST\" TEXT, \"AUTOLANDS\" TEXT, "
            "\"ILS1\" TEXT, \"ILS2\" TEXT, \"ILS3\" TEXT, \"LOC\" TEXT, \"VOR\" TEXT, "
            "\"NDB\" TEXT, \"SRA\" TEXT, \"PAR\" TEXT, \"GPS\" TEXT, \"ARA\" TEXT, "
            "\"DTO\" TEXT, \"DLDG\" TEXT, \"NTO\" TEXT, \"NLDG\" TEXT, \"READONLY\" INTEGER, "
            "\"VALID\" INTEGER);");
  EXPECT_EQ(CreateTextOf("AC"), "CREATE TABLE \"AC\"(\"REGIST\" TEXT, \"PT\" INTEGER);");
  EXPECT_EQ(CreateTextOf("DH"),
            "CREATE TABLE \"DH\"(\"DATE\" REAL, \"DAY\" TEXT, \"DP1STIME\" TEXT, "
            "\"DP1ETIME\" TEXT, \"DP2STIME\" TEXT, \"DP2ETIME\" TEXT, \"DHOURS\" TEXT, "
            "\"DP1\" TEXT, \"DP2\" TEXT, \"READONLY\" INTEGER);");
  EXPECT_EQ(CreateTextOf("FDP"),
            "CREATE TABLE \"FDP\"(\"F_CREW\" TEXT, \"STIME\" TEXT, \"ETIME\" TEXT, "
            "\"H1\" TEXT, \"H2\" TEXT, \"H3\" TEXT, \"H4\" TEXT, \"H5\" TEXT, \"H6\" TEXT, "
            "\"H7\" TEXT, \"H8\" TEXT, \"H9\" TEXT, \"H10\" TEXT);");
  EXPECT_EQ(CreateTextOf("SR"),
            "CREATE TABLE \"SR\"(\"DATE\" REAL, \"TYPE\" TEXT, \"CODE\" TEXT, \"TEST\" TEXT, "
            "\"DUR\" TEXT, \"INS\" INTEGER, \"STU\" TEXT, \"ILS1\" TEXT, \"ILS2\" TEXT, "
            "\"ILS3\" TEXT, \"LOC\" TEXT, \"VOR\" TEXT, \"NDB\" TEXT, \"SRA\" TEXT, "
            "\"PAR\" TEXT, \"GPS\" TEXT, \"DTO\" TEXT, \"DLDG\" TEXT, \"NTO\" TEXT, "
            "\"NLDG\" TEXT, \"REMARKS\" TEXT, \"READONLY\" INTEGER, \"VALID\" INTEGER);");
}

TEST(PhoneTables, DataSetsCutTextsToTheColumnSizes) {
  TClientDataSet fr, ac;
  CreatePhoneDataSet(fr, "fr");  // names without regard to case
  CreatePhoneDataSet(ac, "AC");
  EXPECT_TRUE(fr.Active());
  EXPECT_EQ(fr.RecordCount(), 0);
  // Fields count from 0, so 37 is the 38th of FR's 39 columns, just before VALID.
  EXPECT_EQ(fr.Fields(37).FieldName(), "READONLY");
  for (TClientDataSet* ds : {&fr, &ac}) {
    ds->Append();
    // These 13 characters are too long for both tables: FR keeps 7 and AC keeps 10, so a field
    // name shared by two tables does not mean a shared size. The cut is silent, as neither the
    // assignment nor Post throws.
    ds->FieldByName("REGIST").SetAsString("G-ABCDEFGHIJK");
    ds->Post();
  }
  EXPECT_EQ(fr.FieldByName("REGIST").AsString(), "G-ABCDE");
  EXPECT_EQ(ac.FieldByName("REGIST").AsString(), "G-ABCDEFGH");

  TClientDataSet other;
  // A table name without a phone layout throws.
  EXPECT_THROW(CreatePhoneDataSet(other, "AP"), EDatabaseError);
}

}  // namespace
}  // namespace nx
