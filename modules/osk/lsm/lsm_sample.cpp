// LS-means and their differences summarised over a posterior sample of the
// parameters: each row's values over the complete draws give its mean,
// standard deviation, equal-tail limits and percentiles (on the mean and
// exponentiated scales when asked), and the draws of the set give the
// covariance and correlation of its LS-means.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "inference/osk_links.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

// Keeps the complete posterior draws of a statement and reduces linear combinations of them to
// summary statistics. sampleStart must run first: it loads the draws, creates the shared summary
// request and hangs both on sampleFile, where the other functions find them. sampleValues turns a
// coefficient row into one value per draw, and summarize reduces such values for sampleSummary,
// which fills the statement's OskLinear, and for sampleDiffRow, which fills a difference record.
// The table functions bind columns to those same OskLinear fields, and sampleEnd frees the summary
// and clears the pointers.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

const double kDefaultPercentiles[3] = {0.25, 0.5, 0.75};

OskLsmDraws* drawsOf(OskLsmStatement* st) { return static_cast<OskLsmDraws*>(st->sampleFile); }

// One summary of n values into the estimate, standard deviation, limits and
// percentiles given; 505/721 names what lost draws.
void summarize(OskContext* b, OskLsmStatement* st, const double* values, int64_t n, double* estimate, double* sd,
               double* lower, double* upper, double* percentiles, const char* what) {
  // All results are set to missing first, so an empty input or a summary that fails with a code
  // above 4 leaves missing values rather than those of the row before.
  OskLsmDraws* d = drawsOf(st);
  McmcSummary* r = d->summary;
  *estimate = *sd = qorMissing();
  // A null lower means that no limits are wanted, and upper is then not touched, so callers may
  // pass its address in either case.
  if (lower) *lower = *upper = qorMissing();
  for (int32_t i = 0; i < d->percentileCount && percentiles; i++) percentiles[i] = qorMissing();
  if (n <= 0) return;
  // The values are copied into the request's own draws, so they must not overlap that buffer and n
  // must not exceed the draw count it was set up for.
  std::memcpy(r->draws, values, 8 * (size_t)n);
  r->drawsGiven = n;
  if (zmcmsum(r) > 4) return;
  *estimate = r->stats->mean;
  *sd = r->stats->stddev;
  if (lower && r->percentiles->levelCount > 0) {
    *lower = r->percentiles->limits[0];
    *upper = r->percentiles->limits[1];
  }
  for (int32_t i = 0; i < d->percentileCount && percentiles; i++) percentiles[i] = r->percentiles->results[i];
  // With 1000 values given and 998 used, the message reports 2 lost draws under the name in what.
  if (r->drawsUsed < n) {
    xpmlog(505, 721, (int32_t)std::strlen(what), what, (long long)(n - r->drawsUsed));
    b->byWarning = 1;
  }
}

}  // namespace

