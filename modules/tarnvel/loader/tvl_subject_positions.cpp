// The subject positions of the loader (see the header).
#include "loader/tvl_subject_positions.h"

#include <cstring>

#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "state/tvl_state.h"
#include "subjects/tvl_sub_subjects.h"

// Positions the reader on one observation of a subject and keeps the level counters of its
// sub-subject key current, while a second routine hands out the subject's sub-subject counts. The
// counters in cellScratch carry over from call to call, so a subject's observations must be taken
// in order from i = 0, which resets them.
int64_t tvloind(TvlProcState* s, int64_t i, int64_t subject) {
  TvlSubjectIndex* x = s->subjectIndex;
  int64_t* rec = reinterpret_cast<int64_t*>(s->indexRecord);
  const int64_t cells = s->indexRecordLength;
  if (!x || !rec || cells < 3) return -1;
  // The subjects' start positions follow their counts.
  const int64_t start = x->subjectCounts ? x->subjectCounts[s->subjectCount + subject] : 0;
  int64_t at = -1;  // reading on from the last record
  if (s->singleObservation) at = start + i;
  else if (i == 0) at = start;
  if (tvlutReadIndex(s, at, rec, cells) != 0) return -1;
  s->currentObservation = rec[2];
  const int32_t K = x->levelCells;
  if (K > 0 && x->cellScratch && cells >= 3 + K) {
    int64_t* counters = x->cellScratch;
    int64_t* previous = x->cellScratch + K;
    const int64_t* key = rec + 3;
    if (i == 0) {
      std::memset(counters, 0, sizeof(int64_t) * (size_t)K);
    } else {
      tvlNextSubSubjectIndexes(previous, key, K, counters);
    }
    // The key is saved only after the counting call, which needs the preceding observation's key.
    // With K = 2, cells 0 and 1 hold the counters and cells 2 and 3 the saved key.
    std::memcpy(previous, key, sizeof(int64_t) * (size_t)K);
  }
  return rec[0];
}

int64_t tvlssn(TvlProcState* s, const int32_t** counts, const double** freqsums, int64_t subject) {
  const TvlSubjectIndex* x = s->subjectIndex;
  if (s->modelType == 2 || !x) {
    *counts = nullptr;
    *freqsums = nullptr;
    if (x && x->subjectCounts) return x->subjectCounts[subject];
    return s->nObsUsed;
  }
  const int32_t* used = x->usedPerPrimaryLevel ? x->usedPerPrimaryLevel[subject] : nullptr;
  *counts = used ? used + x->secondaryLevelOffset : nullptr;
  *freqsums = s->haveFreq && x->freqPerPrimaryLevel ? x->freqPerPrimaryLevel[subject] : nullptr;
  return x->secondaryLevels;
}
