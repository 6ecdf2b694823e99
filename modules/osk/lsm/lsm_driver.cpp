// The LSMEANS and SLICE statement driver: the statement record and pool, the
// LS-mean rows of each effect at the covariate values, their estimability,
// and for SLICE the slice sets, each the rows that share the levels of the
// slicing variables, collected in a balanced tree keyed by those levels.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/hkeavl.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/gcb.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// A node of the slice tree: the extension's header, the set's row list and the key.
struct SliceItem {
  SliceItem* next;
  int32_t row;
  int32_t pad;
};
// Tree nodes and SliceItem records are carved from blocks in the slicing's own pool. The tree
// hands back plain pointers that are cast straight to SliceNode, and the key has a variable
// length, so a node takes gTree.nodeBytes and not sizeof(SliceNode).
struct SliceNode {
  HkeavlNodeHeader header;
  int32_t count;
  int32_t pad;
  SliceItem* first;
  // Kept so that a row is appended without walking the list. Rows arrive in ascending order, so
  // first holds the lowest row of the set.
  SliceItem* last;
  int32_t key[1];  // f levels, padded to a multiple of 8 bytes
};

// Nodes or items taken from the pool in one allocation.
constexpr int32_t kBlock = 50;

// nodeBlock and itemBlock point at the next unused slot and move forward as slots are used;
// nodesLeft and itemsLeft count what remains of the block. At zero a new block is allocated.
struct SliceTree {
  HkeavlExtension* extension;
  HkeavlTree* tree;
  int32_t keyCount;
  int64_t nodeBytes;
  char* nodeBlock;
  int32_t nodesLeft;
  SliceItem* itemBlock;
  int32_t itemsLeft;
};

// The tree extension, loaded for each slicing and released with its tree.
HkeavlExtension* treeExtension() {
  void* word = nullptr;
  return static_cast<HkeavlExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeavl", 6, 0, &word));
}

// The level index of model CLASS variable v in row `level` of the effect, or -1.
int32_t levelOf(const LevelizeEffect* e, int32_t level, int32_t v) {
  // levelTable holds one row per effect level and one column per CLASS variable: with 2 variables,
  // level 3 and j = 1 it reads element 3 * 2 + 1 = 7. Without a table the effect's row number
  // itself is the level index.
  for (int32_t j = 0; j < e->classCount; j++)
    if (e->classVars[j] == v) return e->levelTable ? e->levelTable[(int64_t)level * e->classCount + j] : level;
  return -1;
}

// LoadTheTree fills it and releaseTree clears it, so one slicing must be released before the next
// is loaded.
SliceTree gTree;  // the one tree of the slicing in progress

}  // namespace

bool oskLsmFlag(const OskLsmStatement* st, int32_t byte, int32_t bit) {
  return st && st->statement && oskNodeByteBit(st->statement, byte, bit);
}

