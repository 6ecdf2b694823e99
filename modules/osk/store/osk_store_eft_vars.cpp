// The constructed effects of a stored model ("EftVars" under "Model"): one
// directory per constructed effect with its sizes, flags, variable lists,
// primary name, level names and, for a multimember effect, its level maps.
// Polynomial, spline and lag effects store their control records (a store
// written before they did is refused on restore for such an effect).
#include <cstdio>
#include <cstring>

#include "qor/effects/lag_control.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/poly_control.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"
#include "store/osk_store_eft_controls.h"

namespace {

// Upper bound readEft sets on level and column counts, and on a polynomial's continuous variable
// count. It is 16,777,216, so a column buffer of 8 bytes per column stays within 134,217,728
// bytes.
constexpr int32_t kMaxCount = 1 << 24;

// The comparison is of pointers, not of text: an equal name held in another buffer still gets its
// own "primaryName" record. readEft restores the shared case by pointing primaryName at name when
// that record is absent.
bool ownPrimaryName(const LevelizeEft* e) { return e->primaryNameLength == 0 || e->primaryName == e->name; }

// The level count of CLASS variable k of the constructed effect, 0 when unknown.
int32_t memberLevels(const LevelizeModel* m, const LevelizeEft* e, int32_t k) {
  // A missing list gives -1, which falls through to 0 levels. writeEft and readMemberMaps both
  // size a member map with this count, so the class levels must be in the model before maps are
  // read, and must equal those at writing.
  const int32_t v = e->classVars ? e->classVars[k] : -1;
  return v >= 0 && v < m->classCount && m->classVars ? m->classVars[v].levelCount : 0;
}

// Each step runs only while s is 0, so the first failure skips the rest, yet every opened item and
// the directory itself are still closed.
QorStatus writeEft(OskStoreHandle* h, void* parent, const LevelizeModel* m, const LevelizeEft* e, int32_t i) {
  char name[48];
  // The name is cut to 24 bytes, and the index after the dot keeps entries apart when cut names
  // coincide. Name, dot, an index of up to 11 characters and the terminator fit in 48.
  // oskLoadEftLevels builds the same form, so change the two together.
  const int32_t n = e->nameLength < 0 ? 0 : (e->nameLength > 24 ? 24 : e->nameLength);
  std::snprintf(name, sizeof name, "%.*s.%d", n, e->name ? e->name : "", i);
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, name, 4, 2);
  if (s != 0) return s;
  void* item = nullptr;
  if ((s = oskOpenItem(dir, &item, "Sizes", 16, 2)) == 0) {
    // The index goes in twice, alone and as the first of the ten sizes; readEft refuses the entry
    // when the two differ.
    s = xyswrit(item, "i", i);
    if (s == 0)
      s = xyswrit(item, "iiiiiiiiii", i, e->type, e->contCount, e->classCount, e->levelCount, e->columnCount,
                  e->variableCount, e->pieceCount, e->groupFirstEft, e->statementEftCount);
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(dir, &item, "Flags", 16, 2)) == 0) {
    // readEft takes these eight bytes back by position, with f[0] as isPiece and f[6] as
    // separator, so their order is part of the store format.
    s = xyswrit(item, "cccccccc", (int)e->isPiece, (int)e->isContinuation, ownPrimaryName(e) ? 1 : 0,
                (int)e->ownsData, (int)e->keepAllMissingMembers, (int)e->normalizeWeights, (int)e->separator, 0);
    xysclos(item, 0);
  }
  if (s == 0) s = oskWriteVarLists(dir, e->contCount, e->contVars, e->classCount, e->classVars);
  if (s == 0 && !ownPrimaryName(e) && e->primaryName)
    s = oskWriteBytesRecord(dir, "primaryName", e->primaryName, e->primaryNameLength);
  // The item is left out when there are no names; readEft takes its absence as an effect without
  // level names, not as damage.
  if (s == 0 && e->levelCount > 0 && e->levelNameLengths && e->levelNames &&
      (s = oskOpenItem(dir, &item, "LevNames", 16, 2)) == 0) {
    s = xyswrit(item, "*i", e->levelCount, e->levelNameLengths);
    for (int32_t k = 0; s == 0 && k < e->levelCount; k++) {
      // An empty name has its length in the list but no bytes after it, and readLevelNames skips
      // it likewise. Lengths 3, 0, 2 are followed by a "3c" and a "2c" write.
      if (e->levelNameLengths[k] <= 0) continue;
      std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%dc", e->levelNameLengths[k]);
      s = xyswrit(item, h->textBuffer, e->levelNames[k]);
    }
    xysclos(item, 0);
  }
  if (s == 0 && oskStoresPolyControl(e)) s = oskWritePolyControl(h, dir, e);
  if (s == 0 && oskStoresSplineControl(e)) s = oskWriteSplineControl(h, dir, e);
  if (s == 0 && oskStoresLagControl(e)) s = oskWriteLagControl(h, dir, e);
  if (s == 0 && e->type == QOR_EFT_MULTIMEMBER && e->memberMaps &&
      (s = oskOpenItem(dir, &item, "mmMap", 16, 2)) == 0) {
    // The maps follow one another with no index or length of their own, so the reader has to walk
    // the class variables in this order with the same level counts. A variable with 4 levels is
    // written as "4i".
    for (int32_t k = 0; s == 0 && k < e->classCount; k++) {
      const int32_t levels = memberLevels(m, e, k);
      if (levels <= 0 || !e->memberMaps[k]) continue;
      std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%di", levels);
      s = xyswrit(item, h->textBuffer, e->memberMaps[k]);
    }
    xysclos(item, 0);
  }
  xysclos(dir, 0);
  return s;
}

