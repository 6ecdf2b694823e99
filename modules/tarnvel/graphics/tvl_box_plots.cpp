// Box plots of the residuals by the levels of the model's CLASS effects:
// for every box-plot request the fixed, random, SUBJECT= or GROUP= effects it
// selects, each drawn once per residual variant: a data object "BoxPlotData"
// (the observation, its level and its residual, the levels in level order)
// and a "BoxPlot" graph of it.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "graphics/tvl_graphics.h"
#include "names/tvl_names.h"
#include "outdata/tvl_outdata_run.h"
#include "tables/tvl_table_builder.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/hkeavl.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/dataset.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "state/tvl_state.h"

namespace {

// One effect a box plot may be drawn for: its model, its index and where
// its level is found in a row's levels (-1: from the fixed CLASS levels).
struct Candidate {
  LevelizeModel* model;
  int32_t effect;
  int32_t at;
};

bool eligible(const LevelizeEffect& e) { return e.classCount > 0 && e.contCount == 0; }

// The eligible effects of one kind: 2 fixed, 4 random, 8 SUBJECT=.
std::vector<Candidate> candidates(TvlProcState* s, int32_t kind) {
  std::vector<Candidate> out;
  LevelizeModel* f = s->levelizer.model;
  const int32_t fixedClasses = f ? f->classCount : 0;
  const int32_t subjects = s->subjectModel ? s->subjectModel->effectCount : 0;
  LevelizeModel* m = kind == 2 ? f : kind == 4 ? s->gSideModel : kind == 8 ? s->subjectModel : nullptr;
  for (int32_t e = 0; m && e < m->effectCount; e++) {
    if (!eligible(m->effects[e])) continue;
    const int32_t at = kind == 2 ? -1 : kind == 8 ? fixedClasses + e : fixedClasses + subjects + e;
    out.push_back({m, e, at});
  }
  return out;
}

int32_t slotOf(int32_t kind, int32_t variant) { return 4 * (kind - 1) + (variant & 3); }

// Message 839/number as text, without trailing blanks.
std::string message(int32_t number) {
  char part[256];
  const int64_t n = xpmstr(part, sizeof part, 839, number);
  std::string t(part, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof part - 1)));
  while (!t.empty() && (t.back() == ' ' || t.back() == 0)) t.pop_back();
  return t;
}

// The y-axis text of a residual kind and variant.
std::string residualText(int32_t kind, int32_t variant) {
  std::string text;
  if (variant & 1) text = message(356) + " ";
  text += message(kind == TVL_ST_STUDENT ? 1007 : kind == TVL_ST_PEARSON ? 1008 : 1006);
  if (variant >= 2) text += " " + message(1178);
  return text;
}

// The effect's level text without its name.
std::string levelText(TvlProcState* s, LevelizeModel* m, int32_t effect, int32_t level) {
  char* buffer = s->nameText;
  if (!buffer) return std::to_string(level + 1);
  const int32_t n = tvlname(buffer, m, effect, level, 1);
  std::string t(buffer, (size_t)std::max(0, n));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  return t;
}

// Message 839/number with one text argument, without trailing blanks.
std::string message(int32_t number, const std::string& argument) {
  char part[512];
  const int64_t n = xpmstr(part, sizeof part, 839, number, argument.c_str());
  std::string t(part, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof part - 1)));
  while (!t.empty() && (t.back() == ' ' || t.back() == 0)) t.pop_back();
  return t;
}

// The block columns of one CLASS variable of the effect: its level text and
// the shading index (6 for an odd level index, 2 for an even one).
struct BlockColumn {
  int32_t var;               // in the model's CLASS variables
  int32_t width;
  std::vector<char> text;
  int32_t shade;
  std::string textName, indexName;
};

const int32_t kMaxBlockColumns = 4;

// A level of the effect in the level tree: its rows in the order read.
struct LevelNode {
  HkeavlNodeHeader header;
  int32_t level;
  int32_t pad;
  std::vector<int64_t> rows;
};

