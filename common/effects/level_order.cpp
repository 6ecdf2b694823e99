// Level ordering and lookup: a variable's level tree becomes its level arrays
// in the order its ORDER letter and DESCENDING flag ask for, with the
// reference level resolved, the stored coding matrix built and a byte-sorted
// copy of the texts for the lookup of every observation's value.
#include <cmath>
#include <cstring>

#include "levelize_internal.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// A zero or negative size still asks for 8 bytes, so a variable without levels gets a real block
// for each of its arrays.
void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

bool HasFormat(const QorVarDesc* d) { return d && (d->formatNameLength != 0 || d->formatLength2 != 0); }

bool ValidOrder(int32_t c) {
  return c == 'M' || c == 'F' || c == 'D' || c == 'I' || c == 'X' || c == 'Y' || c == 'Z';
}

// Sort keys: kinds 'D' double (missing values equal to each other, below
// numbers), 'L' int64, 'S' unsigned bytes; 'X' a frequency (int64, its own
// direction) followed by a second part of kind `second`.
struct KeyRule {
  char kind;
  char second;
  // For kind 'X' this includes the 8 frequency bytes, so the second part is size - 8 bytes long.
  int32_t size;        // bytes of a key
  bool descending;     // direction of the first (or only) part
  bool secondDescending;
};

int CompareDouble(const unsigned char* a, const unsigned char* b) {
  double x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  const bool mx = x != x, my = y != y;
  // NaN compares false with everything, so without this branch it would tie with every number and
  // the sort would have no consistent order.
  if (mx || my) return mx == my ? 0 : (mx ? -1 : 1);
  return x < y ? -1 : (x > y ? 1 : 0);
}
int CompareLong(const unsigned char* a, const unsigned char* b) {
  int64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  // Compared rather than subtracted, since the difference of two int64 values can overflow.
  return x < y ? -1 : (x > y ? 1 : 0);
}
// The size matters only for 'S'; the other two kinds read 8 bytes.
int ComparePart(char kind, const unsigned char* a, const unsigned char* b, int32_t size) {
  if (kind == 'D') return CompareDouble(a, b);
  if (kind == 'L') return CompareLong(a, b);
  int c = std::memcmp(a, b, (size_t)size);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// True when the key at a must go after the key at b.
bool Exchange(const KeyRule& r, const unsigned char* a, const unsigned char* b) {
  if (r.kind != 'X') {
    int c = ComparePart(r.kind, a, b, r.size);
    // Equal keys give false in either direction, so the sort's inner loop stops on a tie instead
    // of swapping.
    return r.descending ? c < 0 : c > 0;
  }
  int c = CompareLong(a, b);
  if (c != 0) return r.descending ? c < 0 : c > 0;
  // Reached only when the frequencies are equal; the tie-break has its own direction.
  c = ComparePart(r.second, a + 8, b + 8, r.size - 8);
  return r.secondDescending ? c < 0 : c > 0;
}

}  // namespace

extern "C" {

// Exchanges two sort keys of the kinds given.
void Swap(unsigned char* a, unsigned char* b, int32_t primary, int32_t secondary, int32_t size) {
  auto exchange = [](unsigned char* x, unsigned char* y, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
      unsigned char t = x[i];
      x[i] = y[i];
      y[i] = t;
    }
  };
  if (primary == 'D' || primary == 'L') {
    exchange(a, b, 8);
  } else if (primary == 'S') {
    exchange(a, b, size);
  } else {
    exchange(a, b, 8);
    // The size of an 'X' key counts its frequency, so a text part has size - 8 bytes, while a
    // numeric second part is one 8-byte word.
    exchange(a + 8, b + 8, (secondary == 'S') ? size - 8 : 8);
  }
}

