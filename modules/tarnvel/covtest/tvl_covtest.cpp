// The COVTEST statements of a BY group: each statement's restricted sets are
// validated, refitted (or evaluated when nothing is left free) and compared
// with the full fit in the Covtests table; the fitted state is put back
// after every set.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "state/tvl_cov_codes.h"
#include "covtest/tvl_covtest.h"
#include "covtest/tvl_covtest_sets.h"
#include "fit/tvl_callbacks.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_lap_pl_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_loader.h"
#include "tables/tvl_builder_setup.h"
#include "params/tvl_transforms.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "state/tvl_dist_table.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

extern "C" int32_t tvloptr(TvlProcState* state, int32_t method, int32_t keep);

namespace {

const double kBig = std::numeric_limits<double>::max();
const double kBoundTol = 1.110223024625157e-12;

// The grammar's test codes as the test kinds: 1 data set, 2 G and residual
// covariances, 3 G off-diagonals, 4 values, 5 homogeneity, 6 start, 7
// general, 8 residual covariances, 9 G.
int32_t kindOf(const TvlCovTest* t) {
  static const int32_t kMap[10] = {0, 2, 3, 8, 9, 5, 6, 1, 4, 7};
  return t->test >= 0 && t->test <= 9 ? kMap[t->test] : 0;
}

int32_t rowLabelId(int32_t kind) {
  switch (kind) {
    case 2: return 837;
    case 3: return 838;
    case 4: return 839;
    case 7: return 846;
    case 8: return 847;
    case 5: return 836;
    case 6: return 1343;  // 840 is taken
    case 9: return 848;
    default: return 0;
  }
}

// The model needs no linearization (the tables' test).
bool linearModel(const TvlProcState* s) {
  return (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 &&
         !(s->userProgramFlags && s->userProgramFlags->assignsVariance);
}

bool marginal(const TvlProcState* s) { return s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD; }


struct CovRun {
  TvlProcState* s;
  bool estimateColumns;
  int32_t n, c, offset;
  double full, tol;
  int16_t warnedScale;
  TvlCovSnapshot snap;
};

// Validation of a set against the fitted bounds: values within the tolerance
// of a bound move onto it; values outside reject the set (every violation is
// logged).
bool checkSet(CovRun& run, CovSet* set, int32_t kind, std::vector<int16_t>* atBound) {
  TvlProcState* s = run.s;
  const TvlParmBlock* pb = s->parmBlock;
  const int32_t scaleIndex = s->scaleHandling == 2 && s->profiledParmCount > 0 ? run.c : -1;
  if (scaleIndex >= 0 && kind != 6 && set->held[(size_t)scaleIndex]) {
    if (!run.warnedScale) xpmlog(839, 727);
    run.warnedScale = 1;
    return false;
  }
  // A parameter in units of the profiled scale cannot keep a nonzero value
  // while the scale moves (the refit would hold value / scale, and report a
  // test of other values), with or without R-side statements.
  if (s->scaleHandling == 2 && kind != 6 && kind != 7) {
    const TvlCovParm* p = s->covParmList;
    for (int32_t i = 0; i < run.c && p; i++, p = p->next)
      if (set->held[(size_t)i] && p->scaleKind != 0 && set->values[(size_t)i] != 0) {
        xpmlog(839, 731);
        return false;
      }
  }
  if (s->holdCount && s->covParmMask)
    for (int32_t i = 0; i < run.c; i++)
      if (set->held[(size_t)i] && s->covParmMask[i] == '0') {
        xpmlog(839, 730);
        return false;
      }
  bool ok = true;
  atBound->assign((size_t)run.n, 0);
  for (int32_t i = 0; i < run.c && pb && run.offset + i < pb->parmCount; i++) {
    double& v = set->values[(size_t)i];
    const double lo = pb->lower[run.offset + i], up = pb->upper[run.offset + i];
    if (lo > -kBig) {
      if (std::fabs(v - lo) <= run.tol) {
        v = lo;
        (*atBound)[(size_t)i] = 1;
      } else if (v < lo - run.tol) {
        xpmlog(839, 728, (int64_t)i + 1, lo);
        ok = false;
      }
    }
    if (up < kBig) {
      if (std::fabs(v - up) <= run.tol) {
        v = up;
        (*atBound)[(size_t)i] = 1;
      } else if (v > up + run.tol) {
        xpmlog(839, 729, (int64_t)i + 1, up);
        ok = false;
      }
    }
  }
  return ok;
}

// Every G-side structure a variance component (VC, or UN, TOEP, CHOL of
// dimension 1).
bool varianceComponentsOnly(const TvlProcState* s) {
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect* r = &s->randomRecords[i];
    if (r->side != 0) continue;
    const int32_t code = r->structure;
    const bool one = r->dim <= 1;
    if (code != TVL_COV_VC && !((code == TVL_COV_UN || code == TVL_COV_TOEP || code == TVL_COV_CHOL) && one))
      return false;
  }
  return true;
}

bool groupEffects(const TvlProcState* s) {
  for (int32_t i = 0; i < s->randomRecordCount; i++)
    if (s->randomRecords[i].groupIndex >= 0) return true;
  return false;
}

// The covariance structures of the model: one per RANDOM statement.
int32_t covarianceStructures(const TvlProcState* s) {
  int32_t n = 0;
  for (int32_t i = 0; i < s->randomRecordCount; i++)
    if (s->randomRecords[i].lastOfStatement && !s->randomRecords[i].implicitResidual) n++;
  return n;
}

// A generalized logit's reference-category block (GROUP= the response)
// keeps the value the fit held it at: no observation informs it, so a set
// neither holds it nor tests it.
void keepReferenceBlock(TvlProcState* s, CovSet* set) {
  if (s->distCode != 14) return;
  for (int32_t i = 0; i < (int32_t)s->covParmCount && i < (int32_t)set->held.size(); i++)
    if (tvlLapReferenceBlockParm(s, i)) {
      set->held[(size_t)i] = 0;
      set->values[(size_t)i] = s->covParmVector[i];
    }
}

// theta := the set, into the point; the held parameters fixed by equal bounds.
void setParms(CovRun& run, const CovSet& set) {
  TvlProcState* s = run.s;
  TvlParmBlock* pb = s->parmBlock;
  for (int32_t i = 0; i < run.c; i++) s->covParmVector[i] = set.values[(size_t)i];
  for (int32_t i = 0; i < run.c && run.offset + i < pb->parmCount; i++) {
    pb->point[run.offset + i] = set.values[(size_t)i];
    if (set.held[(size_t)i] && !s->covTestConstraints) {
      pb->lower[run.offset + i] = pb->upper[run.offset + i] = set.values[(size_t)i];
      if (s->covParmMask) s->covParmMask[i] = '0';
    }
  }
}

// The statement's MAXITER=, or -1 when it gives none.
int32_t refitMaxIter(const TvlCovTest* t) {
  return t && t->maxIterGiven && t->maxIter >= 0 ? (int32_t)std::min(t->maxIter, 2147483647.0) : -1;
}

// The statement's MAXITER= for the refit the next set-up prepares.
void refitLimit(TvlProcState* s, const TvlCovTest* t) {
  const int32_t limit = refitMaxIter(t);
  s->covTestMaxIterGiven = limit >= 0 ? 1 : 0;
  s->covTestMaxIter = limit >= 0 ? limit : 0;
}

// Laplace and quadrature with every covariance parameter held at 0: the
// random effects vanish and the restricted model is the fit without them,
// refitted over the fixed effects in a parameter block of its own, within
// the statement's MAXITER= (a refit that reaches it leaves the row empty).
// The bridge is set up for the marginal fit again afterwards.
double fitWithoutRandomEffects(CovRun& run, const TvlCovTest* t, int32_t* note) {
  TvlProcState* s = run.s;
  TvlParmBlock* marginalBlock = s->parmBlock;
  // The fixed effects, then the scale parameters of the distribution (the
  // fit without random effects optimizes them behind the fixed effects).
  // A multinomial response: its thresholds' or categories' parameters.
  const bool multinomial = s->distCode == 14;
  const int32_t scales = s->distTable && !multinomial ? s->distTable->scaleParameterCount : 0;
  const int32_t n = multinomial ? std::max(0, tvlLapMultinomialCount(s)) : s->rank + scales;
  std::vector<double> point((size_t)n + 1), lower((size_t)n + 1, -kBig), upper((size_t)n + 1, kBig),
      gradient((size_t)n + 1), previous((size_t)n + 1), hessian((size_t)n * (n + 1) / 2 + 1);
  for (int32_t i = 0; i < s->rank && i < marginalBlock->parmCount; i++) point[(size_t)i] = marginalBlock->point[i];
  if (multinomial) tvlLapMultinomialFixedPoint(s, marginalBlock->point, point.data());
  for (int32_t j = 0; j < scales; j++) {
    const int64_t at = s->rank + s->covParmCount + j;
    point[(size_t)(s->rank + j)] = s->scaleOptimized && at < marginalBlock->parmCount ? marginalBlock->point[at] : 1.0;
  }
  TvlParmBlock own{};
  own.parmCount = n;
  own.point = point.data();
  own.lower = lower.data();
  own.upper = upper.data();
  own.gradient = gradient.data();
  own.prevGradient = previous.data();
  own.hessian = hessian.data();
  s->parmBlock = &own;
  double objective = qorMissing();
  refitLimit(s, t);
  int32_t rc = tvloptr(s, -1, 1);
  s->covTestMaxIterGiven = 0;
  if (rc == 0) {
    rc = s->nloOps && s->nloOps->slot[1] && s->nloBridge ? s->nloOps->slot[1](s->nloBridge) : -10;
    if ((rc >= 0 || rc == -5) && !qorIsMissing(own.objective) && own.objective < kTvlFailedObjective)
      objective = 2 * own.objective;
  }
  s->parmBlock = marginalBlock;
  s->fixedFitEval = 0;
  tvloptr(s, s->method, 1);
  if (qorIsMissing(objective)) *note = TVL_CT_NOTE_BLANK;
  return objective;
}

// The objective of the restricted model: an evaluation when nothing is left
// free, else a refit. Missing when the refit fails (the note goes blank).
double restrictedObjective(CovRun& run, const TvlCovTest* t, const CovSet& set, int32_t df, const char* label,
                           int32_t* note) {
  TvlProcState* s = run.s;
  TvlParmBlock* pb = s->parmBlock;
  if (df == 0) return run.full;
  setParms(run, set);
  if (!s->fixedInPoint && df == run.c && !s->covTestConstraints) {
    if (!s->nloBridge || tvlobj(s->nloBridge) != 0 || qorIsMissing(pb->objective)) {
      *note = TVL_CT_NOTE_BLANK;
      return qorMissing();
    }
    return pb->objective;
  }
  bool allZero = true;
  for (int32_t i = 0; i < run.c; i++)
    if (set.values[(size_t)i] != 0) allZero = false;
  if (marginal(s) && df == run.c && allZero && !s->covTestConstraints) return fitWithoutRandomEffects(run, t, note);
  // A multinomial pseudo-likelihood fit refits its last pseudo-model itself.
  const bool multinomialPl = s->method == TVL_METHOD_PL && s->distCode == 14;
  refitLimit(s, t);
  const int32_t setUp = multinomialPl ? 0 : tvloptr(s, s->method, 1);
  s->covTestMaxIterGiven = 0;
  if (setUp != 0) {
    *note = TVL_CT_NOTE_BLANK;
    return qorMissing();
  }
  bool gZero = true;
  for (const TvlCovParm* p = s->covParmList; p; p = p->next)
    if (p->ordinal < run.c && !tvlCovResidualSide(p) && set.values[(size_t)p->ordinal] != 0) gZero = false;
  if (marginal(s) && gZero && s->ebeSolutions) std::fill(s->ebeSolutions, s->ebeSolutions + s->reNumTotal, 0.0);
  // tvloptr keeps the block: the point still holds the set. RESTART starts
  // the free parameters from the fit's starting values.
  setParms(run, set);
  if (t->restart && s->covTestStart) {
    const TvlCovParm* p = s->covParmList;
    for (int32_t i = 0; i < run.c && run.offset + i < pb->parmCount; i++, p = p ? p->next : nullptr) {
      if (set.held[(size_t)i]) continue;
      double v = s->covTestStart[i];
      const int32_t k = p ? p->scaleKind : 0;
      const double s0 = s->scaleHandling == 2 ? s->covTestStart[s->covParmCount + s->profiledParmCount] : 1.0;
      if (k && s->profiledForm && s->currentScale > 0) v *= k == 1 ? s0 / s->currentScale : std::sqrt(s0 / s->currentScale);
      pb->point[run.offset + i] = s->covParmVector[i] = v;
    }
  }
  if (multinomialPl) {
    double* theta = pb->point + run.offset;
    double objective = qorMissing();
    const CovTestConstraints* k = s->covTestConstraints;
    // MAXITER= bounds the refit as it bounds the other methods' refits: a
    // refit that ends on it leaves the row empty, without a message.
    const int32_t limit = refitMaxIter(t);
    const int32_t refit =
        tvlMultinomialPlRefit(s, theta, s->covParmMask, pb->lower + run.offset, pb->upper + run.offset, &objective,
                              k ? k->rows.data() + run.offset : nullptr, k ? k->count : 0, k ? k->stride : 0, limit);
    if (refit != 0) {
      if (refit != 8) xpmlog(839, 358);
      *note = TVL_CT_NOTE_BLANK;
      return qorMissing();
    }
    std::copy(theta, theta + run.c, s->covParmVector);
    pb->objective = objective;
  }
  const int32_t rc = multinomialPl ? 0 : tvlCovRefitRun(s);
  if (rc < 0 && rc != -5) {
    if (!(rc == -8 && t->maxIterGiven)) {
      if (rc == -32) xpmlog(839, 358);
      else if (rc == -10000000) xpmlog(839, 359);
      else if (rc >= -11) {
        char text[256];
        const int64_t m = std::min<int64_t>(xpmstr(text, sizeof text, 839, 361 - rc), (int64_t)sizeof text - 1);
        text[std::max<int64_t>(m, 0)] = 0;
        xpmlog(839, 361, text);
      }
    }
    *note = TVL_CT_NOTE_BLANK;
    return qorMissing();
  }
  // A free parameter that ended on a bound it did not start at.
  for (int32_t i = 0; i < run.c && run.offset + i < pb->parmCount; i++) {
    if (set.held[(size_t)i]) continue;
    const double x = pb->point[run.offset + i], lo = pb->lower[run.offset + i], up = pb->upper[run.offset + i];
    const bool onLower = lo > -kBig && std::fabs(x - lo) <= run.tol && std::fabs(set.values[(size_t)i] - lo) > run.tol;
    const bool onUpper = up < kBig && std::fabs(x - up) <= run.tol && std::fabs(set.values[(size_t)i] - up) > run.tol;
    if (onLower || onUpper) {
      const int32_t id = run.estimateColumns ? (t->restart ? 741 : 742) : (t->restart ? 734 : 735);
      xpmlog(839, id, (int)std::strlen(label), label);
      break;
    }
  }
  return pb->objective;
}

// A parameter of the refits' form in natural units.
double natural(const TvlProcState* s, int32_t k, double v) {
  if (qorIsMissing(v) || !s->profiledForm || !(s->currentScale > 0)) return v;
  const TvlCovParm* p = s->covParmList;
  for (int32_t j = 0; p && j < k; j++) p = p->next;
  if (!p || p->scaleKind == 0) return v;
  return v * (p->scaleKind == 1 ? s->currentScale : std::sqrt(s->currentScale));
}

const char* noteText(int32_t note) {
  switch (note) {
    case TVL_CT_NOTE_DF: return "DF";
    case TVL_CT_NOTE_MI: return "MI";
    case TVL_CT_NOTE_BLANK: return "  ";
    default: return "--";
  }
}

// The catalog text of a row label.
std::string catalogText(int32_t id) {
  char text[256];
  const int64_t m = xpmstr(text, sizeof text, 839, id);
  return std::string(text, (size_t)std::max<int64_t>(0, std::min<int64_t>(m, (int64_t)sizeof text - 1)));
}

struct CovTable {
  TvlTableBuilder* b = nullptr;
  char* label = nullptr;
  char note[3] = "--";
  int32_t width = 1;
  double row[4] = {0, 0, 0, 0};
  bool open = false, noteColumn = true, valueColumns = false, estimateColumns = false;
  int32_t n = 0;
  std::vector<double> values, estimates;  // the columns of a row
  int32_t footBits = 0;  // 1 DF, 2 MI, 4 "--"
};

void openTable(TvlProcState* s, CovTable* t) {
  TvlTableBuilder* b = tvlMainBuilder(s);
  t->b = b;
  tvltsu(b, nullptr, 824, "Covtests", 0);
  const int32_t second = marginal(s)                      ? 825
                         : linearModel(s)                 ? (s->reml ? 826 : 825)
                         : s->method == TVL_METHOD_PL     ? (s->reml ? 828 : 827)
                                                          : 0;
  if (second) tvltsk(b, "Title", veptxts("%k;%k", -1, vepmsg(0, 824), vepmsg(0, second)));
  const int32_t objectiveLabel = marginal(s) ? 832 : (linearModel(s) ? 832 : 834) + (s->reml ? 1 : 0);
  tvltas(b, t->width, t->label, 232, "Label");
  tvltad(b, &t->row[0], 239, "DF");
  tvltad(b, &t->row[1], objectiveLabel, "Objective");
  tvltad(b, &t->row[2], 829, "ChiSq");
  tvltad(b, &t->row[3], 830, "ProbChiSq");
  if (t->noteColumn) tvltas(b, 2, t->note, 841, "Note");
  // The restricted values and estimates, numbered by parameter.
  auto numbered = [&](bool on, std::vector<double>* cells, const char* prefix, int32_t labelId, const char* group,
                      const char* first, const char* last) {
    if (!on) return;
    cells->assign((size_t)std::max(t->n, 1), 0.0);
    char name[32];
    for (int32_t j = 0; j < t->n; j++) {
      std::snprintf(name, sizeof name, "%s%d", prefix, j + 1);
      tvltadg(b, &(*cells)[(size_t)j], nullptr, labelId, j + 1, name, group);
    }
    tvltds(b, first, prefix[0] == 'C' ? "CovP1" : "Est1", -1);
    tvltds(b, last, name, -1);
  };
  numbered(t->valueColumns, &t->values, "CovP", 256, "NumPrm", "StartPrm", "EndPrm");
  numbered(t->estimateColumns, &t->estimates, "Est", 831, "NumEst", "StartEst", "EndEst");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Covtests");
  t->open = true;
}

void closeTable(TvlProcState* s, CovTable* t) {
  if (!t->open) return;
  std::vector<int32_t> ids;
  if (t->footBits & 1) ids.push_back(842);
  if (t->footBits & 2) ids.push_back(843);
  if (t->footBits & 4) ids.push_back(844);
  if (s->noBound) ids.push_back(845);
  VepText* text = nullptr;
  if (ids.size() == 1) text = veptxts("%k", -1, vepmsg(0, ids[0]));
  else if (ids.size() == 2) text = veptxts("%k%-2n%k", -1, vepmsg(0, ids[0]), vepmsg(0, ids[1]));
  else if (ids.size() == 3)
    text = veptxts("%k%-2n%k%-2n%k", -1, vepmsg(0, ids[0]), vepmsg(0, ids[1]), vepmsg(0, ids[2]));
  else if (ids.size() == 4)
    text = veptxts("%k%-2n%k%-2n%k%-2n%k", -1, vepmsg(0, ids[0]), vepmsg(0, ids[1]), vepmsg(0, ids[2]),
                   vepmsg(0, ids[3]));
  if (text) tvltclsa(t->b, text, 'c');
  else tvltcls(t->b);
  t->open = false;
}

}  // namespace

