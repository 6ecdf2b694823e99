// Set-up of the constructed effects once per levelization pass: multimember
// levels, collection sizes, spline knots (with a pass that sorts the values
// of percentile splines), polynomial standardization constants and lag
// designs.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "constructed_internal.h"
#include "qor/effects/lag_designs.h"
#include "qor/effects/poly_control.h"
#include "qor/effects/sorted_value_files.h"
#include "qor/effects/spline_control.h"
#include "qor/effects/spline_knots.h"
#include "qor/runtime/avl_tree.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/kd_tree.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/sort_driver.h"
#include "qor/services.h"

namespace {

// Prepares the constructed components of a model before design columns are computed: level counts,
// column buffers, member maps, knots, centers and scales, and lag designs. zlevefti drives it,
// reading the data at most twice: once to write and sort the values that percentile knots need,
// once to sum deviations for standardized polynomials. Both passes must finish before the loop
// over the components, which consumes their results. The passes share one set of observation
// slots, and a nonzero result stops the later stages but still reaches the common cleanup.
void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

// A missing value is a NaN, which is the one value unequal to itself.
bool Missing(double d) { return d != d; }

bool HasFrequency(const LevelizeHandle* h) { return h->freqVar || h->model->freqVar; }

// Continuation pieces are left out because zlevefti places knots for the first piece of a split
// spline and lets the others point into its columns.
bool IsPercentileSpline(const LevelizeEft& x) {
  return x.type == QOR_EFT_SPLINE && !x.isContinuation && x.spline && x.spline->knotMethod == QOR_KNOT_PERCENTILES;
}

// Copes with a half-built set: null arrays and null files are skipped. The final clearing makes a
// second call do nothing.
void ReleaseFiles(SortedValueFiles* f, MemPool* pool) {
  for (int32_t i = 0; i < f->fileCount; i++) {
    if (f->rawFiles && f->rawFiles[i]) xcclose(f->rawFiles[i], 1);
    if (f->sortedFiles && f->sortedFiles[i]) xcclose(f->sortedFiles[i], 1);
  }
  for (void* p : {(void*)f->variableOfFile, (void*)f->fileOfVariable, (void*)f->rawFiles, (void*)f->sortedFiles})
    if (p) vmfree_handler(pool, p, -1, 4);
  std::memset(f, 0, sizeof *f);
}

// Status 0 stands for a failure already reported, so a message is logged just for negative codes.
// The status is used from the argument, as ReleaseFiles clears the structure.
[[noreturn]] void FileFailure(SortedValueFiles* f, MemPool* pool, int32_t status) {
  f->status = status;
  ReleaseFiles(f, pool);
  if (status < 0) xprrlog(0, status);
  xexit(1020, 0);
}

// The observation slots of a data pass: responses, and the weight and the
// frequency when the handle has them.
struct PassSlots {
  // Room for responseCount values, allocated and released by zlevefti.
  double* responses;
  double weight;
  double frequency;
  bool hasWeight, hasFrequency;
};

// Both slots restart at 1, so a value from the previous observation cannot carry over and an
// absent variable has a neutral factor. Callers skip the observation when the result is nonzero.
uint32_t ReadObservation(LevelizeHandle* h, PassSlots& s) {
  s.weight = 1;
  s.frequency = 1;
  return zlevrgd(h, s.responses, s.hasWeight ? &s.weight : nullptr, s.hasFrequency ? &s.frequency : nullptr);
}

// Values of the percentile splines' variables, written per variable to a
// raw file and sorted into a second one. 3 when no observation is usable.
int32_t PercentilePass(LevelizeHandle* h, SortedValueFiles* f, PassSlots& slots) {
  LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  // This array passes through three states: -1 for an unused variable, a large marker for a wanted
  // one, then its file number. With four variables of which 1 and 3 are wanted, it ends as -1, 0,
  // -1, 1. Splines that share a variable share its file.
  f->fileOfVariable = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)m->contCount));
  for (int32_t i = 0; i < m->contCount; i++) f->fileOfVariable[i] = -1;
  // Every piece's variable is collected, so that each piece finds its values.
  for (int32_t k = 0; k < m->eftCount; k++) {
    const LevelizeEft& x = m->efts[k];
    if (!IsPercentileSpline(x)) continue;
    for (int32_t i = 0; i < x.contCount; i++)
      if (f->fileOfVariable[x.contVars[i]] < 0) f->fileOfVariable[x.contVars[i]] = 0x7fffffff;
  }
  int32_t count = 0;
  for (int32_t i = 0; i < m->contCount; i++)
    if (f->fileOfVariable[i] >= 0) f->fileOfVariable[i] = count++;
  f->variableOfFile = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)count));
  f->rawFiles = static_cast<void**>(Alloc(pool, sizeof(void*) * (int64_t)count));
  f->sortedFiles = static_cast<void**>(Alloc(pool, sizeof(void*) * (int64_t)count));
  std::memset(f->rawFiles, 0, sizeof(void*) * (size_t)count);
  std::memset(f->sortedFiles, 0, sizeof(void*) * (size_t)count);
  // Set after both file arrays are cleared, since ReleaseFiles walks fileCount entries and would
  // otherwise close garbage pointers.
  f->fileCount = count;
  for (int32_t i = 0; i < m->contCount; i++) {
    const int32_t k = f->fileOfVariable[i];
    if (k < 0) continue;
    f->variableOfFile[k] = i;
    f->rawFiles[k] = zutcre8();
    // The second file is tried only if the first exists, so the single test below catches either
    // failure.
    f->sortedFiles[k] = f->rawFiles[k] ? zutcre8() : nullptr;
    if (!f->sortedFiles[k]) FileFailure(f, pool, 0);  // the host's message is written
  }
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    if (ReadObservation(h, slots) != 0) continue;
    if (slots.hasWeight && (Missing(slots.weight) || slots.weight <= 0)) continue;
    // Stays 0 without a frequency variable, so sumFreq is then 0 and obsCount is the count to go
    // by.
    double units = 0;
    if (slots.hasFrequency) {
      if (Missing(slots.frequency)) continue;
      // Frequencies are cut to whole units: 2.7 counts as 2, and 0.4 drops the observation.
      units = std::floor(slots.frequency);
      if (units <= 0) continue;
    }
    f->obsCount += 1;
    f->sumFreq += units;
    for (int32_t k = 0; k < count; k++) {
      double record[2] = {h->contValues[f->variableOfFile[k]], units};
      // The record is the value alone, or the value and its units with a frequency. The sort
      // request below must use the same size.
      const int32_t st = xcwrite(f->rawFiles[k], record, slots.hasFrequency ? 16 : 8);
      if (st < 0) FileFailure(f, pool, st);
    }
  }
  // The files are still open here; zlevefti releases them on this path too.
  if (f->obsCount == 0) return 3;
  const SortKey key = {0, -1, 0, 0};
  for (int32_t k = 0; k < count; k++) {
    xcpntd(f->rawFiles[k], 0);
    xcpntd(f->sortedFiles[k], 0);
    SortControl c;
    std::memset(&c, 0, sizeof c);
    c.setup = zsorxci;
    c.request.recordSize = slots.hasFrequency ? 16 : 8;
    c.request.inputFile = f->rawFiles[k];
    c.request.outputFile = f->sortedFiles[k];
    // One count fits every file, because each accepted observation writes one record to each.
    c.request.recordCount = (int64_t)f->obsCount;
    c.request.keys = &key;
    c.request.keyCount = 1;
    c.routines[SORT_ROUTINE_GET] = reinterpret_cast<void*>(zxcget);
    c.routines[SORT_ROUTINE_PUT] = reinterpret_cast<void*>(zxcput);
    c.routines[SORT_ROUTINE_END] = reinterpret_cast<void*>(zxcrtn);
    const int32_t st = zsort(&c);
    f->status = st;
    // Negative codes end the run, while other codes stay in f->status.
    if (st < 0) FileFailure(f, pool, st);
  }
  return 0;
}

