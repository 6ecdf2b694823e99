// The R, V and G matrix tables: the matrix, its inverse, its Cholesky root,
// the inverse root or the correlations, for one subject (R, V) or for all
// random effects (G). The covariance code computes the matrices; these
// writers transform the stored form, rescale what is held per unit residual
// variance, and print it.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "memory/nrv_area.h"
#include "names/nrv_names.h"
#include "output/nrv_matrix_cells.h"
#include "tables/nrv_matrix_tables.h"
#include "tables/nrv_table_helpers.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

struct FormNames {
  const char* r;
  int32_t rTitle;
  const char* v;
  int32_t vTitle;
};
// Indexed by form, 0 to 4. The R titles leave a gap after each number because nrvoutv adds 1 for
// an R without subjects: 401 becomes 402.
const FormNames kForms[5] = {
    {"R", 401, "V", 411}, {"InvR", 403, "InvV", 413}, {"CholR", 405, "CholV", 415},
    {"InvCholR", 407, "InvCholV", 417}, {"RCorr", 409, "VCorr", 419},
};

// The label of subject j of the R or V table; false when there is none to print.
bool SubjectLabel(NrvContext* ctx, int32_t j, int64_t n, bool rTable, char* label, int32_t width, int32_t* length,
                  bool* noLabel) {
  *noLabel = false;
  *length = 0;
  auto subjectNumber = [&] { *length = (int32_t)std::snprintf(label, (size_t)width, "Subject %d", j + 1); };
  if (rTable) {
    const SubjectEffectList* s = ctx->repeatedSubjects;
    const SubjectEffectList* g = ctx->repeatedGroups;
    if (s && s->count > 0) {
      if (s->continuous && s->continuous[0]) {
        subjectNumber();
        return true;
      }
      // A level past the last one has no name, and the false return makes nrvoutv give its areas
      // back and print no table.
      if (j >= s->levelCount[0]) return false;
      *length = nrvname(label, width, ctx->repeatedModel, s->effectIndex[0], j, 0);
      return true;
    }
    if (g && g->count > 0 && g->continuous && g->continuous[0]) {
      subjectNumber();
      return true;
    }
    if (n == 1) *length = (int32_t)std::snprintf(label, (size_t)width, "Index %d", j + 1);
    else *noLabel = true;
    return true;
  }
  const SubjectEffectList* rs = ctx->randomSubjects;
  const SubjectEffectList* ps = ctx->repeatedSubjects;
  // The outer random subject supplies the name only if it is a classification effect; a continuous
  // one has no level names and drops through to the cases below.
  if (ctx->bySubject && rs && ctx->outerSubjectIndex >= 0 && !(rs->continuous && rs->continuous[ctx->outerSubjectIndex])) {
    if (j >= rs->levelCount[ctx->outerSubjectIndex]) return false;
    *length = nrvname(label, width, ctx->randomModel, rs->effectIndex[ctx->outerSubjectIndex], j, 0);
    return true;
  }
  // Without random structures, a single classification subject of the repeated effect can name the
  // block instead.
  if (ctx->nRandomStructs == 0 && ps && ps->count == 1 && !(ps->continuous && ps->continuous[0])) {
    if (j >= ps->levelCount[0]) return false;
    *length = nrvname(label, width, ctx->repeatedModel, ps->effectIndex[0], j, 0);
    return true;
  }
  subjectNumber();
  return true;
}

}  // namespace

