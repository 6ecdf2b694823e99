// The tables of the tests of the fixed effects: Tests1 to Tests3, one row
// per effect with its F (and chi-square) test from the inference record,
// and the Coef tables that show each effect's hypothesis, one row per
// parameter and one column per row of L.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "state/tvl_stages.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_tests.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "state/tvl_requests.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

const char* const kRoman[] = {"I", "II", "III"};
const double kCoefficientZero = 1e-8;

// The title of a table of type h into text: catalog 839 number with the
// Roman numeral (and the effect's name).
int32_t titleOf(char* text, int32_t size, int32_t number, int32_t h, const char* name) {
  // The name goes in as a length followed by its pointer; the numeral is picked by h - 1, so h
  // must be 1 to 3.
  const int64_t n = name ? xpmstr(text, size, 839, number, kRoman[h - 1], (int32_t)std::strlen(name), name)
                         : xpmstr(text, size, 839, number, kRoman[h - 1]);
  // A failed message gives an empty title, and a long one is held to size - 1: a count of 300 for
  // a 256-byte buffer returns 255.
  return (int32_t)std::min<int64_t>(n < 0 ? 0 : n, size - 1);
}

// The solution over every design column: the fit's, or the optimization
// vector spread over the estimable columns.
const double* fullSolution(TvlProcState* s, int64_t p) {
  // This pointer is borrowed from the state, while the vector built below is allocated. The caller
  // tells them apart by comparing with fixedSolution before it frees.
  if (s->fixedSolution) return s->fixedSolution;
  if (!s->curParms) return nullptr;
  // At least one element is requested because a null result would read as "no solution" in
  // testsTable.
  double* b = static_cast<double*>(tvlTableAlloc(s, 8 * std::max<int64_t>(p, 1)));
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  // The index at moves only on kept columns, since curParms holds no entry for the others. With
  // mask "101" and curParms {2, 5} the result is {2, 0, 5}; without a mask the values are copied
  // straight across.
  for (int64_t j = 0, at = 0; j < p; j++) b[j] = !mask || mask[j] != '0' ? s->curParms[at++] : 0;
  return b;
}

// The effect's name into the blank-filled buffer of the Effect column.
void putName(char* buffer, int32_t width, const char* name) {
  // Blanking the whole width first keeps the tail of a longer name in the previous row from
  // showing behind a shorter one. A name wider than the column is cut.
  std::memset(buffer, ' ', (size_t)width);
  const size_t n = name ? std::min(std::strlen(name), (size_t)width) : 0;
  if (n) std::memcpy(buffer, name, n);
}

// Builds one TestsN table through a single inference record. The columns are declared with the
// addresses of r's fields and of the effect buffer, so each pass of the loop sets the inputs, lets
// tvllif compute the test in place and then writes the row with tvltput. Both r and the buffers
// must therefore stay put until the table is closed.
void testsTable(TvlProcState* s, int32_t h) {
  TvlTestSet* set = s->testSet;
  TvlEffectDf* df = s->effectDf;
  LevelizeModel* m = s->levelizer.model;
  // A multinomial model is tested over its expanded columns.
  const bool multinomial = s->distCode == 14 && s->multinomialSolution && s->multinomialCov;
  if (!set || !df || !m || !set->type[h - 1] || !(multinomial ? s->multinomialCov : s->covB)) return;
  LMatrix** hyp = set->type[h - 1];
  const int32_t E = m->effectCount;
  const int64_t p = multinomial ? s->designColumns : s->xColumns;
  const bool chisq = s->requests && s->requests->chisq;
  const bool intercept = s->requests && s->requests->intercept;
  // One set of work buffers serves all effects, so it is sized for the hypothesis with the most
  // rows. Effects with 1, 3 and 2 rows give 3.
  int32_t rows = 1;
  for (int32_t e = 0; e < E; e++)
    if (hyp[e]) rows = std::max(rows, hyp[e]->rows);
  TvlInference r;
  tvllini(s, &r);
  r.solution = multinomial ? s->multinomialSolution : const_cast<double*>(fullSolution(s, p));
  if (multinomial) r.solutionCov = s->multinomialCov;
  if (!r.solution) return;
  r.estimatesOut = static_cast<double*>(tvlTableAlloc(s, 8 * (int64_t)rows));
  // The variance is a packed triangle: 3 rows need 3 * 4 / 2 = 6 doubles.
  r.varianceOut = static_cast<double*>(tvlTableAlloc(s, 8 * (int64_t)rows * (rows + 1) / 2));
  r.sweepWork = static_cast<double*>(tvlTableAlloc(s, 8 * 2 * (int64_t)std::max<int64_t>(rows, p)));
  const int32_t width = std::max(1, s->fixedNameWidth);
  char* effect = static_cast<char*>(tvlTableAlloc(s, width + 1));
  char title[256];
  const int32_t length = titleOf(title, sizeof title, 481, h, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "Tests%d", h);
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, title, length, name, -1);
  tvltas(b, width, effect, 236, "Effect");
  tvltad(b, &r.numDf, 483, "NumDF");
  tvltad(b, &r.denDf, 482, "DenDF");
  if (chisq) tvltad(b, &r.chiSq, 484, "ChiSq");
  tvltad(b, &r.statistic, 485, "FValue");
  if (chisq) tvltad(b, &r.probChiSq, 486, "ProbChiSq");
  tvltad(b, &r.probStatistic, 487, "ProbF");
  tvltsvi(b, "printeffect", 1);
  tvltini(b);
  char path[64];
  std::snprintf(path, sizeof path, "Anvo.Tarnvel.%s", name);
  tvltout(b, path);
  const bool perTest = s->ddfMethod >= 4;
  for (int32_t e = 0; e < E; e++) {
    const LevelizeEffect& x = m->effects[e];
    if (tvlIsInterceptEffect(&x) && !intercept) continue;
    LMatrix* L = hyp[e];
    if (!L) continue;
    putName(effect, width, x.name);
    r.rowCount = L->rows;
    r.lRows = L->values;
    r.numDf = L->rows;
    r.denDf = df->denDf[e];
    r.tMode = r.zMode = 0;
    r.chiSqRequested = chisq;
    r.fScale = 0;
    const bool marked = std::isnan(df->approxMarker[e]);
    // A NaN marker means that the df of this effect is still to be computed. With ddfMethod 4 it
    // selects method 2 and with 5 or more method 1; a marker that holds a number selects 0, and
    // the stored denDf is used as it is.
    r.dfMethod = perTest && marked ? (s->ddfMethod >= 5 ? 1 : 2) : 0;
    // The df of a test computed per test needs the df-support record; the
    // placeholder 0 is never shown or used.
    const bool unavailable = r.dfMethod != 0 && !tvlKrSatReady(s);
    if (unavailable) {
      tvlStageNotAvailable(s, "Satterthwaite and Kenward-Roger degrees of freedom");
      r.dfMethod = 0;
      r.denDf = qorMissing();
    }
    tvllif(&r);
    // The df and the p-value are set to missing again after tvllif has run, while the marker in df
    // keeps its NaN, so the effect still counts as not computed.
    if (unavailable) {
      r.denDf = r.probStatistic = qorMissing();
    } else if (r.dfMethod != 0) {
      // The computed df goes back into the shared record, and overwriting the NaN marker makes a
      // later pass over this effect reuse it instead of computing it again.
      df->denDf[e] = r.denDf;
      df->approxMarker[e] = r.denDf;
    }
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(effect);
  tvlTableFree(r.sweepWork);
  tvlTableFree(r.varianceOut);
  tvlTableFree(r.estimatesOut);
  // Only a vector that fullSolution allocated is freed; the fit's solution and the multinomial one
  // belong to the state.
  if (r.solution != s->fixedSolution && !multinomial) tvlTableFree(r.solution);
}