// Sums of the deviations from the midrange, unweighted and weighted.
void StandardizationPass(LevelizeHandle* h, PassSlots& slots) {
  LevelizeModel* m = h->model;
  StandardizeRecord* records[2] = {m->standardize, m->standardizeWeighted};
  // The sums start from zero in every pass, whichever records exist.
  for (StandardizeRecord* r : records)
    if (r) zlevClearStandardize(r, m->contCount);
  double F = 0, N = 0, U = 0;
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    if (ReadObservation(h, slots) != 0) continue;
    if (slots.hasWeight && (Missing(slots.weight) || slots.weight <= 0)) continue;
    if (slots.hasFrequency && (Missing(slots.frequency) || slots.frequency < 1)) continue;
    // Tests and rounding match the percentile pass, so both passes use the same observations.
    const double f = slots.hasFrequency ? std::floor(slots.frequency) : 1.0;
    const double u = f * (slots.hasWeight ? slots.weight : 1.0);
    F += f;
    N += 1;
    U += u;
    for (int32_t q = 0; q < 2; q++) {
      StandardizeRecord* r = records[q];
      if (!r) continue;
      // The first record is summed with the frequency alone, the second with frequency times
      // weight.
      const double factor = q == 0 ? f : u;
      for (int32_t i = 0; i < r->variableCount; i++) {
        const int32_t v = r->variables[i];
        // Deviations from the center stay small, so less precision is lost when SetUpPolynomial
        // subtracts the squared sum. It adds the center back to get the mean.
        const double d = h->contValues[v] - m->contVars[v].center;
        r->sumDev[v] += factor * d;
        r->sumSqDev[v] += factor * d * d;
      }
    }
  }
  for (int32_t q = 0; q < 2; q++) {
    if (!records[q]) continue;
    records[q]->sumFreq = F;
    records[q]->obsCount = N;
    // The unweighted record takes the frequency sum as its weight sum, so that SetUpPolynomial can
    // divide by sumWeight in both cases.
    records[q]->sumWeight = q == 0 ? F : U;
  }
}

