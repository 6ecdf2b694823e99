// The subjects of a BY group (see the header). Observations of one subject
// keep their reading order; subjects follow in ascending order of their
// cells, the primary subject effect's cell first.
#include "subjects/tvl_subjects.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "state/tvl_exit.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "subjects/tvl_level_cont.h"
#include "subjects/tvl_sub_subjects.h"

namespace {

template <class T>
T* groupNew(TvlProcState* s, int64_t n) {
  const int64_t bytes = (int64_t)sizeof(T) * std::max<int64_t>(n, 1);
  // Cleared here, not by the pool as well.
  void* p = vmalcp_handler(s->byGroupPool, bytes, 0x3004);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  std::memset(p, 0, (size_t)bytes);
  return static_cast<T*>(p);
}

// The cell of nesting position k: effect effectMap[k].
int32_t effectAt(const TvlSubjectIndex* x, int32_t k) { return x->effectMap ? x->effectMap[k] : k; }

// What the subject order reads of an observation, gathered in that order:
// read by observation they would be met at random.
struct OrderedObs {
  int64_t cell;
  int64_t record;
  double freq;
  int32_t status;
  int32_t obs;  // its place in the data
};

// Orders the observations by a single cell when the cells span a range not
// much wider than their count: a stable counting sort, the order the
// comparison sort gives, each observation (its place and values) in that
// order in packed; order itself is left as it is. False when the cells are
// left to that sort.
bool countingOrder(const std::vector<int64_t>& order, const TvlProcState* s, const TvlSubjectPass* p,
                   std::unique_ptr<OrderedObs[]>* packed) {
  if (p->cells != 1 || order.size() < 2 || order.size() > (size_t)INT32_MAX) return false;
  const int64_t* cellRows = p->cellRows;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (int64_t f : order) {
    lo = std::min(lo, cellRows[f]);
    hi = std::max(hi, cellRows[f]);
  }
  const uint64_t span = (uint64_t)hi - (uint64_t)lo;
  if (span >= 4 * (uint64_t)order.size()) return false;
  std::vector<int64_t> start((size_t)span + 2, 0);
  for (int64_t f : order) start[(size_t)(cellRows[f] - lo) + 1]++;
  for (size_t k = 1; k < start.size(); k++) start[k] += start[k - 1];
  // Every place is written once: it is not cleared first.
  packed->reset(new OrderedObs[order.size()]);
  for (int64_t f : order) {
    const size_t at = (size_t)start[(size_t)(cellRows[f] - lo)]++;
    (*packed)[at] = OrderedObs{cellRows[f], p->records[f], p->freqs[f], s->obsStatus[f], (int32_t)f};
  }
  return true;
}

}  // namespace

void tvlSubjectPassBegin(TvlProcState* s, TvlSubjectPass* p, int64_t read) {
  std::memset(p, 0, sizeof *p);
  const TvlSubjectIndex* x = s->subjectIndex;
  const LevelizeModel* sub = s->subjectModel;
  if (!x || !sub || x->primary < 0 || x->primary >= sub->effectCount || x->singleSubjectSplit) return;
  p->active = 1;
  p->effects = sub->effectCount;
  p->dataOrder = x->byKey ? 0 : 1;
  p->cells = p->dataOrder ? 1 : p->effects;
  p->primaryCell = 0;
  if (!p->dataOrder && x->effectMap) p->primaryCell = x->effectMap[p->effects + x->primary];
  p->cellRows = groupNew<int64_t>(s, read * p->cells);
  p->keyed = groupNew<int8_t>(s, read);
  p->records = groupNew<int64_t>(s, read);
  p->freqs = groupNew<double>(s, read);
  for (int64_t f = 0; f < read; f++) p->records[f] = -1;
  p->counters = groupNew<int64_t>(s, p->effects);
  p->lastValues = groupNew<double>(s, p->effects);
  p->lastLevels = groupNew<int64_t>(s, p->effects);
  for (int32_t e = 0; e < p->effects; e++) {
    p->lastValues[e] = 1.7976931348623157e308;
    p->lastLevels[e] = -1;
  }
}

