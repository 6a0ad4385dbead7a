// The FOREIGN KEY record: columns in key order with their types, the
// referenced columns only when named, and the action codes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "nxsqlForeignKeyConstraint.h"

namespace nx {
namespace {

TEST(nxsqlForeignKeyConstraintRecord, KeepsColumnsInKeyOrderAndBoundsTheirIndex) {
  TnxSqlForeignKeyConstraint fk;
  fk.ReferencedTable = "m";
  fk.AddColumn(3, nxtInt32);
  fk.AddColumn(1, nxtNullString);
  ASSERT_EQ(fk.GetColumnCount(), 2);
  EXPECT_EQ(fk.GetColumn(0), 3);
  EXPECT_EQ(fk.GetColumn(1), 1);
  EXPECT_EQ(fk.GetColumnType(1), nxtNullString);
  EXPECT_TRUE(fk.ReferencedColumns().empty());
  EXPECT_THROW(fk.GetColumn(2), std::out_of_range);
  EXPECT_THROW(fk.GetColumnType(-1), std::out_of_range);
  fk.AddReferencedColumn("x");
  fk.AddReferencedColumn("y");
  EXPECT_EQ(fk.ReferencedColumns(), (std::vector<std::string>{"x", "y"}));
  fk.DeleteAction = nxSqlRefActionSetNull;
  fk.UpdateAction = nxSqlRefActionCascade;
  EXPECT_EQ(fk.DeleteAction, 2);
  EXPECT_EQ(fk.UpdateAction, 0);
}

}  // namespace
}  // namespace nx
