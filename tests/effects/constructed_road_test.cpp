// The whole road of a constructed effect: an EFFECT statement through the
// test grammar, model building and the levelization pass over a host data
// set, the design rows of its split pieces and its detail tables.
#include <gtest/gtest.h>

#include <sstream>

#include "constructed_fixture.h"
#include "effect_test_grammar.h"
#include "output/document.h"
#include "output/output_state.h"
#include "qor/effects/eft_details.h"
#include "qor/effects/model_building.h"

namespace {

// The CSV is rebuilt on each call, but the static path is set only by the first one, so every
// later call gets the same file.
std::string IrisPath() {
  const cetest::Table iris = cetest::Iris();
  std::ostringstream csv;
  // Seventeen significant digits let a double survive the trip through text unchanged. With the
  // default six, the basis values could not agree to 1e-13 below.
  csv.precision(17);
  csv << "x,y,pw\n";
  for (int32_t r = 0; r < iris.rows; r++)
    csv << iris.columns[0].numbers[r] << "," << iris.columns[1].numbers[r] << "," << iris.columns[2].numbers[r] << "\n";
  static const std::string path = efftest::writeCsv("iris_road", csv.str());
  return path;
}


TEST(ConstructedRoad, SplitSplineStatementGivesTheReferenceBasisAndItsDetails) {
  const cetest::Bases bases;
  const std::vector<double> knots = cetest::KnotSet("bspline3_knots");
  const std::string program = "proc effproc data='" + IrisPath() +
                              "';\neffect sp = spline(x pw / split details);\nmodel y = sp;\n";
  // The tables are looked up by name at the end, so output left by an earlier test must be cleared
  // first.
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);
  efftest::parseInStep(program, {}, [&](efftest::ParsedStep& r) {
    ASSERT_EQ(r.status, 0);
    QorDataSet* ds = static_cast<QorDataSet*>(r.dataSet());
    ASSERT_NE(ds, nullptr);
    LevelizeModel m{};
    m.formatWidthOption = -1;
    std::vector<OptionSlot> lists = efftest::modelLists(r);
    ASSERT_EQ(zlevmod(&m, ds, 0, 1, lists.data(), 2, 0, 0), 0);
    // The split option gives x and pw seven basis pieces each, hence 14 effects from the single
    // effect sp.
    ASSERT_EQ(m.eftCount, 14);
    m.flags |= QOR_LEV_NO_STANDARDIZE;
    int32_t yNumber = 0;
    ASSERT_EQ(xvfind(ds, "y", 1, &yNumber, 0), 0);
    QorVarDesc yDesc{};
    xvname(ds, yNumber, &yDesc);
    LevelizeClassVar y{};
    y.hostVar = &yDesc;
    LevelizeSource source{};
    source.dataSet = ds;
    source.pool = xmpoolc(0, 1024, 0);
    LevelizeHandle h{};
    h.source = &source;
    h.model = &m;
    h.responseCount = 1;
    h.responses = &y;
    ASSERT_EQ(xbynext(ds), 1);
    ASSERT_EQ(zlevrgi(&h), 0);
    // Each piece takes one column. The extra one comes first and is 1 in every row, as the loop
    // checks.
    ASSERT_EQ(m.columnCount, 1 + 14);
    // The x pieces give the reference basis, the pw pieces one of their own.
    const int32_t x = m.efts[0].contVars[0];
    h.iterInit(&h);
    for (int32_t row = 0; h.iterNext(&h); row++) {
      double yv = 0;
      ASSERT_EQ(zlevrgd(&h, &yv, nullptr, nullptr), 0u);
      std::vector<double> d((size_t)m.columnCount);
      zlevrgx(&h, nullptr, nullptr, d.data());
      EXPECT_EQ(d[0], 1.0);
      double pw = 0;
      for (int32_t j = 0; j < 7; j++) {
        // The first piece's variable position tells which block leads. With position 0 and j = 2,
        // the x column is 3 and the pw column is 10; otherwise the two blocks change places.
        const int32_t c = x == 0 ? 1 + j : 8 + j;
        EXPECT_NEAR(d[(size_t)c], bases.rows[(size_t)row][(size_t)bases.Column("B3_" + std::to_string(j + 1))], 1e-13)
            << row << " " << j;
        pw += d[(size_t)(x == 0 ? 8 + j : 1 + j)];
      }
      // No reference basis is compared for pw. Its B-spline functions must add up to one at every
      // observation, so the sum over its seven columns is tested.
      EXPECT_NEAR(pw, 1.0, 1e-14) << row;
    }
    // The detail tables are made from the model's effects, so they are printed before zlevtrm ends
    // the handle's work.
    zlevPrintEftDetails(cetest::NewManager(), &m);
    zlevtrm(&h, -17);
  });
  const auto& doc = qor::host::currentDocument();
  const qor::host::OutputTable* k = doc.findTable("SplineKnots");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->rows.size(), 9u);
  const int xc = k->columnIndex("x"), pwc = k->columnIndex("pw");
  ASSERT_GE(xc, 0);
  ASSERT_GE(pwc, 0);
  for (size_t i = 0; i < 9; i++) EXPECT_NEAR(k->rows[i][(size_t)xc].number, knots[i], 1e-12) << i;
  // The tolerance is about a hundredth of the offset from 0.1, so a knot at exactly 0.1 would fail
  // here.
  EXPECT_NEAR(k->rows[2][(size_t)pwc].number, 0.1 - 1.110223024625157e-13, 1e-15);
  // Table index 1 asks for the second table of this name; x and pw have one each, and the label
  // confirms that this one is for pw.
  const qor::host::OutputTable* b = doc.findTable("BSplineDetails", 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->contentsLabel, "pw");
  const auto* header = b->dynamic("Header");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->value.display(), "Basis Details for pw in Spline Effect sp");
  EXPECT_EQ(b->rows.size(), 7u);
}

}  // namespace
