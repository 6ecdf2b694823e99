// The random-effect part of CONTRAST and ESTIMATE rows: the effects after
// the vertical bar looked up in the G-side model, their coefficients spread
// over subjects and group levels in the layout of the random-effect
// solutions, and the joint covariance of the fixed effects and the
// predictions the rows are tested on.
#include "postfit/tvl_cone_random.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/tvl_cov_codes.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_stages.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace {

// Slots of the random part and of the SUBJECT and GROUP lists.
enum : int { kEffects = 11, kNumbers = 12, kEntryEnds = 13, kRowEnds = 20, kSubjects = 7, kSubjectEnds = 8,
             kGroups = 17, kGroupEnds = 18 };

// The lower triangle is stored by rows and the indices may come in either order: (2, 1) and (1, 2)
// both give 2 * 3 / 2 + 1 = 4.
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Value lists (SUBJECT or GROUP): list r of a cumulative end array.
struct Lists {
  std::vector<double> values;
  std::vector<int32_t> ends;
  bool given() const { return !ends.empty(); }
  // Entry j of the list row r uses; 0 beyond it (a missing value too).
  double at(int32_t r, int64_t j) const {
    // Rows beyond the number of lists start again at the first, so with two lists rows 0 to 3 use
    // lists 0, 1, 0, 1. With ends {2, 5}, list 1 is values 2 to 4 and its entry 3 reads as 0. The
    // modulo needs at least one end, so callers test given() first.
    const size_t list = (size_t)r % ends.size();
    const int64_t from = list ? ends[list - 1] : 0, to = ends[list];
    if (j < 0 || from + j >= to) return 0;
    const double v = values[(size_t)(from + j)];
    return std::isnan(v) ? 0 : v;
  }
};

Lists listsOf(const ParsedStatement* st, int values, int ends) {
  Lists l;
  for (int32_t i = 0; i < tvlCount(st, values); i++) l.values.push_back(tvlItem(st, values, i));
  l.ends = tvlSlotInts(st, ends);
  return l;
}

bool smoother(const TvlRandomEffect* r) { return r->structure == TVL_COV_RSMOOTH || r->structure == TVL_COV_PSPLINE; }

// Falls back to 1 for a null model or an index out of range, and never returns less than 1,
// because the weights in tvlRandomPart divide by it.
int32_t levelsOf(const LevelizeModel* m, int32_t e) {
  return m && e >= 0 && e < m->effectCount ? std::max(1, m->effects[e].levelCount) : 1;
}

}  // namespace

std::vector<int32_t> tvlSlotInts(const ParsedStatement* st, int slot) {
  std::vector<int32_t> v((size_t)tvlCount(st, slot));
  for (size_t i = 0; i < v.size(); i++) v[i] = (int32_t)tvlItem(st, slot, (int32_t)i);
  return v;
}

// The request holds raw pointers into the vectors of the part, so every vector gets its final size
// before its address is taken. Copying the part or growing a vector afterwards would leave the
// request on the old storage.
void tvlConePart(const ParsedStatement* st, int effectSlot, int numberSlot, int entryEndSlot, int rowEndSlot,
                 int32_t rows, LevelizeModel* model, MemPool* pool, TvlConePart* part) {
  const int32_t entries = tvlCount(st, effectSlot);
  part->entries = entries;
  part->ends = tvlSlotInts(st, entryEndSlot);
  part->rowEnds = tvlSlotInts(st, rowEndSlot);
  // Entries without an end of their own repeat the last one, which gives them an empty range of
  // numbers: ends {2} for three entries become {2, 2, 2}. With no ends at all they are 0.
  if ((int32_t)part->ends.size() < entries) part->ends.resize((size_t)entries, part->ends.empty() ? 0 : part->ends.back());
  // zlevcon consumes the row ends: this copy is the request's own.
  part->rowEnds.resize((size_t)rows, part->rowEnds.empty() ? entries : part->rowEnds.back());
  part->numbers.assign((size_t)std::max(1, tvlCount(st, numberSlot)), 0.0);
  for (int32_t i = 0; i < tvlCount(st, numberSlot); i++) part->numbers[(size_t)i] = tvlItem(st, numberSlot, i);
  // An entry starts as -1, no effect found; tvlRandomPart tests for it once zlevcnx has run. The
  // vector has at least one element even without entries.
  part->entryEffects.assign((size_t)std::max(entries, 1), -1);
  ContrastRequest& q = part->q;
  std::memset(&q, 0, sizeof q);
  q.pool = pool;
  q.rows = rows;
  q.model = model;
  q.entries = entries;
  q.entryEffects = part->entryEffects.data();
  q.entryEnds = part->ends.data();
  q.endCount = entries;
  q.numbers = part->numbers.data();
  q.rowEnds = part->rowEnds.data();
}

