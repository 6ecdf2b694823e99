// The G and V tables of the final pass and the note that G is not positive
// definite. Each G table builds its form anew from the covariance
// parameters, so their order does not matter; the V tables overwrite blockV
// and put G^-1 back only when it was there before.
#include <cmath>
#include <cstring>

#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_threaded_chol.h"
#include "covariance/nrv_vmatrix.h"
#include "likelihood/nrv_lik_util.h"
#include "likelihood/nrv_mme_internal.h"
#include "tables/nrv_matrix_tables.h"
#include "tables/nrv_table_helpers.h"
#include "qor/linalg/factorizations.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

// A refit of the iterative influence analysis ends with a final pass of its
// own; its tables would land inside the open influence table.
bool tablesWanted(const NrvContext* ctx) {
  return ctx->accumulateLike && ctx->finalPass && !ctx->posteriorSampling && !ctx->influenceRun &&
         !ctx->influenceRefit;
}

void invertRoot(NrvContext* ctx) {
  const int32_t q = ctx->nColsZ;
  double* G = ctx->gMatrix;
  if (ctx->gDiagonal) {
    for (int32_t i = 0; i < q; ++i)
      if (G[i] != 0.0) G[i] = 1.0 / G[i];
  } else {
    zinvlo(G, q, ctx->gDeriv, ctx->singcholTol);
  }
  ctx->gMatrixForm = 3;
}

void correlationForm(NrvContext* ctx) {
  const int64_t q = ctx->nColsZ;
  double* G = ctx->gMatrix;
  if (ctx->gDiagonal) {
    for (int64_t i = 0; i < q; ++i) G[i] = 1.0;
  } else {
    for (int64_t i = 0; i < q; ++i) {
      double* row = G + mmePackedRow(i);
      const double si = std::sqrt(std::fabs(row[i]));
      for (int64_t j = 0; j < i; ++j) {
        const double sj = std::sqrt(std::fabs(G[mmePackedRow(j) + j]));
        double c = (si == 0.0 || sj == 0.0) ? 0.0 : row[j] / (sj * si);
        row[j] = c > 1.0 ? 1.0 : c < -1.0 ? -1.0 : c;
      }
    }
    for (int64_t i = 0; i < q; ++i) G[mmePackedRow(i) + i] = 1.0;
  }
  ctx->gMatrixForm = 4;
}

void gTables(NrvContext* ctx) {
  if (ctx->printGMatrix) {
    nrvg(ctx);
    printG(ctx);
  }
  if (ctx->printGI) {
    nrvgi(ctx);
    printG(ctx);
  }
  if (ctx->printGC) {
    nrvgc(ctx);
    printG(ctx);
  }
  if (ctx->printGCI) {
    nrvgc(ctx);
    invertRoot(ctx);
    printG(ctx);
  }
  if (ctx->printGCorr) {
    nrvg(ctx);
    correlationForm(ctx);
    printG(ctx);
  }
}

void vTables(NrvContext* ctx) {
  const int32_t b = ctx->currentSubject;
  const bool v = ctx->printV && nrvListed(ctx->vPrintSubjects, b);
  const bool corr = ctx->printVCorr && nrvListed(ctx->vcorrPrintSubjects, b);
  const bool chol = ctx->printVC && nrvListed(ctx->vcPrintSubjects, b);
  const bool inv = ctx->printVI && nrvListed(ctx->viPrintSubjects, b);
  const bool invChol = ctx->printVCI && nrvListed(ctx->vciPrintSubjects, b);
  if (!(v || corr || chol || inv || invChol)) return;
  const int32_t form = ctx->gMatrixForm;
  nrvvmat(ctx);
  const int32_t n = ctx->nObsLoaded;
  // The table writer reads its matrix from rBlock.
  double* const rBlock = ctx->rBlock;
  ctx->rBlock = ctx->blockV;
  if (v) nrvoutv(ctx, 0, b, 0, n, 0);
  if (corr) nrvoutv(ctx, 4, b, 0, n, 0);
  if (chol || inv || invChol) {
    const int64_t bytes = (int64_t)sizeof(double) * ctx->maxObsPerSubject;
    double* work = bytes > 0 ? static_cast<double*>(nrvStepTemp(ctx, bytes, 0x3006)) : nullptr;
    double* V = ctx->blockV;
    if (ctx->laEnv && n >= ctx->threadedCholMin) {
      nrvThreadedCholesky(ctx, V, n, nullptr, nullptr, nullptr);
    } else {
      for (int32_t i = 0; i < n; ++i) work[i] = V[(int64_t)i * (i + 3) / 2];
      for (int32_t i = 0; i < n; ++i) {
        const double d = std::fabs(work[i]);
        zchol(i, V, d != 0.0 ? ctx->singcholTol * d : ctx->singcholTol);
      }
    }
    if (chol) nrvoutv(ctx, 2, b, 0, n, 0);
    if (inv || invChol) {
      zinvlo(V, n, work, ctx->singcholTol);
      if (inv) nrvoutv(ctx, 1, b, 0, n, 0);
      if (invChol) nrvoutv(ctx, 3, b, 0, n, 0);
    }
    if (work) nrvStepFree(ctx, work, bytes, 0x3006);
  }
  ctx->rBlock = rBlock;
  if (form == 2) nrvgi(ctx);
}

}  // namespace

void mmeTables(NrvContext* ctx) {
  if (!tablesWanted(ctx)) return;
  if (ctx->currentSubject == 0) {
    nrvTablesResidualVariance(ctx);
    gTables(ctx);
  }
  vTables(ctx);
}

void mmeEndNote(NrvContext* ctx) {
  if (!ctx->finalPass || !ctx->accumulateLike || ctx->nColsZ == 0 || ctx->gPosDef) return;
  if (ctx->posteriorSampling || ctx->influenceRun || ctx->influenceRefit) return;
  const bool last = ctx->currentSubject == ctx->nSubjects - 1 || (ctx->fitForm == 2 && !ctx->mmePerSubject);
  if (!last) return;
  // Without a subject-name buffer the note is formatted here: a null text
  // would turn the note into message 0.
  char local[256];
  char* buf = ctx->subjNameBuf && ctx->subjNameLen > 0 ? ctx->subjNameBuf : local;
  const int64_t size = buf == local ? (int64_t)sizeof local : ctx->subjNameLen;
  const int64_t len = xpmstr(buf, size, 337, 380);
  nrvPrintNote(ctx->tableRec, len, buf, 99, -1);
}