namespace osklsm {

// For SLICE this points at a matrix local to the loop in runSlices, so it is valid only while that
// set is being processed.
LMatrix* currentSet(OskLsmStatement* st) { return st->isSlice ? st->sliceL : st->lsmL; }
int32_t* currentNonEst(OskLsmStatement* st) { return st->isSlice ? st->nonEstSlice : st->nonEstLsm; }

// Memory from the statement's pool lives until oskStatementClose destroys that pool, so nothing
// that outlasts the statement may keep a pointer to it. Callers such as the unavailable flags
// write only the nonzero entries, and so count on zeroed memory.
void* take(OskContext* b, OskLsmStatement* st, int64_t bytes) { return oskAlloc(b, st->pool, bytes, 8198); }

bool procedureIs(const OskContext* b, const char* word) {
  const OskTemplatePath* t = b->templatePath;
  const int32_t n = (int32_t)std::strlen(word);
  // The stored name is counted, not terminated, so the lengths must agree first; otherwise a word
  // that is only the start of the name would match.
  if (!t || t->procedureLength != n) return false;
  return wzbcup(t->procedure, word, n) == 0;
}

// The table is made on first use in the model state's pool and then shared by later statements.
// Without a pool or an output object the result is null, and canPrint turns that into no output.
OskTable* stateTable(OskContext* b) {
  OskModelState* ms = stateOf(b);
  if (!ms || !ms->pool) return nullptr;
  if (!ms->table) {
    const OskTemplatePath* t = b->templatePath;
    if (!t || !t->outputObject) return nullptr;
    OskTable* table = static_cast<OskTable*>(oskAlloc(b, ms->pool, sizeof(OskTable), 8198));
    table->outputObject = t->outputObject;
    table->templateRoot = veptxts("%.*s.%.*s", -1, t->familyLength, t->family, t->procedureLength, t->procedure);
    table->byContext = b;
    ms->table = table;
  }
  return ms->table;
}

bool canPrint(OskContext* b) {
  if (b->suppressOutput) return false;
  const OskTable* t = stateTable(b);
  return t && t->outputObject && t->templateRoot;
}

// The first source that applies wins: asymptotic inference, the statement's own value, method 1,
// the effect's value from zlmlsmGetlsm, then stats[4] of the fit. For example, a given value of 12
// beats method 1 and yields DenDF 12 in t mode. Call it after zlmlsmGetlsm, which resets effectDdf
// for each effect.
void setDf(OskContext* b, OskLsmStatement* st, OskLinear* lin) {
  const OskModelState* ms = stateOf(b);
  const double largest = qorGcb()->largestDouble;
  double df;
  if (b->asymptotic) df = largest;
  else if (!qorIsMissing(st->ddf)) df = st->ddf;
  else if (b->ddfMethod == 1) df = largest;
  else if (st->effectDdf >= 0) df = st->effectDdf;
  else df = b->stores->fitStats ? b->stores->fitStats->stats[4] : qorMissing();
  lin->DenDF = df;
  if (st->noDdfMethod) lin->dfMethod = OSK_DF_GIVEN;
  else lin->dfMethod = ms->dfMethod == 5 ? OSK_DF_KENWARD_ROGER : ms->dfMethod == 4 ? OSK_DF_SATTERTHWAITE : OSK_DF_GIVEN;
  // A value given on the statement selects t mode even when inference is asymptotic; DenDF is then
  // the largest double, where t and normal agree for practical purposes. With no given value, a
  // missing df selects z mode.
  const bool t = !qorIsMissing(st->ddf) || (!qorIsMissing(df) && b->ddfMethod != 1 && !b->asymptotic);
  lin->tMode = t ? 1 : 0;
  lin->zMode = t ? 0 : 1;
}

}  // namespace osklsm

using namespace osklsm;

// A zero for which checks the effect's rows, another value the current slice set. The flags are
// rewritten and nNonEst replaced, so marks added by a caller must come after this call. Without a
// Hermite matrix every row counts as estimable.
void zlmlsmCheckEstimability(OskContext* b, OskLsmStatement* st, int32_t which) {
  OskModelState* ms = stateOf(b);
  LMatrix* L = which == 0 ? st->lsmL : st->sliceL;
  int32_t* flags = which == 0 ? st->nonEstLsm : st->nonEstSlice;
  if (!L || !flags) return;
  std::memset(flags, 0, sizeof(int32_t) * (size_t)(L->rows > 0 ? L->rows : 0));
  const OskHermite* h = oskHermite(ms);
  if (!h || !h->matrix) {
    st->nNonEst = 0;
    return;
  }
  // The cast hands an OskHermite over as an EstimabilityH, so the two layouts must stay in step.
  st->nNonEst = zlevcke(L, reinterpret_cast<const EstimabilityH*>(h), flags, st->singular);
}