namespace {

// The Z columns of the smoother statement first .. last at the point whose
// coordinates are a row's coefficients of the statement's effects (their
// first columns, in order); false when they cannot be computed.
bool smootherColumns(TvlProcState* s, const TvlRandomEffect* first, const TvlRandomEffect* last,
                     const LevelizeModel* m, const double* coefficients, std::vector<double>* z) {
  TvlSmoothInfo* info = s->smoothers;
  TvlRandomEffect* block = const_cast<TvlRandomEffect*>(last);
  const bool radial = last->structure == TVL_COV_RSMOOTH;
  if (!info || !info->rowBuffer || (radial ? !last->radial : !last->pspline)) return false;
  const int64_t width = radial ? last->radial->knotCount : last->pspline->columnCount;
  int32_t d = 0;
  for (const TvlRandomEffect* e = first; e <= last; e++, d++) {
    if (e->effectIndex < 0 || e->effectIndex >= m->effectCount) return false;
    // The coordinate is the coefficient itself, not a sum over the effect's columns. Two effects
    // whose first columns are 3 and 7 give the point (coefficients[3], coefficients[7]).
    info->rowBuffer[d] = coefficients[m->effects[e->effectIndex].firstColumn];
  }
  // The row buffer is input and output: it holds the coordinates before the call and the Z columns
  // after it. They are copied out at once because the next point overwrites the same shared
  // buffer.
  if (tvlrsz(s, 0, block, 0) != 0) return false;
  z->assign(info->rowBuffer, info->rowBuffer + width);
  return true;
}

}  // namespace

// Walks the G-side statements in the nesting order of the solutions while a running position
// counts the columns within one subject. Each fill loop also stops at q, so a statement wider than
// expected cannot write into the next subject's positions.
bool tvlRandomPositions(const TvlProcState* s, std::vector<TvlRandomPosition>* out, int64_t* perSubject) {
  out->clear();
  const TvlRandomEffect* records = s->randomRecords;
  const TvlSubjectIndex* x = s->subjectIndex;
  const bool bySubject = x && x->primary >= 0 && !s->oneSubject;
  // Without a count per subject the total column count is the width; when processing is not by
  // subject there is a single block, S = 1.
  const int64_t q = s->subjectRandomColumns > 0 ? s->subjectRandomColumns : s->q;
  const int64_t S = bySubject ? std::max<int64_t>(1, s->subjectCount) : 1;
  *perSubject = q;
  if (!records || q <= 0) return false;
  std::vector<const TvlRandomEffect*> firsts, lasts;
  for (int32_t k = 0; k < s->randomRecordCount; k++) {
    const TvlRandomEffect* r = records + k;
    if (!r->lastOfStatement) continue;
    // The last record of a statement carries the effect count, and the records of a statement lie
    // next to each other: a last record at index 4 with three effects puts the first at index 2.
    const TvlRandomEffect* first = r - std::max(0, r->effectCount - 1);
    if (first->side != 0 || r->side != 0) continue;
    firsts.push_back(first);
    lasts.push_back(r);
  }
  if (firsts.empty()) return false;
  out->resize((size_t)(S * q));
  for (int64_t i = 0; i < S; i++) {
    int64_t position = 0;
    for (size_t k = 0; k < firsts.size(); k++) {
      const TvlRandomEffect* last = lasts[k];
      const int32_t groups = std::max(1, last->groupLevels);
      // By subject, the outer loop already runs over the subjects and only the levels nested in
      // one remain. Otherwise all subject levels of the statement are laid out inside the single
      // block.
      const int32_t levels = std::max(1, bySubject ? last->subLevels : last->subjectLevels);
      for (int32_t g = 0; g < groups; g++)
        for (int32_t t = 0; t < levels; t++) {
          if (smoother(last)) {
            // The smoother's Z columns, computed at the row's point.
            for (int32_t c = 0; c < std::max(1, last->zColsTotal) && position < q; c++, position++) {
              TvlRandomPosition& p = (*out)[(size_t)(i * q + position)];
              p.subject = i;
              p.at = i * q + position;
              p.first = firsts[k];
              p.last = last;
              p.block = last;
              p.group = g;
              p.level = t;
              p.column = c;
              p.smoother = true;
            }
            continue;
          }
          // All effects of a statement are run through before the level or group advances. With
          // two groups, one level and effects of 1 and 2 columns, positions 0 to 2 belong to group
          // 0 and 3 to 5 to group 1.
          for (const TvlRandomEffect* block = firsts[k]; block <= last; block++) {
            const int32_t columns = std::max(1, block->effectCols > 0 ? block->effectCols : block->zCols);
            for (int32_t c = 0; c < columns && position < q; c++, position++) {
              TvlRandomPosition& p = (*out)[(size_t)(i * q + position)];
              p.subject = i;
              p.at = i * q + position;
              p.first = firsts[k];
              p.last = last;
              p.block = block;
              p.group = g;
              p.level = t;
              p.column = c;
            }
          }
        }
    }
    // Positions the statements do not reach keep a record of their own.
    for (; position < q; position++) {
      TvlRandomPosition& p = (*out)[(size_t)(i * q + position)];
      // The copy supplies the subject and valid statement pointers, which tvlRandomPart reads
      // before it tests the block. The null block set below then keeps the coefficient at 0.
      p = (*out)[(size_t)(i * q)];
      p.at = i * q + position;
      p.block = nullptr;
    }
  }
  return true;
}

