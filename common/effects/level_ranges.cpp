// The level collection with its finding of levels shared out by ranges of
// observations. Where the pass's rows can be read by ranges, each range is
// read by a reader of its own on a thread, which finds the range's levels as
// it fetches; otherwise the reading thread fetches every observation as the
// serial collection does and packs what the levels need of it (the frequency, and
// per CLASS variable whether it takes a level, its formatted text and its
// unformatted value) into rows of the current range; a full range goes to a
// thread, which finds the range's own levels of every variable in the order
// the range first meets them, with their frequencies and smallest values.
// The ranges are then merged in their order into the reader's level trees:
// a level new to the merge is the next first appearance, exactly as the
// reading thread alone would have numbered it, frequencies add up and the
// smallest value is kept by the serial rule (which the merge of two runs'
// results gives as the run of both would), so every level, its order and
// every index are those of one thread.
#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include "levelize_internal.h"
#include "qor/effects/row_ranges.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"

int64_t zlevRangeRows = 32768;

namespace {

int64_t Round8(int64_t n) { return (n + 7) / 8 * 8; }

// Where a row keeps each CLASS variable: a byte (1: it takes a level), the
// formatted text, the unformatted value (8 bytes, or the character length).
struct RowLayout {
  int32_t classCount = 0;
  int64_t rowSize = 0;
  std::vector<int64_t> at;      // the variable's byte
  std::vector<int32_t> width;   // formatWidth
  std::vector<int32_t> length;  // the character length, 0 for a number
};

// One range's levels of one variable, in the order the range met them.
struct RangeLevels {
  std::vector<char> texts;  // width bytes each
  std::vector<int64_t> frequency;
  std::vector<double> number;
  std::vector<char> values;  // the smallest character value of each (length bytes)
  std::vector<int32_t> slots;  // open addressing by the text's hash: level + 1, 0 empty
  uint32_t mask = 0;
};

struct Range {
  const RowLayout* layout;
  int64_t rows = 0;
  std::vector<unsigned char> data;
  std::vector<int64_t> observation;  // the noted observation number of each row, 0 none
  std::vector<int32_t> level;        // rows x classCount: the range's level, -1 none
  std::vector<RangeLevels> vars;
};

int32_t FindOrAdd(RangeLevels& L, const char* text, int32_t w, int32_t length, int64_t f, double x, const char* value) {
  const int32_t n = (int32_t)L.frequency.size();
  if (2 * (int64_t)(n + 1) > (int64_t)L.slots.size()) {
    const size_t size = L.slots.empty() ? 64 : 2 * L.slots.size();
    L.slots.assign(size, 0);
    L.mask = (uint32_t)(size - 1);
    for (int32_t k = 0; k < n; k++) {
      uint32_t s = zlevHashText(&L.texts[(size_t)k * w], w) & L.mask;
      while (L.slots[s]) s = (s + 1) & L.mask;
      L.slots[s] = k + 1;
    }
  }
  uint32_t s = zlevHashText(text, w) & L.mask;
  for (; L.slots[s]; s = (s + 1) & L.mask) {
    const int32_t k = L.slots[s] - 1;
    if (std::memcmp(&L.texts[(size_t)k * w], text, (size_t)w) != 0) continue;
    L.frequency[(size_t)k] += f;
    if (length > 0) {
      char* held = &L.values[(size_t)k * length];
      if (std::memcmp(value, held, (size_t)length) != 0 && wzstcom(value, length, held, length) < 0)
        std::memcpy(held, value, (size_t)length);
    } else {
      double& old = L.number[(size_t)k];
      if (x != x || (old == old && x < old)) old = x;
    }
    return k;
  }
  L.slots[s] = n + 1;
  L.texts.insert(L.texts.end(), text, text + w);
  L.frequency.push_back(f);
  L.number.push_back(x);
  if (length > 0) L.values.insert(L.values.end(), value, value + length);
  return n;
}

// The range's level of variable j of a row: its formatted text, and its
// unformatted value (the character bytes, or the 8 bytes of the number).
int32_t TakeLevel(Range& g, int32_t j, const char* text, const char* value, int64_t f) {
  const RowLayout& lay = *g.layout;
  double x = 0;
  if (lay.length[(size_t)j] == 0) std::memcpy(&x, value, 8);
  return FindOrAdd(g.vars[(size_t)j], text, lay.width[(size_t)j], lay.length[(size_t)j], f, x, value);
}

void RangeRoutine(void*, void* item) {
  Range& g = *static_cast<Range*>(item);
  const RowLayout& lay = *g.layout;
  const int32_t nc = lay.classCount;
  g.vars.resize((size_t)nc);
  // Each row's levels only where they are noted.
  if (!g.observation.empty()) g.level.assign((size_t)(g.rows * nc), -1);
  for (int64_t i = 0; i < g.rows; i++) {
    const unsigned char* row = g.data.data() + i * lay.rowSize;
    int64_t f;
    std::memcpy(&f, row, 8);
    for (int32_t j = 0; j < nc; j++) {
      const unsigned char* slot = row + lay.at[(size_t)j];
      if (!slot[0]) continue;
      const char* text = reinterpret_cast<const char*>(slot + 8);
      const int32_t k = TakeLevel(g, j, text, text + Round8(lay.width[(size_t)j]), f);
      if (!g.level.empty()) g.level[(size_t)(i * nc + j)] = k;
    }
  }
  std::vector<unsigned char>().swap(g.data);
}

// A range of the group's rows read by a reader of its own on a thread: the
// collection's per-row values in arrays of its own (the variables' flags and
// indexes are the reader's), its levels found as it reads and the ranges of
// the continuous variables over its rows.
struct ReadRange {
  LevelizeRange* rows;
  const LevelizeReader* reader;
  LevelizeModel* model;
  const int32_t* slot;
  Range* out;
  std::vector<double> minima, maxima;
  bool failed = false;
};

void ReadRangeRoutine(void*, void* item) {
  ReadRange& job = *static_cast<ReadRange*>(item);
  try {
    LevelizeModel* m = job.model;
    Range& g = *job.out;
    const RowLayout& lay = *g.layout;
    const int32_t nc = m->classCount, nx = m->contCount;
    g.vars.resize((size_t)nc);
    LevelizeReader r = *job.reader;
    std::vector<double> cont((size_t)std::max(nx, 1)), numeric((size_t)std::max(r.numericCount, 1));
    std::vector<std::vector<char>> texts((size_t)nc), chars((size_t)std::max(r.characterCount, 1));
    std::vector<char*> formatted((size_t)std::max(nc, 1));
    std::vector<LevelizeCharValue> characters((size_t)std::max(r.characterCount, 1));
    for (int32_t j = 0; j < nc; j++) {
      texts[(size_t)j].assign((size_t)std::max(lay.width[(size_t)j], 1), ' ');
      formatted[(size_t)j] = texts[(size_t)j].data();
    }
    for (int32_t k = 0; k < r.characterCount; k++) {
      chars[(size_t)k].assign((size_t)std::max(job.reader->characterValues[k].length, 1), ' ');
      characters[(size_t)k] = LevelizeCharValue{chars[(size_t)k].data(), job.reader->characterValues[k].length};
    }
    job.minima.assign(job.reader->minima, job.reader->minima + nx);
    job.maxima.assign(job.reader->maxima, job.reader->maxima + nx);
    r.contValues = cont.data();
    r.numericValues = numeric.data();
    r.formattedValues = formatted.data();
    r.characterValues = characters.data();
    r.minima = job.minima.data();
    r.maxima = job.maxima.data();
    r.context = &job.rows->handle;
    job.rows->handle.model = &job.rows->model;
    for (int64_t row = job.rows->first; row < job.rows->end && zlevRangeNext(job.rows); row++) {
      if (r.fetchValues) r.fetchValues(&r, m);
      int64_t f = 1;
      if (!zlevValuesTaken(&r, m, job.slot, &f)) continue;
      for (int32_t j = 0; j < nc; j++) {
        if (!zlevVariableTaken(&r, m, j, job.slot)) continue;
        const char* value = lay.length[(size_t)j] > 0
                                ? r.characterValues[job.slot[j]].text
                                : reinterpret_cast<const char*>(&r.numericValues[job.slot[j]]);
        TakeLevel(g, j, r.formattedValues[j], value, f);
      }
      g.rows++;
      for (int32_t i = 0; i < nx; i++) zlevRanges(&r, m, i);
    }
  } catch (const std::exception&) {
    job.failed = true;
  }
}

// The group's rows read by ranges on the threads into ranges, in their
// order; false when the handle cannot be read so (then nothing was read).
bool ReadOnThreads(LevelizeReader* r, LevelizeModel* m, LevelizeHandle* h, int32_t threads, const RowLayout& lay,
                   const int32_t* slot, std::deque<Range>& ranges) {
  if (!h || r->context != h || h->model != m || r->filter || !zlevRangesReadable(h)) return false;
  const int64_t rows = zlevRangeGroupRows(h);
  const int64_t count = std::min<int64_t>(rows / std::max<int64_t>(zlevRangeRows, 1), ZLEV_RANGE_MOST);
  if (count < 2) return false;
  LevelizeRanges cut{};
  if (zlevRangesOpenReading(h, (int32_t)count, &cut) != 0) return false;
  bool ok = true;
  std::vector<ReadRange> jobs((size_t)count);
  ranges.resize((size_t)count);
  for (int32_t k = 0; k < (int32_t)count; k++) {
    ranges[(size_t)k].layout = &lay;
    jobs[(size_t)k].rows = &cut.ranges[k];
    jobs[(size_t)k].reader = r;
    jobs[(size_t)k].model = m;
    jobs[(size_t)k].slot = slot;
    jobs[(size_t)k].out = &ranges[(size_t)k];
  }
  zpudRunItems(jobs, threads, ReadRangeRoutine);
  zlevRangesClose(&cut);
  for (const ReadRange& job : jobs) ok = ok && !job.failed;
  if (!ok) {
    ranges.clear();
    return false;
  }
  // The ranges of the continuous variables, range by range as one reader meets the rows.
  for (const ReadRange& job : jobs)
    for (int32_t i = 0; i < m->contCount; i++) {
      if (job.minima[(size_t)i] < r->minima[i]) r->minima[i] = job.minima[(size_t)i];
      if (job.maxima[(size_t)i] > r->maxima[i]) r->maxima[i] = job.maxima[(size_t)i];
    }
  return true;
}

}  // namespace