// Sets the covariate values and, when AT applies, the effect coefficients. It must run after
// effectCoefs has received its defaults, because it overwrites only part of them.
void zlmlsmProcessAtVars(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  if (!st->atValues) return;
  // Without AT the coefficients stay as zlmlsmGetlsm set them from effectMeans; only the covariate
  // values are filled in.
  if (!st->atGiven) {
    if (ms->contMeans)
      for (int32_t i = 0; i < m->contCount; i++) st->atValues[i] = ms->contMeans[i];
    return;
  }
  if (ms->contMeans)
    for (int32_t i = 0; i < m->contCount; i++) st->atValues[i] = ms->contMeans[i];
  bool any = false;
  // A variable listed twice ends with its later value, and an id outside the continuous variables
  // is skipped. If no id is usable, the default coefficients stand.
  for (int32_t a = 0; a < st->atCount; a++) {
    const int32_t i = st->atVarIds[a];
    if (i < 0 || i >= m->contCount) continue;
    st->atValues[i] = st->atVarValues[a];
    any = true;
  }
  if (!any) return;
  // One AT value is enough to recompute every effect with a continuous part as the product of its
  // covariates, including effects without the AT variable. With x set to 3 and the mean of z equal
  // to 2, x gets 3, z gets 2 and x*z gets 6.
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    if (x.contCount == 0) continue;
    double c = 1.0;
    for (int32_t k = 0; k < x.contCount; k++) c *= st->atValues[x.contVars[k]];
    st->effectCoefs[e] = c;
  }
}