// Reads a "*i" list of exactly the count "Sizes" gave, each entry below bound.
int32_t readList(OskContext* b, OskStoreHandle* h, void* item, MemPool* pool, int32_t expected, int32_t bound,
                 int32_t** list) {
  *list = nullptr;
  // A failed count is negative and so never equals expected, which readEft has already checked to
  // be zero or more.
  const int64_t n = oskReadCheckedCount(item, 4);
  if (n != expected) return oskStoreDamaged(h, "varLists");
  if (n == 0) return 0;
  int32_t* v = static_cast<int32_t*>(oskAlloc(b, pool, 4 * n, 8196));
  if (xysread(item, "*i", (int32_t)n, v) != 0) return oskStoreDamaged(h, "varLists");
  // These values later index the model's variable tables. With a bound of 3, the entries 0 to 2
  // pass and 3 is refused; the caller's pointer stays null unless the whole list passes.
  for (int64_t k = 0; k < n; k++)
    if (v[k] < 0 || v[k] >= bound) return oskStoreDamaged(h, "a variable index");
  *list = v;
  return 0;
}

// Reads the length list, then the packed bytes of each name. The effect gets its arrays only after
// all names are in, so a failure leaves no partial table. An empty name keeps a null pointer and
// no name is given a terminator, so users must go by the lengths.
int32_t readLevelNames(OskContext* b, OskStoreHandle* h, void* item, MemPool* pool, LevelizeEft* e) {
  const int64_t n = oskReadCheckedCount(item, 4);
  if (n != e->levelCount) return oskStoreDamaged(h, "LevNames");
  if (n == 0) return 0;
  int32_t* lengths = static_cast<int32_t*>(oskAlloc(b, pool, 4 * n, 8196));
  if (xysread(item, "*i", (int32_t)n, lengths) != 0) return oskStoreDamaged(h, "LevNames");
  char** names = static_cast<char**>(oskAlloc(b, pool, 8 * n, 8198));
  std::memset(names, 0, 8 * (size_t)n);
  int32_t widest = 0;
  for (int64_t k = 0; k < n; k++) {
    const int32_t length = lengths[k];
    // Checked before the allocation, so a damaged length cannot ask for more memory than the
    // record has bytes left.
    if (length < 0 || length > oskRecordLeft(item)) return oskStoreDamaged(h, "LevNames");
    if (length == 0) continue;
    names[k] = static_cast<char*>(oskAlloc(b, pool, length, 8196));
    char format[24];
    std::snprintf(format, sizeof format, "%dc", length);
    if (xysread(item, format, names[k]) != 0) return oskStoreDamaged(h, "LevNames");
    // The widest length is not stored but worked out here: lengths 3, 0 and 7 give 7.
    if (length > widest) widest = length;
  }
  e->levelNameLengths = lengths;
  e->levelNames = names;
  e->maxLevelNameLength = widest;
  return 0;
}

