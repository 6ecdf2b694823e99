// The random-effect solutions table: the predicted random effects of every
// G-side RANDOM statement with SOLUTION, one row per position of each
// subject, with the prediction standard error and its t test; and the
// lookup of a nested subject level that names a position within a subject.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/tvl_cov_codes.h"
#include "state/tvl_subject_index.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "laplace/tvl_laplace.h"
#include "names/tvl_names.h"
#include "names/tvl_smoother_name.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

// Level la of effect x and level lb of effect y agree on every CLASS
// variable the two effects share.
bool compatible(const LevelizeEffect* x, int32_t la, const LevelizeEffect* y, int32_t lb) {
  // The two loops pair up equal CLASS variables and compare the levels in row la and row lb of the
  // level tables, which hold classCount values per level. Effects that share no variable are
  // compatible at any pair of levels.
  for (int32_t i = 0; i < x->classCount; i++)
    for (int32_t j = 0; j < y->classCount; j++)
      if (x->classVars[i] == y->classVars[j] &&
          x->levelTable[(int64_t)la * x->classCount + i] != y->levelTable[(int64_t)lb * y->classCount + j])
        return false;
  return true;
}

// The statements' rows: the first and last records of each G-side statement.
struct Statement {
  // Both point into s->randomRecords and the range includes both ends, so a statement with one
  // effect has first equal to last.
  const TvlRandomEffect* first;
  const TvlRandomEffect* last;
};

bool smoother(const TvlRandomEffect* r) { return r->structure == TVL_COV_RSMOOTH || r->structure == TVL_COV_PSPLINE; }

}  // namespace

// The result sizes a column buffer, so it is at least 1 even for a missing model or a bad index.
// The cap applies only to names built from CLASS levels; an effect with continuous variables gets
// a flat 4, because tvlLevelNameText writes a level number for it.
int32_t tvlLevelNameWidth(LevelizeModel* m, int32_t e, int32_t cap) {
  if (!m || e < 0 || e >= m->effectCount) return 1;
  if (m->effects[e].contCount > 0) return 4;
  int32_t w = 1;
  char name[1024];
  for (int32_t l = 0; l < m->effects[e].levelCount; l++) w = std::max(w, tvlname(name, m, e, l, 1));
  return std::min(w, cap);
}

// The text is cleared before the checks, so a level of -1, as tvlfssl returns when nothing
// qualifies, leaves a blank cell and not the previous row's name.
void tvlLevelNameText(TvlText* t, LevelizeModel* m, int32_t e, int32_t level) {
  t->clear();
  if (!m || e < 0 || e >= m->effectCount || level < 0) return;
  char text[1024];
  if (m->effects[e].contCount > 0) {
    // Level 0 is written as 1. The returned length is held between 0 and 1023, so add never reads
    // beyond the buffer.
    const int64_t n = xpsstr(text, sizeof text, "%d", level + 1);
    t->add(text, (int32_t)std::max<int64_t>(0, std::min<int64_t>(n, sizeof text - 1)));
    return;
  }
  t->add(text, tvlname(text, m, e, level, 1));
}

extern "C" int32_t tvlfssl(TvlProcState* s, const LevelizeEffect* E, int32_t v, int32_t a, int32_t t) {
  const TvlSubjectIndex* x = s->subjectIndex;
  const LevelizeModel* m = s->subjectModel;
  // Without an effect map, or with a single subject, the levels are not split by subject and t is
  // already the level.
  if (!x || !x->effectMap || s->oneSubject) return t;
  if (!m || m->effectCount <= 0) return a;
  int32_t slot = -1;
  for (int32_t k = 0; k < m->effectCount; k++)
    if (x->effectMap[k] == v) {
      slot = k;
      break;
    }
  // This covers both an effect that is not in the map (-1) and the first one in it (0), which has
  // no effect before it to nest in.
  if (slot <= 0) return a;
  const int32_t pIndex = x->effectMap[slot - 1];
  if (pIndex < 0 || pIndex >= m->effectCount || x->primary < 0 || x->primary >= m->effectCount || !E) return -1;
  const LevelizeEffect* P = &m->effects[pIndex];
  const LevelizeEffect* S = &m->effects[x->primary];
  // The counter starts at -1 so that the first match is number 0, and it runs on across the levels
  // of P. Say S and P are both A, E is B within A with levels A1B1, A1B2, A2B1, A2B2, and a is 1
  // (A2). Then k = 2 takes the counter to 0 and k = 3 to 1, so t = 1 returns 3.
  int32_t counter = -1;
  for (int32_t i = 0; i < P->levelCount; i++) {
    if (!compatible(P, i, S, a)) continue;
    for (int32_t k = 0; k < E->levelCount; k++) {
      if (compatible(E, k, P, i)) counter++;
      if (counter == t) return k;
    }
  }
  return -1;
}

