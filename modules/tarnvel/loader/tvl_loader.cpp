// The starting-value load: every used observation's UTDATA record, its
// program values given back to the program, the start of the mean from the
// response, the linear predictor by the link, and the program run there for
// the derivative of the mean and the variance.
#include "loader/tvl_loader.h"

#include <cmath>
#include <cstring>

#include "state/tvl_utility_files.h"
#include "state/tvl_stages.h"
#include "families/tvl_exec.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

double derivative(const TvlDerivative* d) {
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}

void set(double* cell, double v) {
  if (cell) *cell = v;
}

}  // namespace

void tvlRestoreProgramValues(TvlProcState* s, const double* record) {
  const char* area = reinterpret_cast<const char*>(record + s->recordCells);
  for (int32_t i = 0; i < s->programValueCount; i++) {
    CmpSymbol* sym = s->programValueSymbols[i];
    const int32_t n = sym->type == 'c' ? sym->size : 8;
    std::memcpy(sym->value, area, (size_t)n);
    area += n;
  }
}

int32_t tvlStartRowOf(TvlProcState* s, int64_t r, double c, TvlStartRow* row) {
  double* rec = s->dataRecord;
  if (tvlutReadData(s, r, rec, s->dataRecordLength) != 0) return 6;
  s->loaderRecord = r;
  tvlRestoreProgramValues(s, rec);
  const double tol = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  const bool programVariance = s->userProgramFlags && s->userProgramFlags->assignsVariance;
  const double y = rec[s->recordResponse];
  const double n = s->recordTrials >= 0 ? rec[s->recordTrials] : 1.0;
  const double w = s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0;
  const double m = s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0;
  const double mu0 = tvlStartMean(s, y, s->recordTrials >= 0 ? n : qorMissing(), c);
  const double eta0 = tvletmu(s, 0, mu0);
  // A start the link cannot invert refuses the row without a run (which
  // would only note the missing _LINP_ of every such row).
  if (qorIsMissing(eta0)) return 2;
  set(s->cellY, y);
  set(s->cellT, n);
  set(s->cellW, w);
  set(s->cellF, m);
  set(s->cellLinp, eta0);
  const int16_t savedLevel = s->runDerivLevel;
  s->runDerivLevel = 1;
  tvlexec(s);
  s->runDerivLevel = savedLevel;
  const double dmu = derivative(s->dMu[0]);
  const double variance = s->cellVariance ? *s->cellVariance : qorMissing();
  // The derivative, and a variance the program assigns, must exceed the
  // numerical tolerance; a built-in variance must not be negative.
  if (qorIsMissing(eta0) || qorIsMissing(dmu) || std::fabs(dmu) < tol || qorIsMissing(variance) ||
      variance < 0 || (programVariance && variance < tol))
    return 2;
  row->y = y;
  row->trials = n;
  row->weight = w;
  row->freq = m;
  row->mu0 = mu0;
  row->eta0 = eta0;
  row->dmu = dmu;
  row->variance = variance;
  row->workingResponse = (y / n - mu0) / dmu + eta0;
  row->scaleFixed = dmu / std::sqrt(variance) * std::sqrt(w);
  row->scalePl = std::sqrt(variance) / std::fabs(dmu) / std::sqrt(w);
  return 0;
}

int32_t tvlLoadStart(TvlProcState* s, double c, TvlStartRow* rows, int64_t capacity, int64_t* filled) {
  *filled = 0;
  CmpContext* context = static_cast<CmpContext*>(s->compilerContext);
  // The runs read the symbols the records fill, not the data set's last
  // observation.
  if (context && s->programValueCount > 0) cmppdv(nullptr, nullptr, nullptr, context);
  int32_t result = 0;
  for (int64_t r = 0; r < s->recordsWritten && result == 0; r++) {
    TvlStartRow row;
    result = tvlStartRowOf(s, r, c, &row);
    if (result == 2) {
      xpmlog(839, 23, s->recordObservations ? s->recordObservations[r] : (int64_t)(r + 1));
      break;
    }
    if (result != 0) break;
    if (*filled + (int64_t)row.freq > capacity) {
      result = 1;
      break;
    }
    for (int64_t k = 0; k < (int64_t)row.freq; k++) rows[(*filled)++] = row;
  }
  if (context && s->programValueCount > 0 && s->inputData) {
    CmpSymbol** vector = nullptr;
    int32_t count = 0;
    cmppdv(s->inputData, &vector, &count, context);
  }
  return result;
}