// Expects *texts and v.levelValues filled in the order of the tree walk, and rearranges both in
// place by the same moves, so entry k of each stays the same level. Invalid settings are replaced
// in v itself, where later readers see the resolved ones.
void zlevror(MemPool* pool, LevelizeReader* reader, LevelizeModel* m, int32_t j, char*** texts, int32_t) {
  LevelizeClassVar& v = m->classVars[j];
  const int32_t n = v.levelCount;
  const bool numeric = v.hostVar && v.hostVar->type != QOR_VAR_CHARACTER;
  if (!ValidOrder(v.orderCode)) v.orderCode = ValidOrder(m->defaultOrder) ? m->defaultOrder : 'M';
  // Besides the three special codes only a position from 0 to n - 1 is kept: with three levels, 2
  // stays and 3 becomes QOR_REF_NONE. A position given this way counts in the sorted order,
  // because the sort below does not translate it.
  if (!(v.refLevel == QOR_REF_TEXT || v.refLevel == QOR_REF_NONE || v.refLevel == QOR_REF_LAST ||
        (v.refLevel >= 0 && v.refLevel < n)))
    v.refLevel = QOR_REF_NONE;
  if (v.descending != 0 && v.descending != 1) v.descending = 0;
  char** level = *texts;
  // The nodes in tree order carry the frequencies and first appearances.
  LevelNode** nodes = static_cast<LevelNode**>(Alloc(pool, sizeof(LevelNode*) * (int64_t)n));
  {
    int32_t k = 0;
    // This walk must meet the nodes in the same order as the one in zlevlls, as nodes[k] is paired
    // with level[k] and v.levelValues[k].
    for (void* p = ztreord(reader->levelTrees[j]); p && k < n; p = ztreord(reader->levelTrees[j]))
      nodes[k++] = static_cast<LevelNode*>(p);
  }
  int32_t order = v.orderCode;
  bool internalForFormatted = false;
  bool sortIt = true;
  if (order == 'M') {
    if (numeric && !HasFormat(v.hostVar)) {
      // Numbers without a format are sorted by value, since as left-justified texts 10 would come
      // before 9. Only the local order changes; v.orderCode stays 'M'.
      order = 'I';
      internalForFormatted = true;
    } else if (v.descending == 0) {
      // Ascending formatted order is taken from the tree walk as it stands; only a descending
      // request needs the sort.
      sortIt = false;
    }
  }
  if (sortIt && n > 1) {
    KeyRule rule{};
    const bool desc = v.descending == 1;
    // The first level's length sets the key size for all levels; longer values are cut to it and
    // shorter ones padded when the keys are filled.
    int32_t charLength = numeric ? 8 : (int32_t)v.levelValues[0].length;
    if (charLength < 1) charLength = 1;
    switch (order) {
      case 'M': rule = {'S', 0, v.formatWidth, desc, false}; break;
      // Frequency runs the other way round: the largest comes first unless DESCENDING is set,
      // hence !desc.
      case 'F': rule = {'L', 0, 8, !desc, false}; break;
      case 'D': rule = {'L', 0, 8, desc, false}; break;
      case 'I': rule = numeric ? KeyRule{'D', 0, 8, desc, false} : KeyRule{'S', 0, charLength, desc, false}; break;
      // DESCENDING turns both parts. Texts B, A, C with frequencies 5, 9, 5 come out as A, B, C
      // without it and as C, B, A with it.
      case 'X': rule = {'X', 'S', 8 + v.formatWidth, !desc, desc}; break;
      case 'Y': rule = {'X', 'L', 16, !desc, desc}; break;
      default:  // 'Z'
        rule = numeric ? KeyRule{'X', 'D', 16, !desc, desc} : KeyRule{'X', 'S', 8 + charLength, !desc, desc};
        break;
    }
    // Keys start on multiples of 8 bytes: an 'X' key with a 12-byte text has size 20 and stride
    // 24.
    const int32_t stride = (rule.size + 7) / 8 * 8;
    unsigned char* keys = static_cast<unsigned char*>(Alloc(pool, (int64_t)stride * n));
    int32_t* perm = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)n));
    for (int32_t k = 0; k < n; k++) {
      unsigned char* key = keys + (int64_t)k * stride;
      // perm[k] is the tree position of the level whose key now stands at k; it has to move with
      // every key swap.
      perm[k] = k;
      unsigned char* part = key;
      if (rule.kind == 'X') {
        std::memcpy(key, &nodes[k]->frequency, 8);
        part = key + 8;
      }
      const char pk = rule.kind == 'X' ? rule.second : rule.kind;
      const int32_t partSize = rule.kind == 'X' ? rule.size - 8 : rule.size;
      // The source is picked by the order letter because the kind is not enough: 'F' and 'D' both
      // use 'L' keys but read different node fields.
      if (order == 'F') {
        std::memcpy(part, &nodes[k]->frequency, 8);
      } else if (order == 'D' || order == 'Y') {
        std::memcpy(part, &nodes[k]->firstAppearance, 8);
      } else if (order == 'M' || order == 'X') {
        std::memcpy(part, level[k], (size_t)v.formatWidth);
      } else if (pk == 'D') {
        std::memcpy(part, &v.levelValues[k].number, 8);
      } else {
        // The blanks fill the whole part, so a short value compares as if padded and no unset byte
        // enters the comparison.
        std::memset(part, ' ', (size_t)partSize);
        const int32_t len = (int32_t)v.levelValues[k].length < partSize ? (int32_t)v.levelValues[k].length : partSize;
        std::memcpy(part, v.levelValues[k].text, (size_t)len);
      }
    }
    unsigned char* remembered = nullptr;
    // The keys before sorting are kept to tell afterwards whether numeric order differs from the
    // tree's text order.
    if (internalForFormatted) {
      remembered = static_cast<unsigned char*>(Alloc(pool, (int64_t)stride * n));
      std::memcpy(remembered, keys, (size_t)stride * n);
    }
    // A Shell sort with gaps n/2, n/4 and so on down to 1; ten levels use 5, 2 and 1. The last
    // pass is a plain insertion sort, which guarantees the order. Levels with equal keys may
    // change places.
    for (int32_t g = n / 2; g > 0; g /= 2)
      for (int32_t i = g; i < n; i++)
        for (int32_t k = i - g; k >= 0; k -= g) {
          unsigned char* a = keys + (int64_t)k * stride;
          unsigned char* b = keys + (int64_t)(k + g) * stride;
          if (!Exchange(rule, a, b)) break;
          Swap(a, b, rule.kind, rule.second, rule.size);
          int32_t t = perm[k];
          perm[k] = perm[k + g];
          perm[k + g] = t;
        }
    // These keys are single doubles with a stride of 8, so the comparison covers no padding.
    if (internalForFormatted && v.descending == 0 && (m->flags & 0x04) == 0 && v.orderChanged == 0 &&
        std::memcmp(remembered, keys, (size_t)stride * n) != 0)
      v.orderChanged = 1;
    // The rearrangement reads from copies, as writing in place would overwrite entries still to be
    // read. With perm 2, 0, 1 the new first level is the old third.
    char** oldTexts = static_cast<char**>(Alloc(pool, sizeof(char*) * (int64_t)n));
    LevelizeLevelValue* oldValues = static_cast<LevelizeLevelValue*>(Alloc(pool, sizeof(LevelizeLevelValue) * (int64_t)n));
    std::memcpy(oldTexts, level, sizeof(char*) * (size_t)n);
    std::memcpy(oldValues, v.levelValues, sizeof(LevelizeLevelValue) * (size_t)n);
    for (int32_t k = 0; k < n; k++) {
      level[k] = oldTexts[perm[k]];
      v.levelValues[k] = oldValues[perm[k]];
    }
    vmfree_handler(pool, oldTexts, -1, 4);
    vmfree_handler(pool, oldValues, -1, 4);
    vmfree_handler(pool, keys, -1, 4);
    vmfree_handler(pool, perm, -1, 4);
    if (remembered) vmfree_handler(pool, remembered, -1, 4);
  }
  vmfree_handler(pool, nodes, -1, 4);

  // The reference level.
  if (v.refLevel == QOR_REF_LAST) {
    v.refLevel = 0;
  } else if (v.refLevel == QOR_REF_NONE) {
    // Four levels give 3. No levels give -1, which equals n - 1 and so skips the move to the end
    // below.
    v.refLevel = n - 1;
  } else if (v.refLevel == QOR_REF_TEXT) {
    // The reference text is compared left-justified, as the pass validated it.
    const int32_t rawLength = v.refText ? wzstlen(v.refText) : 0;
    // Worked on in a copy because wzstjls changes its buffer and v.refText must stay as given.
    char* ref = static_cast<char*>(Alloc(pool, rawLength + 1));
    if (rawLength) std::memcpy(ref, v.refText, (size_t)rawLength);
    if (!v.keepLeadingBlanks && rawLength) wzstjls(ref, rawLength, 'l', nullptr, nullptr);
    const int32_t L = wzstrip(ref, rawLength);
    int32_t found = -1;
    for (int32_t k = 0; k < n && found < 0; k++) {
      const int32_t t = wzstrip(level[k], v.formatWidth);
      // Both length and bytes must agree, so a reference that is only the beginning of a level's
      // text does not match it.
      if (t == L && std::memcmp(level[k], ref, (size_t)L) == 0) found = k;
    }
    vmfree_handler(pool, ref, -1, 4);
    if (found < 0) {
      xpmlog(172, 394, v.hostVar ? v.hostVar->nameLength : 0, v.hostVar ? v.hostVar->name : "");
      qorLevRaiseStatus(m, 3000);
      xexit(3000, 0);
    }
    v.refLevel = found;
  }
  // Under the default coding the reference level goes last.
  if ((m->flags & QOR_LEV_FIXED_LEVELS) == 0 && v.refLevel != n - 1 && v.optionsGiven == 0 && n > 0) {
    // The levels behind the reference shift up by one instead of one being swapped with it, which
    // keeps their relative order: A, B, C, D with reference 1 becomes A, C, D, B.
    char* t = level[v.refLevel];
    LevelizeLevelValue lv = v.levelValues[v.refLevel];
    for (int32_t k = v.refLevel; k < n - 1; k++) {
      level[k] = level[k + 1];
      v.levelValues[k] = v.levelValues[k + 1];
    }
    level[n - 1] = t;
    v.levelValues[n - 1] = lv;
  }
  v.codingMatrix = nullptr;
  if (zlevCodeHasMatrix(v.paramCode) && n > 1) {
    // The byte count is worked out in double so that the test itself cannot overflow; four levels
    // need 8 * 4 * 3 = 96 bytes.
    if (8.0 * n * (n - 1.0) > 9007199254740992.0) {
      xpmlog(172, 405);
      qorLevRaiseStatus(m, 1012);
      xexit(1012, 0);
    }
    double* values = nullptr;
    if (numeric) {
      values = static_cast<double*>(Alloc(pool, 8 * (int64_t)n));
      // Taken after all reordering, so the numbers stand in the final level order. Character
      // variables pass null.
      for (int32_t k = 0; k < n; k++) values[k] = v.levelValues[k].number;
    }
    v.codingMatrix = static_cast<double*>(Alloc(pool, 8 * (int64_t)n * (n - 1)));
    zlevCodingMatrixFill(pool, v.paramCode, n, v.refLevel, values, v.codingMatrix);
    if (values) vmfree_handler(pool, values, -1, 4);
  }
}

