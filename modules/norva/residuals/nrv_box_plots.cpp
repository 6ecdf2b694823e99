// Box plots of the residuals by the levels of the model's effects, from the
// box-plot file the predicted-values pass writes: the records of each effect
// are grouped by level in a balanced tree, written to the kept table
// "BoxplotData" in ascending level order, and drawn from it.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "names/nrv_names.h"
#include "tables/nrv_table_helpers.h"
#include "qor/dataset.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/hkeavl.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "residuals/nrv_graph_protocol.h"
#include "residuals/nrv_residual_plots.h"
#include "state/nrv_context.h"
#include "state/subject_effect_list.h"
#include "state/nrv_plots.h"

namespace {

// One record's contribution to a box, chained in file order under its level's node. The next link
// is not set when an entry is made, so the list ends correctly because the storage comes zeroed.
struct BoxEntry {
  BoxEntry* next;
  double observed, value;
  // Raw bytes whose meaning depends on the identification column: an int64 observation number, a
  // double or blank-padded text. They are copied out with memcpy, not read in place through a
  // cast.
  char id[8];  // the identification bytes follow when they are longer
};

// Tree node for one level that occurs in the records. The key must be set before the node is
// inserted, and the node must not move afterwards, because the tree links through the embedded
// header.
struct BoxLevelNode {
  HkeavlNodeHeader header;
  int32_t key;  // the effect's level index
  int32_t count;
  int64_t number;  // label as a level number
  char* text;      // label as a level text, blank-filled
  BoxEntry* first;
  // Tail of the chain, kept so that appending needs no walk and the entries stay in file order.
  BoxEntry* last;
};

// Node and entry storage in blocks of 100 from the effect's pool. An entry
// is as long as its identification bytes make it; each starts aligned.
struct Blocks {
  HKPool* pool;
  char* block = nullptr;
  int32_t left = 0;
  // Example with a 16-byte alignment: 40 bytes become (40 + 15) / 16 * 16 = 48, so a block is 4800
  // bytes.
  size_t size;  // rounded up to the alignment by the constructor
  Blocks(HKPool* p, size_t bytes)
      : pool(p), size((bytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t)) {}
  // Hands out the next zeroed slot. There is no give-back: the slots go when the pool is
  // destroyed. A failed allocation ends the run through xexit, so callers do not test for null.
  void* take() {
    if (left == 0) {
      block = static_cast<char*>(pool->ops->allocate(pool, (int64_t)(size * 100), HK_ALLOC_ZERO));
      if (!block) {
        xpmlog(1, 16, (long long)((size * 100 + 1023) / 1024), 0LL);
        xexit(QOR_RC_NO_MEMORY, 0);
      }
      left = 100;
    }
    left--;
    void* p = block;
    block += size;
    return p;
  }
};

// Refers to an effect by model and position; the model is not copied and has to outlive the lists
// built from it.
struct Effect {
  const LevelizeModel* model;
  int32_t index;
};

// A missing list counts as empty, so a model without SUBJECT= or GROUP= effects keeps all its
// class effects in the RANDOM or REPEATED category.
bool InList(const SubjectEffectList* l, int32_t e) {
  if (!l || !l->effectIndex) return false;
  for (int32_t i = 0; i < l->count; i++)
    if (l->effectIndex[i] == e) return true;
  return false;
}

// An effect with a continuous part has no plain set of levels to draw boxes for, so it is left out
// of all categories.
bool ClassOnly(const LevelizeEffect& e) { return e.classCount > 0 && e.contCount == 0; }

// The five categories in plotting order: fixed, RANDOM, REPEATED, SUBJECT=, GROUP=.
void Gather(NrvContext* c, std::vector<Effect> cat[5]) {
  const LevelizeModel* fm = c->levelizer.model;
  if (fm)
    for (int32_t e = 0; e < fm->effectCount; e++)
      if (ClassOnly(fm->effects[e])) cat[0].push_back({fm, e});
  struct Side {
    const LevelizeModel* m;
    const SubjectEffectList *subjects, *groups;
  } sides[2] = {{c->randomModel, c->randomSubjects, c->randomGroups},
                {c->repeatedModel, c->repeatedSubjects, c->repeatedGroups}};
  for (int32_t s = 0; s < 2; s++) {
    const LevelizeModel* m = sides[s].m;
    if (!m) continue;
    for (int32_t e = 0; e < m->effectCount; e++) {
      if (!ClassOnly(m->effects[e])) continue;
      const bool subject = InList(sides[s].subjects, e), group = InList(sides[s].groups, e);
      // Effects that serve as subject or group are held back here and collected by the two loops
      // below. One that serves as both lands in categories 3 and 4; the name check in nrvBoxPlots
      // then draws it once.
      if (!subject && !group) cat[1 + s].push_back({m, e});
    }
  }
  for (int32_t s = 0; s < 2; s++) {
    const LevelizeModel* m = sides[s].m;
    if (!m) continue;
    for (int32_t e = 0; e < m->effectCount; e++)
      if (ClassOnly(m->effects[e]) && InList(sides[s].subjects, e)) cat[3].push_back({m, e});
  }
  for (int32_t s = 0; s < 2; s++) {
    const LevelizeModel* m = sides[s].m;
    if (!m) continue;
    for (int32_t e = 0; e < m->effectCount; e++)
      if (ClassOnly(m->effects[e]) && InList(sides[s].groups, e)) cat[4].push_back({m, e});
  }
}

// Cuts trailing blanks and null bytes; a zero or negative length gives an empty string.
std::string Trimmed(const char* p, int64_t n) {
  std::string s(p, (size_t)(n > 0 ? n : 0));
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

// The level's text without the effect name.
std::string LevelText(const LevelizeModel* m, int32_t e, int32_t level) {
  char buf[512];
  std::memset(buf, ' ', sizeof buf);
  int32_t n = nrvname(buf, (int32_t)sizeof buf, m, e, level, 1);
  // The returned length is limited to the buffer before it is used as a count of bytes to read.
  if (n > (int32_t)sizeof buf) n = (int32_t)sizeof buf;
  std::string s = Trimmed(buf, n);
  size_t start = 0;
  while (start < s.size() && s[start] == ' ') start++;
  return s.substr(start);
}

// Adds a column bound to the address of cell: 0 is fixed-width text, 1 an integer, anything else a
// double. The caller refills the cell before each row is put, so it must stay at the same address
// until the table is closed.
void AddColumn(NrvTableRec* rec, int32_t kind, int32_t width, void* cell, VepText* label, const char* name) {
  // Six is exactly what the integer kind needs, three arguments of its own and three common ones;
  // a further argument needs a larger array.
  ObjectMethodArg a[6];
  int32_t n = 0;
  if (kind == 0) {
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS);
    a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width > 0 ? width : 1);
  } else if (kind == 1) {
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT64);
    a[n++] = vepArgText(VEP_A_FORMAT, veptxt("BEST", 4));
    a[n++] = vepArgInt(VEP_A_WIDTH, width);
  } else {
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE);
  }
  a[n++] = vepArgAddress(VEP_A_BOUND, cell);
  a[n++] = vepArgText(VEP_A_LABEL, label);
  a[n++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, n, a);
}

}  // namespace