// Builds the rows for the effect at st->currentEffect, which the caller must set first, and leaves
// matrix, row counts and flags in st. Returns 0, or 14 when no matrix could be built.
int32_t zlmlsmGetlsm(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  LevelizeModel* m = ms->levelizedModel;
  st->effectIndex = st->lsmEffects[st->currentEffect];
  st->effect = &m->effects[st->effectIndex];
  // A negative value means that the effect has no df of its own, and setDf then goes on to the
  // fit's value.
  st->effectDdf = -1.0;
  const OskSummary* sum = oskSummary(ms);
  if (b->ddfMethod == 3 && sum && sum->dfs && st->effectIndex < m->effectCount) st->effectDdf = sum->dfs[st->effectIndex];
  for (int32_t e = 0; e < m->effectCount; e++) st->effectCoefs[e] = ms->effectMeans ? ms->effectMeans[e] : 1.0;
  zlmlsmProcessAtVars(b, st);
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  // A restored model reads the OM= data set with the levelizer's own reader,
  // set up for this pass only: the next statement finds the handle as it was.
  const bool readerForPass = st->marginsSetting && h && !h->iterNext;
  LevelizeHandle before{};
  std::vector<std::pair<int32_t, int32_t*>> unsorted;  // variable, its previous index
  bool restoredValues = false;
  if (readerForPass) {
    // A member-by-member copy of the handle, so the assignment after the pass undoes the change to
    // each member at once.
    before = *h;
    zlevseci(h, st->pool);
    // This array comes from the statement's pool, which dies before the model does. restoredValues
    // records that the model's pointer must be set back to null.
    if (!m->effectValues && m->effectCount > 0) {
      m->effectValues = static_cast<LevelizeEffectValue*>(
          osklsm::take(b, st, (int64_t)sizeof(LevelizeEffectValue) * m->effectCount));
      restoredValues = true;
    }
    // The stored levels come without their sorted index: the level lookup
    // of the margins pass searches a sorted copy made for the pass.
    for (int32_t j = 0; j < m->classCount; j++) {
      LevelizeClassVar& v = m->classVars[j];
      if (v.sortedTexts || v.levelCount <= 0 || !v.levelTexts) continue;
      // Only the old index needs saving: the test above lets through just variables whose
      // sortedTexts is null, so null is what gets restored.
      unsorted.push_back({j, v.levelIndex});
      v.sortedTexts = static_cast<char**>(osklsm::take(b, st, 8 * (int64_t)v.levelCount));
      v.levelIndex = static_cast<int32_t*>(osklsm::take(b, st, 4 * (int64_t)v.levelCount));
      for (int32_t k = 0; k < v.levelCount; k++) v.levelIndex[k] = k;
      const int32_t w = v.formatWidth;
      // Sorts the positions, not the texts, comparing formatWidth bytes because the texts are
      // fixed in width. Texts B, A in stored order give levelIndex 1, 0 and sortedTexts A, B, so
      // levelIndex leads from a sorted place back to the stored level.
      std::sort(v.levelIndex, v.levelIndex + v.levelCount, [&v, w](int32_t x, int32_t y) {
        return std::memcmp(v.levelTexts[x], v.levelTexts[y], (size_t)w) < 0;
      });
      for (int32_t k = 0; k < v.levelCount; k++) v.sortedTexts[k] = v.levelTexts[v.levelIndex[k]];
    }
  }
  LMatrix* L = zlevlsm(h, st->effectIndex, st->pool, st->effectCoefs, static_cast<QorDataSet*>(st->marginsSetting),
                       st->currentEffect == 0, st->byLevelGiven);
  if (readerForPass) {
    *h = before;
    if (restoredValues) m->effectValues = nullptr;
    // The borrowed arrays are unhooked before the result is looked at, so a failed pass also
    // leaves the model without pointers into the statement's pool.
    for (const auto& [j, index] : unsorted) {
      m->classVars[j].sortedTexts = nullptr;
      m->classVars[j].levelIndex = index;
    }
  }
  if (!L) {
    oskRaise(b, QOR_RC_ERROR);
    return 14;
  }
  st->lsmL = L;
  st->nLsm = L->rows;
  const int32_t p = m->columnCount;
  // Stays null while every row is usable; readers take null to mean that no row is unavailable.
  st->unavailable = nullptr;
  st->nUsable = L->rows;
  for (int32_t r = 0; r < L->rows; r++) {
    // The first coefficient stands for the row: if it is missing, the whole row is unavailable.
    // With 4 rows and one such row, nUsable ends at 3.
    if (!qorIsMissing(L->values[(int64_t)r * p])) continue;
    if (!st->unavailable) st->unavailable = static_cast<int32_t*>(take(b, st, 4 * (int64_t)L->rows));
    st->unavailable[r] = 1;
    st->nUsable--;
  }
  if (st->unavailable) xpmlog(505, 748, (int32_t)std::strlen(st->effect->name), st->effect->name);
  st->nonEstLsm = static_cast<int32_t*>(take(b, st, 4 * (int64_t)(L->rows > 0 ? L->rows : 1)));
  zlmlsmCheckEstimability(b, st, 0);
  st->nEst = L->rows;
  // With BYLEVEL, a row that is all zero or has a missing entry is also marked nonestimable. A
  // zero row would pass an ordinary estimability check, since zero lies in any row space. Rows
  // already flagged are passed over so that nNonEst counts each row once.
  if (st->byLevelGiven)
    for (int32_t r = 0; r < L->rows; r++) {
      bool zero = true, missing = false;
      for (int32_t c = 0; c < p; c++) {
        const double v = L->values[(int64_t)r * p + c];
        if (qorIsMissing(v)) missing = true;
        else if (v != 0) zero = false;
      }
      if ((missing || zero) && !st->nonEstLsm[r]) {
        st->nonEstLsm[r] = 1;
        st->nNonEst++;
      }
    }
  return 0;
}