// Fills the level arrays in tree order, lets zlevror put them in final order, and only then builds
// what refers to final positions. Returns the number of levels.
int32_t zlevlls(MemPool* pool, LevelizeReader* reader, LevelizeModel* m, int32_t j, char*** texts) {
  LevelizeClassVar& v = m->classVars[j];
  const int32_t n = reader->levelCounts[j];
  // zlevror takes its level count from here, so this must be set before the call.
  v.levelCount = n;
  v.levelTexts = static_cast<char**>(Alloc(pool, sizeof(char*) * (int64_t)n));
  v.sortedTexts = static_cast<char**>(Alloc(pool, sizeof(char*) * (int64_t)n));
  v.levelIndex = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)n));
  v.levelValues = static_cast<LevelizeLevelValue*>(Alloc(pool, sizeof(LevelizeLevelValue) * (int64_t)n));
  const bool character = v.hostVar && v.hostVar->type == QOR_VAR_CHARACTER;
  int32_t k = 0;
  for (void* p = ztreord(reader->levelTrees[j]); p && k < n; p = ztreord(reader->levelTrees[j]), k++) {
    const LevelNode* node = static_cast<const LevelNode*>(p);
    char* t = static_cast<char*>(Alloc(pool, v.formatWidth));
    std::memset(t, ' ', (size_t)v.formatWidth);
    std::memcpy(t, node->formattedText, (size_t)v.formatWidth);
    // The same justification is applied to a looked-up text in zlevlwh; the two must agree or the
    // byte comparison there would miss.
    if (!v.keepLeadingBlanks) wzstjls(t, v.formatWidth, 'l', nullptr, nullptr);
    v.levelTexts[k] = t;
    if (character) {
      char* copy = static_cast<char*>(Alloc(pool, node->length));
      std::memcpy(copy, node->text, (size_t)node->length);
      v.levelValues[k].text = copy;
      v.levelValues[k].length = node->length;
    } else {
      v.levelValues[k].number = node->number;
      v.levelValues[k].length = 8;
    }
  }
  *texts = v.levelTexts;
  zlevror(pool, reader, m, j, texts, 'L');
  zlevIndexRawValues(reader->threads, m, j);
  for (k = 0; k < n; k++) {
    // sortedTexts shares the text buffers with levelTexts; only the pointers are sorted. For final
    // levels M, F it becomes F, M with levelIndex 1, 0, so finding F gives level 1.
    v.sortedTexts[k] = v.levelTexts[k];
    v.levelIndex[k] = k;
  }
  const int32_t w = v.formatWidth;
  for (int32_t g = n / 2; g > 0; g /= 2)
    for (int32_t i = g; i < n; i++)
      for (int32_t q = i - g; q >= 0; q -= g) {
        if (std::memcmp(v.sortedTexts[q], v.sortedTexts[q + g], (size_t)w) <= 0) break;
        char* t = v.sortedTexts[q];
        v.sortedTexts[q] = v.sortedTexts[q + g];
        v.sortedTexts[q + g] = t;
        int32_t x = v.levelIndex[q];
        v.levelIndex[q] = v.levelIndex[q + g];
        v.levelIndex[q + g] = x;
      }
  // Built last, because zlevlwh uses the position it returns as an index into levelIndex, which
  // follows the sorted order.
  v.textLookup = zlevBuildTextLookup(pool, &v);
  return n;
}