// A multimember level: the blank-padded formatted text is the key.
struct MemberLevelNode {
  // Must stay first, because the tree's node pointers are cast to this type and back.
  AvlNode links;
  int32_t level;
  // Extends past the structure to the common key width, without a terminator; nodes are allocated
  // as kTextOffset plus that width.
  char text[1];
};
const intptr_t kTextOffset = offsetof(MemberLevelNode, text);

// Merges the formatted levels of the members into one list of distinct texts, numbered in tree
// order, and records for each member which combined level its own levels became.
void SetUpMultimember(LevelizeHandle* h, LevelizeEft& x) {
  LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  // All keys take the widest format of the members, so equal texts of different widths meet: AB
  // from a width of 3 and from a width of 5 both become AB and three blanks.
  int32_t W = 1;
  for (int32_t j = 0; j < x.classCount; j++)
    if (m->classVars[x.classVars[j]].formatWidth > W) W = m->classVars[x.classVars[j]].formatWidth;
  // The tree and the probe live in a pool of their own, dropped as a whole at the end; whatever
  // outlasts the call comes from the source pool.
  MemPool* work = xmpoolc(0, 1024, 0);
  AvlNode* root = nullptr;
  char* probe = static_cast<char*>(Alloc(work, W));
  auto pad = [&](const LevelizeClassVar& v, int32_t l, char* out) {
    std::memset(out, ' ', (size_t)W);
    std::memcpy(out, v.levelTexts[l], (size_t)(v.formatWidth < W ? v.formatWidth : W));
  };
  for (int32_t j = 0; j < x.classCount; j++) {
    const LevelizeClassVar& v = m->classVars[x.classVars[j]];
    for (int32_t l = 0; l < v.levelCount; l++) {
      MemberLevelNode* node = static_cast<MemberLevelNode*>(Alloc(work, kTextOffset + W));
      std::memset(node, 0, sizeof(AvlNode));
      pad(v, l, node->text);
      zavl_add_tchra(&root, node, kTextOffset, W);
    }
  }
  int32_t count = 0;
  // Counted by walking the tree rather than by insertions, since members may bring the same text.
  // The next walk numbers the nodes in the same order.
  for (AvlNode* n = root ? zavl_first_node(root) : nullptr; n; n = zavl_next_node(n)) count++;
  x.levelCount = count;
  x.levelNames = static_cast<char**>(Alloc(pool, sizeof(char*) * (int64_t)count));
  x.levelNameLengths = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)count));
  int32_t k = 0;
  for (AvlNode* n = root ? zavl_first_node(root) : nullptr; n; n = zavl_next_node(n), k++) {
    MemberLevelNode* node = reinterpret_cast<MemberLevelNode*>(n);
    node->level = k;
    const int32_t length = wzstrip(node->text, W);
    x.levelNameLengths[k] = length;
    // Names have no terminator and are read with their length; a blank level has length 0 and a
    // null name.
    x.levelNames[k] = nullptr;
    if (length > 0) {
      x.levelNames[k] = static_cast<char*>(Alloc(pool, length));
      std::memcpy(x.levelNames[k], node->text, (size_t)length);
    }
    if (length > x.maxLevelNameLength) x.maxLevelNameLength = length;
  }
  if (!x.memberMaps) x.memberMaps = static_cast<int32_t**>(Alloc(pool, sizeof(int32_t*) * (int64_t)x.classCount));
  for (int32_t j = 0; j < x.classCount; j++) {
    const LevelizeClassVar& v = m->classVars[x.classVars[j]];
    x.memberMaps[j] = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)v.levelCount));
    for (int32_t l = 0; l < v.levelCount; l++) {
      pad(v, l, probe);
      // The lookup needs the numbers given in the walk above and the tree still in place, so the
      // work pool goes last.
      const MemberLevelNode* found = static_cast<const MemberLevelNode*>(zavl_find_tchra(root, probe, kTextOffset, W));
      x.memberMaps[j][l] = found ? found->level : -1;
    }
  }
  x.columnCount = count;
  x.columns = static_cast<double*>(Alloc(pool, 8 * (int64_t)count));
  xmpoold(work);
}