bool tvlRandomPart(TvlProcState* s, const ParsedStatement* st, bool estimate, int32_t rows,
                   const std::vector<double>& divisors, MemPool* pool, TvlRandomPart* out) {
  LevelizeModel* m = s->gSideModel;
  const TvlRandomEffect* records = s->randomRecords;
  const int32_t notG = estimate ? 503 : 502;
  const int32_t entries = tvlCount(st, kEffects);
  if (!m || !records || s->randomRecordCount <= 0 || entries <= 0) {
    xpmlog(839, notG);
    return false;
  }
  // The entries' effects in the G-side model: accepted at the first one
  // that is the effect of a G-side random effect.
  TvlConePart part;
  tvlConePart(st, kEffects, kNumbers, kEntryEnds, kRowEnds, rows, m, pool, &part);
  ContrastRequest& q = part.q;
  // Must run before the loop below, which reads the effect indices this lookup leaves in
  // entryEffects.
  zlevcnx(&q, tvlPointers<EffectSpec>(st, kEffects));
  bool accepted = false;
  for (int32_t i = 0; i < entries && !accepted; i++) {
    const int32_t e = q.entryEffects[i];
    // An unresolved entry ends the search, so it rejects the statement when it comes before any
    // G-side effect. Entries after the accepted one are not examined here.
    if (e < 0 || e >= m->effectCount) break;
    for (int32_t k = 0; k < s->randomRecordCount && !accepted; k++)
      accepted = records[k].side == 0 && records[k].effectIndex == e;
  }
  if (!accepted) {
    xpmlog(839, notG);
    return false;
  }
  LMatrix* L = zlevcon(&q);
  if (!L) {
    xpmlog(839, 501, estimate ? "ESTIMATE" : "CONTRAST");
    return false;
  }
  // SUBJECT values need one subject effect, GROUP values one group effect.
  const Lists subjects = listsOf(st, kSubjects, kSubjectEnds), groups = listsOf(st, kGroups, kGroupEnds);
  const TvlSubjectIndex* x = s->subjectIndex;
  const bool bySubject = x && x->primary >= 0 && !s->oneSubject;
  const int32_t subjectEffects = s->subjectModel ? s->subjectModel->effectCount : 0;
  const int32_t groupEffects = s->groupModel ? s->groupModel->effectCount : 0;
  // The values are matched to subjects by position number, which has a meaning only with a single
  // subject effect and a fit processed by subject.
  if (subjects.given() && (subjectEffects != 1 || !bySubject)) {
    xpmlog(839, 537);
    return false;
  }
  if (groups.given() && groupEffects > 1) {
    xpmlog(839, 505);
    return false;
  }
  std::vector<TvlRandomPosition> positions;
  int64_t q1 = 0;
  if (!tvlRandomPositions(s, &positions, &q1)) {
    xpmlog(839, notG);
    return false;
  }
  const int64_t S = (int64_t)positions.size() / q1;
  // At most one of the two flags is set. When neither is, the weight stays 1 and the coefficients
  // go to the positions undivided.
  const bool spreadBySubject = subjects.given() || groups.given() || bySubject;
  const bool spreadByStatement = !spreadBySubject && (subjectEffects > 0 || groupEffects > 0);
  out->width = S * q1;
  out->L.assign((size_t)(rows * out->width), 0.0);
  const int64_t columns = m->columnCount;
  std::vector<double> z;
  for (int32_t r = 0; r < rows; r++) {
    const double* g = L->values + (int64_t)r * columns;
    double* row = out->L.data() + (int64_t)r * out->width;
    const double divisor = r < (int32_t)divisors.size() ? divisors[(size_t)r] : 1;
    const TvlRandomEffect* zAt = nullptr;  // the smoother whose columns z holds for this row
    for (const TvlRandomPosition& x : positions) {
      const TvlRandomEffect* last = x.last;
      const int32_t groupLevels = std::max(1, last->groupLevels);
      const int32_t statementSubjects = last->subjectIndex >= 0 ? levelsOf(s->subjectModel, last->subjectIndex) : 1;
      double w = 1;
      if (spreadBySubject) {
        // Given SUBJECT values replace the average over subjects, but the group levels are still
        // averaged unless GROUP values are given too. A subject value of 1 with 4 group levels and
        // no GROUP list gives 0.25.
        if (subjects.given()) w = subjects.at(r, x.subject) / (groups.given() ? 1 : groupLevels);
        else if (groups.given()) w = 1.0 / statementSubjects;
        else w = 1.0 / ((double)statementSubjects * groupLevels);
        // Multiplies in the value for this position's group level. A group level past the end of
        // the list gets 0, and statements without a group effect keep their weight.
        if (groups.given() && last->groupIndex >= 0 && groupEffects == 1) w *= groups.at(r, x.group);
      } else if (spreadByStatement) {
        w = 1.0 / ((double)statementSubjects * groupLevels);
      }
      // Has to come before the smoother test, since a filler position copies the smoother flag of
      // the subject's first position.
      if (!x.block) continue;
      if (x.smoother) {
        // The columns depend on the row's coefficients and the statement, not on the subject, so
        // they are reused while consecutive positions stay in one smoother. Resetting zAt for each
        // row keeps the previous row's point from being used.
        if (zAt != x.last && !smootherColumns(s, x.first, x.last, m, g, &z)) {
          xpmlog(839, 1015);
          return false;
        }
        zAt = x.last;
        if (x.column < (int32_t)z.size()) row[x.at] = z[(size_t)x.column] * w / divisor;
        continue;
      }
      const int32_t e = x.block->effectIndex;
      // A column the model does not have leaves its coefficient at the initial 0.
      if (e < 0 || e >= m->effectCount || x.column >= m->effects[e].columnCount) continue;
      row[x.at] = g[m->effects[e].firstColumn + x.column] * w / divisor;
    }
  }
  return true;
}