namespace osklsm {

// Keeps one extreme draw from turning the mean of all draws into infinity: 800 gives DBL_MAX and
// -800 gives 0. The missing test comes first so that a missing value never reaches the
// comparisons.
double oskScaleExp(double x) {
  if (qorIsMissing(x)) return x;
  if (x > 709.782712893384) return DBL_MAX;
  if (x < -708.3964185) return 0;
  return std::exp(x);
}

// Allocates through take, so only the summary needs releasing in sampleEnd. The code relies on
// take returning zeroed storage, since count is incremented below without being set first.
int32_t sampleStart(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  OskStores* s = b->stores;
  const int32_t p = ms->levelizedModel->columnCount;
  // The capacity is at least 1, so the arrays never have length zero even when the sample has no
  // usable rows.
  const int64_t capacity = ms->usableSampleRows > 0 ? ms->usableSampleRows : 1;
  OskLsmDraws* d = static_cast<OskLsmDraws*>(take(b, st, sizeof(OskLsmDraws)));
  d->columns = p;
  d->values = static_cast<double*>(take(b, st, 8 * capacity * (p > 0 ? p : 1)));
  d->row = static_cast<double*>(take(b, st, 8 * (int64_t)(ms->parameterCount > p ? ms->parameterCount : p)));
  // Here i counts the draws fetched and count the draws kept. A skipped draw leaves no gap in
  // values, and reading stops when the capacity is reached or the fetch returns false.
  for (int64_t i = 0; d->count < capacity && s->sampleFetch(s->callbackData, i, d->row); i++) {
    if (wzmisn(d->row, p)) continue;  // a draw with a missing parameter serves no estimate
    std::memcpy(d->values + d->count * p, d->row, 8 * (size_t)p);
    d->count++;
  }
  d->buffer = static_cast<double*>(take(b, st, 8 * (d->count > 0 ? d->count : 1)));
  d->scaled = static_cast<double*>(take(b, st, 8 * (d->count > 0 ? d->count : 1)));
  const bool given = s->percentileCount > 0 && s->percentiles;
  d->percentileCount = given ? s->percentileCount : 3;
  d->percentileLevels = static_cast<double*>(take(b, st, 8 * (int64_t)d->percentileCount));
  std::memcpy(d->percentileLevels, given ? s->percentiles : kDefaultPercentiles, 8 * (size_t)d->percentileCount);
  // Sorted because addPercentileColumns takes the first and last levels as the ends of the range
  // it announces to the template.
  std::sort(d->percentileLevels, d->percentileLevels + d->percentileCount);
  // The summary request is given the address of this copy, which lives as long as the draws do.
  d->alpha = st->alpha;
  const int32_t rc =
      zmcmssc(&d->summary, d->buffer, d->count > 0 ? d->count : 1, 1, 0, 0, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 0,
              nullptr, 0, 1, d->percentileLevels, d->percentileCount, st->cl ? &d->alpha : nullptr, st->cl ? 1 : 0,
              5, 0, nullptr, 0, 0, 0, 0, 0, 0, NAN, NAN, 0);
  if (rc != 0 || !d->summary) return 11;
  // Set only after the summary exists, so a failed start leaves sampleFile as it was. It must also
  // come before sampleBind, which finds the draws through it.
  st->sampleFile = d;
  st->drawCount = d->count;
  auto array = [&]() { return static_cast<double*>(take(b, st, 8 * (int64_t)d->percentileCount)); };
  d->percentiles[0] = array();
  d->percentiles[1] = st->ilink ? array() : nullptr;
  d->percentiles[2] = st->exp ? array() : nullptr;
  d->percentiles[3] = st->oddsRatio ? array() : nullptr;
  sampleBind(st);
  // The percentiles of a difference follow its 24 fixed positions.
  const int32_t scales = 1 + (st->oddsRatio ? 1 : 0) + (st->exp ? 1 : 0);
  // With 3 percentiles and both the odds ratio and EXP asked for there are 3 scales, so 8 * 3 * 3
  // = 72 bytes follow the fixed part. sampleDiffRow fills them in the order estimate, odds ratio,
  // exponentiated.
  st->diffRowBytes = (int64_t)sizeof(LsmDiffRow) + 8 * (int64_t)d->percentileCount * scales;
  st->diffRow = static_cast<LsmDiffRow*>(take(b, st, st->diffRowBytes));
  return 0;
}

// Arrays of scales that were not asked for are null and are bound as null. Does nothing before
// sampleStart has succeeded or while the statement has no OskLinear.
void sampleBind(OskLsmStatement* st) {
  const OskLsmDraws* d = drawsOf(st);
  OskLinear* lin = st->linear;
  if (!d || !lin) return;
  lin->percentileCount = d->percentileCount;
  lin->percentiles = d->percentiles[0];
  lin->muPercentiles = d->percentiles[1];
  lin->expPercentiles = d->percentiles[2];
  lin->oddsPercentiles = d->percentiles[3];
}

// Can be called without a successful start, and a second call finds nothing to free. The
// percentile pointers of the OskLinear are cleared too, so nothing later reads them as results of
// a sample.
void sampleEnd(OskLsmStatement* st) {
  OskLsmDraws* d = drawsOf(st);
  if (d && d->summary) zmcmfre(d->summary);
  if (d) d->summary = nullptr;
  st->sampleFile = nullptr;
  OskLinear* lin = st->linear;
  if (!lin) return;
  lin->percentileCount = 0;
  lin->percentiles = lin->muPercentiles = lin->expPercentiles = lin->oddsPercentiles = nullptr;
}

// The row must have one coefficient per model column and out must have room for count values. Zero
// coefficients are skipped, which saves time on the sparse rows of class effects.
int64_t sampleValues(OskLsmStatement* st, const double* row, double* out) {
  const OskLsmDraws* d = drawsOf(st);
  const int32_t p = d->columns;
  for (int64_t k = 0; k < d->count; k++) {
    const double* draw = d->values + k * p;
    double v = 0;
    for (int32_t c = 0; c < p; c++)
      if (row[c] != 0) v += row[c] * draw[c];
    out[k] = v;
  }
  return d->count;
}

// The values must lie outside both the summary's draws and d->scaled: the inverse link pass
// overwrites scaled, and the EXP pass reads values again afterwards.
void sampleSummary(OskContext* b, OskLsmStatement* st, const double* values, int64_t n) {
  OskLsmDraws* d = drawsOf(st);
  OskLinear* lin = st->linear;
  const bool limits = st->cl != 0;
  lin->Alpha = limits ? st->alpha : qorMissing();
  summarize(b, st, values, n, &lin->Estimate, &lin->StdErr, limits ? &lin->Lower : nullptr, &lin->Upper,
            lin->percentiles, "estimates");
  if (st->ilink) {
    // For these two link codes the mean scale repeats the estimate, so its results are copied
    // instead of being summarised a second time.
    if (b->link == 1 || b->link == 0) {
      lin->Mu = lin->Estimate;
      lin->StdErrMu = lin->StdErr;
      lin->LowerMu = lin->Lower;
      lin->UpperMu = lin->Upper;
      for (int32_t i = 0; i < d->percentileCount; i++) lin->muPercentiles[i] = lin->percentiles[i];
    } else {
      for (int64_t k = 0; k < n; k++)
        d->scaled[k] = zlmutilMeanFromLink(b->link, values[k], b->linkPower, b->stores->tolerances[6]);
      summarize(b, st, d->scaled, n, &lin->Mu, &lin->StdErrMu, limits ? &lin->LowerMu : nullptr, &lin->UpperMu,
                lin->muPercentiles, "inversely linked estimates");
    }
  }
  // Every draw is transformed before the summary, because the mean of exponentials is not the
  // exponential of the mean: draws 0 and 2 give (1 + 7.39) / 2 = 4.19, while exp(1) is 2.72.
  if (st->exp) {
    for (int64_t k = 0; k < n; k++) d->scaled[k] = oskScaleExp(values[k]);
    summarize(b, st, d->scaled, n, &lin->ExpEstimate, &lin->StdErrExp, limits ? &lin->LowerExp : nullptr,
              &lin->UpperExp, lin->expPercentiles, "exponentiated estimates");
  }
}

// Works from centred products over the draws, held in v as one run of N values per LS-mean. A null
// nonEst means that every row is estimable.
void sampleCovariance(OskLsmStatement* st, const LMatrix* set, const int32_t* nonEst, double* out) {
  const OskLsmDraws* d = drawsOf(st);
  const int32_t n = set->rows, p = d->columns;
  const int64_t N = d->count;
  const int64_t packed = (int64_t)n * (n + 1) / 2;
  // With one draw or none there is no covariance to give.
  if (N <= 1) {
    for (int64_t k = 0; k < packed; k++) out[k] = qorMissing();
    return;
  }
  std::vector<double> v((size_t)N * (size_t)n), mean((size_t)n, 0.0);
  for (int32_t a = 0; a < n; a++) {
    sampleValues(const_cast<OskLsmStatement*>(st), set->values + (int64_t)a * p, &v[(size_t)a * N]);
    for (int64_t k = 0; k < N; k++) mean[(size_t)a] += v[(size_t)a * N + k];
    mean[(size_t)a] /= (double)N;
  }
  for (int32_t a = 0; a < n; a++)
    for (int32_t c = 0; c <= a; c++) {
      double s = 0;
      // A pair with a non-estimable member skips the sum and gets covariance 0, not missing.
      if (!(nonEst && (nonEst[a] || nonEst[c])))
        for (int64_t k = 0; k < N; k++)
          s += (v[(size_t)a * N + k] - mean[(size_t)a]) * (v[(size_t)c * N + k] - mean[(size_t)c]);
      // Packed lower triangle by rows: a = 2, c = 1 lands at 2 * 3 / 2 + 1 = 4.
      out[(int64_t)a * (a + 1) / 2 + c] = s / (double)N;
    }
}

void addSampleColumns(OskLsmStatement* st, OskTable* t, double* estimate, double* sd, double* alpha, double* lower,
                      double* upper, double* percentiles) {
  const OskLsmDraws* d = drawsOf(st);
  // Digits needed for the draw count: 500 gives 3 and 1000 gives 4. Adding 1 keeps the logarithm
  // defined when there are no draws.
  int32_t width = (int32_t)std::floor(std::log10((double)d->count + 1)) + 1;
  zosktblAddColumnL(t, &st->drawCount, 319, "N", width);
  zosktblAddColumnD(t, estimate, 112, "Estimate");
  zosktblAddColumnD(t, sd, 297, "StdErr");
  if (st->cl) {
    zosktblAddColumnD(t, alpha, 119, "Alpha");
    zosktblAddColumnD(t, lower, 295, "Lower");
    zosktblAddColumnD(t, upper, 296, "Upper");
  }
  addPercentileColumns(st, t, percentiles, "", "", "Quantile", "FirstQuant", "LastQuant");
}

// Adds one column per percentile level, bound to the matching element of values, so that array
// must stay in place until the table is written. The template learns the names of the first and
// last columns through the two dynamics.
void addPercentileColumns(OskLsmStatement* st, OskTable* t, double* values, const char* namePrefix,
                          const char* labelTail, const char* group, const char* firstDynamic,
                          const char* lastDynamic) {
  const OskLsmDraws* d = drawsOf(st);
  const int32_t q = d->percentileCount;
  std::string first;
  for (int32_t i = 0; i < q; i++) {
    const double v = 100 * d->percentileLevels[i];
    char number[40], suffix[3] = {0, 0, 0}, label[96], name[48];
    std::snprintf(number, sizeof number, "%.6g", v);
    zosktblSetSuffix(suffix, v);
    std::snprintf(label, sizeof label, "%s%s Percentile%s", number, suffix, labelTail);
    std::snprintf(name, sizeof name, "%sP%s", namePrefix, number);
    // Characters that %.6g can produce but a column name cannot hold become underscores: level
    // 0.025 prints as 2.5, and with the prefix Mu_ the name is Mu_P2_5.
    for (char* c = name; *c; c++)
      if (*c == '.' || *c == '-' || *c == '+') *c = '_';
    const int32_t labelLength = (int32_t)std::strlen(label);
    // The header is the number with its suffix: " Percentile" takes 11 characters, and the tail is
    // taken off as well.
    const int32_t header = labelLength - 11 - (int32_t)std::strlen(labelTail);
    if (i == 0) first = name;
    // The last of several columns is added by the Span call, which also carries the first column's
    // name. A single column has no last one, so only firstDynamic is set.
    if (i + 1 < q || q == 1) {
      zosktblAddColumnDG(t, &values[i], label, labelLength, 0, header, name, group);
      if (q == 1) zosktblAddDynamicSkey(t, firstDynamic, veptxt(first.c_str(), (int32_t)first.size()));
    } else {
      zosktblAddColumnDGSpan(t, &values[i], label, labelLength, 0, header, name, group, firstDynamic,
                             veptxt(first.c_str(), (int32_t)first.size()), lastDynamic);
    }
  }
}

// Needs the record allocated by sampleStart, whose tail has room for the percentiles of each
// requested scale.
void sampleDiffRow(OskContext* b, OskLsmStatement* st, const double* coefficients, LsmDiffRow* row) {
  OskLsmDraws* d = drawsOf(st);
  OskLinear* lin = st->linear;
  const int64_t n = sampleValues(st, coefficients, d->buffer + 0);
  // The summary reads its own buffer: keep the values apart from it.
  std::vector<double> values(d->buffer, d->buffer + n);
  double* percentiles = reinterpret_cast<double*>(row) + LSMD_FIXED;
  const int32_t q = d->percentileCount;
  const bool limits = st->cl != 0;
  summarize(b, st, values.data(), n, &row->v[LSMD_ESTIMATE], &row->v[LSMD_STDERR],
            limits ? &row->v[LSMD_LOWER] : nullptr, &row->v[LSMD_UPPER], percentiles, "estimates");
  row->v[LSMD_ALPHA] = limits ? st->alpha : qorMissing();
  // Index in the tail where the next scale's percentiles start. It moves on only if the odds ratio
  // block is written, so with 3 levels EXP starts at 6 after odds ratios and at 3 without them.
  int32_t next = q;
  if (st->oddsRatio || st->exp) {
    // The odds ratio and EXP results both come from these exponentiated draws, so they are
    // computed once.
    std::vector<double> scaled((size_t)n);
    for (int64_t k = 0; k < n; k++) scaled[(size_t)k] = oskScaleExp(values[(size_t)k]);
    if (st->oddsRatio) {
      summarize(b, st, scaled.data(), n, &row->v[LSMD_ODDS], &row->v[LSMD_ODDS_STDERR],
                limits ? &row->v[LSMD_ODDS_LOWER] : nullptr, &row->v[LSMD_ODDS_UPPER], percentiles + next,
                "exponentiated estimates");
      next += q;
    }
    if (st->exp)
      summarize(b, st, scaled.data(), n, &row->v[LSMD_EXP], &row->v[LSMD_EXP_STDERR],
                limits ? &row->v[LSMD_EXP_LOWER] : nullptr, &row->v[LSMD_EXP_UPPER], percentiles + next,
                "exponentiated estimates");
  }
  (void)lin;
}

}  // namespace osklsm