// Writes a separate Coef table for each effect that has a hypothesis, because the number of Row
// columns follows the rows of that effect's L.
void coefTables(TvlProcState* s, int32_t h) {
  TvlTestSet* set = s->testSet;
  LevelizeModel* m = s->levelizer.model;
  if (!set || !m || !set->type[h - 1]) return;
  LMatrix** hyp = set->type[h - 1];
  // A multinomial model's hypotheses are over its expanded columns.
  const int64_t p = s->distCode == 14 ? tvlParameterCount(s) : s->xColumns;
  const bool intercept = s->requests && s->requests->intercept;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    // The effect without any variables is the intercept; it is looked for only in first place and
    // shown only on request.
    if (e == 0 && x.contCount == 0 && x.classCount == 0 && x.eftCount == 0 && !intercept) continue;
    LMatrix* L = hyp[e];
    if (!L) continue;
    // The count lives in the state and is not reset here, so the LMatrix numbers run on from one
    // call to the next. The column reads the local copy.
    s->coefTableCount++;
    int32_t counter = s->coefTableCount;
    const int32_t n = L->rows;
    // Each element of row backs one Row column, so the buffer is refilled for every parameter and
    // freed only after the table is closed.
    double* row = static_cast<double*>(tvlTableAlloc(s, 8 * (int64_t)std::max(n, 1)));
    char title[256];
    const int32_t length = titleOf(title, sizeof title, 466, h, x.name);
    TvlTableBuilder* b = tvlMainBuilder(s);
    tvltsu(b, title, length, "Coef", -1);
    tvltai(b, &counter, 467, "LMatrix");
    tvlParmNameColumns(s, b);
    TvlParameterWalk names;
    names.define(s, b);
    for (int32_t k = 0; k < n; k++) {
      char column[24];
      std::snprintf(column, sizeof column, "Row%d", k + 1);
      tvltadg(b, &row[k], nullptr, 468, k + 1, column, "Row");
    }
    tvltsvi(b, "printeffect", 1);
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.Coef");
    for (int64_t j = 0; j < p; j++) {
      names.to(s, j);
      for (int32_t k = 0; k < n; k++) {
        // L is stored row by row with p values each, and the table shows it transposed. With p =
        // 5, row k = 1 and parameter j = 2 sit at element 7.
        const double v = L->values[(int64_t)k * p + j];
        // Rounding residue is shown as a plain 0: -3e-12 becomes 0 while 2e-8 stays. Only the
        // printed value changes, not L.
        row[k] = std::fabs(v) < kCoefficientZero ? 0 : v;
      }
      tvltput(b);
    }
    tvltcls(b);
    names.release();
    tvlTableFree(row);
  }
}

}  // namespace

// Codes 18 to 20 give the tests of types 1 to 3 and codes 21 to 23 the Coef tables of the same
// types, so 20 is Tests3 and 21 is Coef for type 1. Other codes do nothing.
extern "C" void tvloutt(TvlProcState* s, int32_t code) {
  if (code < 18 || code > 23) return;
  // Names are measured before a table is built; testsTable takes the width of its Effect column
  // from fixedNameWidth.
  if (!s->namesMeasured) tvlnamx(s);
  if (code <= 20) testsTable(s, code - 17);
  else coefTables(s, code - 20);
}
