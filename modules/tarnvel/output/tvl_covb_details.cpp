// The CovBDetails table: the eigenvalue, determinant and norm summaries of
// the model-based covariance of the fixed effects, beside those of an
// adjusted one and their comparison.
#include <algorithm>
#include <cmath>

#include "covariance/tvl_matstats.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

bool missing(double x) { return std::isnan(x); }

// A blank separator line is group -1 with descr 0, so both texts stay empty and both numbers are
// missing. A group of 0 leaves the group text empty and means the row belongs to the heading above
// it.
struct Row {
  int32_t group;   // 0: none; -1: a blank row
  int32_t descr;
  double model, adjusted;
};

}  // namespace

// Collects the rows first, then measures the texts, then prints, because the column widths must be
// known before the table is defined. Without statistics for the model-based matrix nothing is
// printed; the adjusted ones are optional.
extern "C" void PrintCovBDiag(TvlProcState* s) {
  const TvlMatStats* m = s->covBDiag[0];
  const TvlMatStats* a = s->covBDiag[1];
  if (!m) return;
  const double singular = tvlSingularTolerance(s);
  const double na = tvlMissingValue;
  // Reads one field of the adjusted statistics through a member pointer, widening counts to
  // double. It gives missing when there is no adjusted matrix, so the rows are built the same way
  // in both cases.
  auto adj = [&](auto field) { return a ? (double)(a->*field) : na; };
  const bool negative = m->negativeEigen > 0 || (a && a->negativeEigen > 0);
  const bool zero = m->zeroEigen > 0 || (a && a->zeroEigen > 0);
  // At most 21 rows are filled: 16 for the matrix summaries with the optional ones, and 5 more for
  // the comparison. Added rows must still fit here and in descrs.
  Row rows[24];
  int32_t n = 0;
  rows[n++] = {926, 914, (double)m->order, adj(&TvlMatStats::order)};
  rows[n++] = {0, 931, (double)m->nonzeroElements, adj(&TvlMatStats::nonzeroElements)};
  rows[n++] = {-1, 0, na, na};
  rows[n++] = {927, 915, m->trace, adj(&TvlMatStats::trace)};
  if (negative) rows[n++] = {0, 916, m->pseudoDet, adj(&TvlMatStats::pseudoDet)};
  // When just one of the matrices has negative eigenvalues, this row appears together with the
  // pseudo-determinant row; when both have them, this row is dropped.
  if (m->negativeEigen == 0 || (a && a->negativeEigen == 0))
    rows[n++] = {0, 917, m->logPseudoDet, adj(&TvlMatStats::logPseudoDet)};
  rows[n++] = {-1, 0, na, na};
  rows[n++] = {928, 918, (double)m->positiveEigen, adj(&TvlMatStats::positiveEigen)};
  if (zero) rows[n++] = {0, 919, (double)m->zeroEigen, adj(&TvlMatStats::zeroEigen)};
  if (negative) rows[n++] = {0, 920, (double)m->negativeEigen, adj(&TvlMatStats::negativeEigen)};
  rows[n++] = {0, 921, m->maxEigen, adj(&TvlMatStats::maxEigen)};
  rows[n++] = {0, 922, m->minEigen, adj(&TvlMatStats::minEigen)};
  // Largest over smallest eigenvalue, missing when the smallest does not exceed the singularity
  // tolerance: 8 and 0.5 give 16, while 8 and 0 give missing instead of a division by zero.
  auto ratio = [&](const TvlMatStats* r) {
    if (!r || missing(r->maxEigen) || missing(r->minEigen) || !(r->minEigen > singular)) return na;
    return r->maxEigen / r->minEigen;
  };
  rows[n++] = {0, 923, ratio(m), a ? ratio(a) : na};
  rows[n++] = {-1, 0, na, na};
  rows[n++] = {929, 924, m->frobenius, adj(&TvlMatStats::frobenius)};
  rows[n++] = {0, 925, m->rowSumNorm, adj(&TvlMatStats::rowSumNorm)};
  if (a) {
    rows[n++] = {-1, 0, na, na};
    rows[n++] = {930, 932, na, a->cmpConcordance};
    // For example, log determinants 4.0 and 3.5, three positive eigenvalues and a trace of 3.2
    // give 4.0 - 3 - 3.5 + 3.2 = 0.7. Rounding noise below the tolerance is shown as exactly 0.
    double discrepancy = m->logPseudoDet - m->positiveEigen - a->logPseudoDet + a->cmpTrace;
    if (missing(m->logPseudoDet) || missing(a->logPseudoDet) || missing(a->cmpTrace)) discrepancy = na;
    else if (std::fabs(discrepancy) < singular) discrepancy = 0;
    rows[n++] = {0, 933, na, discrepancy};
    rows[n++] = {0, 934, na, a->cmpDistance};
    rows[n++] = {0, 935, na, a->cmpTrace};
  }
  // Group 930 heads the comparison rows, so it counts towards the width only when there is an
  // adjusted matrix.
  const int32_t groups[] = {926, 927, 928, 929, 930};
  const int32_t groupWidth = tvlWidestMessage(groups, a ? 5 : 4, s->scratchLength);
  int32_t descrs[24];
  int32_t d = 0;
  for (int32_t r = 0; r < n; r++)
    if (rows[r].descr) descrs[d++] = rows[r].descr;
  const int32_t descrWidth = tvlWidestMessage(descrs, d, s->scratchLength);
  char* group = static_cast<char*>(tvlTableAlloc(s, groupWidth));
  char* descr = static_cast<char*>(tvlTableAlloc(s, descrWidth));
  // The builder gets the addresses of these two and of the text buffers. Each tvltput therefore
  // prints what they hold at that moment, and they must be set before it.
  double model = 0, adjusted = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, a ? 911 : 910, "CovBDetails", 0);
  tvltas(b, groupWidth, group, 453, "Group");
  tvltas(b, descrWidth, descr, 181, "Descr");
  tvltad(b, &model, 912, "ModelBased");
  if (a) tvltad(b, &adjusted, 913, "Adjusted");
  tvltsvi(b, "prtheader", a ? 1 : 0);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.CovBDetails");
  TvlText g{group, groupWidth, 0}, t{descr, descrWidth, 0};
  for (int32_t r = 0; r < n; r++) {
    g.clear();
    t.clear();
    if (rows[r].group > 0) g.message(rows[r].group);
    if (rows[r].descr) t.message(rows[r].descr);
    model = rows[r].model;
    adjusted = rows[r].adjusted;
    tvltput(b);
  }
  // The footnote borrows the shared name buffer of the state, and is added after the last row but
  // before the table is closed.
  if (zero && s->nameText && s->scratchLength > 0) {
    TvlText f{s->nameText, s->scratchLength, 0};
    f.clear();
    f.message(a ? 937 : 936);
    if (f.length > 0) tvltds(b, "Footnote", f.buffer, f.length);
  }
  tvltcls(b);
  tvlTableFree(descr);
  tvlTableFree(group);
}
