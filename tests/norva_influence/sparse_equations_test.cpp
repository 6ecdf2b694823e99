// The influence analysis of a fit with sparse mixed model equations: the
// same model fitted with the dense equations is the reference, column by
// column, for observation, tuple and effect-level deletion with the covariance
// parameters held and refitted; and the note of a set that cannot leave the
// sparse equations.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "influence_fixture.h"
#include "qor_test.h"

namespace norva_influence_sparse_test {

using namespace infltest;
using qor::host::currentDocument;
using qor::host::OutputCell;
using qor::host::OutputTable;

// Every column of the Influence table, numbers and texts, as the step left it.
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<OutputCell>> rows;
};

Table InfluenceOf(const std::string& data, const std::string& statements, const std::string& options) {
  Table t;
  EXPECT_EQ(runProcedure(data, statements, options), 0) << options;
  const OutputTable* out = currentDocument().findTable("Influence");
  EXPECT_NE(out, nullptr) << options;
  if (!out) return t;
  for (const auto& c : out->columns) t.names.push_back(c.name);
  t.rows = out->rows;
  return t;
}

// The statistics of the covariance parameters (the CP columns) read the
// asymptotic covariance of the refit's estimates; after iterated refits the
// two forms' last derivative passes agree to about 1e-5 there (CovTraceCP,
// a difference of traces, the most sensitive), against 1e-8 elsewhere.
double ToleranceOf(const std::string& name) {
  return name.size() > 2 && name.compare(name.size() - 2, 2, "CP") == 0 ? 1e-4 : 1e-8;
}

struct Case {
  std::string data;
  const char* statements;
  const char* influence;
  size_t rows;
};

const char* kSleep = "class Subject; model Reaction = Days / influence%s; random Subject;";
const char* kPenicillin = "class plate sample; model diameter = / influence%s; random plate sample;";

void ExpectTheDenseTables(const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    char statements[300];
    std::snprintf(statements, sizeof statements, k.statements, k.influence);
    SCOPED_TRACE(k.data + " " + statements);
    const Table dense = InfluenceOf(k.data, statements, "");
    const Table sparse = InfluenceOf(k.data, statements, "sparse");
    ASSERT_EQ(dense.rows.size(), k.rows);
    ASSERT_EQ(sparse.names, dense.names);
    ASSERT_EQ(sparse.rows.size(), dense.rows.size());
    for (size_t c = 0; c < dense.names.size(); c++) {
      for (size_t r = 0; r < dense.rows.size(); r++) {
        const OutputCell &a = sparse.rows[r][c], &b = dense.rows[r][c];
        ASSERT_EQ(a.kind, b.kind) << dense.names[c] << " row " << r + 1;
        if (b.kind == OutputCell::Number) {
          if (std::isnan(b.number)) EXPECT_TRUE(std::isnan(a.number)) << dense.names[c] << " row " << r + 1;
          else EXPECT_TRUE(closeRel(a.number, b.number, ToleranceOf(dense.names[c])))
                   << dense.names[c] << " row " << r + 1 << ": " << a.number << " vs " << b.number;
        } else {
          EXPECT_EQ(a.text, b.text) << dense.names[c] << " row " << r + 1;
          EXPECT_EQ(a.integer, b.integer) << dense.names[c] << " row " << r + 1;
        }
      }
    }
  }
}

// The parameters held, and refits of effect levels and tuples.
TEST(SparseInfluence, EqualsTheDenseAnalysis) {
  ExpectTheDenseTables({
      {"sleepstudy.csv", kSleep, "", 180},
      {"sleepstudy.csv", kSleep, "(effect=Subject est)", 18},
      {"sleepstudy.csv", kSleep, "(effect=Subject iter=5 est)", 18},
      {"sleepstudy.csv", kSleep, "(size=2 keep=3 iter=3 select=1 2 3 4 5 6)", 3},
      // Crossed factors: the deletion sets cut across the other factor's levels.
      {"penicillin.csv", kPenicillin, "", 144},
      {"penicillin.csv", kPenicillin, "(effect=sample iter=10)", 6},
      {"penicillin.csv", kPenicillin, "(size=2 keep=5)", 5},
      {"penicillin.csv", kPenicillin, "(effect=plate iter=10 est)", 24},
  });
}

// Every observation refitted, with weights.
TEST(SparseInfluence, WeightedRefitsOfObservationsEqualTheDenseOnes) {
  ExpectTheDenseTables({{QOR_SHARED_DIR "/reference/norva-data/machines_weights.csv",
                         "class Worker Machine; model score = Machine / influence%s; random Worker; weight w;",
                         "(iter=5)", 54}});
}

// The same over 180 observations.
TEST(SparseInfluence, RefitsOfObservationsEqualTheDenseOnes) {
  ExpectTheDenseTables({{"sleepstudy.csv", kSleep, "(iter=5)", 180}});
}

// A centred covariate balanced over the levels sums its cross-product with
// the intercept to zero, and the sparse equations keep no entry for it: a
// refit without an observation off the centre cannot be formed there and
// says so in its row, the others are the dense refits.
TEST(SparseInfluence, ASetThatCannotLeaveTheEquationsHasItsNote) {
  std::string text = "g,x,y\n";
  for (int g = 0; g < 5; g++)
    for (int x = -1; x <= 1; x++)
      text += std::to_string(g) + "," + std::to_string(x) + "," + std::to_string(2 + 0.5 * x + std::sin(1.7 * g) + 0.3 * std::cos(5.0 * g + 3.0 * x)) + "\n";
  const std::string data = writeCsv("centred_covariate.csv", text);
  const std::string statements = "class g; model y = x / influence(iter=10); random g;";
  ASSERT_EQ(runProcedure(data, statements), 0);
  const auto denseCook = column(currentDocument().findTable("Influence"), "CookD");
  ASSERT_EQ(runProcedure(data, statements, "sparse"), 0);
  const OutputTable* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  const auto notes = textColumn(t, "Notes");
  const auto cook = column(t, "CookD");
  ASSERT_EQ(notes.size(), 15u);
  ASSERT_EQ(denseCook.size(), 15u);
  for (size_t i = 0; i < 15; i++) {
    SCOPED_TRACE(i + 1);
    if (i % 3 == 1) {
      EXPECT_EQ(notes[i], "");
      EXPECT_TRUE(closeRel(cook[i], denseCook[i], 1e-8)) << cook[i] << " vs " << denseCook[i];
    } else {
      EXPECT_EQ(notes[i], "Not deleted (sparse MME)");
      EXPECT_TRUE(std::isnan(cook[i]));
    }
  }
}

}  // namespace norva_influence_sparse_test
