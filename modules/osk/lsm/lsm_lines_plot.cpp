// The lines display as a graph: a data object with one row per LS-mean (its
// levels, value and sorted position) and one line per row slot, the notes on
// the pairs the lines cannot show, and the size of the graph.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "lsm/lsm_graphs.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/dataset.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/hypotheses/mc_lines_plot.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"
#include "tables/osk_table_calls.h"

using namespace osklsm;
using osktbl::call;
using osktbl::lit;
using osktbl::text;
using osktbl::txt;

namespace {

// Fills a hidden data object with one row per LS-mean and then asks the output object to draw a
// graph from it. LinesPlot takes the request and the lines result that DoTheLines has computed,
// sorts the pairs the lines misstate into two notes, and binds columns to its own locals. The
// order is fixed: set up the table, add strings, columns and scalars, initialize, register, put
// the rows, close, and only then request the graph, which finds the data through the path slot
// given at registration.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// A message that is not found becomes an empty string, because callers build std::string from the
// result or take its length, and neither works on null.
const char* catalogText(int32_t catalog, int32_t number) {
  const char* s = vepgstr(vepmsg(catalog, number));
  return s ? s : "";
}

// The method word of the title: by the adjustment of the comparisons.
const char* comparisonText(const McRequest* r) {
  // Code 0 is what DoTheLines passes when there is no adjustment, and it alone is split further,
  // by correlationClass. Codes -1 to -5 have a text each; the remaining codes share the last one.
  switch (r->method) {
    case 0: return catalogText(172, r->correlationClass ? 419 : 418);
    case -1: return catalogText(172, 420);
    case -2: return catalogText(172, 421);
    case -3: return catalogText(172, 422);
    case -4: return catalogText(172, 423);
    case -5: return catalogText(172, 424);
    default: return catalogText(172, 425);
  }
}

}  // namespace

