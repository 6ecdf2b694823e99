// The tables of the mixed-model equations and of the fixed-effect covariance:
// MMEq, MMEqSol, SolutionF, CovB, InvCovB, CorrB and SolutionR. The caller puts the stage code into
// `converged` for the call: 0 before convergence, 1 after it, 2 at the final
// likelihood evaluation, 3 after the equations are solved.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "covariance/nrv_ginverse.h"
#include "driver/nrv_stages.h"
#include "likelihood/nrv_sparse_inverse.h"
#include "names/nrv_names.h"
#include "output/nrv_fit_tables.h"
#include "output/nrv_matrix_cells.h"
#include "tables/nrv_matrix_tables.h"
#include "tables/nrv_table_helpers.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "residuals/nrv_subject_blocks.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

namespace {

// The Subject and Group cells of random column e, for the descriptor the walk is at.
void RandomLabels(NrvContext* c, int32_t e, const NrvNameState& st) {
  if (c->randomSubjects && c->randomSubjects->count > 0) nrvnams(c, e, st.descriptor);
  if (c->randomGroups && c->randomGroups->count > 0) nrvnamg(c, e, st.descriptor);
}

// The dense equations of all data: the final pass forms them in solutionCov,
// which the solution step rescales and sweeps in place (mmeInverse).
double* Equations(NrvContext* c) {
  if (c->fullMmeAvailable && !c->sparseMme && c->mmeInverse) return c->mmeInverse;
  return c->mmeMatrix;
}

// The equations of the sparse factor as a dense n by N block (row i, column
// j at i * N + j). Unsolved: [X Z y]'R^-1[X Z y] + G^-1 from the row-indexed
// storage, on the data scale. Solved: with v_k the response element of the
// solve for column k and d^2 the response pivot's square, row i is
// b_j - v_i v_j / d^2 (times the profiled residual variance) with the
// solution -v_i / d^2 in the response column; an aliased fixed column's row
// and column are 0, as the dense sweep leaves them.
std::vector<double> SparseEquations(NrvContext* c, bool solved) {
  const int64_t n = c->nColsMme, N = c->nColsMmeY, p = c->nFixedColumns, q = c->nColsZ;
  std::vector<double> m((size_t)(n * N), 0.0);
  const double s = c->residualVariance;
  const bool profiled = c->residualMethod >= 2;
  if (!solved) {
    const double f = profiled && s != 0.0 ? 1.0 / s : 1.0;
    const int64_t* index = c->spIndex;
    const double* v = c->spOrigValues;
    auto put = [&](int64_t i, int64_t j, double x) {
      if (i < n) m[(size_t)(i * N + j)] += x;
      if (j < n && j != i) m[(size_t)(j * N + i)] += x;
    };
    for (int64_t i = 0; i < n; ++i) {
      put(i, i, v[i]);
      for (int64_t k = index[i]; k < index[i + 1]; ++k) put(i, index[k], v[k]);
    }
    if (c->gMatrixForm != 2) nrvgi(c);
    for (int64_t i = 0; i < q; ++i) m[(size_t)((p + i) * N + p + i)] += c->gMatrix[i];
    for (double& x : m) x *= f;
    return m;
  }
  std::vector<double> inverse((size_t)(n * (n + 1) / 2 + n));
  if (nrvSparseInverse(c, inverse.data()) != 0) return m;
  for (int64_t i = 0; i < n; ++i) {
    double* r = m.data() + i * N;
    for (int64_t j = 0; j < n; ++j) r[j] = i >= j ? inverse[(size_t)(i * (i + 1) / 2 + j)] : inverse[(size_t)(j * (j + 1) / 2 + i)];
    r[n] = inverse[(size_t)(n * (n + 1) / 2 + i)];
  }
  return m;
}

void MmeTable(NrvContext* c, double* row, bool solved) {
  std::vector<double> sparse;
  if (c->sparseMme && c->spIndex && c->spOrigValues && c->spFactorValues) sparse = SparseEquations(c, solved);
  double* mme = sparse.empty() ? Equations(c) : nullptr;
  if ((!mme && sparse.empty()) || qorIsMissing(c->residualVariance)) return;
  const int32_t n = c->nColsMme, N = c->nColsMmeY, p = c->nFixedColumns;
  const char* name = solved ? "MMEqSol" : "MMEq";
  NrvTableRec* rec = c->tableRec;
  double rowNumber = 0;
  nrvtsu(rec, nullptr, solved ? 251 : 250, name, 0);
  nrvtad(rec, &rowNumber, 245, "Row");
  nrvtaef(rec, c, c->maxParmNameLen, c->classMaxAll);
  nrvMatrixColumns(rec, row, N, -1);
  nrvBindTemplate(rec, name);
  NrvNameState st{};
  for (int32_t i = 0; i < n; i++) {
    rowNumber = i + 1;
    nrvnamp(c, i, &st);
    if (i >= p) RandomLabels(c, i, st);
    for (int32_t j = 0; j < N; j++) {
      double x = mme ? nrvPackedAt(mme, i, j) : sparse[(size_t)i * N + j];
      if (std::fabs(x) < c->singresTol) x = 0;
      row[j] = x;
    }
    nrvtput(rec);
  }
  nrvtcls(rec);
}

// CovB (order p), InvCovB (order p + 1, the last row the response's), CorrB.
void CovTable(NrvContext* c, double* row, int kind) {
  const double* a = c->solutionCov;
  if (!a) return;
  const int32_t p = c->nFixedColumns;
  const int32_t size = kind == 1 ? c->nColsXY : p;
  static const char* const kName[] = {"CovB", "InvCovB", "CorrB"};
  const int32_t label = kind == 0 ? (c->empirical ? 264 : 263) : kind == 1 ? 267 : (c->empirical ? 266 : 265);
  NrvTableRec* rec = c->tableRec;
  double rowNumber = 0;
  nrvtsu(rec, nullptr, label, kName[kind], 0);
  nrvtad(rec, &rowNumber, 245, "Row");
  const int32_t effectWidth = kind == 1 ? std::max(c->maxFixedNameLen, c->depNameLen) : c->maxFixedNameLen;
  nrvtas(rec, effectWidth, c->nameBuf, 246, "Effect");
  nrvtacl(rec, c, c->classMaxFixed, c->classText, c->classNum);
  nrvMatrixColumns(rec, row, size, -1);
  nrvBindTemplate(rec, kName[kind]);
  // CorrB: the roots of the diagonal, 0 for a variance below the tolerance.
  auto root = [&](int32_t i) {
    const double v = nrvPackedAt(a, i, i);
    return v >= c->singularTol ? std::sqrt(v) : 0.0;
  };
  NrvNameState st{};
  for (int32_t i = 0; i < size; i++) {
    rowNumber = i + 1;
    if (i < p) {
      nrvnamp(c, i, &st);
    } else {
      nrvnamp(c, c->nColsMme, &st);  // the response
    }
    for (int32_t j = 0; j < size; j++) {
      double x;
      if (kind == 2) {
        const double di = root(i), dj = root(j);
        if (i == j) x = 1;
        else if (nrvPackedAt(a, j, j) < c->singularTol || di == 0 || dj == 0) x = 0;
        else {
          x = nrvPackedAt(a, i, j) / di / dj;
          if (std::fabs(x) < c->singresTol) x = 0;
          x = std::fmin(1.0, std::fmax(-1.0, x));
        }
      } else {
        x = nrvPackedAt(a, i, j);
        if (std::fabs(x) < c->singresTol) x = 0;
      }
      row[j] = x;
    }
    nrvtput(rec);
  }
  nrvtcls(rec);
}

// The statistic columns of a solution table, bound to the record.
void SolutionColumns(NrvContext* c, LInferenceRec& rec, bool limits) {
  NrvTableRec* t = c->tableRec;
  nrvtad(t, &rec.estimate, 228, "Estimate");
  nrvtad(t, &rec.stdErr, 229, "StdErr");
  nrvtad(t, &rec.denDf, 262, "DF");
  nrvtad(t, &rec.statValue, 257, "tValue");
  nrvtad(t, &rec.probStat, 258, "Probt");
  if (c->ordinaryOption) nrvtad(t, &rec.ordStat, 259, "Ordt");
  if (limits) {
    nrvtad(t, &rec.alpha, 233, "Alpha");
    nrvtad(t, &rec.lowerLimit, 234, "Lower");
    nrvtad(t, &rec.upperLimit, 235, "Upper");
  }
}

// Per-row inference with a unit coefficient row when a df method needs one.
void RowInference(LInferenceRec& rec, double* unit, int32_t width, int32_t i) {
  if (unit) {
    std::memset(unit, 0, sizeof(double) * (size_t)width);
    if (i < width) unit[i] = 1;
    rec.lMatrix = unit;
  }
  nrvTableInference(&rec, i);
}

void SolutionF(NrvContext* c, LInferenceRec& rec, double* unit, int32_t width) {
  NrvTableRec* t = c->tableRec;
  const int32_t p = c->nFixedColumns;
  nrvtsu(t, nullptr, 254, "SolutionF", 0);
  nrvtas(t, c->maxFixedNameLen, c->nameBuf, 246, "Effect");
  nrvtacl(t, c, c->classMaxFixed, c->classText, c->classNum);
  SolutionColumns(c, rec, c->modelCL != 0);
  nrvBindTemplate(t, "SolutionF");
  NrvNameState st{};
  int32_t counter = 0, previous = -1;
  for (int32_t i = 0; i < p; i++) {
    nrvnamp(c, i, &st);
    // The df of the column's effect: the counter moves with each new effect.
    if (i > 0 && st.effect != previous) counter++;
    previous = st.effect;
    rec.clRequested = c->modelCL ? 1 : 0;
    rec.alpha = c->modelAlpha;
    rec.denDf = c->effectDenDf ? c->effectDenDf[counter] : qorMissing();
    RowInference(rec, unit, width, i);
    nrvtput(t);
  }
  nrvtcls(t);
}

// The subject-wise solutions when the fit solved its equations subject by
// subject: the blocks the fit kept, else formed from the subjects' V for
// this table.
struct SubjectSolutions {
  const double* u = nullptr;    // q per subject
  const double* c22 = nullptr;  // packed q x q per subject
  int64_t packedLen = 0;
  NrvSubjectBlocks formed{};
};

// The covariance of the fixed effects on the data scale (packed).
std::vector<double> FixedCovariance(const NrvContext* c) {
  const int64_t p = c->nFixedColumns, pp = p * (p + 1) / 2;
  std::vector<double> C(c->solutionCov, c->solutionCov + pp);
  const double s2 = c->residualVariance;
  if (!c->covbScaled && c->residualMethod >= 2 && !std::isnan(s2) && s2 != 1.0)
    for (double& e : C) e *= s2;
  return C;
}

bool BeginSubjectSolutions(NrvContext* c, SubjectSolutions* s) {
  const int32_t p = c->nFixedColumns, q = c->nColsZ;
  if (q <= 0 || c->sparseMme || c->fitForm == 0 || c->nSubjects <= 0 || !c->fixedSolution || !c->gMatrix ||
      !c->solutionCov || (int64_t)p + (int64_t)q * c->nSubjects != c->nColsMme)
    return false;
  if (c->finalAfterEval && c->randSolution && c->subjC22Blocks) {
    s->u = c->randSolution;
    s->c22 = c->subjC22Blocks;
    s->packedLen = c->zBlockPackedLen;
    return true;
  }
  HKPool* pool = c->workAllocator ? static_cast<HKPool*>(c->workAllocator) : c->workPool;
  if (!pool) return false;
  std::vector<double> C = FixedCovariance(c);
  nrvFormSubjectBlocksLoading(c, C.data(), pool, &s->formed);
  s->u = s->formed.u;
  s->c22 = s->formed.c22;
  s->packedLen = s->formed.packedLen;
  return true;
}

void SolutionR(NrvContext* c, LInferenceRec& rec, double* unit, int32_t width) {
  NrvTableRec* t = c->tableRec;
  const int32_t p = c->nFixedColumns, n = c->nColsMme, q = c->nColsZ;
  if (c->sparseOption && !c->sparseMme) return;
  // Dense equations: the solution is the response row of the swept matrix,
  // the prediction variances its diagonal. Otherwise the subject-wise
  // solutions and the diagonals of their blocks, or the sparse factor's
  // solves, through the scratch cells. Without subjects the one block of
  // equations is those of all data.
  const bool sparse = c->sparseMme != 0;
  // The block form's fit kept the reduced rows of its final pass instead.
  const bool blockRows = !sparse && c->blockRandomSolution && c->blockRandomRows && c->fixedSolution &&
                         c->solutionCov && c->nColsMme == p + q;
  double* mme = sparse || blockRows                          ? nullptr
                : c->fullMmeAvailable && c->mmeInverse       ? c->mmeInverse
                : !c->bySubject                              ? c->mmeMatrix
                                                             : nullptr;
  const bool dense = mme != nullptr;
  SubjectSolutions subjects;
  std::vector<double> column;
  const double s2 = c->residualMethod >= 2 ? c->residualVariance : 1.0;
  std::vector<double> covB;
  if (sparse || blockRows) {
    if (sparse) column.resize((size_t)c->nColsMmeY);
    rec.covMatrix = nullptr;
    rec.estimates = nullptr;
    if (blockRows) covB = FixedCovariance(c);
  } else if (dense) {
    rec.covMatrix = mme;
    rec.estimates = mme + (int64_t)n * (n + 1) / 2;
  } else if (BeginSubjectSolutions(c, &subjects)) {
    rec.covMatrix = nullptr;
    rec.estimates = nullptr;
  } else {
    return;
  }
  nrvtsu(t, nullptr, 255, "SolutionR", 0);
  nrvtaef(t, c, c->maxRandomNameLen, c->classMaxRandom);
  nrvtad(t, &rec.estimate, 228, "Estimate");
  nrvtad(t, &rec.stdErr, 274, "StdErrPred");
  nrvtad(t, &rec.denDf, 262, "DF");
  nrvtad(t, &rec.statValue, 257, "tValue");
  nrvtad(t, &rec.probStat, 258, "Probt");
  if (c->ordinaryOption) nrvtad(t, &rec.ordStat, 259, "Ordt");
  if (c->randomCL) {
    nrvtad(t, &rec.alpha, 233, "Alpha");
    nrvtad(t, &rec.lowerLimit, 234, "Lower");
    nrvtad(t, &rec.upperLimit, 235, "Upper");
  }
  nrvBindTemplate(t, "SolutionR");
  // The per-row df of a random column needs the derivative matrices over
  // the whole equations (the one-row Kenward-Roger df is then the
  // Satterthwaite form on the unadjusted covariance); matrices over the
  // fixed effects alone leave the residual df.
  const int32_t savedMethod = rec.dfMethod, savedColumns = rec.columnCount;
  if (rec.dfMethod != 0) {
    const NrvDfRecord* kr = c->dfRecord;
    if (dense && unit && width >= n && kr && kr->krDerivs && kr->krOrder == n) rec.columnCount = n;
    else rec.dfMethod = 0;
  }
  NrvNameState st{};
  for (int32_t i = 0; i < n; i++) {
    nrvnamp(c, i, &st);
    if (i < p) continue;
    RandomLabels(c, i, st);
    rec.clRequested = c->randomCL ? 1 : 0;
    rec.alpha = c->randomAlpha;
    rec.denDf = c->randomSolutionDf;
    if (sparse) {
      // The solution -v_i / d^2 and the diagonal of the inverse
      // b_i - v_i^2 / d^2, v_i the response element of the solve.
      const double t = nrvSparseInverseColumn(c, i, column.data());
      const double v = column[(size_t)n];
      rec.estimateOut[0] = t > 0.0 ? -v / t : 0.0;
      rec.varianceOut[0] = t > 0.0 ? (column[(size_t)i] - v * v / t) * s2 : 0.0;
    } else if (blockRows) {
      // u = G Z'V^-1(y - Xb); its prediction variance adds to the diagonal
      // of (Z'Z + G^-1)^-1 what estimating b adds, x' Cov(b) x with
      // x = G Z'V^-1X.
      const double* r = c->blockRandomRows + (int64_t)(i - p) * (p + 2);
      double u = r[p], t = 0.0;
      for (int32_t j = 0; j < p; j++) {
        u -= r[j] * c->fixedSolution[j];
        double s = 0.0;
        for (int32_t k = 0; k < p; k++) s += nrvPackedAt(covB.data(), j, k) * r[k];
        t += r[j] * s;
      }
      rec.estimateOut[0] = u;
      rec.varianceOut[0] = r[p + 1] * s2 + t;
    } else if (!dense) {
      const int64_t s = (i - p) / q, k = (i - p) % q;
      rec.estimateOut[0] = subjects.u[s * q + k];
      rec.varianceOut[0] = subjects.c22[s * subjects.packedLen + k * (k + 3) / 2];
    }
    RowInference(rec, unit, width, i);
    nrvtput(t);
  }
  nrvtcls(t);
  rec.dfMethod = savedMethod;
  rec.columnCount = savedColumns;
  if (subjects.formed.pool) nrvReleaseSubjectBlocks(&subjects.formed);
}

// The record SolutionF and SolutionR share: rows n when SolutionR is asked
// for, else p; t statistics; a unit coefficient row when a df method needs one.
struct SolutionRecord {
  LInferenceRec* rec;
  double* unit;
  int32_t width;
  double scratch[2];
};

void BeginSolutions(NrvContext* c, SolutionRecord* s, MemPool* pool) {
  LInferenceRec& rec = c->lInference;
  std::memset(&rec, 0, sizeof rec);
  nrvlini(c, &rec);
  s->rec = &rec;
  s->width = c->printRandomSolution ? c->nColsMme : c->nFixedColumns;
  rec.rowCount = s->width;
  rec.tTest = 1;
  s->scratch[0] = s->scratch[1] = 0;
  rec.estimateOut = s->scratch;
  rec.varianceOut = s->scratch + 1;
  s->unit = nullptr;
  if (rec.dfMethod != 0)
    s->unit = static_cast<double*>(vmalcp_handler(pool, 8 * (int64_t)(s->width > 0 ? s->width : 1), 0x3006));
}

void EndSolutions(SolutionRecord* s, MemPool* pool) {
  if (s->unit) vmfree_handler(pool, s->unit, 8 * (int64_t)(s->width > 0 ? s->width : 1), 0);
  s->rec->estimateOut = s->rec->varianceOut = nullptr;
  s->rec->lMatrix = nullptr;
}

}  // namespace