void tvlSubjectPassObserve(TvlProcState* s, TvlSubjectPass* p, int64_t f, int32_t* status) {
  if (!p->active) return;
  const TvlSubjectIndex* x = s->subjectIndex;
  const LevelizeModel* sub = s->subjectModel;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  int64_t* row = p->cellRows + f * p->cells;
  for (int32_t k = 0; k < p->effects; k++) {
    const int32_t e = effectAt(x, k);
    const LevelizeEffect& eff = sub->effects[e];
    const LevelizeEffectValue& v = sub->effectValues[e];
    int64_t cell;
    if (eff.contCount > 0) {
      // A continuous subject value opens a level wherever it changes in the
      // data: the value and the level index are compared as a pair.
      const int64_t level = eff.classCount > 0 ? v.level : 0;
      cell = LevelContSG(e, level, p->counters, p->lastValues, p->lastLevels, v.value, tol);
      *status |= TVL_OBS_SUBJECT_VALUE;
    } else {
      cell = eff.classCount > 0 ? v.level : 0;
    }
    if (p->dataOrder) {
      if (e == x->primary) row[0] = cell;
    } else {
      row[k] = cell;
    }
  }
  p->keyed[f] = 1;
}

void tvlSubjectPassCells(const TvlProcState* s, const TvlSubjectPass* p, int64_t f, double* cells) {
  if (!p->active || !p->keyed[f]) return;
  const TvlSubjectIndex* x = s->subjectIndex;
  const int64_t* row = p->cellRows + f * p->cells;
  for (int32_t k = 0; k < p->effects; k++) {
    const int32_t e = effectAt(x, k);
    if (s->subjectModel->effects[e].contCount == 0) continue;
    if (p->dataOrder) {
      if (e == x->primary) cells[e] = (double)row[0];
    } else {
      cells[e] = (double)row[k];
    }
  }
}

void tvlSubjectPassUsed(TvlSubjectPass* p, int64_t f, int64_t record, double m) {
  if (!p->active) return;
  p->records[f] = record;
  p->freqs[f] = m;
}

