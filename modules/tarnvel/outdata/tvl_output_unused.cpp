// The random-effect row of an observation a linearized mixed fit did not use
// (a missing response, say): its subject and G-side values levelized from
// the input, its Z row and, for a subject of the fit, z'u. The marginal
// variance z'Gz + r needs only the Z row; the conditional statistics need
// the subject's solutions. Formed for one CLASS subject effect (or none), a
// plain residual and plain G-side blocks; other rows keep their variances
// missing.
#include <cstring>

#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_subject_positions.h"
#include "loader/tvl_z_rows.h"
#include "outdata/tvl_outdata.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

struct UnusedRows {
  int64_t* subjectOfLevel;  // per level of the primary subject effect: the fit's subject, or -1
  int64_t levels;
  int32_t primary;          // the subject effect, -1 without subjects
};

// The observation's values of a side model, as the records keep them (no
// standardizing): false when one cannot enter the model.
bool levelizeSide(LevelizeHandle* h, LevelizeModel* m) {
  LevelizeModel* fixed = h->model;
  const uint8_t saved = m->flags;
  h->model = m;
  m->flags |= QOR_LEV_NO_STANDARDIZE;
  const uint32_t flags = zlevrgd(h, nullptr, nullptr, nullptr);
  m->flags = saved;
  h->model = fixed;
  return !(flags & (ZLEV_OBS_UNUSABLE | ZLEV_OBS_DESIGN));
}

bool plainBlocks(const TvlProcState* s) {
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    const TvlRandomEffect* e = &s->randomRecords[r];
    if (e->structure == TVL_COV_RSMOOTH || e->structure == TVL_COV_PSPLINE) return false;
  }
  return true;
}

}  // namespace

bool tvlOutUnusedSubjects(TvlOutPass* P) {
  TvlProcState* s = P->s;
  const TvlSubjectIndex* x = s->subjectIndex;
  const LevelizeModel* sub = s->subjectModel;
  if (!s->gSideModel || !s->zRow || s->sparseZRow || s->groupModel || s->rSideStatementCount != 0 || !plainBlocks(s))
    return false;
  UnusedRows* U = tvlNew<UnusedRows>();
  U->primary = -1;
  if (sub) {
    if (!x || !x->byKey || x->primary < 0 || x->primary >= sub->effectCount || x->levelCells > 1 ||
        sub->effectCount != 1 || sub->effects[x->primary].contCount > 0 || sub->effects[x->primary].levelCount <= 0 ||
        !x->subjectCounts || !s->dataRecord || s->recordSubject < 0)
      return false;
    U->primary = x->primary;
    U->levels = sub->effects[x->primary].levelCount;
    U->subjectOfLevel = tvlNew<int64_t>(U->levels);
    for (int64_t l = 0; l < U->levels; l++) U->subjectOfLevel[l] = -1;
    // The level of every subject, from its first record.
    for (int64_t i = 0; i < s->subjectCount; i++) {
      if (x->subjectCounts[i] <= 0) continue;
      const int64_t r = tvloind(s, 0, i);
      if (r < 0 || tvlutReadData(s, r, s->dataRecord, s->dataRecordLength) != 0) return false;
      tvlGetEffectCells(s->subjectModel, true, s->dataRecord + s->recordSubject);
      const int64_t l = sub->effectValues[x->primary].level;
      if (l >= 0 && l < U->levels) U->subjectOfLevel[l] = i;
    }
  } else if (s->subjectCount > 1) {
    return false;
  }
  P->unusedWork = U;
  return true;
}

void tvlOutUnusedRow(TvlOutPass* P, TvlOutRow* row) {
  const UnusedRows* U = static_cast<const UnusedRows*>(P->unusedWork);
  TvlProcState* s = P->s;
  row->subject = -1;
  row->varValid = 0;
  if (!U) return;
  LevelizeHandle* h = &s->levelizer;
  // The program reads this observation's own values, not a record's.
  tvlLoadPassEnd(s);
  int64_t subject = U->primary < 0 ? 0 : -1;
  bool usable = true;
  if (U->primary >= 0) {
    usable = levelizeSide(h, s->subjectModel);
    const int64_t l = usable ? s->subjectModel->effectValues[U->primary].level : -1;
    if (l >= 0 && l < U->levels) subject = U->subjectOfLevel[l];
  }
  usable = usable && levelizeSide(h, s->gSideModel);
  tvlLoadPassBegin(s);
  if (!usable) return;
  // The columns of a subject's blocks do not depend on which subject it is.
  const double zg = tvlzld(s->gSideModel, 0, 0, subject >= 0 ? subject : 0, -1, s);
  row->z = static_cast<const double*>(s->zRow);
  row->varValid = 1;
  if (subject < 0) return;
  row->subject = subject;
  if (!s->gamma || qorIsMissing(zg)) return;
  row->zGamma = zg;
  row->blupValid = 1;
}