extern "C" void PrintSolutionR(TvlProcState* s) {
  const TvlRandomEffect* records = s->randomRecords;
  // q is the number of solution entries per subject and the stride of the vectors read below.
  const int64_t q = s->q > 0 ? s->q : s->subjectRandomColumns;
  const int64_t subjects = std::max<int64_t>(s->subjectCount, 1);
  if (!records || s->randomRecordCount <= 0 || q <= 0) return;
  // The solutions and their prediction variances: the Laplace modes, or the
  // solutions of the mixed-model equations.
  const TvlLapWork* lap = s->lapWork;
  // The modes are used only when the Laplace work area really holds them; otherwise both the
  // solutions and their variances come from the state, so the two stay a pair.
  const bool modes = (s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD) && lap && lap->ebe;
  const double* u = modes ? lap->ebe : s->ebeSolutions;
  const double* pev = modes ? lap->ebeCov : s->ebeCov;
  const bool packedPev = modes && lap->ebeCovFull;
  if (!u) return;
  // The G-side statements, and whether any of them asks for SOLUTION.
  Statement* statements = static_cast<Statement*>(tvlTableAlloc(s, (int64_t)sizeof(Statement) * s->randomRecordCount));
  int32_t count = 0;
  bool any = false, withSubject = false, withGroup = false, anyCl = false;
  for (int32_t k = 0; k < s->randomRecordCount; k++) {
    const TvlRandomEffect* r = records + k;
    if (!r->lastOfStatement) continue;
    // The records of a statement adjoin and the last one carries the count: with effectCount 3 the
    // first record is two places back.
    const TvlRandomEffect* first = r - std::max(0, r->effectCount - 1);
    if (first->side != 0 || r->side != 0) continue;
    // A G-side statement is kept even without SOLUTION, because its positions still have to be
    // counted when the solution vector is walked.
    statements[count++] = {first, r};
    if (!first->solution && !r->solution) continue;
    any = true;
    withSubject = withSubject || r->subjectIndex >= 0;
    withGroup = withGroup || r->groupIndex >= 0;
    anyCl = anyCl || r->limits || first->limits;
  }
  if (!any) {
    tvlTableFree(statements);
    return;
  }
  // Widths.
  const int32_t cap = s->scratchLength > 0 ? s->scratchLength : 256;
  LevelizeModel* model = s->gSideModel;
  // All widths are settled before any column is defined, since tvltas takes the buffer's address
  // and width together.
  int32_t effectWidth = std::max(1, std::min(s->randomNameWidth, cap));
  int32_t subjectWidth = 1, groupWidth = 1;
  for (int32_t k = 0; k < count; k++) {
    const Statement& st = statements[k];
    if (!st.first->solution && !st.last->solution) continue;
    for (const TvlRandomEffect* r = st.first; r <= st.last; r++)
      if (r->effect && r->effect->name) effectWidth = std::max(effectWidth, (int32_t)std::strlen(r->effect->name));
    if (smoother(st.first)) {
      char label[64];
      // The length used for a smoother's label is one less than tvlsnam returns, here and where
      // the row's label is written.
      effectWidth = std::max(effectWidth, tvlsnam(label, 41, st.first) - 1);
    }
    if (st.last->subjectIndex >= 0)
      subjectWidth = std::max(subjectWidth, tvlLevelNameWidth(s->subjectModel, st.last->subjectIndex, cap));
    if (st.last->groupIndex >= 0)
      groupWidth = std::max(groupWidth, tvlLevelNameWidth(s->groupModel, st.last->groupIndex, cap));
  }
  effectWidth = std::min(effectWidth, cap);
  const bool bySubject = s->subjectIndex && s->subjectIndex->primary >= 0 && !s->oneSubject;
  // This buffer belongs to the state, so unlike subject and group it is not freed at the end.
  char* effect = s->nameText;  // wide enough for tvlnam1
  if (!effect) {
    tvlTableFree(statements);
    return;
  }
  char* subject = static_cast<char*>(tvlTableAlloc(s, subjectWidth));
  char* group = static_cast<char*>(tvlTableAlloc(s, groupWidth));
  TvlInference r;
  double estimateCell = 0, varianceCell = 0;
  // The record keeps the addresses of the two cells, so setting them and calling tvllife is enough
  // to refill the bound statistics for each row.
  tvlOneRowEstimate(s, &r, 0, &estimateCell, &varianceCell);
  const bool infinite = s->ddfMethod == 3;
  const double residualDf = s->effectDf ? s->effectDf->residualDf : qorMissing();
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 253, "SolutionR", 0);
  tvltas(b, effectWidth, effect, 236, "Effect");
  tvlLevelColumns(s, b, s->widths[2]);
  if (withSubject) tvltas(b, subjectWidth, subject, 452, "Subject");
  if (withGroup) tvltas(b, groupWidth, group, 453, "Group");
  tvlEstimateColumns(b, &r, 254, "StdErrPred", anyCl);
  tvltsvi(b, "printeffect", 1);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.SolutionR");
  TvlText sub{subject, subjectWidth, 0}, grp{group, groupWidth, 0}, eff{effect, effectWidth, 0};
  const int32_t primary = s->subjectIndex ? s->subjectIndex->primary : -1;
  for (int64_t i = 0; i < subjects; i++) {
    // The solution vector holds the positions of a subject in the order
    // enumerated here: statements, group levels, sub-subject levels, the
    // statement's effects and their columns.
    int64_t position = 0;
    for (int32_t k = 0; k < count && position < q; k++) {
      const Statement& st = statements[k];
      const TvlRandomEffect* last = st.last;
      const bool solution = st.first->solution || last->solution;
      const bool cl = st.first->limits || last->limits;
      const double alpha = last->alpha > 0 && last->alpha < 1 ? last->alpha : 0.05;
      const int32_t groups = std::max(1, last->groupLevels);
      // When rows are split by subject, only the sub-levels within one subject are walked;
      // otherwise every level of the subject effect is.
      const int32_t levels = std::max(1, bySubject ? last->subLevels : last->subjectLevels);
      sub.clear();
      grp.clear();
      // The primary effect's level is the subject number itself, so its name is set once here;
      // other subject effects depend on t and are named in the inner loop.
      if (bySubject && last->subjectIndex == primary) tvlLevelNameText(&sub, s->subjectModel, primary, (int32_t)i);
      for (int32_t g = 0; g < groups; g++) {
        if (last->groupIndex >= 0) tvlLevelNameText(&grp, s->groupModel, last->groupIndex, g);
        for (int32_t t = 0; t < levels; t++) {
          if (withSubject && (!bySubject || last->subjectIndex != primary)) {
            if (last->subjectIndex < 0) {
              sub.clear();
            } else {
              const LevelizeEffect* e = s->subjectModel && last->subjectIndex < s->subjectModel->effectCount
                                            ? &s->subjectModel->effects[last->subjectIndex]
                                            : nullptr;
              const int32_t level = bySubject ? tvlfssl(s, e, last->subjectIndex, (int32_t)i, t) : t;
              tvlLevelNameText(&sub, s->subjectModel, last->subjectIndex, level);
            }
          }
          for (const TvlRandomEffect* block = st.first; block <= last; block++) {
            const int32_t columns = std::max(1, block->effectCols > 0 ? block->effectCols : block->zCols);
            for (int32_t c = 0; c < columns; c++, position++) {
              // The skip still advances position, so a statement without SOLUTION moves the later
              // ones to their right place in u.
              if (!solution || position >= q) continue;
              if (smoother(st.first)) {
                eff.clear();
                char label[64];
                eff.add(label, std::max(1, tvlsnam(label, 41, st.first) - 1));
              } else if (model && block->effectIndex >= 0 && block->effectIndex < model->effectCount && s->levelText) {
                tvlnam1(effect, s->levelText, s->levelTextLength, s->rawValues, model, block->effectIndex, c,
                        s->slotWidth, c > 0 ? 1 : 0);
              } else {
                eff.clear();
                if (block->effect && block->effect->name) eff.add(block->effect->name);
              }
              const int64_t at = i * q + position;
              estimateCell = u[at];
              if (!pev) {
                varianceCell = qorMissing();
              } else if (packedPev) {
                // Each subject has a packed lower triangle of q(q+1)/2 values, and the row needs
                // its diagonal entry. With q = 3, i = 1 and position = 2 the index is 6 + 3 + 2 =
                // 11, the last value of the second triangle.
                varianceCell = pev[i * (q * (q + 1) / 2) + position * (position + 1) / 2 + position];
              } else {
                varianceCell = pev[at];
              }
              r.denDf = infinite ? qorPlusInfinity() : residualDf;
              // An infinite df is not NaN and so keeps the t mode; only a missing df switches to
              // z.
              r.tMode = std::isnan(r.denDf) ? 0 : 1;
              r.zMode = r.tMode ? 0 : 1;
              r.limitsRequested = cl;
              r.alpha = alpha;
              tvllife(&r, 0);
              // The limit columns exist for the whole table once one statement asks for them, so
              // they are blanked in the rows of the others. This has to follow tvllife, which
              // reads alpha and fills the cells.
              if (anyCl && !cl) r.alpha = r.lower = r.upper = qorMissing();
              tvltput(b);
            }
          }
        }
      }
    }
  }
  // The columns are bound to subject and group, so the table is closed before those buffers are
  // freed.
  tvltcls(b);
  tvlTableFree(group);
  tvlTableFree(subject);
  tvlTableFree(statements);
}