// The untyped pointers must be the statement, McRequest, McLines and effect record that DoTheLines
// passes; the last argument is ignored. The result is 0 both when the graph is requested and when
// a missing table, output object or argument makes it return early, so a caller cannot tell the
// two apart.
extern "C" int32_t LinesPlot(OskContext* b, void* statement, void* request, void* linesResult, void* effectRecord,
                             int32_t) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  const McRequest* req = static_cast<const McRequest*>(request);
  const McLines* L = static_cast<const McLines*>(linesResult);
  const LevelizeEffect* e = static_cast<const LevelizeEffect*>(effectRecord);
  OskModelState* ms = stateOf(b);
  if (!ms || !ms->table || !ms->table->outputObject || !req || !L || !e) return 0;
  const LinesPlotOptions* o = static_cast<const LinesPlotOptions*>(st->linesPlot);
  const LevelizeModel* m = ms->levelizedModel;
  OskTable* t = stateTable(b);
  const int32_t n = req->estimateCount, K = L->usedColumns > 0 ? L->usedColumns : 1;
  // The pairs the lines cannot show: significant but joined (note 1), and
  // not significant but apart (note 2).
  std::string note1 = catalogText(172, 262), note2 = catalogText(172, 218);
  int32_t joined = 0, apart = 0;
  char pair[200];
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = i + 1; j < n; j++) {
      const int32_t at = DiffIdx(req, L->order[i], L->order[j]);
      const double p = at >= 0 && req->adjustedP ? req->adjustedP[at] : qorMissing();
      const bool together = j <= L->groupEnds[i];
      // Pairs are named by usable position plus 1, the number also stored in _LSMeanNumber, so the
      // notes can be matched to the plotted LS-means.
      std::snprintf(pair, sizeof pair, " (%d,%d)", L->order[i] + 1, L->order[j] + 1);
      // With alpha 0.05, p = 0.20 for a pair the lines keep apart goes to note 2, and p = 0.03 for
      // a joined pair goes to note 1. A p equal to alpha counts as significant. A missing p goes
      // into neither note, whereas DoTheLines treats it as a difference.
      if (!qorIsMissing(p) && p > req->alpha && !together) {
        note2 += pair;
        apart++;
      } else if (!qorIsMissing(p) && p <= req->alpha && together) {
        note1 += pair;
        joined++;
      }
    }
  zosktblSetUpTable(t, vepmsg(183, 134), nullptr, 0, "LSMLinePhantom", 0);
  zosktblAddDynamicString(t, "comp", comparisonText(req), (int32_t)std::strlen(comparisonText(req)));
  zosktblAddDynamicString(t, "effect", e->name, (int32_t)std::strlen(e->name));
  const LevelizeHandle* lh = static_cast<const LevelizeHandle*>(b->stores->model);
  // The name is copied by its stored length. It stays empty when there is no model, response or
  // host variable, and the string is added all the same.
  std::string yname;
  if (lh && lh->responseCount > 0 && lh->responses && lh->responses[0].hostVar && lh->responses[0].hostVar->name)
    yname.assign(lh->responses[0].hostVar->name, (size_t)lh->responses[0].hostVar->nameLength);
  zosktblAddDynamicString(t, "yname", yname.c_str(), (int32_t)yname.size());
  zosktblAddDynamicString(t, "_Title", "This is the Title", 17);
  zosktblAddDynamicString(t, "_MeanName", "Mean Name", 9);
  // The class columns: one text per CLASS variable of the effect.
  const int32_t v = e->classCount;
  // The outer vector gets its full size first, and each cell is sized before its address is bound;
  // a later resize would leave the column pointing at freed memory.
  std::vector<std::vector<char>> cells((size_t)(v > 0 ? v : 1));
  char name[32];
  for (int32_t i = 0; i < v; i++) {
    const LevelizeClassVar& c = m->classVars[e->classVars[i]];
    const int32_t width = c.formatWidth > 0 ? c.formatWidth : 1;
    cells[(size_t)i].assign((size_t)width + 1, ' ');
    const std::string varName = c.hostVar && c.hostVar->name ? std::string(c.hostVar->name, (size_t)c.hostVar->nameLength) : "";
    std::snprintf(name, sizeof name, "_ClassName%d", i + 1);
    zosktblAddDynamicString(t, name, varName.c_str(), (int32_t)varName.size());
    std::snprintf(name, sizeof name, "_Class%d", i + 1);
    zosktblAddColumnSG(t, width, cells[(size_t)i].data(), varName.c_str(), (int32_t)varName.size(), name, "Level");
  }
  // These locals are the row buffer: the columns below hold their addresses, and the loop over the
  // LS-means assigns them before each put.
  double number = 0, row = 0, mean = 0;
  McLinePlotRow slot{0, 0, 0, 0};
  zosktblAddColumnD(t, &number, 0, "_LSMeanNumber");
  zosktblAddColumnD(t, &row, 0, "_Row");
  zosktblAddColumnD(t, &mean, 0, "_LSMean");
  zosktblAddColumnD(t, &slot.line, 0, "_Line");
  zosktblAddColumnD(t, &slot.start, 0, "_LineStart");
  zosktblAddColumnD(t, &slot.stop, 0, "_LineStop");
  zosktblAddColumnD(t, &slot.column, 0, "_LineColumn");
  ms->parameterCount = m->columnCount;
  zosktblAddScalarInt(t, "npair1", joined);
  zosktblAddScalarInt(t, "npair2", apart);
  // The counts are always added, the texts only when they name at least one pair.
  if (joined > 0) zosktblAddDynamicString(t, "Note1", note1.c_str(), (int32_t)note1.size());
  if (apart > 0) zosktblAddDynamicString(t, "Note2", note2.c_str(), (int32_t)note2.size());
  const McLinesPlotSize size =
      McLinesPlotSizeOf(v, K, n, joined, apart, o ? o->widthScale : -1, o ? o->heightScale : -1);
  zosktblAddScalarInt(t, "_Width", size.width);
  zosktblAddScalarInt(t, "_Height", size.height);
  // Half of one slot's share of the axis at either end: 4 slots give 0.125.
  zosktblAddScalarDouble(t, "_offsetmin", 0.5 / K);
  zosktblAddScalarDouble(t, "_offsetmax", 0.5 / K);
  zosktblAddScalarDouble(t, "_alpha", req->alpha);
  zosktblInit(t);
  void* path = nullptr;
  {
    // Registers the table's object under its template and hands over the address of path, which
    // the graph call uses later. r[0] is the slot for the returned object, so it is read only
    // after the call.
    ObjectMethodArg r[] = {vepArgObject(0, nullptr), vepArgObject(0, t->tableObject),
                           txt(VEP_A_TEMPLATE, text("anvo.KTL.LSMLinePhantom")), vepArgFlag(VEP_A_HIDDEN, 1),
                           vepArgHandleSlot(VEP_A_OUTPUT_PATH, &path)};
    call(t->outputObject, VEP_M_REGISTER, r, 5);
    t->outputInstance = vepArgObjectOut(r[0]);
  }
  // The comparisons are among the usable LS-means of the set.
  std::vector<int32_t> usable;
  // Rebuilds the usable numbering of DoTheLines: with set row 1 unavailable, usable position 1
  // stands for set row 2. The names need the set row, the estimates the usable position.
  for (int32_t j = 0; j < currentSet(st)->rows; j++)
    if (!st->unavailable || !st->unavailable[j]) usable.push_back(j);
  for (int32_t k = 0; k < n; k++) {
    const int32_t level = L->order[k];
    // If the third usable LS-mean is the largest, its row has number 3 and row 0: the first
    // identifies it, the second places it.
    number = level + 1;
    row = k;
    const int32_t setRow = level < (int32_t)usable.size() ? usable[(size_t)level] : level;
    nameRow(b, st, effectRow(st, setRow));
    for (int32_t i = 0; i < v; i++) {
      const std::string s = oskTrimmedText(ms->levelNames + (int64_t)e->classVars[i] * ms->nameWidth, ms->nameWidth);
      std::vector<char>& c = cells[(size_t)i];
      // The cell is blanked first, so a shorter level name leaves nothing of the previous one
      // behind. The copy is cut to the column width, and the extra last character stays blank.
      std::memset(c.data(), ' ', c.size() - 1);
      std::memcpy(c.data(), s.data(), std::min(s.size(), c.size() - 1));
    }
    mean = req->estimates[level];
    // The slot is chosen by the sorted position k, not by level, because the lines run along the
    // sorted order.
    slot = McLinePlotRowAt(L, k);
    zosktblPut(t);
  }
  zosktblClose(t);
  // The list holds the address of path, not its value, so path must stay in scope until the graph
  // call returns.
  void* list[1] = {&path};
  ObjectMethodArg g[] = {lit(VEP_A_NAME, "LinesPlot"), txt(VEP_A_TEMPLATE, text("Anvo.KTL.Graphics.LSMLinesPlot")),
                         vepArgList(VEP_A_DATA_OBJECTS, 1, list)};
  call(t->outputObject, VEP_M_GRAPH, g, 3);
  return 0;
}