// Centers and scales of a polynomial; 4 when its data cannot give them.
int32_t SetUpPolynomial(LevelizeModel* m, LevelizeEft& x, MemPool* pool) {
  PolyControl* pc = x.poly;
  if (!pc) return 0;
  // A piece gets no buffer here, and an existing buffer is kept.
  if (!x.columns && !x.isPiece) {
    x.columns = static_cast<double*>(Alloc(pool, 8 * (int64_t)pc->termCount));
    x.columnCount = pc->termCount;
  }
  const int32_t N = pc->variableCount;
  const int32_t method = pc->standardizeMethod;
  const StandardizeRecord* R = method == QOR_STD_MOMENTS            ? m->standardize
                               : method == QOR_STD_MOMENTS_WEIGHTED ? m->standardizeWeighted
                                                                    : nullptr;
  if (R) {
    if (pc->centers) {
      if (R->sumWeight == 0) {
        xpmlog(174, 70, x.primaryNameLength, x.primaryName);
        return 4;
      }
      for (int32_t i = 0; i < N; i++) {
        const int32_t v = zlevPolyVariable(m, &x, i);
        // Values 1, 2 and 6 have center 3.5, so the deviations sum to -1.5 and the mean is -1.5 /
        // 3 + 3.5 = 3.
        pc->centers[i] = R->sumDev[v] / R->sumWeight + m->contVars[v].center;
      }
    }
    if (pc->scales) {
      // The divisor below is sumFreq - 1, so fewer than two units give no scale.
      if (R->sumFreq < 2) {
        xpmlog(174, 71, x.primaryNameLength, x.primaryName);
        return 4;
      }
      for (int32_t i = 0; i < N; i++) {
        const int32_t v = zlevPolyVariable(m, &x, i);
        // The denominator counts frequency units, not weights.
        const double ss = R->sumSqDev[v] - R->sumDev[v] * R->sumDev[v] / R->sumWeight;
        // For 1, 2 and 6 the squared deviations sum to 14.75; 14.75 - 2.25 / 3 = 14, and 14 / 2
        // gives the scale sqrt(7).
        pc->scales[i] = std::sqrt(ss / (R->sumFreq - 1));
      }
    }
  } else if (method == QOR_STD_RANGE) {
    for (int32_t i = 0; i < N; i++) {
      const int32_t v = zlevPolyVariable(m, &x, i);
      if (pc->centers) pc->centers[i] = m->contVars[v].center;
      if (pc->scales) pc->scales[i] = m->contVars[v].halfRange;
    }
  } else {
    // Also reached when the method asks for a record that does not exist; centers and scales then
    // keep their values.
    return 0;
  }
  // A variable that does not vary would have scale 0, and PolynomialColumns divides by the scale.
  if (pc->scales)
    for (int32_t i = 0; i < N; i++)
      if (pc->scales[i] == 0) pc->scales[i] = 1;
  return 0;
}

}  // namespace