// Draws the box plots of one kind of residual, rereading the box file for each effect. Returns 0
// on success or when there is nothing to draw, and 1 when a pool, the tree extension or a tree
// cannot be had; file errors leave through xexit instead.
int32_t nrvBoxPlots(NrvContext* c, int32_t kind, int32_t obsNumbersAvailable, int32_t studentNeeded,
                    const char* idArea, int32_t idLen) {
  (void)idArea;
  NrvPlotRequest* list = c->plotRequest;
  NrvTableRec* rec = c->tableRec;
  if (c->sparseMme || !list || !list->boxFile || !rec || !rec->manager) return 0;
  // 1. The routine's pool.
  const uint32_t options[4] = {1024, 0, 0, 0};
  HKPool* pool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
  if (!pool) return 1;
  // 2. The categories.
  std::vector<Effect> cat[5];
  Gather(c, cat);
  bool any = false;
  for (auto& v : cat) any = any || !v.empty();
  if (!any) {
    pool->ops->destroy(pool);
    return 0;
  }
  // 3. The group, the tree extension and the identification column.
  void* group = nrvGraphOpenGroup(rec->manager, veptxt("BoxPlots", -1), vepmsg(337, 1048), 0);
  void* word = nullptr;
  HkeavlExtension* avl = static_cast<HkeavlExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeavl", 6, 0, &word));
  int32_t result = 0;
  QorVarDesc idVar;
  bool haveIdVar = false;
  // Observation numbers take precedence: with obsno set, or when the ID variable cannot be found
  // in the input data set, haveIdVar stays false and the label column holds integers.
  if (avl && c->haveId && c->idVarCount > 0 && !list->obsno) {
    QorDataSet* input = nrvInputDataSet(&c->levelizer);
    xvnamei(&idVar);
    haveIdVar = input && xvname(input, c->idVars[0], &idVar) == 0;
  }
  const LevelizeClassVar* dep = c->levelizer.responses;
  const char* response = dep && dep->hostVar && dep->hostVar->name ? dep->hostVar->name : "";
  // The label falls back to the response's name, and that to an empty string.
  std::string responseLabel =
      dep && dep->hostVar && dep->hostVar->label && dep->hostVar->labelLength > 0
          ? std::string(dep->hostVar->label, (size_t)dep->hostVar->labelLength)
          : std::string(response);
  const int32_t L = list->boxRecordLength;
  const int32_t classes = c->levelizer.model ? c->levelizer.model->classCount : 0;
  // Record layout: two doubles, or three when the studentized value is present, then one int32 per
  // class variable, then the identification bytes.
  const int32_t levelsAt = studentNeeded ? 24 : 16;
  // The class levels are padded to a multiple of 8. With 3 classes and studentNeeded, 12 bytes
  // become 16 and the identification starts at 24 + 16 = 40.
  const int32_t idAt = levelsAt + (4 * classes + 7) / 8 * 8;
  const int32_t idBytes = idLen > 0 ? idLen : 8;
  std::vector<char> record((size_t)L + 8);
  std::vector<std::string> plotted;
  const int32_t side = kind == 0 ? 1 : 2;
  // 4. The requests of this kind.
  for (NrvGraphRequest* g = avl ? list->first : nullptr; g && result == 0; g = g->next) {
    if (g->type == NRV_GRAPH_BOX && !g->suppressed && g->kind == side) {
      // Bit 64 of the selection asks for all categories, bits 2 to 32 for one each. A selection of
      // 10 is 2 + 8, so it takes categories 0 and 2, and empty ones drop out.
      int32_t mask = 0;
      for (int32_t k = 0; k < 5; k++)
        if (!cat[k].empty() && (g->selection & 64 || g->selection & (2 << k))) mask |= 2 << k;
      for (int32_t k = 0; k < 5 && result == 0; k++) {
        if (!(mask & (2 << k))) continue;
        for (const Effect& ef : cat[k]) {
          const LevelizeEffect& e = ef.model->effects[ef.index];
          const std::string name = e.name ? e.name : "";
          // 5. Each effect once per call.
          bool seen = false;
          // Effects are matched by name across categories and requests, so the first request that
          // reaches an effect decides its label form and panelling.
          for (const std::string& s : plotted) seen = seen || s == name;
          if (seen) continue;
          plotted.push_back(name);
          // 5.1 The tree and the effect's pool.
          HKPool* effectPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
          // The tree finds its key by this offset and type; both must follow the key field of
          // BoxLevelNode if that changes.
          HkeavlKeyDescriptor key{1, (int32_t)offsetof(BoxLevelNode, key), HKEAVL_KEY_INT32, 1};
          HkeavlTree* tree = effectPool ? avl->ops->create(avl, &key, 0, "HKEAVL BoxPlot Tree", nullptr) : nullptr;
          if (!tree) {
            if (effectPool) effectPool->ops->destroy(effectPool);
            result = 1;
            break;
          }
          // 5.2 The label form.
          const int32_t levels = e.levelCount;
          const bool numbers = g->useIndex != 0;
          int32_t w = 1;
          if (numbers) {
            // Digits for the level numbers: 12 levels give floor(log10(13)) + 1 = 2. Level 9 of 9
            // gets a width of 2, since the count is raised by one first.
            w = (int32_t)std::floor(std::log10((double)levels + 1)) + 1;
          } else {
            for (int32_t v = 0; v < levels; v++) w = std::max(w, (int32_t)LevelText(ef.model, ef.index, v).size());
          }
          // A negative npanel widens the column to at least one place more than the numbers take:
          // 12 levels give 3.
          if (g->npanel < 0) w = std::max(w, (int32_t)std::floor(std::log10((double)levels + 1)) + 2);
          // 5.3 The plotted value.
          const bool student = studentNeeded && g->box;
          // 5.4 The records by level.
          Blocks nodes(effectPool, sizeof(BoxLevelNode));
          Blocks entries(effectPool, sizeof(BoxEntry) + (size_t)idBytes);
          // The file is read from its start for each effect, so it has to be repositioned before
          // the loop.
          if (xcpntd(list->boxFile, 0.0) != 0) {
            xpmlog(337, 290);
            xexit(QOR_RC_ERROR, 0);
          }
          for (int64_t r = 0; r < list->boxRecordCount; r++) {
            const int32_t rc = xcread(list->boxFile, record.data(), L);
            if (rc != 0) {
              xprrlog(0, (QorStatus)rc);
              xexit(rc, 0);
            }
            double d[3];
            // Copies 16 or 24 bytes; d[2] is filled just when studentNeeded is set, which student
            // already requires.
            std::memcpy(d, record.data(), (size_t)levelsAt);
            const double value = student ? d[2] : d[1];
            // With the observed values requested, the response decides whether a record counts;
            // otherwise the plotted residual does.
            if (g->observed ? qorIsMissing(d[0]) : qorIsMissing(value)) continue;
            // Turns the record's class levels into the effect's level index; records that give no
            // index from 0 to levels - 1 are skipped.
            const int32_t level = zlevwel(&e, reinterpret_cast<const int32_t*>(record.data() + levelsAt));
            if (level < 0 || level >= levels) continue;
            BoxLevelNode* node = static_cast<BoxLevelNode*>(tree->ops->find(tree, &level));
            if (!node) {
              node = static_cast<BoxLevelNode*>(nodes.take());
              node->key = level;
              // Labels count from 1 while the key counts from 0.
              node->number = level + 1;
              if (!numbers) {
                node->text = static_cast<char*>(effectPool->ops->allocate(effectPool, w + 1, HK_ALLOC_ZERO));
                if (!node->text) qorOutOfMemory();
                // Blank fill keeps shorter labels at the column's full width of w.
                std::memset(node->text, ' ', (size_t)w);
                const std::string t = LevelText(ef.model, ef.index, level);
                std::memcpy(node->text, t.data(), std::min(t.size(), (size_t)w));
              }
              tree->ops->insert(tree, node);
            }
            BoxEntry* en = static_cast<BoxEntry*>(entries.take());
            en->observed = d[0];
            en->value = value;
            std::memcpy(en->id, record.data() + idAt, (size_t)idBytes);
            if (node->last) node->last->next = en;
            else node->first = en;
            node->last = en;
            node->count++;
          }
          // 5.5 The kept table, in ascending level order.
          int64_t outNumber = 0;
          double outDouble = 0, observed = 0, residual = 0;
          int64_t levelNumber = 0;
          // These buffers are bound to columns by address below, so they must not be resized while
          // rows are put.
          std::vector<char> outText((size_t)idBytes + 1), levelText((size_t)w + 1);
          nrvtsu(rec, "BoxplotData", 11, "BoxplotData", 0);
          if (!haveIdVar) {
            AddColumn(rec, 1, 8, &outNumber, vepmsg(0, obsNumbersAvailable ? 1046 : 319), "OutLabel");
          } else if (idVar.type == QOR_VAR_NUMERIC) {
            AddColumn(rec, 2, 0, &outDouble, veptxt(idVar.name, idVar.nameLength), "OutLabel");
          } else {
            AddColumn(rec, 0, idBytes, outText.data(), veptxt(idVar.name, idVar.nameLength), "OutLabel");
          }
          if (numbers) AddColumn(rec, 1, w, &levelNumber, vepmsgs(337, 1080, name.c_str()), "Level");
          else AddColumn(rec, 0, w, levelText.data(), veptxt(name.c_str(), -1), "Level");
          if (g->observed) AddColumn(rec, 2, 0, &observed, veptxt(responseLabel.c_str(), -1), "Observed");
          AddColumn(rec, 2, 0, &residual, vepmsg(0, 277), "Residual");
          nrvtini(rec);
          // Cleared first, so that what is picked up after nrvtcls belongs to this table and not
          // to an earlier effect's.
          rec->keptData = nullptr;
          nrvGraphKeepTable(rec, "Anvo.Norva.Phantom.BoxplotData");
          for (BoxLevelNode* n = static_cast<BoxLevelNode*>(tree->ops->first(tree)); n;
               n = static_cast<BoxLevelNode*>(tree->ops->next(tree, n))) {
            levelNumber = n->number;
            if (!numbers) std::memcpy(levelText.data(), n->text, (size_t)w);
            for (BoxEntry* en = n->first; en; en = en->next) {
              if (!haveIdVar) std::memcpy(&outNumber, en->id, 8);
              else if (idVar.type == QOR_VAR_NUMERIC) std::memcpy(&outDouble, en->id, 8);
              else std::memcpy(outText.data(), en->id, (size_t)idBytes);
              observed = en->observed;
              residual = en->value;
              nrvtput(rec);
            }
          }
          // 5.6 The table's data stay; the tree and its storage go.
          nrvtcls(rec);
          void* kept = rec->keptData;
          rec->keptData = nullptr;
          // The nodes live in effectPool, so the tree is emptied and destroyed before the pool is.
          tree->ops->deleteAll(tree);
          tree->ops->destroy(tree);
          effectPool->ops->destroy(effectPool);
          // 6. The graphs.
          const char* panelVariable = g->npanel != 0 ? "Level" : nullptr;
          // The optional plot of the observed response comes first; it and the residual plot below
          // draw from the same kept table and differ in the column named by _YVAR.
          if (g->observed) {
            NrvGraphDynamic d[3] = {nrvDynText("_TITLE", vepmsgs(337, 1034, response)),
                                    nrvDynText("_SHORTYLABEL", veptxt(responseLabel.c_str(), -1)),
                                    nrvDynText("_YVAR", veptxt("Observed", -1))};
            nrvGraphCreate(rec->manager, veptxt("BoxPlot", -1), vepmsgs(337, 1047, response, name.c_str()),
                           vepmsgs(337, 1049, response, name.c_str()), "Anvo.Norva.Graphics.BoxPlot", &kept, d, 3,
                           g->npanel, panelVariable);
          }
          char shortText[256];
          const int32_t shortMessage = kind == 0 ? (student ? 347 : 348) : (student ? 345 : 346);
          int64_t n = xpmstr(shortText, (int64_t)sizeof shortText - 1, 337, shortMessage);
          // A negative length becomes 0 and a long one is cut to 255, which leaves room for the
          // closing null byte.
          n = n < 0 ? 0 : std::min<int64_t>(n, (int64_t)sizeof shortText - 1);
          shortText[n] = 0;
          const std::string shortName = Trimmed(shortText, n);
          const int32_t title = kind == 0 ? (student ? 1069 : 1067) : (student ? 1070 : 1068);
          NrvGraphDynamic d[3] = {nrvDynText("_TITLE", vepmsgs(337, title, response)),
                                  nrvDynText("_SHORTYLABEL", veptxt("", 0)),
                                  nrvDynText("_YVAR", veptxt("Residual", -1))};
          nrvGraphCreate(rec->manager, veptxt("BoxPlot", -1), vepmsgs(337, 1047, shortName.c_str(), name.c_str()),
                         panelVariable ? nullptr : vepmsgs(337, 1049, shortName.c_str(), name.c_str()),
                         "Anvo.Norva.Graphics.BoxPlot", &kept, d, 3, g->npanel, panelVariable);
        }
      }
    }
    // The walk ends at the list's last request, whatever its next link holds.
    if (g == list->last) break;
  }
  // 7. The end.
  nrvGraphCloseGroup(group);
  pool->ops->destroy(pool);
  // Without the extension the request loop was skipped entirely, and the call reports failure once
  // the group and the pool are closed.
  if (avl) avl->ops->release(avl);
  else result = 1;
  return result;
}