// Runs from oskLoadEftLevels rather than readEft, because memberLevels needs the level counts of
// the class variables. A variable without levels keeps a null map.
int32_t readMemberMaps(OskContext* b, OskStoreHandle* h, void* item, MemPool* pool, const LevelizeModel* m,
                       LevelizeEft* e) {
  // At least one slot is allocated, so memberMaps is not null even for an effect with no class
  // variables.
  int32_t** maps = static_cast<int32_t**>(oskAlloc(b, pool, 8 * (int64_t)(e->classCount > 0 ? e->classCount : 1), 8198));
  std::memset(maps, 0, 8 * (size_t)(e->classCount > 0 ? e->classCount : 1));
  for (int32_t k = 0; k < e->classCount; k++) {
    const int32_t levels = memberLevels(m, e, k);
    if (levels <= 0) continue;
    // Dividing the bytes left avoids overflow in a product of levels: with 40 bytes left, 10
    // levels pass and 11 are refused.
    if (levels > oskRecordLeft(item) / 4) return oskStoreDamaged(h, "mmMap");
    maps[k] = static_cast<int32_t*>(oskAlloc(b, pool, 4 * (int64_t)levels, 8196));
    char format[24];
    std::snprintf(format, sizeof format, "%di", levels);
    if (xysread(item, format, maps[k]) != 0) return oskStoreDamaged(h, "mmMap");
    // Each level goes to a level of the effect, or to none (-1).
    for (int32_t l = 0; l < levels; l++)
      if (maps[k][l] < -1 || maps[k][l] >= e->levelCount) return oskStoreDamaged(h, "mmMap");
  }
  e->memberMaps = maps;
  return 0;
}

