// The residual panels of a BY group: one hidden data object "Residuals" with
// every predicted and residual value the panels draw (collected by the
// OUTPUT pass), then per request a ResidualPanel, StudentPanel or
// PearsonPanel graph in a "Conditional" or "Marginal" group; a new group
// opens at each change between the two.
#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstring>
#include <string>

#include "state/tvl_stages.h"
#include "outdata/tvl_outdata.h"
#include "graphics/tvl_graphics.h"
#include "outdata/tvl_outdata_run.h"
#include "outdata/tvl_output_symbols.h"
#include "state/tvl_data_records.h"
#include "qor/services/compiler_types.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "parse/tvl_requests.h"
#include "qor/dataset.h"
#include "state/tvl_step.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "state/tvl_state.h"

namespace {

// Slot collection and graph drawing both filter requests through this test, so a type added here
// also needs its case in residualKind and in the panel index i of tvlgrph.
bool isPanel(int32_t type) { return type == TVL_GR_RESIDUAL || type == TVL_GR_STUDENT || type == TVL_GR_PEARSON; }

// A type that is neither studentized nor Pearson falls through to the raw residual, so callers
// test isPanel first.
int32_t residualKind(int32_t type) {
  return type == TVL_GR_STUDENT ? TVL_ST_STUDENT : type == TVL_GR_PEARSON ? TVL_ST_PEARSON : TVL_ST_RESID;
}

// Kinds count from 1 and each takes four consecutive slots; the mask keeps the variant within 0 to
// 3. Kind 2 with variant 3 gives 4 * 1 + 3 = 7.
int32_t slotOf(int32_t kind, int32_t variant) { return 4 * (kind - 1) + (variant & 3); }

// The data object's column name of a slot: Mu1, Resid0, Student3 ...
void columnName(char* out, size_t size, int32_t slot) {
  // Undoes slotOf: slot 7 gives kind 7 / 4 + 1 = 2 and variant 7 % 4 = 3. The two formulas must
  // change together, or graphs would name columns the data object does not have.
  const int32_t kind = slot / 4 + 1, variant = slot % 4;
  const char* stem = kind == TVL_ST_PRED      ? "Mu"
                     : kind == TVL_ST_STUDENT ? "Student"
                     : kind == TVL_ST_PEARSON ? "Pearson"
                                              : "Resid";
  std::snprintf(out, size, "%s%d", stem, variant);
}

// A negative status goes to zvepexit; zero and positive ones count as success.
void call(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
}

// The response's name for the titles: "events/trials", or the response.
void responseLabel(const TvlProcState* s, char* out, size_t size) {
  // Terminated first, so that a model without response information yields an empty text.
  out[0] = 0;
  const TvlResponseInfo* r = s->responseInfo;
  if (!r) return;
  // snprintf returns the length the whole name needs, so n >= size means it was cut; the trials
  // name is then left off, as out + n would lie past the buffer.
  int n = std::snprintf(out, size, "%.*s", (int)r->nameLength, r->name);
  if (r->trialsVariable > 0 && s->inputData && n > 0 && (size_t)n < size) {
    QorVarDesc d;
    std::memset(&d, 0, sizeof d);
    if (xvname(s->inputData, r->trialsVariable, &d) == 0 && d.name)
      std::snprintf(out + n, size - (size_t)n, "/%.*s", (int)d.nameLength, d.name);
  }
}

const char* const kPanelName[3] = {"ResidualPanel", "StudentPanel", "PearsonPanel"};

// A row label of the data object: an ID variable (its value from the
// input) or a numeric computed ID symbol (its value from the record).
struct IdColumn {
  int32_t number;            // the input variable, 0 for a computed symbol
  int32_t computed;          // its place among the record's computed IDs, -1
  int32_t width;             // a character variable's length, 0 numeric
  double value;
  std::vector<char> text;
  std::string label;
  char name[16];
};

// At most 20 columns in the ID list's order; computed character symbols
// take none.
std::vector<IdColumn> idColumns(TvlProcState* s, const TvlOutdataRun* R) {
  std::vector<IdColumn> out;
  int32_t computed = 0;
  for (const TvlOutIdEntry& e : tvlOutIdEntries(s)) {
    IdColumn c{};
    c.computed = -1;
    if (e.number == 0) {
      if (!e.symbol || e.symbol->type == 'c') continue;
      // The counter moves on for numeric symbols only and before the range test, so each number
      // stays the symbol's place among the record's computed IDs.
      c.computed = computed++;
      if (c.computed >= R->utoutIdCount) continue;
      c.label.assign(e.symbol->name, (size_t)e.symbol->length);
    } else {
      QorVarDesc d;
      std::memset(&d, 0, sizeof d);
      // An ID variable that cannot be described gets no column, and the remaining entries are
      // still tried.
      if (!s->inputData || xvname(s->inputData, e.number, &d) != 0 || !d.name) continue;
      c.number = e.number;
      c.width = d.type == QOR_VAR_CHARACTER ? std::max<int32_t>(1, (int32_t)d.length) : 0;
      c.text.assign((size_t)c.width + 1, ' ');
      c.label.assign(d.name, (size_t)d.nameLength);
    }
    // Stays missing in the output unless a record or the input supplies a value.
    c.value = qorMissing();
    if (out.size() < 20) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Answers false without a builder or manager and when the query fails, so a caller needs no check
// of its own. The flag is read from the low 32 bits of the returned word.
bool tvlGraphicsOn(TvlProcState* s) {
  TvlTableBuilder* b = tvlMainBuilder(s);
  if (!b || !b->manager) return false;
  ObjectMethodArg q = vepArgFlag(VEP_A_GRAPHICS, 0);
  if (vepClassOp(b->manager, VEP_OP_GET, 1, &q) < 0) return false;
  return (int32_t)(q.word2 & 0xFFFFFFFFu) != 0;
}

// Null is accepted, which lets tvlgrph close "the previous group" before it has opened one.
void tvlGraphCloseGroup(void* group) {
  if (!group) return;
  const int32_t st = vepClassOp(group, VEP_OP_RELEASE, 0, nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}

// Registers the builder's table as a hidden data object and returns the handle that tvlGraphCreate
// takes as kept. Call it after tvltini and before the first tvltput. The first argument goes in as
// null and comes back holding the object that becomes the builder's instance; the last one fills
// kept through its address.
void* tvlGraphKeepTable(TvlTableBuilder* b, const char* templatePath) {
  void* kept = nullptr;
  ObjectMethodArg reg[5] = {vepArgObject(VEP_A_POSITIONAL, nullptr), vepArgObject(VEP_A_POSITIONAL, b->table),
                            vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1)), vepArgFlag(VEP_A_HIDDEN, 1),
                            vepArgHandleSlot(VEP_A_OUTPUT_PATH, &kept)};
  call(b->manager, VEP_M_REGISTER, 5, reg);
  b->instance = vepArgObjectOut(reg[0]);
  return kept;
}

void tvlGraphCreate(TvlTableBuilder* b, const char* name, VepText* label, VepText* contents, const char* templatePath,
                    void* kept, const char* const* dynamicNames, VepText* const* dynamicValues, int32_t dynamicCount,
                    const char* panelVariable, int32_t panelSize) {
  void* list[1] = {kept};
  // Room for the worst case: name, label, contents label, template, data objects, panel variable
  // and panel size make 7, and 16 dynamics take a name and a value each, 39 in all. The loop below
  // drops dynamics past the sixteenth, so raise both limits together.
  ObjectMethodArg a[7 + 2 * 16];
  int32_t k = 0;
  a[k++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  a[k++] = vepArgText(VEP_A_LABEL, label);
  if (contents) a[k++] = vepArgText(VEP_A_CONTENTS_LABEL, contents);
  a[k++] = vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1));
  a[k++] = vepArgList(VEP_A_DATA_OBJECTS, 1, list);
  if (panelVariable) {
    a[k++] = vepArgText(VEP_A_PANEL_VARIABLE, veptxt(panelVariable, -1));
    a[k++] = vepArgInt(VEP_A_PANEL_SIZE, panelSize);
  }
  for (int32_t i = 0; i < dynamicCount && i < 16; i++) {
    a[k++] = vepArgText(VEP_A_DYN_NAME, veptxt(dynamicNames[i], -1));
    a[k++] = vepArgText(VEP_A_VALUE, dynamicValues[i]);
  }
  // The panel variable decides the method as well as the two extra arguments.
  call(b->manager, panelVariable ? VEP_M_PANEL_GRAPH : VEP_M_GRAPH, k, a);
}

// Lists the slots the requests need in order of first use, without duplicates and at most capacity
// of them, and returns their number. A null plot request gives 0.
int32_t tvlGraphSlots(const TvlProcState* s, int32_t* slots, int32_t capacity) {
  const TvlPlotRequest* p = s->plotRequest;
  int32_t n = 0;
  // 36 flags cover kinds 1 to 9 with four variants each; the highest slot is 4 * 8 + 3 = 35.
  bool taken[36] = {};
  for (const TvlGraphRequest* g = p ? p->head : nullptr; g; g = g->next) {
    if (g->type == TVL_GR_BOX && g->variant >= 0) {
      // A box plot draws residuals against levels, so it asks for no predicted slot.
      const int32_t k = slotOf(g->residualType, g->variant);
      if (!taken[k] && n < capacity) {
        taken[k] = true;
        slots[n++] = k;
      }
      continue;
    }
    if (!isPanel(g->type)) continue;
    // A panel needs the predicted values of the same variant beside its residuals.
    const int32_t both[2] = {slotOf(TVL_ST_PRED, g->variant), slotOf(residualKind(g->type), g->variant)};
    for (int32_t k : both)
      if (!taken[k] && n < capacity) {
        taken[k] = true;
        slots[n++] = k;
      }
  }
  return n;
}

// Returns 36 when no plot was requested and 0 in all other cases, also when there is nothing to
// draw. Box plots come first and complete their own tables on the shared builder; only then is the
// panels' table set up on it.
extern "C" int32_t tvlgrph(TvlProcState* s) {
  const TvlPlotRequest* p = s->plotRequest;
  if (!p || p->count == 0) return 36;
  TvlOutdataRun* R = s->outdataRun;
  if (!R || R->graphSlotCount == 0 || R->graphRowCount == 0) return 0;
  if (tvlReadResidualRecords(s, R) != 0) return 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  if (!b || !b->manager) return 0;
  tvlBoxPlots(s, R, b);
  bool panels = false;
  for (const TvlGraphRequest* g = p->head; g; g = g->next) panels = panels || isPanel(g->type);
  if (!panels) return 0;
  // The data object.
  void* plots = nullptr;
  tvlvepg(b, &plots, "ResidualPlots", 1000);
  const int32_t n = R->graphSlotCount;
  // The columns are bound to addresses in this array, and tvltput takes no values itself, so emit
  // must fill it before each put.
  double* values = tvlNew<double>(n + 1);
  int64_t obs = 0;
  // "Obs" is the input's own observation number when OBSNO asks for it and
  // the data set has them.
  bool obsNumbers = false;
  // The test chooses only the column's label; the number itself comes from the first value of the
  // row.
  if (p->obsNo && s->inputData) {
    int32_t has = 0;
    obsNumbers = xoinfo(s->inputData, QOR_INFO_HAS_OBS_NUMBERS, &has) == 0 && has;
  }
  tvltsu(b, nullptr, 1001, "Residuals", 0);
  tvltal(b, &obs, obsNumbers ? 1002 : 1058, "Obs");
  char name[32];
  for (int32_t k = 0; k < n; k++) {
    const int32_t slot = R->graphSlots[k], kind = slot / 4 + 1, variant = slot % 4;
    columnName(name, sizeof name, slot);
    // A box plot's residual gets its own column; the same name twice is not allowed.
    bool repeated = false;
    for (int32_t j = 0; j < k; j++) repeated = repeated || R->graphSlots[j] == slot;
    if (repeated) continue;
    const int32_t label = kind == TVL_ST_PRED ? (variant >= 2 ? 354 : 311) : 319;
    tvltad(b, &values[k], label, name);
  }
  // The builder gets pointers into these elements below, so the vector must not grow or be
  // reordered until tvltcls.
  std::vector<IdColumn> ids = idColumns(s, R);
  bool fromInput = false;
  for (size_t k = 0; k < ids.size(); k++) {
    IdColumn& c = ids[k];
    std::snprintf(c.name, sizeof c.name, "L%d", (int)k + 1);
    if (c.width > 0) tvltasg(b, c.width, c.text.data(), c.label.c_str(), (int64_t)c.label.size(), c.name, nullptr);
    else tvltadg(b, &c.value, c.label.c_str(), (int64_t)c.label.size(), 0, c.name, nullptr);
    // Only ID variables of the input make a second pass over the data set necessary; computed IDs
    // are already in the records.
    fromInput = fromInput || c.number > 0;
  }
  tvltini(b);
  void* kept = tvlGraphKeepTable(b, "Anvo.Tarnvel.Phantom.Residuals");
  // An observation of frequency f gives floor(f) rows, none when f is missing.
  std::vector<bool> anyValue((size_t)n, false);
  auto emit = [&](int64_t r) {
    // A row holds the observation number, then n slot values, then the frequency at n + 1.
    const double* row = R->graphRows + r * tvlGraphRowWidth(R);
    obs = (int64_t)row[0];
    for (int32_t k = 0; k < n; k++) {
      values[k] = row[k + 1];
      // Noted before the frequency is looked at, so a value in a row that gives no copies still
      // counts as present.
      if (!qorIsMissing(values[k])) anyValue[(size_t)k] = true;
    }
    for (IdColumn& c : ids)
      if (c.computed >= 0) c.value = R->graphIds[r * R->utoutIdCount + c.computed];
    const double f = row[n + 1];
    // A frequency of 2.7 puts the same row twice, and 0.5 puts none.
    const int64_t copies = qorIsMissing(f) || f < 1 ? 0 : (int64_t)f;
    for (int64_t c = 0; c < copies; c++) tvltput(b);
  };
  // Without a reader the rows are still written from the records, with the input's ID columns left
  // blank or missing.
  QorDataReader* reader = fromInput && s->inputData ? xoreadr(s->inputData) : nullptr;
  if (reader) {
    // The ID variables' values are those of the used observations in turn.
    xbyrwnd(s->inputData, 66);
    // f counts the observations read and r the used ones, which index the collected rows. With
    // statuses used, unused, used, observations 0 and 2 supply the IDs of rows 0 and 1. An
    // observation without a status counts as unused.
    int64_t r = 0;
    for (int64_t f = 0; r < R->graphRowCount && xybyget(reader) == 0; f++) {
      const int32_t word = s->obsStatus && f < s->nObsRead ? s->obsStatus[f] : 0;
      if (!(word & TVL_OBS_USED)) continue;
      for (IdColumn& c : ids) {
        if (c.number <= 0) continue;
        if (c.width > 0) xvget1c(reader, c.number, c.text.data());
        else xvget1f(reader, c.number, &c.value);
      }
      // The IDs must be fetched before this call, as emit puts the row at once.
      emit(r++);
    }
  } else {
    for (int64_t r = 0; r < R->graphRowCount; r++) emit(r);
  }
  tvltcls(b);
  // The graphs, in request order.
  const bool gSide = s->modelType == 2 || s->modelType == 4;
  const bool labelForm = tvlResidualLabelForm(s);
  char response[128];
  responseLabel(s, response, sizeof response);
  void* group = nullptr;
  // Matches neither 0 nor 1, so the first panel opens a group.
  int32_t groupKind = -1;
  for (const TvlGraphRequest* g = p->head; g; g = g->next) {
    if (!isPanel(g->type)) continue;
    // An odd variant is conditional only in a model with G-side effects: variant 3 goes to
    // "Conditional" there and to "Marginal" otherwise.
    const int32_t conditional = (g->variant & 1) && gSide ? 1 : 0;
    if (conditional != groupKind) {
      tvlGraphCloseGroup(group);
      tvlvepg(b, &group, conditional ? "Conditional" : "Marginal", conditional ? 1260 : 1259);
      groupKind = conditional;
    }
    // Indexes the panel names and graph stems, offsets message 1003, and is the family in the text
    // case, so all four share the order raw, studentized, Pearson.
    const int32_t i = g->type == TVL_GR_STUDENT ? 1 : g->type == TVL_GR_PEARSON ? 2 : 0;
    char residual[32], predicted[32];
    columnName(residual, sizeof residual, slotOf(residualKind(g->type), g->variant));
    columnName(predicted, sizeof predicted, slotOf(TVL_ST_PRED, g->variant));
    const TvlPlotTextCase textCase = {i, conditional != 0, g->variant >= 2, labelForm};
    // A residual column without a value draws no panel, and unpacked no box
    // plot (the other three plots are drawn all the same): the note names
    // the graph by its title.
    int32_t column = -1;
    for (int32_t k = 0; k < n; k++)
      if (R->graphSlots[k] == slotOf(residualKind(g->type), g->variant)) column = k;
    // A slot that is not among the collected columns leaves column at -1 and does not count as
    // empty.
    const bool empty = column >= 0 && !anyValue[(size_t)column];
    auto noteEmpty = [&](VepText* title) {
      char text[256];
      ObjectMethodArg a[2] = {vepArgText(VEP_A_RENDER_TEXT, title), vepArgCounted(VEP_A_BUFFER_LENGTH, text, sizeof text)};
      // The blank fill lets the trimming loop find the end of the title, since no length is read
      // back.
      std::memset(text, ' ', sizeof text);
      wobmth(vepgsm(), nullptr, VEP_M_RENDER_TEXT, 2, a);
      int32_t len = (int32_t)sizeof text;
      while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == 0)) len--;
      xpmlog(839, 724, (int)len, text);
    };
    VepText* const residualName = veptxt(residual, -1);
    VepText* const predictedName = veptxt(predicted, -1);
    VepText* const valueLabel = vepmsg(839, 319);
    VepText* const scaleLabel = vepmsg(839, g->variant >= 2 ? 313 : 355);
    // UNPACK on the single request or on the whole plot request is enough.
    const bool unpack = g->unpack || p->unpack;
    if (!unpack) {
      const TvlPlotTexts t = tvlResidualPlotTexts(TVL_PLOT_PANEL, textCase, response);
      if (empty) {
        noteEmpty(t.title);
        continue;
      }
      const char* const names[5] = {"_TITLE", "_LABEL", "_RESIDUAL", "_PREDICTED", "_SLABEL"};
      VepText* const values[5] = {t.title, valueLabel, residualName, predictedName, scaleLabel};
      tvlGraphCreate(b, kPanelName[i], t.label, vepmsg(839, tvlResidualContentsLabel(TVL_PLOT_PANEL, textCase)),
                     "Anvo.Tarnvel.Graphics.ResidualPanel", kept, names, values, 5);
      continue;
    }
    // UNPACK: the panel's four plots as graphs of their own group.
    void* cells = nullptr;
    tvlvepg(b, &cells, kPanelName[i], 1003 + i);
    static const char* const kStem[3] = {"Residual", "Student", "Pearson"};
    static const char* const kGraph[4] = {"ByPredicted", "Histogram", "QQplot", "Boxplot"};
    static const char* const kTemplate[4] = {"ByPredicted", "Histogram", "QQ", "Boxplot"};
    for (int32_t c = 0; c < 4; c++) {
      const TvlPlotKind plot = (TvlPlotKind)(TVL_PLOT_BY_PREDICTED + c);
      const TvlPlotTexts t = tvlResidualPlotTexts(plot, textCase, response);
      if (plot == TVL_PLOT_BOX && empty) {
        noteEmpty(t.title);
        continue;
      }
      char graph[48], path[96];
      std::snprintf(graph, sizeof graph, "%s%s", kStem[i], kGraph[c]);
      std::snprintf(path, sizeof path, "Anvo.Tarnvel.Graphics.Residual%s", kTemplate[c]);
      // Names and values pair up by position, and count cuts both. The histogram and Q-Q plot put
      // the value label in place of the predicted column and stop at three; the box plot takes
      // only the title and the residual.
      const char* names[4] = {"_TITLE", "_RESIDUAL", "_PREDICTED", "_SLABEL"};
      VepText* values[4] = {t.title, residualName, predictedName, scaleLabel};
      int32_t count = 4;
      if (plot == TVL_PLOT_HISTOGRAM || plot == TVL_PLOT_QQ) {
        names[2] = "_LABEL";
        values[2] = valueLabel;
        count = 3;
      } else if (plot == TVL_PLOT_BOX) {
        count = 2;
      }
      tvlGraphCreate(b, graph, t.label, vepmsg(839, tvlResidualContentsLabel(plot, textCase)), path, kept, names,
                     values, count);
    }
    // Groups close from the inside out: the cells here, then the conditional or marginal group,
    // then "ResidualPlots".
    tvlGraphCloseGroup(cells);
  }
  tvlGraphCloseGroup(group);
  tvlGraphCloseGroup(plots);
  return 0;
}