extern "C" void nrvoutm(NrvContext* ctx) {
  NrvContext* c = ctx;
  // The stage is what the caller set in outmMode before the call.
  const int32_t stage = c->outmMode;
  const bool mmeq = (stage == 0 && c->printMmeq && c->mmeFinalForm) || (stage == 2 && c->printMmeq && !c->mmeFinalForm);
  const bool mmeqSol = stage == 3 && c->printMmeqSol;
  const bool covB = stage == 1 && c->printCovB;
  const bool invCovB = stage == 2 && c->printCovBI;
  const bool corrB = stage == 1 && c->printCorrB;
  const bool solutionF = stage == 1 && c->printSolution;
  const bool solutionR = stage == 1 && c->printRandomSolution && c->nColsMme > c->nFixedColumns;
  if (!(mmeq || mmeqSol || covB || invCovB || corrB || solutionF || solutionR)) return;
  if (c->maxParmNameLen == 0) nrvnamx(c);
  MemPool* pool = c->stepPool ? c->stepPool : qorGcb()->sessionPool;
  const int64_t N = std::max(c->nColsMmeY, c->nColsXY) + 1;
  double* row = static_cast<double*>(vmalcp_handler(pool, 8 * N, 0x3004));
  if (mmeq || mmeqSol) MmeTable(c, row, mmeqSol);
  SolutionRecord sol{};
  if (solutionF || solutionR) BeginSolutions(c, &sol, pool);
  if (solutionF) SolutionF(c, *sol.rec, sol.unit, sol.width);
  if (covB) CovTable(c, row, 0);
  if (invCovB) CovTable(c, row, 1);
  if (corrB) CovTable(c, row, 2);
  if (solutionR) SolutionR(c, *sol.rec, sol.unit, sol.width);
  if (solutionF || solutionR) EndSolutions(&sol, pool);
  vmfree_handler(pool, row, 8 * N, 0);
}