// False when the level tree cannot be made: drawing then stops.
bool drawEffect(TvlProcState* s, TvlOutdataRun* R, TvlTableBuilder* b, HkeavlExtension* avl, const Candidate& c,
                int32_t column, const std::string& yText, const TvlGraphRequest* g) {
  const LevelizeEffect& e = c.model->effects[c.effect];
  const int32_t n = tvlGraphRowWidth(R);
  const bool block = g->block != 0, numbered = block || g->useIndex;
  // The rows of each level, the levels in level order (the tree's key order).
  const HkeavlKeyDescriptor key{1, (int32_t)offsetof(LevelNode, level), HKEAVL_KEY_INT32, 1};
  HkeavlTree* tree = avl->ops->create(avl, &key, 0, "HKEAVL BoxPlot Tree", nullptr);
  if (!tree) return false;
  std::deque<LevelNode> nodes;
  for (int64_t r = 0; r < R->graphRowCount; r++) {
    const double y = R->graphRows[r * n + 1 + column];
    if (qorIsMissing(y)) continue;
    const int32_t* lv = R->boxLevels + r * R->boxLevelCount;
    const int32_t level = c.at < 0 ? zlevwel(&e, lv) : lv[c.at];
    if (level < 0 || level >= e.levelCount) continue;
    nodes.emplace_back();
    LevelNode* probe = &nodes.back();
    probe->level = level;
    LevelNode* found = static_cast<LevelNode*>(tree->ops->insert(tree, probe));
    if (!found) {
      tree->ops->destroy(tree);
      return false;
    }
    if (found != probe) nodes.pop_back();
    found->rows.push_back(r);
  }
  std::vector<std::pair<int32_t, int64_t>> rows;
  for (void* at = tree->ops->first(tree); at; at = tree->ops->next(tree, at)) {
    const LevelNode* node = static_cast<const LevelNode*>(at);
    for (int64_t r : node->rows) rows.push_back({node->level, r});
  }
  tree->ops->destroy(tree);
  if (rows.empty()) return true;
  // Level texts: the level's name, or its number from 1.
  std::vector<std::string> texts((size_t)e.levelCount);
  int32_t width = 1;
  for (int32_t l = 0; l < e.levelCount; l++) {
    texts[(size_t)l] = numbered ? std::to_string(l + 1) : levelText(s, c.model, c.effect, l);
    width = std::max(width, (int32_t)texts[(size_t)l].size());
  }
  if (numbered) width = (int32_t)std::to_string(e.levelCount + 1).size() + (block ? 1 : 0);
  std::vector<char> level((size_t)width + 1, ' ');
  int32_t levelNumber = 0;
  int64_t obs = 0;
  double residual = 0;
  const std::string effectName = e.name ? e.name : "";
  const char* levelColumn = block ? "SLevel" : "Level";
  tvltsu(b, "BoxPlotData", 0, "BoxPlotData", 0);
  tvltal(b, &obs, 1058, "OutLabel");
  if (numbered && !block) {
    const std::string label = message(1045, effectName);
    tvltaig(b, &levelNumber, label.c_str(), (int64_t)label.size(), 0, levelColumn, nullptr);
  } else if (block) {
    const std::string label = message(1045, effectName);
    tvltasg(b, width, level.data(), label.c_str(), (int64_t)label.size(), levelColumn, nullptr);
  } else {
    tvltasg(b, width, level.data(), effectName.c_str(), (int64_t)effectName.size(), levelColumn, nullptr);
  }
  tvltad(b, &residual, 319, "Residual");
  // Block mode: the first four CLASS variables of the effect.
  std::vector<BlockColumn> blocks;
  if (block && e.levelTable) {
    for (int32_t j = 0; j < e.classCount && (int32_t)blocks.size() < kMaxBlockColumns; j++) {
      const int32_t v = e.classVars[j];
      const LevelizeClassVar& cv = c.model->classVars[v];
      BlockColumn col;
      col.var = j;
      col.width = std::max(1, cv.formatWidth);
      col.text.assign((size_t)col.width + 1, ' ');
      col.shade = 2;
      col.textName = "Clas" + std::to_string(v + 1);
      col.indexName = "ClasIndex" + std::to_string(v + 1);
      blocks.push_back(std::move(col));
    }
    for (BlockColumn& col : blocks) {
      const LevelizeClassVar& cv = c.model->classVars[e.classVars[col.var]];
      const std::string name = cv.hostVar && cv.hostVar->name ? std::string(cv.hostVar->name, (size_t)cv.hostVar->nameLength) : col.textName;
      tvltasg(b, col.width, col.text.data(), name.c_str(), (int64_t)name.size(), col.textName.c_str(), "Var");
      tvltaig(b, &col.shade, col.indexName.c_str(), (int64_t)col.indexName.size(), 0, col.indexName.c_str(), "Var");
    }
  }
  tvltini(b);
  void* kept = tvlGraphKeepTable(b, "Anvo.Tarnvel.Phantom.BoxPlotData");
  for (const auto& row : rows) {
    std::fill(level.begin(), level.end(), ' ');
    const std::string& t = texts[(size_t)row.first];
    std::memcpy(level.data(), t.data(), std::min(t.size(), (size_t)width));
    levelNumber = row.first + 1;
    for (BlockColumn& col : blocks) {
      const LevelizeClassVar& cv = c.model->classVars[e.classVars[col.var]];
      const int32_t l = e.levelTable[(int64_t)row.first * e.classCount + col.var];
      std::fill(col.text.begin(), col.text.end(), ' ');
      if (l >= 0 && l < cv.levelCount && cv.levelTexts)
        std::memcpy(col.text.data(), cv.levelTexts[l], (size_t)std::min(col.width, cv.formatWidth));
      col.shade = l % 2 ? 6 : 2;
    }
    obs = (int64_t)R->graphRows[row.second * n];
    residual = R->graphRows[row.second * n + 1 + column];
    tvltput(b);
  }
  tvltcls(b);
  VepText* title = vepmsgs(839, 1083, yText.c_str(), effectName.c_str());
  std::vector<std::string> dynNames = {"_TITLE", "_SHORTYLABEL", "_YVAR"};
  std::vector<VepText*> dynValues = {title, veptxt(yText.c_str(), -1), veptxt("Residual", -1)};
  for (size_t k = 0; k < blocks.size(); k++) {
    dynNames.push_back("_Block" + std::to_string(k + 1));
    dynValues.push_back(veptxt(blocks[k].textName.c_str(), -1));
    dynNames.push_back("_Blockindex" + std::to_string(k + 1));
    dynValues.push_back(veptxt(blocks[k].indexName.c_str(), -1));
  }
  if (block) {
    dynNames.push_back("_stats");
    dynValues.push_back(veptxt(g->blockStat ? "1" : "0", -1));
  }
  std::vector<const char*> names;
  for (const std::string& d : dynNames) names.push_back(d.c_str());
  tvlGraphCreate(b, "BoxPlot", title, nullptr, block ? "Anvo.Tarnvel.Graphics.BoxPlotBlock" : "Anvo.Tarnvel.Graphics.BoxPlot",
                 kept, names.data(), dynValues.data(), (int32_t)names.size(), g->npanel != 0 ? levelColumn : nullptr,
                 g->npanel);
  return true;
}

}  // namespace

