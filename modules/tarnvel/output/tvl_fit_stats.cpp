// The FitStatistics and CondFitStatistics tables: the objective, the
// information criteria and the Pearson statistics of the fit, one value
// column, or one column per distribution group and an overall column.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/tvl_stages.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "state/tvl_requests.h"
#include "qor/services.h"
#include "state/tvl_fit_statistics.h"
#include "state/tvl_state.h"

namespace {

// Codes 1 and 11 are the ones GetDistLabel calls GAUSS and LOGNORMAL. A program that assigns the
// variance takes the model out of this class even with link code 1.
bool linearModel(const TvlProcState* s) {
  return (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 &&
         !(s->userProgramFlags && s->userProgramFlags->assignsVariance);
}

// Chooses the pseudo-likelihood labels. A linear model fitted by the PL method keeps the ordinary
// labels, since the first test settles it.
bool pseudoRows(const TvlProcState* s) {
  if (linearModel(s)) return false;
  return s->method == TVL_METHOD_PL || (s->method == TVL_METHOD_NONE && s->distCode == 17);
}

// Distribution code 14 and the two integral methods have no Pearson rows here. Without a fit
// method they also need a variance function.
bool pearsonRows(const TvlProcState* s) {
  if (s->distCode == 14 || s->method == TVL_METHOD_QUAD || s->method == TVL_METHOD_LAPLACE) return false;
  return s->method != TVL_METHOD_NONE || s->varianceFunction;
}

bool missing(double x) { return std::isnan(x); }

double scaled(double x, double factor) { return missing(x) ? tvlMissingValue : x * factor; }

// value / d, missing unless both are usable and d is positive.
double perDf(double value, double d) { return missing(value) || !(d > 0) ? tvlMissingValue : value / d; }

// The value columns: one, or one per group and the overall record.
struct Columns {
  // The value columns are bound to the addresses of values[0] to values[count - 1], so the array
  // must be allocated before defineColumns and kept until the table is closed.
  int32_t count;
  bool perGroup;
  double* values;
};

// With perGroup the last column is the overall one and takes its heading from message 282; the
// others are headed by the group name. GetDistLabel supplies a further name for each column from
// the record's distribution code.
void defineColumns(TvlProcState* s, TvlTableBuilder* b, Columns* c) {
  if (!c->perGroup) {
    tvltadg(b, &c->values[0], nullptr, 182, 0, "Value", "Value");
    return;
  }
  for (int32_t i = 0; i < c->count; i++) {
    const TvlFitStatistics& g = s->fitStatistics[i];
    char name[32];
    GetDistLabel(g.distCode, name, s->tDf);
    const bool last = i + 1 == c->count;
    if (last) {
      tvltadg(b, &c->values[i], nullptr, 282, 0, name, "Value");
    } else {
      // The name is cut to the scratch length when that is positive, then to 255 characters so
      // that the terminating zero fits in label. A negative length becomes 0.
      const int32_t n = std::min(g.nameLength, s->scratchLength > 0 ? s->scratchLength : g.nameLength);
      char label[256];
      const int32_t k = std::max(0, std::min<int32_t>(n, (int32_t)sizeof label - 1));
      std::memcpy(label, g.name ? g.name : "", (size_t)k);
      label[k] = 0;
      tvltadg(b, &c->values[i], label, k > 0 ? k : 0, 0, name, "Value");
    }
  }
}

// The records behind the value columns.
const TvlFitStatistics& record(const TvlProcState* s, const Columns& c, int32_t i) {
  // One column of several groups shows the overall record after them.
  if (!c.perGroup) return s->fitStatistics[s->rowDist && s->fitStatisticsCount > 1 ? s->fitStatisticsCount : 0];
  // With three groups, records 0 to 2 belong to the groups and record 3 is the overall one, which
  // is why the column count is fitStatisticsCount + 1.
  return s->fitStatistics[i];
}

// The values must already be in the column array; this sets the label text and emits the row.
void putRow(TvlTableBuilder* b, TvlText* descr, int32_t label) {
  descr->clear();
  descr->message(label);
  tvltput(b);
}

}  // namespace

extern "C" {

// Writes the label into buffer, which must hold at least 30 characters, and returns its length.
// Codes outside 1 to 13 give "Overall".
int32_t GetDistLabel(int32_t code, char* buffer, double tDf) {
  static const char* const names[] = {"GAUSS", "POISSON", "BINOMIAL", "BINARY", "GAMMA", "INVGAUSS",
                                      "NEGBIN", "GEOMETRIC", "EXPONENTIAL", nullptr, "LOGNORMAL", "BETA",
                                      "WEIBULL"};
  int64_t n;
  // Code 10 has to be handled first, because its entry in names is a null pointer.
  if (code == 10) n = xpsstr(buffer, 30, "TDISTRIB_%-8g", tDf);
  else if (code >= 1 && code <= 13) n = xpsstr(buffer, 30, "%s", names[code - 1]);
  else n = xpsstr(buffer, 30, "Overall");
  // The returned count is held within 0 to 29, so the terminating zero stays inside the 30
  // characters even if formatting fails or reports a longer text.
  n = std::max<int64_t>(0, std::min<int64_t>(n, 29));
  buffer[n] = 0;
  return (int32_t)n;
}

// Settles the labels and the column layout, measures, allocates, defines the table, and then fills
// the value array anew before each row. The order of rows is the objective, five criteria, the
// Pearson statistic and its ratio to the degrees of freedom.
void PrintFitStats(TvlProcState* s) {
  if (!s->fitStatistics) return;
  const bool pseudo = pseudoRows(s), pearson = pearsonRows(s);
  const int32_t method = s->method;
  Columns c{1, false, nullptr};
  // One column per group is used only when no fit method applies; other fits with several groups
  // show the overall record alone, chosen in record().
  if (method == TVL_METHOD_NONE && s->rowDist && s->fitStatisticsCount > 1) {
    c.count = s->fitStatisticsCount + 1;
    c.perGroup = true;
  }
  // The labels of the rows.
  int32_t objective;
  if (pseudo) objective = method == TVL_METHOD_NONE ? 270 : s->reml ? 284 : 283;
  else if (method == TVL_METHOD_COMPOSITE) objective = 269;
  else objective = linearModel(s) && s->reml ? 272 : 271;
  const bool criteria = s->likelihoodKind != 1 && method != TVL_METHOD_COMPOSITE;
  // The five criteria have consecutive message numbers, so the first number is enough: with 275
  // the rows use 275 to 279.
  const int32_t firstCriterion = !pseudo ? 275 : s->pseudoLabels ? 292 : 287;
  // The label of the ratio row is the next message number, 425 or 281.
  const int32_t pearsonLabel = method == TVL_METHOD_PL ? 424 : 280;
  // The width counts every label of the form, also those of rows not shown.
  int32_t widths[16];
  // The fullest case uses 14 of the 16 entries: the objective, two sets of five, one REML text and
  // the two Pearson labels.
  int32_t n = 0;
  widths[n++] = objective;
  auto addFive = [&](int32_t first) {
    for (int32_t k = 0; k < 5; k++) widths[n++] = first + k;
  };
  if (pseudo && method == TVL_METHOD_PL && s->likelihoodKind != 1) {
    addFive(287);
    if (s->reml) widths[n++] = 427;
  } else if (pseudo && method != TVL_METHOD_PL) {
    addFive(292);
  } else if (!pseudo && method != TVL_METHOD_COMPOSITE) {
    addFive(275);
    if (s->reml) widths[n++] = 426;
  }
  if (pseudo && s->pseudoLabels && criteria) addFive(292);
  if (pearson) {
    widths[n++] = pearsonLabel;
    widths[n++] = pearsonLabel + 1;
  }
  const int32_t width = tvlWidestMessage(widths, n, s->scratchLength);
  char* descr = static_cast<char*>(tvlTableAlloc(s, width));
  c.values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * c.count));
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 267, "FitStatistics", 0);
  tvltas(b, width, descr, 181, "Descr");
  defineColumns(s, b, &c);
  tvltsvi(b, "prtheader", c.perGroup ? 1 : 0);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.FitStatistics");
  TvlText d{descr, width, 0};
  // An unset factor of 0 counts as 1, so the values are not wiped out.
  const double factor = s->objectiveFactor != 0 ? s->objectiveFactor : 1;
  for (int32_t i = 0; i < c.count; i++) c.values[i] = scaled(record(s, c, i).objective, factor);
  putRow(b, &d, objective);
  if (criteria)
    for (int32_t k = 0; k < 5; k++) {
      for (int32_t i = 0; i < c.count; i++) c.values[i] = scaled(record(s, c, i).criteria[k], factor);
      putRow(b, &d, firstCriterion + k);
    }
  if (pearson) {
    for (int32_t i = 0; i < c.count; i++) c.values[i] = record(s, c, i).pearson;
    putRow(b, &d, pearsonLabel);
    for (int32_t i = 0; i < c.count; i++) {
      const TvlFitStatistics& r = record(s, c, i);
      // For example, a denominator of 96 and a group holding 30 of 100 frequencies give 28.8, so a
      // Pearson statistic of 36 shows as 1.25. A denominator of 0 makes the ratio missing through
      // perDf.
      double denominator = s->scaleDenominator;
      // Without random effects a group's share of the frequencies scales it.
      if (method == TVL_METHOD_NONE && c.perGroup)
        denominator = s->usedFreqSum > 0 ? denominator * (r.freqSum / s->usedFreqSum) : 0;
      c.values[i] = perDf(r.pearson, denominator);
    }
    putRow(b, &d, pearsonLabel + 1);
  }
  // The footnote of pseudo-likelihood fits.
  if (method == TVL_METHOD_PL && s->nameText && s->scratchLength > 1) {
    // The texts share the name buffer of the state, with its last character held back. The REML
    // sentence comes first, followed by a blank as separator.
    TvlText f{s->nameText, s->scratchLength - 1, 0};
    f.clear();
    if (s->likelihoodKind == 2 && s->reml) {
      f.message(428);
      f.add(" ");
    }
    if (s->likelihoodKind != 1 && !linearModel(s)) f.message(429);
    if (f.length > 0) tvltds(b, "Footnote", f.buffer, f.length);
  }
  tvltcls(b);
  tvlTableFree(c.values);
  tvlTableFree(descr);
}