// One entry of "EftVars" into its record of the model's table.
int32_t readEft(OskContext* b, OskStoreHandle* h, void* dir, const char* name, int32_t nameLength, MemPool* pool,
                LevelizeModel* m, bool* seen) {
  void* item = nullptr;
  int32_t index = -1, v[10] = {};
  char f[8] = {};
  if (oskOpenItem(dir, &item, "Sizes", 16, 1) != 0) return oskStoreDamaged(h, "EftVars");
  const bool sized = xysread(item, "i", &index) == 0 &&
                     xysread(item, "iiiiiiiiii", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                             &v[9]) == 0;
  xysclos(item, 0);
  if (!sized) return oskStoreDamaged(h, "EftVars");
  // The index comes from the store and selects the table slot written at the end, so it must be in
  // range and not yet used; a second entry for the same effect is refused.
  if (index < 0 || index >= m->eftCount || seen[index] || v[0] != index)
    return oskStoreDamaged(h, "a constructed-effect index");
  // A separated polynomial term lists a variable once per power.
  const int32_t contBound = v[1] == QOR_EFT_POLYNOMIAL ? kMaxCount : m->contCount;
  // groupFirstEft (v[8]) is an index and statementEftCount (v[9]) a count: with 3 effects the
  // first may be 0 to 2, the second 0 to 3. The type test relies on QOR_EFT_MULTIMEMBER and
  // QOR_EFT_LAG being the ends of the range of types.
  if (v[1] < QOR_EFT_MULTIMEMBER || v[1] > QOR_EFT_LAG || v[2] < 0 || v[2] > contBound || v[3] < 0 ||
      v[3] > m->classCount || v[4] < 0 || v[4] > kMaxCount || v[5] < 0 || v[5] > kMaxCount || v[6] < 0 ||
      v[7] < 0 || v[8] < 0 || v[8] >= m->eftCount || v[9] < 0 || v[9] > m->eftCount)
    return oskStoreDamaged(h, "EftVars");
  if (oskOpenItem(dir, &item, "Flags", 16, 1) != 0) return oskStoreDamaged(h, "EftVars");
  const bool flagged = xysread(item, "8c", f) == 0;
  xysclos(item, 0);
  if (!flagged) return oskStoreDamaged(h, "EftVars");
  // A polynomial restores with its control record, which the first of its
  // separated terms holds and the others share (linked once all are read).
  auto holds = [&](const char* control) {
    // This only probes: the control is closed at once and opened again when it is read, which for
    // a lag effect happens in oskLoadEftLevels.
    void* d = nullptr;
    const bool found = oskOpenItem(dir, &d, control, 4, 1) == 0;
    if (d) xysclos(d, 0);
    return found;
  };
  void* polyControl = nullptr;
  // Both flags must be 1 for a later separated term. Such a term is accepted without
  // "PolyControl", since oskLinkPolynomialTerms supplies the record.
  const bool continuation = v[1] == QOR_EFT_POLYNOMIAL && f[0] == 1 && f[1] == 1;
  const bool polynomial = v[1] == QOR_EFT_POLYNOMIAL && !continuation && holds("PolyControl");
  // A spline restores with its control record, a lag effect with its record
  // once the levels are in.
  const bool spline = v[1] == QOR_EFT_SPLINE && holds("SplineControl");
  const bool lag = v[1] == QOR_EFT_LAG && holds("LagControl");
  if ((v[1] == QOR_EFT_SPLINE && !spline) || (v[1] == QOR_EFT_LAG && !lag) ||
      (v[1] == QOR_EFT_POLYNOMIAL && !polynomial && !continuation)) {
    xpmlog(505, 1108, h->nameLength, h->storeName);
    // The return code is only raised, so a worse one set earlier is kept.
    if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
    return 2;
  }
  // The effect is built in a local record and copied to the table at the very end, so an entry
  // that fails leaves its slot zeroed and unseen.
  LevelizeEft e;
  std::memset(&e, 0, sizeof e);
  e.type = v[1];
  e.contCount = v[2];
  e.classCount = v[3];
  e.levelCount = v[4];
  e.columnCount = v[5];
  e.variableCount = v[6];
  e.pieceCount = v[7];
  e.groupFirstEft = v[8];
  e.statementEftCount = v[9];
  e.isPiece = (uint8_t)f[0];
  e.isContinuation = (uint8_t)f[1];
  e.ownsData = (uint8_t)f[3];
  e.keepAllMissingMembers = (uint8_t)f[4];
  e.normalizeWeights = (uint8_t)f[5];
  e.separator = f[6] ? f[6] : ' ';
  int32_t rc = 0;
  // The continuous list comes first, then the class list. readList takes the count of an empty
  // list too, so with 0 continuous and 2 class variables the second call still starts at its own
  // count.
  if (e.contCount > 0 || e.classCount > 0) {
    if (oskOpenItem(dir, &item, "varLists", 16, 1) != 0) return oskStoreDamaged(h, "varLists");
    rc = readList(b, h, item, pool, e.contCount, m->contCount, &e.contVars);
    if (rc == 0) rc = readList(b, h, item, pool, e.classCount, m->classCount, &e.classVars);
    xysclos(item, 0);
    if (rc != 0) return rc;
  }
  e.nameLength = nameLength;
  e.name = static_cast<char*>(oskAlloc(b, pool, nameLength + 1, 8196));
  std::memcpy(e.name, name, (size_t)nameLength);
  e.name[nameLength] = 0;
  // The default when no "primaryName" record exists or it is empty; both pointers then share one
  // text, as ownPrimaryName expects.
  e.primaryName = e.name;
  e.primaryNameLength = e.nameLength;
  if (oskOpenItem(dir, &item, "primaryName", 16, 1) == 0) {
    const int64_t n = oskReadCheckedCount(item, 1);
    if (n < 0) rc = oskStoreDamaged(h, "primaryName");
    if (rc == 0 && n > 0) {
      e.primaryName = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
      if (xysread(item, "*c", (int32_t)n, e.primaryName) != 0) rc = oskStoreDamaged(h, "primaryName");
      e.primaryName[n] = 0;
      e.primaryNameLength = (int32_t)n;
    }
    xysclos(item, 0);
  }
  if (rc == 0 && oskOpenItem(dir, &item, "LevNames", 16, 1) == 0) {
    rc = readLevelNames(b, h, item, pool, &e);
    xysclos(item, 0);
  }
  if (rc == 0 && polynomial) {
    if (oskOpenItem(dir, &polyControl, "PolyControl", 4, 1) != 0) return oskStoreDamaged(h, "PolyControl");
    rc = oskReadPolyControl(b, h, polyControl, pool, &e);
    xysclos(polyControl, 0);
  }
  if (rc == 0 && spline) {
    void* control = nullptr;
    if (oskOpenItem(dir, &control, "SplineControl", 4, 1) != 0) return oskStoreDamaged(h, "SplineControl");
    rc = oskReadSplineControl(b, h, control, pool, &e);
    xysclos(control, 0);
  }
  // A separated polynomial's terms share the first term's column buffer.
  const int32_t columns = e.poly ? e.poly->termCount : continuation ? 0 : e.columnCount;
  // This must follow the reading of the polynomial control, whose termCount sets the size: 5 terms
  // take 40 zeroed bytes. A continuation counts 0 columns and is given its place in the first
  // term's buffer by oskLinkPolynomialTerms.
  if (rc == 0 && columns > 0) {
    e.columns = static_cast<double*>(oskAlloc(b, pool, 8 * (int64_t)columns, 8196));
    std::memset(e.columns, 0, 8 * (size_t)columns);
  }
  if (rc != 0) return rc;
  seen[index] = true;
  // A shallow copy: the names, lists and buffers stay in the pool, so the pool must outlive the
  // model's table.
  m->efts[index] = e;
  return 0;
}

}  // namespace