// Prints one R or V table for the zero-based subject j. It works on a copy, so the context's
// matrix keeps its stored form and scale; a form outside 0 to 4 or an empty matrix prints nothing.
extern "C" void nrvoutv(NrvContext* ctx, int32_t form, int32_t j, int32_t block, int32_t n, int32_t rTable) {
  if (form < 0 || form > 4) return;
  NrvContext* c = ctx;
  // 1. The source matrix.
  const double* source = c->rBlock;
  double* extracted = nullptr;
  if (rTable && c->fitForm == 2 &&
      !(((c->gDiagonal && !c->noBound) || c->gPosDef || c->iterActive) && !c->anovaFPass)) {
    if (c->nBlocks == 1) {
      source = c->rFullMatrix;
    } else {
      // The caller's n is replaced by the block's own order. The block starts after the rows of
      // those before it: with counts 3, 2, 4, block 2 starts at t = 5, and its element (1, 0) is
      // read from (6, 5) of the full matrix.
      n = c->blockUsedCounts[block];
      const int64_t size = nrvCheckPacked(c, n, QOR_RC_ERROR);
      extracted = static_cast<double*>(nrvTakeWork2(c, (double)size, 8));
      int64_t t = 0;
      for (int32_t k = 0; k < block; k++) t += c->blockUsedCounts[k];
      for (int64_t i = 0; i < n; i++)
        for (int64_t jj = 0; jj <= i; jj++) extracted[i * (i + 1) / 2 + jj] = nrvPackedAt(c->rFullMatrix, t + i, t + jj);
      source = extracted;
    }
  }
  if (!source || n <= 0) {
    nrvFreeWork2(c, extracted);
    return;
  }
  // 2. The work area: a transformed copy and one row.
  const double tri = (double)n * (n + 1) / 2;
  nrvCheckCount(c, n + tri, QOR_RC_ERROR);
  double* copy = static_cast<double*>(nrvTakeWork2(c, n + tri, 8));
  // The row buffer is the tail of the same area: for n = 3, six packed cells and then three for
  // the row. Freeing copy therefore ends both.
  double* row = copy + (int64_t)tri;
  // 3. Scale values.
  const double s2 = c->residualVariance;
  double s = 0, inv2 = 0, inv = 0;
  if (!qorIsMissing(s2)) {
    s = s2 >= 0 ? std::sqrt(s2) : -std::sqrt(-s2);
    // A zero variance gives factors of 0 instead of infinity.
    inv2 = s2 != 0 ? 1 / s2 : 0;
    inv = s != 0 ? 1 / s : 0;
  }
  // 4. The subject label.
  const int32_t width = c->nameWidth > 0 ? c->nameWidth : 64;
  MemPool* stepPool = c->stepPool ? c->stepPool : qorGcb()->sessionPool;
  char* label = static_cast<char*>(vmalcp_handler(stepPool, width + 1, 0x3006));
  std::memset(label, ' ', (size_t)width);
  int32_t labelLength = 0;
  bool noLabel = false;
  if (!SubjectLabel(c, j, n, rTable != 0, label, width, &labelLength, &noLabel)) {
    nrvFreeWork2(c, copy);
    nrvFreeWork2(c, extracted);
    vmfree_handler(stepPool, label, width + 1, 0);
    return;
  }
  // snprintf returns the length it wanted, which can exceed the buffer, so the length is bounded
  // before it serves as a precision below.
  labelLength = labelLength < 0 ? 0 : labelLength > width ? width : labelLength;
  // 5. The title.
  int32_t message = rTable ? kForms[form].rTitle : kForms[form].vTitle;
  const SubjectEffectList* rs = c->repeatedSubjects;
  const SubjectEffectList* rg = c->repeatedGroups;
  const bool bareR = rTable && !(rs && rs->count > 0) && !(rg && rg->count > 0 && rg->continuous && rg->continuous[0]);
  // A 1 by 1 R keeps the base title, since its label is then "Index j" and not empty.
  if (bareR && n > 1) message++;
  char title[512];
  char arg[256];
  std::snprintf(arg, sizeof arg, "%.*s", labelLength, label);
  int64_t tl = xpmstr(title, sizeof title, 337, message, arg);
  if (tl < 0) tl = 0;
  if (c->haveWeight && tl < (int64_t)sizeof title - 1) {
    const int64_t more = xpmstr(title + tl, (int64_t)sizeof title - tl, 337, 421);
    if (more > 0) tl += more;
  }
  const int64_t cut = (c->nameWidth > 1 ? c->nameWidth : 256) - 1;
  if (tl > cut) tl = cut;
  // 6. The table.
  const char* name = rTable ? kForms[form].r : kForms[form].v;
  NrvTableRec* rec = c->tableRec;
  double index = j + 1, rowNumber = 0;
  nrvtsu(rec, title, tl, name, 0);
  nrvtad(rec, &index, 319, "Index");
  nrvtad(rec, &rowNumber, 245, "Row");
  // The columns are bound to addresses, so index, rowNumber and row must outlive the table, and
  // the loop below refills them before each nrvtput.
  nrvMatrixColumns(rec, row, n, 7);
  nrvBindTemplate(rec, name);
  // 7. The form's transformation.
  std::memcpy(copy, source, sizeof(double) * (size_t)tri);
  const bool perUnit = c->residualMethod > 1;
  // A variance scales by s2, its root by sqrt(s2), and the inverses by the reciprocals: for s2 = 4
  // the factors are 4, 2, 0.25 and 0.5. Forms 2 and 3 get nothing but this factor, so the source
  // must already hold the root or inverse root.
  auto scale = [&](double f) {
    for (int64_t k = 0; k < (int64_t)tri; k++) copy[k] *= f;
  };
  if (form == 1) {
    zmxltl(copy, n);
    if (perUnit) scale(inv2);
  } else if (form == 2) {
    if (perUnit) scale(s);
  } else if (form == 3) {
    if (perUnit) scale(inv);
  } else {
    if (perUnit && !qorIsMissing(s2)) scale(s2);
    if (form == 4) {
      // The diagonal has to stay intact until every off-diagonal cell is divided, hence the
      // separate loop that sets it to 1. Variances 4 and 9 with covariance 3 give 3 / 2 / 3 = 0.5;
      // a zero variance gives 0.
      for (int64_t i = 0; i < n; i++)
        for (int64_t k = 0; k < i; k++) {
          const double ri = std::sqrt(std::fabs(copy[i * (i + 1) / 2 + i]));
          const double rk = std::sqrt(std::fabs(copy[k * (k + 1) / 2 + k]));
          double& x = copy[i * (i + 1) / 2 + k];
          if (ri == 0 || rk == 0) x = 0;
          else x = std::fmin(1.0, std::fmax(-1.0, x / rk / ri));
        }
      for (int64_t i = 0; i < n; i++) copy[i * (i + 1) / 2 + i] = 1;
    }
  }
  // 8. Rows.
  const bool lower = form == 2 || form == 3;
  for (int64_t i = 0; i < n; i++) {
    rowNumber = (double)(i + 1);
    for (int64_t k = 0; k < n; k++) {
      // nrvPackedAt mirrors the lower triangle, which is wrong for a root, so cells above its
      // diagonal are set to 0 here.
      double x = lower && k > i ? 0 : nrvPackedAt(copy, i, k);
      // The diagonal is exempt, so a tiny variance still shows.
      if (k != i && std::fabs(x) < c->singresTol) x = 0;
      row[k] = x;
    }
    nrvtput(rec);
  }
  // 9. Close and give the areas back.
  nrvtcls(rec);
  nrvFreeWork2(c, copy);
  nrvFreeWork2(c, extracted);
  vmfree_handler(stepPool, label, width + 1, 0);
}