// Prints the row that the OskLinear holds now, so sampleSummary must have filled it first. The
// columns are bound by address, and the same name serves the table and the last part of its
// template path.
void EstimatesSampleTable(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  OskTable* t = stateTable(b);
  OskLinear* lin = st->linear;
  // LSMESTIMATE's rows are named and counted as its own table is.
  const bool lsme = st->stmtCode == OSK_LSM_LSMESTIMATE;
  const char* name = lsme ? "LSMEstimates" : "Estimates";
  zosktblSetUpTable(t, vepmsg(505, lsme ? 239 : st->nEst <= 1 ? 714 : 227), nullptr, 0, name, 0);
  zosktblAddColumnI(t, &ms->statementCounts[lsme ? 2 : 0], 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  if (lsme) zosktblAddColumnS(t, st->effectWidth, st->effect->name, 102, "Effect");
  zosktblAddColumnS(t, st->labelWidth, st->labelText, 256, "Label");
  addSampleColumns(st, t, &lin->Estimate, &lin->StdErr, &lin->Alpha, &lin->Lower, &lin->Upper, lin->percentiles);
  addSampleScaleColumns(st, t);
  addCovCorrColumns(st, t);
  zosktblInit(t);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt(name, (int32_t)std::strlen(name))));
}

namespace osklsm {

// The conditions match those under which sampleStart allocates the percentile arrays, so a null
// array is never given to addPercentileColumns.
void addSampleScaleColumns(OskLsmStatement* st, OskTable* t) {
  OskLinear* lin = st->linear;
  if (st->ilink) {
    zosktblAddColumnD(t, &lin->Mu, 117, "Mu");
    zosktblAddColumnD(t, &lin->StdErrMu, 298, "StdErrMu");
    if (st->cl) {
      zosktblAddColumnD(t, &lin->LowerMu, 293, "LowerMu");
      zosktblAddColumnD(t, &lin->UpperMu, 294, "UpperMu");
    }
    addPercentileColumns(st, t, lin->muPercentiles, "Mu_", " of Mean", "QuantileMu", "FirstQuantMu", "LastQuantMu");
  }
  if (st->exp) {
    zosktblAddColumnD(t, &lin->ExpEstimate, 284, "ExpEstimate");
    zosktblAddColumnD(t, &lin->StdErrExp, 299, "StdErrExp");
    if (st->cl) {
      zosktblAddColumnD(t, &lin->LowerExp, 291, "LowerExp");
      zosktblAddColumnD(t, &lin->UpperExp, 292, "UpperExp");
    }
    addPercentileColumns(st, t, lin->expPercentiles, "Exp_", " of Exponentiated", "QuantileExp", "FirstQuantExp",
                         "LastQuantExp");
  }
}

}  // namespace osklsm