// Groups the effect's rows by the levels of the slicing variables. With sliceBy those are the
// effect's variables that also occur in the slice effect; without it, the single variable at
// position excluded. For A*B with excluded 0, each node stands for a level of A and lists the rows
// over B. Null means there is nothing to slice or the tree could not be made.
HkeavlTree* LoadTheTree(OskModelState* ms, OskLsmStatement* st, const LsmSliceBy* sliceBy, int32_t excluded) {
  const LevelizeModel* m = ms->levelizedModel;
  const LevelizeEffect* e = st->effect;
  // After the loops, -1 marks a slicing variable, but variables outside the effect keep -1 too.
  // The map is therefore meaningful only while walking the effect's own CLASS variables, as
  // labelSet does.
  for (int32_t v = 0; v < m->classCount; v++) st->sliceVarMap[v] = -1;
  int32_t f = 0;
  for (int32_t j = 0; j < e->classCount; j++) {
    const int32_t v = e->classVars[j];
    bool slicing;
    if (!sliceBy) {
      slicing = j == excluded;
    } else {
      slicing = false;
      for (int32_t k = 0; k < sliceBy->effect->classCount; k++) slicing = slicing || sliceBy->effect->classVars[k] == v;
    }
    if (!slicing) st->sliceVarMap[v] = v;
    else f++;
  }
  if (f == 0) return nullptr;
  HkeavlExtension* x = treeExtension();
  if (!x) return nullptr;
  HkeavlKeyDescriptor key{f, (int32_t)offsetof(SliceNode, key), HKEAVL_KEY_INT32, 1};
  HkeavlTree* tree = oskCreatePool(&st->treePool) == 0 ? x->ops->create(x, &key, 0, "HKEAVL Slice Tree", nullptr) : nullptr;
  // gTree is not filled in yet and the caller does not call releaseTree for a null tree, so the
  // pool and the extension are given back here.
  if (!tree) {
    oskDestroyPool(&st->treePool);
    x->ops->release(x);
    return nullptr;
  }
  gTree = SliceTree{};
  gTree.extension = x;
  gTree.tree = tree;
  gTree.keyCount = f;
  // Rounds the key up to whole 8-byte units so that the next node in the block stays aligned: 3
  // levels take 12 bytes, and (12 + 7) / 8 * 8 gives 16.
  gTree.nodeBytes = (int64_t)offsetof(SliceNode, key) + (((int64_t)f * 4 + 7) / 8) * 8;
  std::vector<int32_t> probe((size_t)f);
  // Row r of the LS-means matrix belongs to level r of the effect; the loop stops at the smaller
  // of the two counts.
  for (int32_t r = 0; r < e->levelCount && r < st->nLsm; r++) {
    int32_t n = 0;
    for (int32_t j = 0; j < e->classCount; j++) {
      const int32_t v = e->classVars[j];
      if (st->sliceVarMap[v] == -1) probe[(size_t)n++] = levelOf(e, r, v);
    }
    if (sliceBy && sliceBy->groupCount > 0) {
      bool kept = false;
      // A row is kept if it matches at least one group, and it matches a group when every slicing
      // variable has the wanted level. A negative wanted level accepts any level. The levels are
      // indexed by model CLASS variable, not by position in the effect.
      for (int32_t g = 0; g < sliceBy->groupCount && !kept; g++) {
        bool all = true;
        for (int32_t j = 0; j < e->classCount && all; j++) {
          const int32_t v = e->classVars[j];
          const int32_t want = sliceBy->levels[(int64_t)g * m->classCount + v];
          if (st->sliceVarMap[v] == -1 && want >= 0) all = levelOf(e, r, v) == want;
        }
        kept = all;
      }
      if (!kept) continue;
    }
    if (gTree.nodesLeft == 0) {
      gTree.nodeBlock = static_cast<char*>(vmalcp_handler(st->treePool, gTree.nodeBytes * kBlock, 8198));
      if (!gTree.nodeBlock) return tree;
      gTree.nodesLeft = kBlock;
    }
    // The candidate is built in the next free slot before it is known whether the key is new. If
    // the tree already holds the key, insert returns the older node, and the slot is not used up
    // but cleared and filled again for the next row.
    SliceNode* node = reinterpret_cast<SliceNode*>(gTree.nodeBlock);
    std::memset(node, 0, (size_t)gTree.nodeBytes);
    std::memcpy(node->key, probe.data(), sizeof(int32_t) * (size_t)f);
    SliceNode* held = static_cast<SliceNode*>(tree->ops->insert(tree, node));
    if (held == node) {
      gTree.nodeBlock += gTree.nodeBytes;
      gTree.nodesLeft--;
    }
    if (gTree.itemsLeft == 0) {
      gTree.itemBlock = static_cast<SliceItem*>(vmalcp_handler(st->treePool, sizeof(SliceItem) * kBlock, 8198));
      if (!gTree.itemBlock) return tree;
      gTree.itemsLeft = kBlock;
    }
    SliceItem* item = gTree.itemBlock++;
    gTree.itemsLeft--;
    item->next = nullptr;
    item->row = r;
    if (held->last) held->last->next = item;
    else held->first = item;
    held->last = item;
    held->count++;
  }
  return tree;
}