extern "C" bool zlevaddByRanges(LevelizeReader* r, LevelizeModel* m, ZlevRowNodes* rows, int32_t threads,
                                LevelizeHandle* h) {
  const int32_t nc = m->classCount;
  if (threads <= 1 || nc <= 0) return false;
  for (int32_t j = 0; j < nc; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    if (d && d->type == QOR_VAR_CHARACTER && d->length <= 0) return false;
  }
  RowLayout lay;
  lay.classCount = nc;
  int64_t at = 16;  // the frequency, then a spare word
  for (int32_t j = 0; j < nc; j++) {
    const LevelizeClassVar& v = m->classVars[j];
    const bool character = v.hostVar && v.hostVar->type == QOR_VAR_CHARACTER;
    lay.at.push_back(at);
    lay.width.push_back(v.formatWidth);
    lay.length.push_back(character ? (int32_t)v.hostVar->length : 0);
    // A character value of no length keeps its place as 8 bytes of nothing.
    const int64_t valueBytes = character ? Round8(v.hostVar->length > 0 ? v.hostVar->length : 1) : 8;
    at += 8 + Round8(v.formatWidth) + valueBytes;
  }
  lay.rowSize = at;
  // A range holds at most some 8 MB of rows.
  const int64_t rangeRows = std::max<int64_t>(64, std::min<int64_t>(zlevRangeRows, (8 << 20) / lay.rowSize));
  std::vector<int32_t> slot((size_t)nc);
  for (int32_t k = 0; k < r->numericCount; k++) slot[(size_t)r->numericIndex[k]] = k;
  for (int32_t k = 0; k < r->characterCount; k++) slot[(size_t)r->characterIndex[k]] = k;

  // The threads are started with the second range: a data set of one range
  // has its levels found on this thread.
  ThreadPuddle puddle{};
  bool pooled = false, tried = false;
  auto handOver = [&](Range& g) {
    if (!tried) {
      tried = true;
      pooled = zpudi(&puddle, threads - 1 > 1 ? threads - 1 : 1, 0, RangeRoutine) == 0;
      if (!pooled) zpudt(&puddle);  // what of it was had goes back; the ranges go on here
    }
    if (pooled)
      zpudenq(&puddle, &g);
    else
      RangeRoutine(nullptr, &g);
  };
  std::deque<Range> ranges;
  const bool read = !rows && ReadOnThreads(r, m, h, threads, lay, slot.data(), ranges);
  auto open = [&]() {
    ranges.emplace_back();
    Range& g = ranges.back();
    g.layout = &lay;
    g.data.resize((size_t)(rangeRows * lay.rowSize));
    if (rows) g.observation.resize((size_t)rangeRows);
  };
  if (!read) open();
  while (!read && r->iterNext && r->iterNext(r, m)) {
    if (r->fetchValues) r->fetchValues(r, m);
    const bool filtered = r->filter && r->filter(r, m) == 0;
    const bool note = !filtered && rows && zlevRowNodesAt(rows);
    int64_t f = 1;
    if (filtered || !zlevValuesTaken(r, m, slot.data(), &f)) continue;
    Range& g = ranges.back();
    unsigned char* row = g.data.data() + g.rows * lay.rowSize;
    std::memcpy(row, &f, 8);
    for (int32_t j = 0; j < nc; j++) {
      unsigned char* s = row + lay.at[(size_t)j];
      s[0] = zlevVariableTaken(r, m, j, slot.data()) ? 1 : 0;
      if (!s[0]) continue;
      std::memcpy(s + 8, r->formattedValues[j], (size_t)lay.width[(size_t)j]);
      unsigned char* value = s + 8 + Round8(lay.width[(size_t)j]);
      if (lay.length[(size_t)j] > 0)
        std::memcpy(value, r->characterValues[slot[(size_t)j]].text, (size_t)lay.length[(size_t)j]);
      else
        std::memcpy(value, &r->numericValues[slot[(size_t)j]], 8);
    }
    if (rows) g.observation[(size_t)g.rows] = note ? rows->obs : 0;
    for (int32_t i = 0; i < m->contCount; i++) zlevRanges(r, m, i);
    if (++g.rows == rangeRows) {
      handOver(g);
      open();
    }
  }
  Range& tail = ranges.back();
  if (!read && tail.rows > 0) {
    if (pooled)
      zpudenq(&puddle, &tail);
    else
      RangeRoutine(nullptr, &tail);
  }
  if (pooled) {
    zpudwt(&puddle);
    zpudt(&puddle);
  }

  // The merge, range by range in their order; a text met before finds its
  // node by its hash.
  LevelNode* spare = nullptr;
  std::vector<int64_t> global;
  std::vector<ZlevNodeIndex> seen((size_t)nc);
  for (int32_t j = 0; j < nc; j++) seen[(size_t)j] = ZlevNodeIndex{nullptr, 0, 0, r->keyOffset, lay.width[(size_t)j]};
  for (Range& g : ranges) {
    if (g.rows == 0) continue;
    for (int32_t j = 0; j < nc; j++) {
      RangeLevels& L = g.vars[(size_t)j];
      const int32_t w = lay.width[(size_t)j], length = lay.length[(size_t)j];
      const bool character = m->classVars[j].hostVar && m->classVars[j].hostVar->type == QOR_VAR_CHARACTER;
      global.assign(L.frequency.size(), 0);
      for (size_t k = 0; k < L.frequency.size(); k++) {
        const char* text = &L.texts[k * (size_t)w];
        LevelNode* held = static_cast<LevelNode*>(zlevNodeIndexFind(&seen[(size_t)j], text));
        if (!held) {
          if (!spare) spare = static_cast<LevelNode*>(vmalcp_handler(r->pool, r->nodeSize, 0x3006));
          std::memcpy(spare->formattedText, text, (size_t)w);
          held = static_cast<LevelNode*>(ztrebdf(&r->levelTrees[j], spare, w, r->keyOffset, nullptr));
          if (held == spare) zlevNodeIndexAdd(r->pool, &seen[(size_t)j], held);
        }
        const char* value = length > 0 ? &L.values[k * (size_t)length] : nullptr;
        if (held == spare) {
          zlevFirstMeeting(r, j, held, L.frequency[k], character, L.number[k], value, length);
          spare = nullptr;
        } else {
          zlevMeetAgain(r->pool, held, L.frequency[k], character, L.number[k], value, length);
        }
        global[k] = held->firstAppearance;
      }
      if (rows && rows->ids)
        for (int64_t i = 0; i < g.rows; i++) {
          const int64_t obs = g.observation[(size_t)i];
          const int32_t k = g.level[(size_t)(i * nc + j)];
          if (obs > 0 && k >= 0) rows->ids[j][obs - 1] = (int32_t)(global[(size_t)k] + 1);
        }
      RangeLevels().slots.swap(L.slots);
    }
  }
  for (ZlevNodeIndex& x : seen) zlevNodeIndexFree(r->pool, &x);
  if (spare) vmfree_handler(r->pool, spare, -1, 4);
  return true;
}
