// The V tables: the marginal covariance V = ZGZ' + R of listed subjects, its
// Cholesky factor, the inverse factor, the correlations and the inverse.
#include "output/tvl_v_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/tvl_rgv.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_stages.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "params/tvl_transforms.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

void scaleParameters(TvlProcState* s, int64_t n, char how, int32_t copy, double phi) {
  tvlsth(s, (int32_t)n, how, copy, phi);
}

const TvlVTableServices kDefault = {{tvlvmat, tvlvc, tvlvic, tvlvi}, tvlload, tvlmem, scaleParameters};

// The subject's text: its level name, or the number s + 1.
int32_t subjectText(TvlProcState* s, int64_t subject, char* buffer, int32_t size, bool titled) {
  int32_t effect = -1;
  if (tvlNamedSubjectEffect(s, &effect)) {
    char name[512];
    const int32_t n = std::min(tvlname(name, s->subjectModel, effect, (int32_t)subject, 1), size);
    // The copied name gets no terminator, so callers must go by the returned length.
    std::memcpy(buffer, name, (size_t)std::max(0, n));
    return std::max(0, n);
  }
  const int64_t n = xpsstr(buffer, size, titled ? "Subject %d" : "%d", (int32_t)(subject + 1));
  return (int32_t)std::max<int64_t>(0, std::min<int64_t>(n, size));
}

}  // namespace

// Returns null when there is no usable primary effect or when that effect has continuous
// variables. In the second case index has been set all the same, so the return value is what tells
// whether a level name exists.
const LevelizeEffect* tvlNamedSubjectEffect(const TvlProcState* s, int32_t* index) {
  const TvlSubjectIndex* x = s->subjectIndex;
  const LevelizeModel* m = s->subjectModel;
  if (!x || !m || x->primary < 0 || x->primary >= m->effectCount) return nullptr;
  *index = x->primary;
  return m->effects[x->primary].contCount == 0 ? &m->effects[x->primary] : nullptr;
}

double tvlProfiledScale(const TvlProcState* s) {
  if (s->scaleHandling != 2) return 0;
  // The residual scale wins when it is positive, else the current scale is taken. A result that is
  // not positive, NaN included, becomes 0, which PrintV reads as "not profiled".
  const double phi = s->residualScale > 0 ? s->residualScale : s->currentScale;
  return phi > 0 ? phi : 0;
}

// PrintV checks mem and profile for null before it calls them, but calls build, and load when
// there are several subjects, without a check. A replacement table must fill those.
TvlVTableServices tvlVTableServices = kDefault;
const TvlVTableServices& tvlDefaultVTableServices() { return kDefault; }