QorStatus zoskisWriteEftVars(OskStoreHandle* h, const LevelizeModel* m) {
  void* dir = nullptr;
  QorStatus s = oskOpenItem(h->modelItem, &dir, "EftVars", 4, 2);
  for (int32_t i = 0; s == 0 && i < m->eftCount; i++) s = writeEft(h, dir, m, &m->efts[i], i);
  if (dir) xysclos(dir, 1);
  return s;
}

// Second pass over the effects, for the multimember and lag types whose data is checked against
// class levels. Call it after LoadEftVars and once those levels are loaded; with no table it
// returns 0 at once.
int32_t oskLoadEftLevels(OskContext* b, OskStoreHandle* h, LevelizeModel* m, MemPool* pool) {
  if (m->eftCount <= 0 || !m->efts) return 0;
  void* dir = nullptr;
  if (oskOpenItem(h->modelItem, &dir, "EftVars", 4, 1) != 0) return oskStoreDamaged(h, "EftVars");
  int32_t rc = 0;
  for (int32_t i = 0; rc == 0 && i < m->eftCount; i++) {
    LevelizeEft* e = &m->efts[i];
    if (e->type != QOR_EFT_MULTIMEMBER && e->type != QOR_EFT_LAG) continue;
    char name[48];
    std::snprintf(name, sizeof name, "%.*s.%d", e->nameLength > 24 ? 24 : e->nameLength, e->name, i);
    const bool lag = e->type == QOR_EFT_LAG;
    void* eft = nullptr;
    void* item = nullptr;
    // If the effect's directory does not open, the second open is not tried and item stays null,
    // hence the null tests before closing. "LagControl" is a directory (4), "mmMap" a record (16).
    if (oskOpenItem(dir, &eft, name, 4, 1) != 0 ||
        oskOpenItem(eft, &item, lag ? "LagControl" : "mmMap", lag ? 4 : 16, 1) != 0) {
      rc = oskStoreDamaged(h, lag ? "LagControl" : "mmMap");
    } else if (lag) {
      rc = oskReadLagControl(b, h, item, pool, m, e);
      // The effect's columns are the lagged variable's levels.
      if (rc == 0 && e->levelCount > m->classVars[e->lag->laggedVar].levelCount) rc = oskStoreDamaged(h, "LagControl");
      // LoadEftVars clears this flag, so running it again after this pass would lose the mark.
      if (rc == 0) m->lagPresent = 1;
    } else {
      rc = readMemberMaps(b, h, item, pool, m, e);
    }
    if (item) xysclos(item, 0);
    if (eft) xysclos(eft, 0);
  }
  xysclos(dir, 1);
  return rc;
}

