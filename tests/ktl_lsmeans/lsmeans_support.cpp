/*
 * Finds output tables and rows by what they show and holds the differences of LS-means against
 * reference rows. The tables come from the host's current document, so a program has to be run
 * before these functions are called. checkDiffs combines three tables of one effect: the limits
 * give the pairs, and the p-value of each pair comes from the means table or the matrix.
 */
#include "lsmeans_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "output/output_state.h"
#include "qor_test.h"

namespace lsmtest {

using meanstest::cell;
using meanstest::num;
using meanstest::text;
using qor::host::OutputTable;

const OutputTable* effectTable(const std::string& name, const std::string& effect, int nth) {
  for (const auto& t : qor::host::currentDocument().tables) {
    if (t.name != name) continue;
    bool in = false;
    for (const auto& g : t.groupPath) in = in || g == effect;
    // nth counts down only on tables that match both name and effect, because the decrement is not
    // reached otherwise. With nth = 1 the first match is passed over and the second returned.
    if (in && nth-- == 0) return &t;
  }
  return nullptr;
}

int rowOfLevel(const OutputTable* t, const std::vector<std::string>& vars, const std::string& prefix,
               const std::string& label) {
  if (!t) return -1;
  for (size_t i = 0; i < t->rows.size(); i++) {
    std::string l;
    for (const auto& v : vars) l += (l.empty() ? "" : " ") + text(t, i, prefix + v);
    if (l == label) return (int)i;
  }
  return -1;
}

std::string catalogNote(int catalog, int number) {
  for (const char* file : {"172_ktl_lsmeans.txt", "183_ktl_lsmeans.txt"}) {
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/host/catalogs/" + file);
    // The first three characters of the file name are the catalog number.
    if (std::to_string(catalog) != std::string(file).substr(0, 3)) continue;
    std::string line;
    // The blank ends the number, so 27 does not match the line of 272. For 272 the key has four
    // characters and the text is taken from index 6, two characters after the key.
    const std::string key = std::to_string(number) + " ";
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return line.substr(key.size() + 2);
  }
  return "<no message>";
}

bool nearP(double got, double want, double tol) { return meanstest::near(got, want, tol); }

namespace {

// A limit: the host's extreme values stand for the references' infinities.
bool nearLimit(double got, double want, double tol) {
  if (std::isinf(want)) return std::fabs(got) > 1e300 && (got > 0) == (want > 0);
  return meanstest::near(got, want, tol);
}

}  // namespace

void checkDiffs(const std::vector<meanstest::Row>& want, const std::string& effect,
                const std::vector<std::string>& vars, const std::string& family, double pTolerance,
                double limitTolerance, const std::string& context) {
  const OutputTable* cl = effectTable("LSMeanDiffCL", effect);
  const OutputTable* means = effectTable("LSMeans", effect);
  const OutputTable* matrix = effectTable("Diff", effect);
  ASSERT_NE(cl, nullptr) << context;
  ASSERT_NE(means, nullptr) << context;
  ASSERT_NE(matrix, nullptr) << context;
  const bool anom = family == "anom";
  // For all pairs the reference is expected to hold twice as many rows as the table: six rows for
  // three levels give three differences.
  const size_t expected = family == "all" ? want.size() / 2 : want.size();
  EXPECT_EQ(cl->rows.size(), expected) << context;
  // True when the p-value is a column of the LS-means table, as for control families, ANOM and
  // effects of two levels.
  const bool columns = family != "all" || means->columnIndex("ProbtDiff") >= 0;
  for (size_t r = 0; r < cl->rows.size(); r++) {
    std::string first, second;
    for (const auto& v : vars) first += (first.empty() ? "" : " ") + text(cl, r, v);
    // ANOM rows have no second level, so second stays empty and has to equal an empty reference
    // field.
    if (!anom)
      for (const auto& v : vars) second += (second.empty() ? "" : " ") + text(cl, r, "_" + v);
    const meanstest::Row* w = nullptr;
    for (const auto& x : want)
      if (x.at("first") == first && x.at("second") == second) w = &x;
    ASSERT_NE(w, nullptr) << context << ": " << first << " - " << second;
    const std::string at = context + ": " + first + " - " + second;
    EXPECT_TRUE(meanstest::near(cell(cl, r, "Difference"), num(*w, "estimate"), 1e-9)) << at;
    EXPECT_TRUE(nearLimit(cell(cl, r, "LowerCL"), num(*w, "lower"), limitTolerance)) << at;
    EXPECT_TRUE(nearLimit(cell(cl, r, "UpperCL"), num(*w, "upper"), limitTolerance)) << at;
    // i and j count the LS-means from 1. The matrix keeps its p-values from column 1 on, so i = 1
    // and j = 3 read rows[0][3].
    const int i = (int)cell(cl, r, "i"), j = (int)cell(cl, r, "j");
    double p;
    if (columns) p = cell(means, (size_t)i - 1, "ProbtDiff");
    else p = matrix->rows[(size_t)i - 1][(size_t)j].number;
    EXPECT_TRUE(nearP(p, num(*w, "p"), pTolerance)) << at << ": p " << p << " want " << num(*w, "p");
  }
}

}  // namespace lsmtest
