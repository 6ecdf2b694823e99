// The Coef table: the coefficients of one L matrix (and of its random-effect
// part) by model column, one "Row" column per row of L.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "names/nrv_names.h"
#include "output/nrv_coef_table.h"
#include "output/nrv_matrix_cells.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/runtime/pool_handlers.h"
#include "state/nrv_context.h"

namespace {

// Coefficients below the tolerance print as 0; a missing one stays missing.
double Cell(double x, double tol) { return std::fabs(x) < tol ? 0.0 : x; }

}  // namespace

extern "C" void nrvoutl(NrvContext* ctx, const LMatrix* L, const LMatrix* M, const char* format,
                        const char* argument, int32_t* counter) {
  NrvContext* c = ctx;
  if (!L) return;
  const int32_t k = L->rows, p = c->nFixedColumns, n = c->nColsMme;
  const int32_t stride = L->model ? L->model->columnCount : p;
  MemPool* pool = c->stepPool ? c->stepPool : qorGcb()->sessionPool;
  const int64_t cells = (int64_t)(k > 0 ? k : 1);
  double* row = static_cast<double*>(vmalcp_handler(pool, 8 * cells, 0x3004));
  std::memset(c->nameBuf, ' ', (size_t)c->nameWidth);
  if (c->maxParmNameLen == 0) nrvnamx(c);

  double number = (double)++*counter;
  // The label: the caller's format and argument, cut to the name buffer.
  int32_t labelLength = 0;
  if (format) {
    labelLength = std::snprintf(c->nameBuf, (size_t)c->nameWidth, format, argument ? argument : "");
    if (labelLength < 0) labelLength = 0;
    if (labelLength >= c->nameWidth) labelLength = c->nameWidth - 1;
  }
  NrvTableRec* rec = c->tableRec;
  nrvtsu(rec, c->nameBuf, labelLength, "Coef", 0);
  nrvtad(rec, &number, 320, "LMatrix");
  if (M) nrvtaef(rec, c, c->maxParmNameLen, c->classMaxAll);
  else nrvtaef(rec, c, c->maxFixedNameLen, c->classMaxFixed);
  for (int32_t r = 1; r <= k; r++) {
    char name[24];
    std::snprintf(name, sizeof name, "Row%d", r);
    nrvtadg(rec, row + (r - 1), nullptr, 244, r, name, "Row");
  }
  // The column labels are formatted in these buffers; blank, the fixed rows
  // show no subject or group.
  if (c->randomSubjects && c->randomSubjects->count > 0 && c->subjectNameBuf)
    std::memset(c->subjectNameBuf, ' ', (size_t)c->nameWidth);
  if (c->randomGroups && c->randomGroups->count > 0 && c->groupNameBuf)
    std::memset(c->groupNameBuf, ' ', (size_t)c->nameWidth);
  nrvBindTemplate(rec, "Coef");

  NrvNameState st{};
  for (int32_t i = 0; i < p; i++) {
    nrvnamp(c, i, &st);
    for (int32_t r = 0; r < k; r++) row[r] = Cell(L->values[(int64_t)r * stride + i], c->zetaTol);
    nrvtput(rec);
  }
  if (M && M->values) {
    const int32_t q = n - p;
    for (int32_t i = p; i < n; i++) {
      nrvnamp(c, i, &st);
      if (c->randomSubjects && c->randomSubjects->count > 0) nrvnams(c, i, st.descriptor);
      if (c->randomGroups && c->randomGroups->count > 0) nrvnamg(c, i, st.descriptor);
      for (int32_t r = 0; r < k; r++) row[r] = Cell(M->values[(int64_t)r * q + (i - p)], c->zetaTol);
      nrvtput(rec);
    }
  }
  nrvtcls(rec);
  vmfree_handler(pool, row, 8 * cells, 0);
}