namespace {

// The pool goes last because it holds the nodes that the tree links. Clearing gTree keeps the next
// slicing from taking slots out of blocks that went with the pool.
void releaseTree(OskLsmStatement* st, HkeavlTree* tree) {
  if (tree) {
    tree->ops->deleteAll(tree);
    tree->ops->destroy(tree);
  }
  if (gTree.extension) gTree.extension->ops->release(gTree.extension);
  gTree = SliceTree{};
  oskDestroyPool(&st->treePool);
}

// The set label: each slicing variable's name and the level of the set's first row.
void labelSet(OskModelState* ms, OskLsmStatement* st, int32_t firstRow) {
  const LevelizeModel* m = ms->levelizedModel;
  const LevelizeEffect* e = st->effect;
  std::string label;
  for (int32_t j = 0; j < e->classCount; j++) {
    const int32_t v = e->classVars[j];
    if (st->sliceVarMap[v] != -1) continue;
    const LevelizeClassVar& cv = m->classVars[v];
    const int32_t lv = levelOf(e, firstRow, v);
    if (!label.empty()) label += ' ';
    label += cv.hostVar && cv.hostVar->name ? cv.hostVar->name : "";
    label += ' ';
    if (lv >= 0 && lv < cv.levelCount && cv.levelTexts) {
      std::string t(cv.levelTexts[lv], (size_t)cv.formatWidth);
      const size_t a = t.find_first_not_of(' ');
      const size_t z = t.find_last_not_of(' ');
      label += a == std::string::npos ? std::string() : t.substr(a, z - a + 1);
    }
  }
  // Both buffers are padded with blanks, and a label that is too long is cut to each buffer's
  // size. The padding also wipes the previous set's label.
  std::memset(ms->textBuffer, ' ', (size_t)ms->textBufferSize);
  const size_t n = std::min(label.size(), (size_t)ms->textBufferSize);
  std::memcpy(ms->textBuffer, label.data(), n);
  std::memset(st->sliceText, ' ', (size_t)st->sliceWidth);
  std::memcpy(st->sliceText, label.data(), std::min(n, (size_t)st->sliceWidth));
}

// The widest label any slice set of the statement can have.
int32_t widestSliceLabel(const LevelizeModel* m, const LevelizeEffect* e) {
  int32_t w = 0;
  for (int32_t j = 0; j < e->classCount; j++) {
    const LevelizeClassVar& cv = m->classVars[e->classVars[j]];
    // The 2 covers the blank between name and level and the one before the next variable: a name
    // of 3 characters with format width 8 needs 13. All CLASS variables of the effect are counted,
    // so one width serves every slicing.
    w += (cv.hostVar && cv.hostVar->name ? (int32_t)std::strlen(cv.hostVar->name) : 0) + cv.formatWidth + 2;
  }
  return w > 0 ? w : 1;
}

// For each slicing, loads the tree, visits its sets and passes each to DoTheSet as a matrix of its
// own. st->unavailable is replaced by per-set flags on the way, so the effect's own pointer is
// held aside and put back at the end.
int32_t runSlices(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const int32_t p = m->columnCount;
  LMatrix* L = st->lsmL;
  int32_t* effectUnavailable = st->unavailable;
  st->sliceWidth = widestSliceLabel(m, st->effect);
  st->sliceText = static_cast<char*>(take(b, st, st->sliceWidth + 1));
  int32_t rc = 0;
  for (int32_t s = 0; s < st->nSlices; s++) {
    const LsmSliceBy* sliceBy = nullptr;
    // Without sliceBys, s itself is the position of the CLASS variable to slice by.
    if (st->sliceBys) {
      sliceBy = &st->sliceBys[s];
      if (!sliceBy->effect) continue;
    }
    HkeavlTree* tree = LoadTheTree(ms, st, sliceBy, s);
    if (!tree) {
      oskDestroyPool(&st->treePool);
      continue;
    }
    for (void* n = tree->ops->first(tree); n; n = tree->ops->next(tree, n)) {
      const SliceNode* node = static_cast<const SliceNode*>(n);
      LMatrix set{L->model, node->count, nullptr};
      set.values = static_cast<double*>(take(b, st, 8 * (int64_t)node->count * p));
      st->sliceRows = static_cast<int32_t*>(take(b, st, 4 * (int64_t)node->count));
      int32_t k = 0;
      for (const SliceItem* it = node->first; it; it = it->next, k++) {
        // Copies the set's rows into one contiguous matrix. If the set holds effect rows 1 and 4,
        // they become rows 0 and 1, and sliceRows keeps 1, 4 as the way back to the effect's row
        // numbers.
        std::memcpy(set.values + (int64_t)k * p, L->values + (int64_t)it->row * p, 8 * (size_t)p);
        st->sliceRows[k] = it->row;
      }
      st->sliceL = &set;
      st->unavailable = nullptr;
      if (effectUnavailable) {
        st->unavailable = static_cast<int32_t*>(take(b, st, 4 * (int64_t)node->count));
        st->nUsable = node->count;
        for (int32_t r = 0; r < node->count; r++)
          if (effectUnavailable[st->sliceRows[r]]) {
            st->unavailable[r] = 1;
            st->nUsable--;
          }
      } else {
        st->nUsable = node->count;
      }
      st->nonEstSlice = static_cast<int32_t*>(take(b, st, 4 * (int64_t)node->count));
      zlmlsmCheckEstimability(b, st, 1);
      labelSet(ms, st, node->first->row);
      rc = DoTheSet(b, st);
      // Freed after each set, so an effect with many sets does not pile up memory in the
      // statement's pool. The pointers in st are then cleared because set goes out of scope.
      vmfree_handler(st->pool, set.values, -1, 4);
      vmfree_handler(st->pool, st->sliceRows, -1, 4);
      vmfree_handler(st->pool, st->nonEstSlice, -1, 4);
      if (st->unavailable) vmfree_handler(st->pool, st->unavailable, -1, 4);
      st->sliceL = nullptr;
      st->sliceRows = nullptr;
      st->nonEstSlice = nullptr;
    }
    releaseTree(st, tree);
  }
  st->unavailable = effectUnavailable;
  return rc;
}

}  // namespace