int32_t tvlSubjectPassForm(TvlProcState* s, TvlSubjectPass* p, int64_t read) {
  TvlSubjectIndex* x = s->subjectIndex;
  const int32_t K = p->cells;
  const int64_t cells = 3 + (int64_t)K;
  // Subject order: by the cells (the primary's first), reading order within.
  std::vector<int64_t> order;
  order.reserve((size_t)read);
  for (int64_t f = 0; f < read; f++)
    if (p->keyed[f]) order.push_back(f);
  const int32_t pc = p->primaryCell;
  auto cellsOf = [&](int64_t f) { return p->cellRows + f * K; };
  std::unique_ptr<OrderedObs[]> packed;
  if (!countingOrder(order, s, p, &packed))
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      const int64_t *ka = cellsOf(a), *kb = cellsOf(b);
      if (ka[pc] != kb[pc]) return ka[pc] < kb[pc];
      for (int32_t j = 0; j < K; j++)
        if (ka[j] != kb[j]) return ka[j] < kb[j];
      return false;
    });
  // The values of the i-th observation in subject order.
  const bool isPacked = packed != nullptr;
  auto keyAt = [&](size_t i) { return isPacked ? &packed[i].cell : cellsOf(order[i]); };
  auto statusAt = [&](size_t i) { return isPacked ? packed[i].status : s->obsStatus[order[i]]; };
  auto freqAt = [&](size_t i) { return isPacked ? packed[i].freq : p->freqs[order[i]]; };
  auto recordAt = [&](size_t i) { return isPacked ? packed[i].record : p->records[order[i]]; };
  auto obsAt = [&](size_t i) { return isPacked ? (int64_t)packed[i].obs : order[i]; };
  // Subjects: runs of the primary cell; nodes: runs of the whole key.
  auto startsSubject = [&](size_t i) { return i == 0 || keyAt(i)[pc] != keyAt(i - 1)[pc]; };
  int64_t subjects = 0;
  for (size_t i = 0; i < order.size(); i++)
    if (startsSubject(i)) subjects++;
  if (subjects == 0) subjects = 1;
  x->levelCells = K;
  x->cellScratch = groupNew<int64_t>(s, 2 * (int64_t)K);
  x->subjectCounts = groupNew<int64_t>(s, 2 * subjects);
  x->subjectFreq = groupNew<double>(s, subjects);
  x->cellMaxima = groupNew<int64_t>(s, 2 * (int64_t)K);
  s->indexRecordLength = cells;
  s->indexRecord = groupNew<double>(s, cells);
  // UTOBS holds a record per used observation: those of the keyed ones in
  // subject order, zero records after them.
  if (tvlutOpenIndex(s) != 0) return 6;
  TvlRecordRun index;
  if (tvlutRunBegin(s, &index, s->utilFiles->indexMember, 0, 8 * cells) != 0) return 6;
  std::vector<int64_t> record((size_t)cells, 0);
  // The counts of the other subject effects' levels within each subject.
  const LevelizeModel* sub = s->subjectModel;
  TvlSubjectInfo* info = groupNew<TvlSubjectInfo>(s, 1);
  std::vector<int64_t> levelOffset((size_t)p->effects, 0);
  int64_t width = 0;
  for (int32_t e = 0; e < p->effects; e++) {
    levelOffset[(size_t)e] = width;
    if (e != x->primary) width += std::max(0, sub->effects[e].levelCount);
  }
  int32_t* levelCounts = !p->dataOrder && width > 0 ? groupNew<int32_t>(s, subjects * width) : nullptr;
  int32_t* levelCountsMissing = levelCounts ? groupNew<int32_t>(s, subjects * width) : nullptr;
  // Sub-subjects: the levels of the secondary subject effect, when it is the
  // innermost of at least two nested effects.
  const int32_t sec = x->secondary;
  const bool subMode = !p->dataOrder && K >= 2 && sec >= 0 && sec < p->effects && !s->noSubSubjects && x->effectMap &&
                       x->effectMap[p->effects - 1] == sec && levelCounts;
  const int64_t L = subMode ? std::max(0, sub->effects[sec].levelCount) : 0;
  double* freqBySecondary = subMode && s->haveFreq ? groupNew<double>(s, subjects * std::max<int64_t>(L, 1)) : nullptr;
  // The sub-subject store: every node's levels and counters, in key order.
  TvlSubSubjectStore store;
  std::memset(&store, 0, sizeof store);
  const bool storeRows = K >= 2 && (subMode || s->outputRequest || s->outdesign);
  std::vector<int64_t> lastLevels((size_t)K, -1), counters((size_t)K, -1);
  if (storeRows) {
    int64_t nodes = 0;
    for (size_t i = 0; i < order.size(); i++)
      if (i == 0 || std::memcmp(keyAt(i), keyAt(i - 1), sizeof(int64_t) * (size_t)K) != 0) nodes++;
    int64_t kb = 0;
    if (wmrlmem(&kb, 0, 0) != 0) kb = INT64_MAX;
    if (tvlSubSubjectStoreBegin(s, &store, nodes, K, tvlSubSubjectRowsOnFile(nodes, K, kb)) != 0) return 6;
  }
  int64_t written = 0, position = 0, nodeUsed = 0, largestNode = 0, subjectRuns = 0;
  double nodeFreq = 0, largestNodeFreq = 0;
  for (size_t i = 0; i < order.size(); i++) {
    const int64_t f = obsAt(i);
    const int64_t* key = keyAt(i);
    const bool newNode = i == 0 || std::memcmp(key, keyAt(i - 1), sizeof(int64_t) * (size_t)K) != 0;
    const bool newSubject = startsSubject(i);
    if (newSubject) subjectRuns++;
    const int64_t subjectHere = subjectRuns - 1;
    if (newNode) {
      nodeUsed = 0;
      nodeFreq = 0;
      if (storeRows) {
        tvlNextSubSubjectIndexes(lastLevels.data(), key, K, counters.data());
        if (tvlSubSubjectStoreAdd(s, &store, key, counters.data()) != 0) {
          tvlSubSubjectStoreRelease(&store);
          return 6;
        }
        std::memcpy(lastLevels.data(), key, sizeof(int64_t) * (size_t)K);
      }
    }
    const int32_t statusHere = statusAt(i);
    const bool responseOnly = (statusHere & ~TVL_OBS_SUBJECT_VALUE) == TVL_OBS_RESPONSE_MISSING;
    if (levelCountsMissing && ((statusHere & TVL_OBS_USED) || responseOnly))
      for (int32_t k = 0; k < K; k++) {
        const int32_t e = effectAt(x, k);
        if (e == x->primary || key[k] < 0 || key[k] >= sub->effects[e].levelCount) continue;
        levelCountsMissing[subjectHere * width + levelOffset[(size_t)e] + key[k]]++;
      }
    if (freqBySecondary && (statusHere & TVL_OBS_USED) && key[K - 1] >= 0 && key[K - 1] < L)
      freqBySecondary[subjectHere * L + key[K - 1]] += freqAt(i);
    // Positions restart at every node, in data order at every subject.
    if (p->dataOrder ? newSubject : newNode) position = 0;
    const int32_t status = statusHere;
    if (status & TVL_OBS_USED) {
      const int64_t subject = subjectHere;
      record[0] = recordAt(i);
      record[1] = position++;
      record[2] = f + 1;
      if (p->dataOrder) record[3] = subject;
      else std::memcpy(&record[3], key, sizeof(int64_t) * (size_t)K);
      if (tvlutRunPut(&index, record.data()) != 0) return 6;
      written++;
      x->subjectCounts[subject]++;
      const double freq = freqAt(i);
      x->subjectFreq[subject] += freq;
      nodeUsed++;
      nodeFreq += freq;
      largestNode = std::max(largestNode, nodeUsed);
      largestNodeFreq = std::max(largestNodeFreq, nodeFreq);
      if (levelCounts)
        for (int32_t k = 0; k < K; k++) {
          const int32_t e = effectAt(x, k);
          if (e == x->primary || key[k] < 0 || key[k] >= sub->effects[e].levelCount) continue;
          levelCounts[subject * width + levelOffset[(size_t)e] + key[k]]++;
        }
    } else if ((status & ~TVL_OBS_SUBJECT_VALUE) == TVL_OBS_RESPONSE_MISSING) {
      position++;  // only its response is missing: it keeps its place
    }
  }
  if (written < s->nObsUsed) {
    const std::vector<int64_t> zero((size_t)cells, 0);
    for (int64_t r = written; r < s->nObsUsed; r++)
      if (tvlutRunPut(&index, zero.data()) != 0) return 6;
  }
  if (tvlutRunEnd(&index) != 0) return 6;
  // Start positions, sizes, the empty subjects.
  int64_t start = 0, largest = 0, nonEmpty = 0;
  double largestFreq = 0;
  for (int64_t j = 0; j < subjects; j++) {
    const int64_t n = x->subjectCounts[j];
    x->subjectCounts[subjects + j] = start;
    start += n;
    largest = std::max(largest, n);
    largestFreq = std::max(largestFreq, x->subjectFreq[j]);
    if (n > 0) nonEmpty++;
  }
  s->subjectCount = subjects;
  s->nonEmptySubjects = nonEmpty;
  s->oneSubject = subjects == 1;
  s->maxSubjectSize = largest;
  s->maxSubjectFreq = s->haveFreq ? largestFreq : (double)largest;
  s->maxSubSubjectSize = largestNode;
  s->maxSubSubjectFreq = s->haveFreq ? largestNodeFreq : (double)largestNode;
  // The per-subject level counts the sub-subject loads read.
  if (levelCounts) {
    x->usedPerPrimaryLevel = groupNew<int32_t*>(s, subjects);
    x->usedOrMissingPerPrimaryLevel = groupNew<int32_t*>(s, subjects);
    for (int64_t j = 0; j < subjects; j++) {
      x->usedPerPrimaryLevel[j] = levelCounts + j * width;
      x->usedOrMissingPerPrimaryLevel[j] = levelCountsMissing + j * width;
    }
  }
  s->subSubjectMode = subMode ? 1 : 0;
  if (subMode) {
    x->secondaryLevels = L;
    x->secondaryLevelOffset = (int32_t)levelOffset[(size_t)sec];
    x->subjectSecondaryLevels = groupNew<int32_t>(s, subjects);
    for (int64_t j = 0; j < subjects; j++)
      for (int64_t l = 0; l < L; l++)
        if (levelCounts[j * width + x->secondaryLevelOffset + l] > 0) x->subjectSecondaryLevels[j]++;
    if (freqBySecondary) {
      x->freqPerPrimaryLevel = groupNew<double*>(s, subjects);
      double largestSubFreq = 0;
      for (int64_t j = 0; j < subjects; j++) {
        x->freqPerPrimaryLevel[j] = freqBySecondary + j * L;
        for (int64_t l = 0; l < L; l++) largestSubFreq = std::max(largestSubFreq, freqBySecondary[j * L + l]);
      }
      s->maxSubSubjectFreq = largestSubFreq;
    }
  }
  // The sub-subject tree from the store; UTSST goes once the tree is made.
  if (storeRows) {
    const int32_t rc = tvlsubt(s, &store);
    tvlSubSubjectStoreRelease(&store);
    if (rc != 0) return 1;
  }
  info->processingIndex = info->savedProcessingIndex = x->primary;
  // The fit reads its subjects sub-subject by sub-subject in sub-subject
  // mode, each subject's count of non-empty ones from the index.
  info->subSubjecting = s->subSubjectMode;
  info->subCounts = subMode ? x->subjectSecondaryLevels : nullptr;
  info->obsCounts = x->subjectCounts;
  info->levelCounts = levelCounts;
  info->levelCountWidth = width;
  s->subjectInfo = info;
  return 0;
}
