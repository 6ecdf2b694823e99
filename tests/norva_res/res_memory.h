// Subjects held in memory for the residual routines, loaded the way the
// subject loader does: without keepMissingResponse only the rows with a
// response and a positive weight, with it every row the data pass kept.
// Excluded rows are never loaded.
#pragma once
#include <cstdint>
#include <vector>

#include "estimation/nrv_fit_passes.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace restest {

struct Row {
  std::vector<double> x, z;
  double y = 0, w = 1;
  bool excluded = false;
};

class MemoryData {
 public:
  std::vector<std::vector<Row>> subjects;
  int p = 1, q = 0;

  // Installs the loader and the counts the routines read.
  void attach(NrvContext* c) {
    current() = this;
    saved_ = nrvFitPasses.load;
    nrvFitPasses.load = &Load;
    int maxN = 0, nRead = 0;
    excluded_.clear();
    for (auto& s : subjects) {
      maxN = std::max(maxN, (int)s.size());
      for (auto& r : s) excluded_.push_back(r.excluded ? 1 : 0);
      nRead += (int)s.size();
    }
    X_.assign((size_t)maxN * p + 1, 0);
    Z_.assign((size_t)maxN * (q > 0 ? q : 1), 0);
    Y_.assign(maxN + 1, 0);
    W_.assign(maxN + 1, 0);
    c->nSubjects = (int)subjects.size();
    c->maxObsPerSubject = maxN;
    c->nObsRead = nRead;
    c->obsExcluded = excluded_.data();
  }
  void detach() { nrvFitPasses.load = saved_; }

 private:
  std::vector<double> X_, Z_, Y_, W_;
  std::vector<uint8_t> excluded_;
  std::vector<int32_t> blocks_{0};
  int32_t (*saved_)(NrvContext*) = nullptr;
  static MemoryData*& current() {
    static MemoryData* d = nullptr;
    return d;
  }
  static int32_t Load(NrvContext* c) {
    MemoryData* d = current();
    const auto& rows = d->subjects[(size_t)c->currentSubject];
    int n = 0;
    for (const Row& r : rows) {
      if (r.excluded) continue;
      if (!c->keepMissingResponse && (qorIsMissing(r.y) || qorIsMissing(r.w) || r.w <= 0)) continue;
      for (int j = 0; j < d->p; j++) d->X_[(size_t)n * d->p + j] = r.x[j];
      for (int j = 0; j < d->q; j++) d->Z_[(size_t)n * d->q + j] = r.z[j];
      d->Y_[n] = r.y;
      d->W_[n] = r.w;
      n++;
    }
    c->xRows = d->X_.data();
    c->zRows = d->q ? d->Z_.data() : nullptr;
    c->yValues = d->Y_.data();
    c->weights = d->W_.data();
    c->nObsLoaded = n;
    c->nBlocks = 1;
    d->blocks_[0] = n;
    c->blockUsedCounts = d->blocks_.data();
    c->nextStoragePosition += (int64_t)rows.size();
    return 0;
  }
};

}  // namespace restest