// Creates the statement record and its pool, or returns null with the reason in rc. Each
// successful open needs one oskStatementClose.
OskLsmStatement* oskStatementOpen(OskContext* b, ParsedStatement* node, int32_t kind, bool refuseSamples, int32_t* rc) {
  const char* name = kind == OSK_LSM_SLICE         ? "SLICE"
                     : kind == OSK_LSM_LSMEANS     ? "LSMEANS"
                     : kind == OSK_LSM_LSMESTIMATE ? "LSMESTIMATE"
                                                   : "ESTIMATE";
  const int32_t nameLength = (int32_t)std::strlen(name);
  OskModelState* ms = stateOf(b);
  MemPool* objectPool = static_cast<MemPool*>(b->objectPool ? b->objectPool : ms->pool);
  // The record comes from the longer-lived object pool and not from its own pool, because st->pool
  // is a member of it and is destroyed first at close.
  OskLsmStatement* st = static_cast<OskLsmStatement*>(oskAlloc(b, objectPool, sizeof(OskLsmStatement), 8198));
  st->statement = node;
  st->stmtCode = kind;
  st->isSlice = kind == OSK_LSM_SLICE ? 1 : 0;
  st->controlIndex = -1;
  st->effectIndex = 0x7fffffff;
  st->effectDdf = -1.0;
  st->adjustCode = -6;
  st->firstLabelled = -1;
  const LevelizeModel* m = ms->levelizedModel;
  *rc = 0;
  // Tested before the general refusal so that this case gets its own message and does not raise
  // the return code.
  if (ms->responseLayout == OSK_RESPONSE_CUMULATIVE && m && (m->flags & 0x40)) {
    xpmlog(505, 275, nameLength, name);
    b->byWarning = 1;
    *rc = OSK_NOT_FOR_MODEL;
  } else if (ms->responseLayout != OSK_RESPONSE_SINGLE || (refuseSamples && b->stores->sampleFetch)) {
    // Multinomial responses (one result per response category) are not built yet.
    xpmlog(505, 881, nameLength, name);
    b->byWarning = 1;
    oskRaise(b, QOR_RC_WARNING);
    *rc = OSK_NOT_FOR_MODEL;
  } else if (oskCreatePool(&st->pool) != 0) {
    *rc = OSK_NO_POOL;
  }
  // The pool is created last among the checks, so on refusal the record is the only thing to give
  // back.
  if (*rc != 0) {
    vmfree_handler(objectPool, st, -1, 4);
    return nullptr;
  }
  // The OskLinear is kept on the context and reused by later statements; zlmlini is run on it for
  // each one.
  if (!b->linear) b->linear = oskAlloc(b, objectPool, sizeof(OskLinear), 8198);
  st->linear = static_cast<OskLinear*>(b->linear);
  st->mcRequest = static_cast<McRequest*>(take(b, st, sizeof(McRequest)));
  zlmlini(b, st->linear);
  if (!ms->widestName) zlmnameMaxName(b);
  OskTable* table = stateTable(b);
  if (table && b->templatePath) {
    table->title2 = static_cast<VepText*>(b->templatePath->title2);
    table->note = static_cast<VepText*>(b->templatePath->note);
  }
  return st;
}