// Prints one table per listed subject: it measures the Subject column, divides the covariance
// parameters if needed, then loads each subject, builds its packed matrix in the cache and writes
// it row by row, and finally restores the parameters. Codes 40 to 44 select kinds 0 to 4, which
// index the request lists, names and factors alike; code 43 is VCorr with title message 633.
extern "C" void PrintV(TvlProcState* s, int32_t code) {
  const int32_t kind = code - 40;
  if (kind < 0 || kind > 4 || !s->printRequests) return;
  const int32_t* list = s->printRequests->vList[kind];
  if (!list) return;
  const TvlVTableServices& svc = tvlVTableServices;
  if (!s->lowMemory && svc.mem) svc.mem(s, 1);
  if (TvlMatrixCache* c = s->matrixCache) {
    if (s->q > 0) c->gStateA = c->gStateB = 17;
    c->rvState = 17;
  }
  // The first entry of the list is its count, and the 0-based subject numbers follow from entry 1.
  const int32_t count = list[0];
  const int64_t subjects = std::max<int64_t>(s->subjectCount, 1);
  // The width of the Subject column.
  int32_t width = 1;
  char text[512];
  for (int32_t k = 1; k <= count; k++)
    if (list[k] >= 0 && list[k] < subjects) width = std::max(width, subjectText(s, list[k], text, 256, false));
  if (s->scratchLength > 0) width = std::min(width, s->scratchLength);
  // A profiled scale: V of the profiled parameters times the kind's factor.
  // The parameters may already be held in profiled form (after the fit);
  // else they are divided here and multiplied back at the end.
  const double phi = tvlProfiledScale(s);
  const bool profiled = phi > 0;
  const bool divide = profiled && !(s->matrixCache && s->matrixCache->covParmsDivided);
  const int64_t parms = s->covParmCount + s->profiledParmCount;
  if (divide && svc.profile) svc.profile(s, parms, 'r', 1, phi);
  double factor = 1;
  if (profiled) {
    // V grows with phi, its Cholesky factor with the square root, and the inverses with the
    // reciprocals. With phi = 4 the factors are 4, 2, 0.5, 1 and 0.25; a correlation keeps 1
    // because the scale cancels.
    const double factors[5] = {phi, std::sqrt(phi), std::sqrt(1 / phi), 1, 1 / phi};
    factor = factors[kind];
  }
  static const char* const names[5] = {"V", "CholV", "InvCholV", "VCorr", "InvV"};
  char path[64];
  std::snprintf(path, sizeof path, "Anvo.Tarnvel.%s", names[kind]);
  const double singular = tvlSingularTolerance(s);
  const bool oneSubject = !s->subjectIndex || s->subjectIndex->primary < 0 || s->oneSubject;
  char* subject = static_cast<char*>(tvlTableAlloc(s, width));
  bool* printed = static_cast<bool*>(tvlTableAlloc(s, subjects));
  std::memset(printed, 0, (size_t)subjects);
  for (int32_t k = 1; k <= count; k++) {
    const int64_t sub = list[k];
    // Subjects outside the range are passed over, and a subject listed twice is printed once.
    if (sub < 0 || sub >= subjects || printed[sub]) continue;
    printed[sub] = true;
    int64_t n = s->nObsUsed;
    // A single subject is not loaded here, and its order is nObsUsed; otherwise the load comes
    // first and nObs gives the order of that subject.
    if (!oneSubject) {
      if (svc.load(s, sub) != 0) break;
      n = s->nObs;
    }
    // There are four builders for five kinds. Kind 3 builds plain V, which the loop below turns
    // into correlations, and kind 4 takes the last builder, the inverse.
    svc.build[kind == 3 ? 0 : kind == 4 ? 3 : kind](s, (int32_t)sub);
    const double* v = s->matrixCache ? s->matrixCache->storage : nullptr;
    if (!v || n <= 0) continue;
    char title[600];
    const int32_t titleTextLength = subjectText(s, sub, text, 256, true);
    const int64_t titleLength = std::max<int64_t>(
        0, std::min<int64_t>(xpmstr(title, sizeof title, 839, 630 + kind, titleTextLength, text), sizeof title - 1));
    // The order n differs between subjects, so each one gets its own values buffer and its own set
    // of Col columns.
    double* values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * n));
    int64_t row = 0;
    TvlTableBuilder* b = tvlMainBuilder(s);
    tvltsu(b, title, titleLength, names[kind], 0);
    tvltas(b, width, subject, 452, "Subject");
    tvltal(b, &row, 265, "Row");
    tvlMatrixColumns(b, values, n, "Col", 266);
    tvltini(b);
    tvltout(b, path);
    TvlText t{subject, width, 0};
    for (int64_t i = 0; i < n; i++) {
      t.clear();
      t.add(text, subjectText(s, sub, text, 256, false));
      row = i + 1;
      for (int64_t j = 0; j < n; j++) {
        double x = 0;
        // The symmetric matrices are read on both sides of the diagonal, while the two triangular
        // factors keep 0 above it.
        if (j <= i || (kind != 1 && kind != 2)) x = v[tvlPackedAt(i, j)];
        if (kind == 3) {
          if (i == j) {
            x = 1;
          } else {
            // Diagonal values 4 and 16 with covariance 2 give 2 / (2 * 4) = 0.25. The result is
            // held to -1 through 1 so that rounding cannot show a correlation beyond them.
            const double ri = std::sqrt(std::fabs(v[tvlPackedAt(i, i)])), rj = std::sqrt(std::fabs(v[tvlPackedAt(j, j)]));
            // A correlation with a variance at the tolerance is 0, as in the
            // other correlation tables; the covariance is no correlation.
            x = ri > singular && rj > singular ? std::max(-1.0, std::min(1.0, x / (ri * rj))) : 0;
          }
        } else if (factor != 1) {
          x *= factor;
        }
        values[j] = x;
      }
      tvltput(b);
    }
    tvltcls(b);
    tvlTableFree(values);
  }
  // A failed load leaves the loop by break, so this step still runs. It depends on the same flag
  // as the division, so parameters that came in already divided are left alone.
  if (divide && svc.profile) svc.profile(s, parms, 'm', 1, phi);
  tvlTableFree(printed);
  tvlTableFree(subject);
}