int32_t LoadEftVars(OskContext* b, OskStoreHandle* h, LevelizeModel* m, MemPool* pool) {
  if (m->eftCount <= 0) return 0;
  void* dir = nullptr;
  if (oskOpenItem(h->modelItem, &dir, "EftVars", 4, 1) != 0) return oskStoreDamaged(h, "EftVars");
  // Each constructed effect is an entry of the directory: the count sizes nothing the store does not hold.
  int64_t entries = 0;
  // More entries than effects pass here but fail in readEft: with 3 effects, a fourth entry must
  // repeat an index or lie outside 0 to 2.
  if (xysrems(dir, &entries) != 0 || entries < m->eftCount) {
    xysclos(dir, 1);
    return oskStoreDamaged(h, "EftVars");
  }
  LevelizeEft* efts = static_cast<LevelizeEft*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeEft) * m->eftCount, 8198));
  std::memset(efts, 0, sizeof(LevelizeEft) * (size_t)m->eftCount);
  bool* seen = static_cast<bool*>(oskAlloc(b, pool, m->eftCount, 8196));
  std::memset(seen, 0, (size_t)m->eftCount);
  // The table is attached before the loop because readEft stores through m->efts.
  m->efts = efts;
  m->lagPresent = 0;
  int32_t rc = 0;
  OskDirEntry entry;
  while (rc == 0 && oskNextEntry(dir, &entry) == 0) {
    void* eft = nullptr;
    if (oskOpenItem(dir, &eft, entry.name, 4, 1) != 0) {
      rc = oskStoreDamaged(h, "EftVars");
      break;
    }
    rc = readEft(b, h, eft, entry.name, oskEntryBaseLength(entry.name, entry.length), pool, m, seen);
    xysclos(eft, 0);
  }
  xysclos(dir, 1);
  // Entries are placed by their stored index, not by directory order, so a gap shows only after
  // the whole directory is read.
  for (int32_t i = 0; rc == 0 && i < m->eftCount; i++)
    if (!seen[i]) rc = oskStoreDamaged(h, "EftVars");
  // Both checks look across effects and therefore wait until every slot is filled.
  if (rc == 0) rc = oskLinkPolynomialTerms(h, m);
  if (rc == 0) rc = oskCheckSplinePieces(h, m);
  if (rc != 0) {
    // Detaching the table keeps later steps off half-read effects; oskLoadEftLevels, for one,
    // returns early on a null table.
    m->efts = nullptr;
    return rc;
  }
  return 0;
}
