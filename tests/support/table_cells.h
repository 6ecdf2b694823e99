// The numbers of an output document's tables, read by column name (an
// integer cell as a double). A missing table or column is a test failure; a
// missing table, column or row reads as NaN.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "output/document.h"

namespace qortest {

inline double cellNumber(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " " << column;
  if (c < 0 || row >= t.rows.size()) return std::nan("");
  const qor::host::OutputCell& cell = t.rows[row][(size_t)c];
  return cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number;
}

inline double cellNumber(const qor::host::Document& doc, const std::string& table, size_t row,
                         const std::string& column) {
  const qor::host::OutputTable* t = doc.findTable(table);
  if (!t) {
    ADD_FAILURE() << "no table " << table;
    return std::nan("");
  }
  return cellNumber(*t, row, column);
}

}  // namespace qortest