namespace {

// What the fit kept of its random-effect solutions: u, per subject the
// packed block P_i and D_i (n x q), C over the n parameters and the
// parameter of each design column (-1 aliased).
struct Predictions {
  // u, P and D point into the arrays of the fit and are not owned, so they hold only while those
  // arrays do; C and parameter are copies.
  int64_t S = 0, q = 0, n = 0;
  const double* u = nullptr;
  const double* P = nullptr;
  const double* D = nullptr;
  std::vector<double> C;
  std::vector<int64_t> parameter;
};

bool predictionsOf(TvlProcState* s, const TvlFixedFit& fit, Predictions* x) {
  const int64_t p = fit.p;
  const TvlLapWork* w = s->lapWork;
  const bool marginal = (s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD) && w;
  if (marginal) {
    if (!tvlLapStoredInverseNow(s)) return false;
    if (!w->ebe || !w->inverses || !w->ebeDerivs || !w->cov || w->parmCount <= 0) return false;
    x->S = w->subjects;
    x->q = w->q;
    x->n = w->parmCount;
    x->u = w->ebe;
    x->P = w->inverses;
    x->D = w->ebeDerivs;
    x->C.assign(w->cov, w->cov + x->n * (x->n + 1) / 2);
    x->parameter.assign((size_t)p, -1);
    const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
    // k advances only on kept columns, because the covariance has no rows for the others: a mask
    // of 101 gives parameters 0, -1, 1. Without a mask every column is kept.
    for (int64_t j = 0, k = 0; j < p; j++)
      if (!mask || mask[j] == '1') x->parameter[(size_t)j] = k++;
    return true;
  }
  if (s->method != TVL_METHOD_PL || !s->ebeSolutions || !s->ebePevBlocks || !s->ebeFixedDerivs) return false;
  x->S = std::max<int64_t>(1, s->subjectCount);
  x->q = s->subjectRandomColumns;
  x->n = p;
  x->u = s->ebeSolutions;
  x->P = s->ebePevBlocks;
  x->D = s->ebeFixedDerivs;
  x->C = fit.C;
  x->parameter.resize((size_t)p);
  for (int64_t j = 0; j < p; j++) x->parameter[(size_t)j] = j;
  return x->q > 0;
}

}  // namespace