// Without a step-down request only the two defaults are set and the other step-down members of req
// stay as they were.
void oskStepdownRequest(const OskLsmStatement* st, McRequest* req) {
  req->stepdownLogical = -1;
  req->stepdownMaxTime = 60;
  if (!st->stepdown) return;
  req->stepdownType = st->stepdownType;
  req->stepdownReport = st->stepdownReport;
  req->stepdownLogical = st->stepdownLogical;
  req->stepdownOption1 = st->stepdownLForm;
  req->stepdownOption2 = st->stepdownOrderRows;
  req->stepdownMaxTime = st->stepdownMaxTime;
}

// Passes rc through so that callers can return it directly. The shared table outlives the
// statement, so its title and note are taken off here.
int32_t oskStatementClose(OskContext* b, OskLsmStatement* st, int32_t rc) {
  OskModelState* ms = stateOf(b);
  MemPool* objectPool = static_cast<MemPool*>(b->objectPool ? b->objectPool : ms->pool);
  if (ms->statementRefused) b->byWarning = 1;
  if (OskTable* t = ms->table) t->title2 = t->note = nullptr;
  if (st->pool) oskDestroyPool(&st->pool);
  vmfree_handler(objectPool, st, -1, 4);
  return rc;
}

// Each step runs only while rc is 0, but closing happens on every path once the statement is open.
// An effect whose rows cannot be built is skipped and the loop goes on to the next one.
extern "C" int32_t zlmlsm(OskContext* b, ParsedStatement* node) {
  const bool slice = node && qorKeywordIs(node, "SLICE");
  int32_t rc = 0;
  OskLsmStatement* st = oskStatementOpen(b, node, slice ? OSK_LSM_SLICE : OSK_LSM_LSMEANS, false, &rc);
  if (!st) return rc;
  b->lsmeansSeen = 1;
  rc = ParseStatement(b, st);
  if (rc == 0) rc = zlmlsmload(b, st);
  if (rc == 0) LSMAllocation(b, st);
  if (rc == 0 && st->isSample) rc = osklsm::sampleStart(b, st);
  if (rc == 0) {
    for (st->currentEffect = 0; st->currentEffect < st->nEffects; st->currentEffect++) {
      if (zlmlsmGetlsm(b, st) != 0) continue;
      rc = slice ? runSlices(b, st) : DoTheSet(b, st);
    }
  }
  if (st->isSample) osklsm::sampleEnd(st);
  return oskStatementClose(b, st, rc);
}