void tvlBoxPlots(TvlProcState* s, TvlOutdataRun* R, TvlTableBuilder* b) {
  const TvlPlotRequest* p = s->plotRequest;
  if (!p || !R->boxLevels || R->boxLevelCount == 0) return;
  bool any = false;
  for (const TvlGraphRequest* g = p->head; g; g = g->next) any = any || (g->type == TVL_GR_BOX && g->variant >= 0);
  if (!any) return;
  tvlnamx(s);
  void* group = nullptr;
  tvlvepg(b, &group, "Boxplots", 1080);
  // The level trees' service; without it nothing is drawn, quietly.
  void* word = nullptr;
  HkeavlExtension* avl = static_cast<HkeavlExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeavl", 6, 0, &word));
  if (!avl) {
    tvlGraphCloseGroup(group);
    return;
  }
  std::vector<std::pair<std::string, int32_t>> drawn;
  const char* const kindName[5] = {"Fixed", "Random", "Subject", "Group", ""};
  bool drawing = true;
  for (const TvlGraphRequest* g = p->head; g && drawing; g = g->next) {
    if (g->type != TVL_GR_BOX || g->variant < 0) continue;
    int32_t bits = g->grouping;
    std::vector<Candidate> lists[4] = {candidates(s, 2), candidates(s, 4), candidates(s, 8), {}};
    if (bits & 32) {
      bits = 0;
      for (int32_t k = 0; k < 4; k++)
        if (!lists[k].empty()) bits |= 2 << k;
    } else {
      for (int32_t k = 0; k < 4; k++)
        if ((bits & (2 << k)) && lists[k].empty()) {
          xpmlog(839, 1014, kindName[k]);
          bits &= ~(2 << k);
        }
    }
    const int32_t slot = slotOf(g->residualType, g->variant);
    int32_t column = -1;
    for (int32_t k = 0; k < R->graphSlotCount; k++)
      if (R->graphSlots[k] == slot) column = k;
    if (column < 0) continue;
    const std::string yText = residualText(g->residualType, g->variant);
    for (int32_t k = 0; k < 4 && drawing; k++) {
      if (!(bits & (2 << k))) continue;
      for (const Candidate& c : lists[k]) {
        const std::string name = c.model->effects[c.effect].name ? c.model->effects[c.effect].name : "";
        const std::pair<std::string, int32_t> key{name, g->variant};
        if (std::find(drawn.begin(), drawn.end(), key) != drawn.end()) continue;
        drawn.push_back(key);
        // A tree that cannot be made stops the drawing; what was drawn stays.
        if (!(drawing = drawEffect(s, R, b, avl, c, column, yText, g))) break;
      }
    }
  }
  tvlGraphCloseGroup(group);
  avl->ops->release(avl);
}