int32_t zlevllm(MemPool*, LevelizeReader* reader, LevelizeModel* m, int32_t i, double* center) {
  const double lo = reader->minima[i], hi = reader->maxima[i];
  // A maximum below the minimum means there is no range; the center and halfRange are then left
  // untouched.
  if (hi < lo) return QOR_RANGE_NONE;
  *center = (hi + lo) * 0.5;
  // A minimum of 2 and a maximum of 10 give center 6 and half range 4; equal ends give 0 and are
  // reported as constant.
  m->contVars[i].halfRange = (hi - lo) * 0.5;
  return m->contVars[i].halfRange == 0 ? QOR_RANGE_CONSTANT : QOR_RANGE_VARYING;
}

// Returns the level's final position, or -1 when no level has this text. The text must hold
// formatWidth bytes and may be left-justified in place.
int32_t zlevlwh(LevelizeClassVar* v, char* text) {
  const int32_t w = v->formatWidth;
  // A text that starts with a non-blank is already left-justified.
  const int32_t at = zlevLookupText(v, text, !v->keepLeadingBlanks);
  // -2 means the lookup gave no answer and the search below decides; any other negative result is
  // a definite miss.
  if (at != -2) return at >= 0 ? v->levelIndex[at] : -1;
  if (!v->keepLeadingBlanks && w > 0 && text[0] == ' ') wzstjls(text, w, 'l', nullptr, nullptr);
  int32_t lo = 0, hi = v->levelCount - 1;
  // Each end moves to mid itself, so a window of more than 5 always shrinks. Twenty levels go from
  // 0..19 to 9..19 to 14..19 for a late text, and the last six are compared one by one. Without
  // levels hi is -1 and both loops are skipped.
  while (hi - lo > 5) {
    const int32_t mid = (lo + hi) / 2;
    const int c = std::memcmp(text, v->sortedTexts[mid], (size_t)w);
    if (c == 0) return v->levelIndex[mid];
    if (c > 0) lo = mid;
    else hi = mid;
  }
  for (int32_t k = lo; k <= hi; k++)
    if (std::memcmp(text, v->sortedTexts[k], (size_t)w) == 0) return v->levelIndex[k];
  return -1;
}

}  // extern "C"
