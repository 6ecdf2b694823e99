// Slice tests of an LSMEANS statement: for each SLICE= effect and each
// LS-means effect of the statement that contains it, one F test per level of
// the slice effect, of the equality of the estimable LS-means at that level.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inference/nrv_inference.h"
#include "inference/nrv_lsmeans.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/item_lists.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/lsm_stored_rows.h"
#include "state/nrv_context.h"

namespace {

// Level l of effect x agrees with level s of the slice effect on every
// variable of the slice effect.
bool agrees(const LevelizeEffect& x, int32_t l, const LevelizeEffect& slice, int32_t s) {
  // Compares class-level numbers, so both models must number their class variables and levels
  // alike.
  for (int32_t i = 0; i < slice.classCount; i++) {
    const int32_t var = slice.classVars[i];
    const int32_t at = zlstmem(x.classVars, x.classCount, &var, (int32_t)sizeof(int32_t));
    // An index at or past the count means that x does not have the variable.
    if (at >= x.classCount) return false;
    // The level table has one row per level: for two variables, level 3 and position 1 read
    // element 7. Without a table the level number is itself the class level.
    const int32_t mine = x.levelTable ? x.levelTable[(size_t)l * x.classCount + at] : l;
    const int32_t theirs = slice.levelTable ? slice.levelTable[(size_t)s * slice.classCount + i] : s;
    if (mine != theirs) return false;
  }
  return true;
}

}  // namespace

void nrvLsmSlices(LsmRun* run, LsmStatement& st, const std::vector<const LMatrix*>& matrices,
                  const std::vector<int32_t>& effects, const std::vector<std::vector<int32_t>>& flags) {
  NrvContext* ctx = run->ctx;
  LevelizeModel* fm = ctx->levelizer.model;
  LevelizeModel* sm = run->sliceModel;
  LInferenceRec* rec = &run->rec;
  const int32_t p = rec->columnCount;
  const int32_t ddfm = ctx->ddfMethod;
  NrvClassColumns cols = nrvLsmColumns(run, ctx->classText, ctx->classLen, ctx->classNum);
  for (int32_t k = 0; k < st.sliceCount; k++) {
    // The slice effects of a statement lie next to each other in the slice model, starting at
    // sliceFirst.
    const int32_t se = st.sliceFirst + k;
    const LevelizeEffect& slice = sm->effects[se];
    for (size_t m = 0; m < matrices.size(); m++) {
      const LevelizeEffect& x = fm->effects[effects[m]];
      if (zlevefc(&x, &slice) != ZLEV_CONTAINS) continue;
      const LMatrix* L = matrices[m];
      // Each slice level gives one table row, even when no LS-mean belongs to it.
      for (int32_t s = 0; s < slice.levelCount; s++) {
        nrvnam1(run->sliceEffectText.data(), run->sliceEffectWidth, &cols, sm, se, s, 0);
        // The call above is needed for the class columns of the slice level; its effect text is
        // then replaced by the name of the LS-means effect, cut to the width and padded with
        // blanks.
        std::fill(run->sliceEffectText.begin(), run->sliceEffectText.end(), ' ');
        const char* name = x.name ? x.name : "";
        std::memcpy(run->sliceEffectText.data(), name, std::min(std::strlen(name), (size_t)run->sliceEffectWidth));
        std::vector<int32_t> members;
        for (int32_t l = 0; l < L->rows; l++)
          if (!flags[m][(size_t)l] && agrees(x, l, slice, s)) members.push_back(l);
        // n members give n - 1 rows, the first minus each other one: members 0, 2 and 5 give 0-2
        // and 0-5. Any member could serve as the base, since the rows span the same contrasts and
        // the F test is unchanged.
        const int32_t rows = std::max((int32_t)members.size() - 1, 0);
        std::vector<double> coef((size_t)std::max(rows, 1) * p, 0.0);
        for (int32_t r = 0; r < rows; r++) {
          const double* a = L->values + (size_t)members[0] * p;
          const double* b = L->values + (size_t)members[(size_t)r + 1] * p;
          for (int32_t j = 0; j < p; j++) coef[(size_t)r * p + j] = a[j] - b[j];
        }
        if (ctx->havePrior && ctx->lsmSliceRecords) {
          MemPool* pool = ctx->groupPool;
          NrvLsmStoredRows* keep =
              static_cast<NrvLsmStoredRows*>(pool->allocate(pool, sizeof(NrvLsmStoredRows), QOR_ALLOC_ZERO));
          // Copied to the pool because coef is freed at the end of this pass. A level without rows
          // is stored too, with a count of 0.
          double* kept = static_cast<double*>(pool->allocate(pool, (int64_t)sizeof(double) * std::max(rows * p, 1), 0));
          if (!keep || !kept) qorOutOfMemory();
          std::memcpy(kept, coef.data(), sizeof(double) * (size_t)rows * p);
          keep->count = rows;
          keep->rows = kept;
          static_cast<NrvLsmStoredRows**>(ctx->lsmSliceRecords)[run->storedSlices++] = keep;
          ctx->lsmSliceMaxRows = std::max(ctx->lsmSliceMaxRows, rows);
        }
        // The record is shared with the other tests of the run, so each switch that nrvlif reads
        // is set here again. lMatrix points into coef and holds only for this pass.
        rec->rowCount = rows;
        rec->lMatrix = coef.data();
        // A slice with two members has one row and is still tested as an F with 1 numerator df.
        rec->tTest = 0;
        rec->hlTest = 0;
        rec->chiSqRequested = 0;
        rec->anovaFRequested = 0;
        rec->clRequested = 0;
        rec->statScale = 0.0;
        rec->tails = 0;
        rec->dfMethod = (ddfm == 4 || ddfm == 5) ? 1 : ddfm == 2 ? 2 : 0;
        // Must not be 0 when there are rows, since nrvlif forms a per-test df only then; it later
        // replaces this value by the rank.
        rec->numDf = rows;
        // Set for each level because nrvlif may have replaced it with the df of the previous test.
        rec->denDf = nrvLsmDf(run, st, effects[m]);
        // nrvlif leaves ordStat alone when no ordinates are requested, so an old value would
        // otherwise remain.
        rec->ordStat = qorMissing();
        if (rows > 0) {
          nrvlif(rec);
        } else {
          // With no member or a single one there is nothing to compare: the row is written with
          // missing statistics and 0 numerator df.
          nrvLsmMissingRow(run);
          rec->numDf = 0.0;
        }
        nrvLsmStatementCells(run, st, nullptr);
        nrvtput(&run->sliceTable);
        run->sliceRows++;
      }
    }
  }
}