extern "C" {

// Returns 0 on success, 3 when no observation is usable or knots cannot be placed, 4 when a
// polynomial cannot be standardized, or the code of a failed lag design.
int32_t zlevefti(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  if (m->eftCount == 0) return 0;
  MemPool* pool = h->source->pool;
  const bool fixed = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
  PassSlots slots{};
  slots.responses = static_cast<double*>(Alloc(pool, 8 * (int64_t)(h->responseCount > 0 ? h->responseCount : 1)));
  slots.hasWeight = h->weightVars != nullptr;
  slots.hasFrequency = HasFrequency(h);
  SortedValueFiles files;
  // Cleared even when no percentile spline exists, because the knot routines and ReleaseFiles
  // receive it regardless.
  std::memset(&files, 0, sizeof files);
  int32_t result = 0;
  bool percentiles = false;
  for (int32_t k = 0; k < m->eftCount; k++) percentiles = percentiles || IsPercentileSpline(m->efts[k]);
  if (percentiles) result = PercentilePass(h, &files, slots);
  if (result == 0 && (m->standardize || m->standardizeWeighted)) StandardizationPass(h, slots);
  // Runs before the component loop, which creates the lag designs.
  if (result == 0) zlevLevelizeLagWithin(h, m->lagGroupCount, m->lagGroups);
  int32_t lastSpline = -1;
  int32_t continuation = 0;
  for (int32_t k = 0; k < m->eftCount && result == 0; k++) {
    LevelizeEft& x = m->efts[k];
    switch (x.type) {
      case QOR_EFT_MULTIMEMBER:
        SetUpMultimember(h, x);
        break;
      case QOR_EFT_COLLECTION: {
        int32_t n = x.contCount;
        for (int32_t j = 0; j < x.classCount; j++) n += m->classVars[x.classVars[j]].levelCount;
        // Two continuous members and CLASS members with 3 and 4 levels give 9 columns, or 7 under
        // fixed levels.
        if (fixed) n -= x.classCount;  // each CLASS member is coded by its parameterization
        x.levelCount = n;
        x.columnCount = n;
        x.columns = static_cast<double*>(Alloc(pool, 8 * (int64_t)n));
        break;
      }
      case QOR_EFT_SPLINE: {
        if (x.isContinuation && lastSpline >= 0) {
          continuation++;
          x.levelCount = 1;
          x.columnCount = 0;
          // Points into the first piece's buffer, one column further for each piece, and owns
          // nothing. The first piece must therefore come earlier in the table.
          x.columns = m->efts[lastSpline].columns + continuation;
          break;
        }
        if (!x.spline) break;
        const int32_t placed = x.spline->basis == QOR_BASIS_BSPLINE ? zlevBSplineKnots(&x, m, pool, &files)
                                                                     : zlevTPFSplineKnots(&x, m, pool, &files);
        if (placed != 0) {
          result = 3;
          break;
        }
        x.levelCount = x.spline->columnsPerVariable * x.contCount;
        x.columnCount = x.levelCount;
        x.columns = static_cast<double*>(Alloc(pool, 8 * (int64_t)x.levelCount));
        // columnCount keeps the full size, which SplineColumns uses as its bound, while levelCount
        // 1 lets the first piece supply just its own column.
        if (x.spline->split) x.levelCount = 1;  // the pieces stand for the other columns
        continuation = 0;
        lastSpline = k;
        break;
      }
      case QOR_EFT_POLYNOMIAL:
        if (!x.isContinuation) result = SetUpPolynomial(m, x, pool);
        break;
      case QOR_EFT_LAG: {
        LagControl* L = x.lag;
        if (!L) break;
        x.levelCount = m->classVars[L->laggedVar].levelCount - (fixed ? 1 : 0);
        x.columnCount = x.levelCount;
        x.columns = static_cast<double*>(Alloc(pool, 8 * (int64_t)x.levelCount));
        L->periodCount = m->classVars[L->periodVar].levelCount;
        // With this flag the design is not created here and lagPresent is not set here.
        if (m->flags & QOR_LEV_ACROSS_BY) break;
        result = zlevLagDesignCreate(h, L, &x, nullptr, nullptr);
        if (result == 0) m->lagPresent = 1;
        break;
      }
      default:
        break;
    }
  }
  // Every path that allocated something and returns comes through here; with no files open the
  // call has no effect.
  ReleaseFiles(&files, pool);
  vmfree_handler(pool, slots.responses, -1, 4);
  return result;
}

}  // extern "C"
