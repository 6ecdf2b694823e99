// Reading a number back from a table of the step's document.
#pragma once
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "output/document.h"

namespace fitdense {

// The number (or integer) in a row and column; missing, and a test failure,
// where the table has no such column.
inline double Cell(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " has no column " << column;
  if (c < 0 || row >= t.rows.size()) return std::nan("");
  const qor::host::OutputCell& cell = t.rows[row][(size_t)c];
  return cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number;
}

}  // namespace fitdense
