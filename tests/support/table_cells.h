// The numbers of an output document's tables, read by column name (an
// integer cell as a double). A missing table or column is a test failure; a
// missing table, column or row reads as NaN.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Two documents hold the same tables, cell for cell and bit for bit (a NaN
// payload or a signed zero counts), in the same order.
inline bool sameCell(const qor::host::OutputCell& x, const qor::host::OutputCell& y) {
  return x.kind == y.kind && x.integer == y.integer && std::memcmp(&x.number, &y.number, sizeof x.number) == 0 &&
         x.text == y.text && x.blank == y.blank;
}

// Walks two documents' tables in step: the same tables in the same order,
// each of the same rows and columns; check(x, y) says whether a pair of
// cells agrees.
template <class Check>
inline void expectTablesCellwise(const qor::host::Document& a, const qor::host::Document& b, Check check) {
  ASSERT_EQ(a.tables.size(), b.tables.size());
  for (size_t t = 0; t < a.tables.size(); t++) {
    const qor::host::OutputTable& x = a.tables[t];
    const qor::host::OutputTable& y = b.tables[t];
    ASSERT_EQ(x.name, y.name);
    ASSERT_EQ(x.rows.size(), y.rows.size()) << x.name;
    for (size_t r = 0; r < x.rows.size(); r++) {
      ASSERT_EQ(x.rows[r].size(), y.rows[r].size()) << x.name << " row " << r;
      for (size_t k = 0; k < x.rows[r].size(); k++)
        EXPECT_TRUE(check(x.rows[r][k], y.rows[r][k]))
            << x.name << " row " << r << " column " << k << ": " << x.rows[r][k].number << " " << y.rows[r][k].number;
    }
  }
}

inline void expectSameTables(const qor::host::Document& a, const qor::host::Document& b) {
  expectTablesCellwise(a, b, sameCell);
}

// The same tables with the numbers equal to a relative tolerance (texts,
// kinds, missing cells and integers exactly).
inline void expectNearTables(const qor::host::Document& a, const qor::host::Document& b, double rel) {
  expectTablesCellwise(a, b, [rel](const qor::host::OutputCell& u, const qor::host::OutputCell& v) {
    return u.kind == v.kind && u.integer == v.integer && u.text == v.text && u.blank == v.blank &&
           std::isnan(u.number) == std::isnan(v.number) &&
           (std::isnan(u.number) ||
            std::fabs(u.number - v.number) <= rel * std::max(std::fabs(u.number), std::fabs(v.number)));
  });
}

}  // namespace qortest
