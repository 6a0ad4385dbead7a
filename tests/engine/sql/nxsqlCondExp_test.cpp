#include <gtest/gtest.h>
#include <iostream>
#include "SqlTestConds.h"

namespace nx::test {
namespace {

class nxsqlCondExpScratch : public ::testing::Test {
protected:
  TSqlCondClassesScope Classes;
};

TEST_F(nxsqlCondExpScratch, Print) {
  for (const char* text : {"NOT (NOT x = 1)", "NOT x = 1", "x BETWEEN 1 AND 5", "NOT x BETWEEN 1 AND 5",
                           "(a = 1 OR b = 2) AND d = 3", "a = 1 OR a = 1 AND b = 2",
                           "(a = 1 AND b = 2) AND c = 3", "a.x = b.y AND b.y = 5", "x IS NOT NULL", "-(-x) + 1 = 0"}) {
    TCondTree tree = BuildCondition(text);
    tree.Cond().SetFiltersRows(true);
    std::cout << "[" << CondText(tree.Cond()) << "]";
    SimplifyFully(tree.Cond());
    std::cout << " -> [" << CondText(tree.Cond()) << "]\n";
  }
}

}  // namespace
}  // namespace nx::test