// Prints G in whatever form gMatrixForm says it is held. Unlike nrvoutv it rescales the context's
// matrix in place, and it uses gWork as the row buffer.
extern "C" void printG(NrvContext* ctx) {
  NrvContext* c = ctx;
  if (c->maxParmNameLen == 0) nrvnamx(c);
  const int32_t q = c->nColsZ, p = c->nFixedColumns;
  if (q <= 0 || !c->gMatrix || !c->gWork) return;
  const int64_t count = c->gDiagonal ? q : (int64_t)q * (q + 1) / 2;
  const int32_t form = c->gMatrixForm;
  // 1. Scale what is held per unit residual variance.
  const double s2 = c->residualVariance;
  bool scaled = false;
  // The lower bound on s2 also keeps the root and the divisions below valid. The codes differ from
  // nrvoutv's: here 0 is G, 1 the root, 2 the inverse, 3 the inverse root, and other values are
  // titled as correlations and never rescaled.
  if (!c->printRatios && c->residualMethod >= 2 && !qorIsMissing(s2) && s2 >= c->singresTol && s2 != 1 &&
      form >= 0 && form <= 3) {
    const double f = form == 0 ? s2 : form == 1 ? std::sqrt(s2) : form == 2 ? 1 / s2 : 1 / std::sqrt(s2);
    for (int64_t k = 0; k < count; k++) c->gMatrix[k] *= f;
    scaled = true;
  }
  // 2. The table of the form.
  static const char* const kName[] = {"G", "CholG", "InvG", "InvCholG", "GCorr"};
  static const int32_t kId[] = {381, 384, 386, 388, 383};
  const int32_t which = form >= 0 && form <= 3 ? form : 4;
  NrvTableRec* rec = c->tableRec;
  double rowNumber = 0;
  nrvtsu(rec, nullptr, kId[which], kName[which], 0);
  nrvtad(rec, &rowNumber, 245, "Row");
  nrvtaef(rec, c, c->maxRandomNameLen, c->classMaxRandom);
  nrvMatrixColumns(rec, c->gWork, q, 8);
  nrvBindTemplate(rec, kName[which]);
  // 3. Rows.
  const bool lower = which == 1 || which == 3;
  const bool haveSubjects = c->randomSubjects && c->randomSubjects->count > 0;
  const bool haveGroups = c->randomGroups && c->randomGroups->count > 0;
  NrvNameState st{};
  for (int32_t i = 0; i < q; i++) {
    rowNumber = i + 1;
    // The name state is carried from column to column, so the walk passes the p fixed columns
    // before it reaches the first random one.
    if (p == 0 && i == 0) nrvnamp(c, 0, &st);
    else if (i == 0) for (int32_t e = 0; e < p; e++) nrvnamp(c, e, &st);
    nrvnamp(c, p + i, &st);
    // Names count columns across the whole equations, so random column i is p + i, while the
    // matrix itself is indexed by i alone.
    if (haveSubjects) nrvnams(c, p + i, st.descriptor);
    if (haveGroups) nrvnamg(c, p + i, st.descriptor);
    for (int32_t k = 0; k < q; k++) {
      double x;
      // Diagonal storage holds just q values, so cell (i, i) is gMatrix[i] and not a packed
      // position.
      if (c->gDiagonal) x = k == i ? c->gMatrix[i] : 0;
      else x = lower && k > i ? 0 : nrvPackedAt(c->gMatrix, i, k);
      // Here the cutoff covers the diagonal too, unlike in nrvoutv.
      if (std::fabs(x) < c->singularTol) x = 0;
      c->gWork[k] = x;
    }
    nrvtput(rec);
  }
  nrvtcls(rec);
  // The scaled matrix no longer matches its form code. With -1, a reader that tests for a form, as
  // SparseEquations does for 2, calls nrvgi instead of using these values.
  if (scaled) c->gMatrixForm = -1;
}