// Prints up to three rows: the conditional objective, the conditional Pearson statistic and its
// ratio to the degrees of freedom. The steps follow PrintFitStats, but the choice of columns does
// not depend on the method.
void PrintCFitStats(TvlProcState* s) {
  if (!s->fitStatistics) return;
  const bool pearson =
      !(s->distCode == 14 || (s->userProgramFlags && s->userProgramFlags->referencesVarianceOnly && !s->varianceFunction));
  Columns c{1, false, nullptr};
  if (s->rowDist) {
    // With a single record perGroup is still set, so its one column is headed as the overall one,
    // and record() reads entry 0.
    c.count = s->fitStatisticsCount > 1 ? s->fitStatisticsCount + 1 : 1;
    c.perGroup = true;
  }
  const TvlResponseInfo* info = s->responseInfo;
  const int32_t nameLength = info ? info->nameLength : 0;
  // The response name is inserted into message 882, so the width is the catalog length less 3 plus
  // the name: 20 and a name of 5 give 22.
  int32_t width = tvlMessageLength(882) - 3 + nameLength;
  if (pearson) width = std::max({width, tvlMessageLength(280), tvlMessageLength(281)});
  // The width is at least 1, so the buffer and the text column are never empty.
  width = std::max(1, s->scratchLength > 0 ? std::min(width, s->scratchLength) : width);
  char* descr = static_cast<char*>(tvlTableAlloc(s, width));
  c.values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * c.count));
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, s->fitStatisticsCount <= 1 ? 880 : 881, "CondFitStatistics", 0);
  tvltas(b, width, descr, 181, "Descr");
  defineColumns(s, b, &c);
  tvltsvi(b, "prtheader", c.count > 1 ? 1 : 0);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.FitStatistics");
  TvlText d{descr, width, 0};
  const double factor = s->objectiveFactor != 0 ? s->objectiveFactor : 1;
  for (int32_t i = 0; i < c.count; i++) c.values[i] = scaled(record(s, c, i).condObjective, factor);
  d.clear();
  d.messageNameArg(882, nameLength, info ? info->name : "");
  tvltput(b);
  if (pearson) {
    for (int32_t i = 0; i < c.count; i++) c.values[i] = record(s, c, i).condPearson;
    putRow(b, &d, 280);
    // The Laplace and quadrature methods scale the denominator by the record's share of the
    // frequencies, even in a single column; the other methods use it whole.
    const bool share = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
    for (int32_t i = 0; i < c.count; i++) {
      const TvlFitStatistics& r = record(s, c, i);
      double denominator = s->scaleDenominator;
      if (share) denominator = s->usedFreqSum > 0 ? denominator * (r.freqSum / s->usedFreqSum) : 0;
      c.values[i] = perDf(r.condPearson, denominator);
    }
    putRow(b, &d, 281);
  }
  tvltcls(b);
  tvlTableFree(c.values);
  tvlTableFree(descr);
}

}  // extern "C"