extern "C" int32_t tvlcovt(TvlProcState* s) {
  if (!s->covTests || s->covTestCount == 0 || s->method == TVL_METHOD_NONE || !s->parmBlock || !s->covParmVector)
    return 0;
  CovRun run{};
  run.s = s;
  run.c = (int32_t)s->covParmCount;
  run.n = run.c + (s->scaleHandling == 2 ? (int32_t)s->profiledParmCount : 0);
  run.offset = s->fixedInPoint ? s->fixedInPointCount : 0;
  run.full = s->parmBlock->objective;
  // The widths and columns over the statements that test something.
  CovTable table;
  int32_t tested = 0;
  bool allClassical = true;
  for (int32_t k = 0; k < s->covTestCount; k++) {
    const TvlCovTest* t = &s->covTests[k];
    const int32_t kind = kindOf(t);
    if (kind == 0) continue;
    tested++;
    if (!t->classical) allClassical = false;
    if (t->valueColumns) table.valueColumns = true;
    if (t->estimateColumns) table.estimateColumns = true;
    const int32_t w = t->label     ? (int32_t)std::strlen(t->label)
                      : kind == 1  ? (int32_t)tvlCovDataSetName(t->testData).size()
                                   : (int32_t)catalogText(rowLabelId(kind)).size();
    table.width = std::max(table.width, w);
  }
  if (tested == 0) return 0;
  if (s->scratchLength > 0) table.width = std::min(table.width, s->scratchLength);
  table.noteColumn = !allClassical;
  table.n = run.n;
  run.estimateColumns = table.estimateColumns;
  std::vector<char> labelBuffer((size_t)table.width + 1, ' ');
  table.label = labelBuffer.data();
  // The refits evaluate in the fit's scale-relative form; the fitted state
  // is put back bit for bit at the end.
  TvlCovSnapshot fitted;
  tvlCovSnapshotTake(s, &fitted);
  // The refits load the records' own values: the program's symbols leave
  // the data vector (an OUTPUT pass before left them bound to the data set,
  // read to its end).
  tvlLoadPassBegin(s);
  if (s->scaleHandling == 2 && !s->profiledForm && s->currentScale > 0)
    tvlsth(s, (int32_t)(s->covParmCount + s->profiledParmCount), 'r', 1, s->currentScale);
  tvlCovSnapshotTake(s, &run.snap);
  const double zeroTol = s->singular > 0 ? s->singular : 1e-12;
  int32_t rows = 0;
  bool homogeneityNoted = false;
  for (int32_t k = 0; k < s->covTestCount; k++) {
    const TvlCovTest* t = &s->covTests[k];
    const int32_t kind = kindOf(t);
    if (kind == 0) continue;
    // Kinds that need a data set, groups or the starting vector are not
    // refitted here: the statement gives no row.
    // Homogeneity needs GROUP= effects: without them the statement is
    // skipped with a note, once per BY group.
    if (kind == 5 && !groupEffects(s)) {
      if (!homogeneityNoted) xpmlog(839, covarianceStructures(s) > 1 ? 738 : 737);
      homogeneityNoted = true;
      continue;
    }
    run.tol = t->tolGiven ? t->tolerance : kBoundTol;
    std::string label = t->label ? std::string(t->label) : kind == 1 ? tvlCovDataSetName(t->testData) : catalogText(rowLabelId(kind));
    std::vector<CovSet> sets(1);
    int16_t single = 1;
    if (kind == 1) {
      if (!tvlCovTestDataSets(s, t->testData, run.n, &sets)) continue;
    } else {
      if (!tvlCovBuildSet(s, t, kind, run.n, &sets[0], &single)) continue;
    }
    for (CovSet& set : sets) {
    if (!set.constrained) keepReferenceBlock(s, &set);
    int32_t note = t->classical ? TVL_CT_NOTE_CLASSICAL : s->noBound ? TVL_CT_NOTE_DF : TVL_CT_NOTE_NONE;
    TvlCovMixture mix;
    if (t->dfCount > 0 || t->weightCount > 0) {
      tvlCovUserMixture(t->dfList, t->dfCount, t->weightList, t->weightCount, zeroTol, &mix);
      note = TVL_CT_NOTE_MI;
      if (mix.weightsVanish) xpmlog(839, 1340);
    } else if ((kind == 7 && !single) || kind == 5 || kind == 6) {
      note = TVL_CT_NOTE_DF;
    }
    std::vector<int16_t> atBound;
    double result[3] = {qorMissing(), qorMissing(), qorMissing()};
    if (!table.open) openTable(s, &table);
    std::fill(table.estimates.begin(), table.estimates.end(), qorMissing());
    // The value columns show the set as validated, in natural units at the
    // fitted scale.
    auto showValues = [&] {
      for (int32_t j = 0; j < (int32_t)table.values.size(); j++)
        table.values[(size_t)j] = j < run.c ? natural(s, j, set.values[(size_t)j]) : qorMissing();
    };
    showValues();
    double df = qorMissing();
    if (!set.constrained && !checkSet(run, &set, kind, &atBound)) {
      note = TVL_CT_NOTE_BLANK;
    } else {
      int32_t held = 0;
      for (int32_t i = 0; i < run.c; i++) held += set.held[(size_t)i];
      if (set.constrained) {
        // The start moved onto the constraints; DF is their rank.
        std::vector<double> x((size_t)set.constraints.stride, 0.0);
        std::copy(set.values.begin(), set.values.begin() + run.c, x.begin() + run.offset);
        held = tvlCovConstraintRank(set.constraints, x.data(), set.constraints.stride);
        std::copy(x.begin() + run.offset, x.begin() + run.offset + run.c, set.values.begin());
        s->covTestConstraints = &set.constraints;
      }
      df = held;
      if (note == TVL_CT_NOTE_NONE && !mix.user) {
        std::vector<TvlCovSetParm> parms;
        const TvlParmBlock* pb = s->parmBlock;
        for (int32_t i = 0; i < run.c; i++) {
          if (s->distCode == 14 && tvlLapReferenceBlockParm(s, i)) continue;
          const bool inBlock = run.offset + i < pb->parmCount;
          parms.push_back({set.values[(size_t)i], inBlock ? pb->lower[run.offset + i] : -kBig,
                           inBlock ? pb->upper[run.offset + i] : kBig, set.held[(size_t)i]});
        }
        note = tvlCovChooseMixture(parms.data(), (int32_t)parms.size(), held, run.tol,
                                   varianceComponentsOnly(s) ? 1 : 0, &mix);
      }
      showValues();
      const double x = restrictedObjective(run, t, set, held, label.c_str(), &note);
      s->covTestConstraints = nullptr;
      for (int32_t j = 0; j < (int32_t)table.estimates.size() && j < run.c; j++)
        table.estimates[(size_t)j] = natural(s, j, s->covParmVector[j]);
      double below = 0;
      tvlCovStatAndP(x, run.full, held, note, mix, result, &below);
      if (below != 0) xpmlog(839, 1341, (int)label.size(), label.c_str(), below);
    }
    std::fill(labelBuffer.begin(), labelBuffer.end() - 1, ' ');
    std::memcpy(table.label, label.data(), std::min(label.size(), (size_t)table.width));
    table.row[0] = df;
    table.row[1] = result[0];
    table.row[2] = result[1];
    table.row[3] = result[2];
    std::memcpy(table.note, noteText(note), 2);
    if (note == TVL_CT_NOTE_DF) table.footBits |= 1;
    if (note == TVL_CT_NOTE_MI) table.footBits |= 2;
    if (note == TVL_CT_NOTE_NONE) table.footBits |= 4;
    tvltput(table.b);
    rows++;
    tvlCovSnapshotRestore(s, run.snap);
    }
  }
  closeTable(s, &table);
  if (rows == 0) {
    xpmlog(839, 739, (int64_t)tested);
  }
  tvlCovSnapshotRestore(s, fitted);
  tvlLoadPassEnd(s);
  if (!tvlCovSnapshotEqual(s, fitted)) xebug("COVTEST did not restore the fitted state");
  return 0;
}