bool tvlFitWithRandomPart(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k,
                          const TvlRandomPart& part, TvlFixedFit* out, std::vector<double>* rows) {
  Predictions x;
  // The width was set from the position list, so this check ensures that the blocks indexed by
  // subject and q below match those the fit stored.
  if (!predictionsOf(s, fit, &x) || part.width != x.S * x.q) return false;
  const int64_t p = fit.p, n = x.n, q = x.q, qq = q * (q + 1) / 2, m = p + k;
  // d_r = sum_i D_i l_ri and c_r = C d_r.
  std::vector<double> d((size_t)(k * n), 0.0), c((size_t)(k * n), 0.0), w((size_t)k, 0.0);
  for (int32_t r = 0; r < k; r++) {
    const double* l = part.L.data() + (int64_t)r * part.width;
    double* dr = d.data() + (int64_t)r * n;
    for (int64_t i = 0; i < x.S; i++) {
      const double* li = l + i * q;
      const double* Di = x.D + i * n * q;
      for (int64_t g = 0; g < q; g++) {
        if (li[g] == 0) continue;
        w[(size_t)r] += li[g] * x.u[i * q + g];
        // D_i has a row per parameter and a column per random effect, hence a * q + g; this forms
        // D_i times l_i over the nonzero coefficients.
        for (int64_t a = 0; a < n; a++) dr[a] += Di[a * q + g] * li[g];
      }
    }
    for (int64_t a = 0; a < n; a++) {
      double v = 0;
      for (int64_t b = 0; b < n; b++) v += x.C[(size_t)packedAt(a, b)] * dr[b];
      c[(size_t)(r * n + a)] = v;
    }
  }
  out->p = m;
  out->b = fit.b;
  out->b.resize((size_t)m, 0.0);
  for (int32_t r = 0; r < k; r++) out->b[(size_t)(p + r)] = w[(size_t)r];
  out->C.assign((size_t)(m * (m + 1) / 2), 0.0);
  // Packing by rows makes the fixed-effect block a prefix of the larger matrix: for p = 2 and one
  // added row, the first 3 of 6 values. Only the rows from p on remain to be filled.
  std::copy(fit.C.begin(), fit.C.end(), out->C.begin());
  out->haveH = false;
  out->H.clear();
  for (int32_t r = 0; r < k; r++) {
    const double* lr = part.L.data() + (int64_t)r * part.width;
    for (int64_t j = 0; j < p; j++) {
      const int64_t a = x.parameter[(size_t)j];
      // An aliased column has no parameter, so its covariance with the prediction is 0.
      out->C[(size_t)packedAt(p + r, j)] = a >= 0 ? c[(size_t)(r * n + a)] : 0;
    }
    // The lower triangle is enough because packedAt serves both orders. The first sum carries the
    // uncertainty of the parameters, the second the prediction error at given parameters.
    for (int32_t t = 0; t <= r; t++) {
      const double* lt = part.L.data() + (int64_t)t * part.width;
      double v = 0;
      for (int64_t a = 0; a < n; a++) v += d[(size_t)(r * n + a)] * c[(size_t)(t * n + a)];
      for (int64_t i = 0; i < x.S; i++) {
        const double* Pi = x.P + i * qq;
        for (int64_t g = 0; g < q; g++) {
          if (lr[i * q + g] == 0) continue;
          for (int64_t h = 0; h < q; h++) v += lr[i * q + g] * Pi[packedAt(g, h)] * lt[i * q + h];
        }
      }
      out->C[(size_t)packedAt(p + r, p + t)] = v;
    }
  }
  // The unit column picks the row's own prediction, so row times b is the fixed part plus w_r. For
  // p = 3 and k = 2, row 1 has its fixed part in columns 0 to 2, 0 in column 3 and 1 in column 4.
  rows->assign((size_t)(k * m), 0.0);
  for (int32_t r = 0; r < k; r++) {
    std::copy(fixedRows + (int64_t)r * p, fixedRows + (int64_t)(r + 1) * p, rows->data() + (int64_t)r * m);
    (*rows)[(size_t)(r * m + p + r)] = 1;
  }
  return true;
}
