// The table dispatcher of the Tarnvel procedure and the small descriptive
// tables it builds itself: class levels, response profile, dimensions, the
// k-d tree and the knots of a smoother, and the convergence status.
#include <algorithm>
#include <cstring>

#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_stages.h"
#include "names/tvl_names.h"
#include "names/tvl_smoother_name.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "state/tvl_requests.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

// Message catalog number passed to the xpmlog and xpmstr calls in this file; the column labels go
// to the table builder as bare message numbers instead.
const int32_t kCatalog = 839;

// The stripped level texts of a CLASS variable joined by blanks; its length,
// or -1 when the texts are longer than 32767 characters.
int64_t levelTextsLength(const LevelizeClassVar* v) {
  int64_t total = 0;
  // Each text counts one extra for a separator, so the sum is one more than the joined length: "A"
  // and "BB" give 2 + 3 = 5, though "A BB" takes 4. A sum of exactly 32767 is still accepted.
  for (int32_t i = 0; i < v->levelCount; i++) total += wzstrip(v->levelTexts[i], v->formatWidth) + 1;
  return total > 32767 ? -1 : total;
}

// Works in two passes. The first fixes the column widths and decides which lists are hidden,
// because widths must be known when the columns are declared; the second refills the bound buffers
// and puts one row per variable.
void classLevels(TvlProcState* s) {
  const LevelizeModel* m = s->levelizer.model;
  if (!m) return;
  int32_t n = m->classCount;
  // A levelled response that is no CLASS variable is the model's last
  // classification variable and is not listed.
  if (s->responseAsClass && n > 0) {
    // The flag alone is not enough: the last variable is dropped only if its number matches the
    // response, so a response that is also listed elsewhere does not cost another variable its
    // row.
    const QorVarDesc* last = m->classVars[n - 1].hostVar;
    if (last && s->responseInfo && last->number == s->responseInfo->variable) n--;
  }
  if (n <= 0) return;
  int32_t nameWidth = 1, valuesWidth = 1;
  bool* hidden = static_cast<bool*>(tvlTableAlloc(s, n));
  for (int32_t j = 0; j < n; j++) {
    const LevelizeClassVar* v = &m->classVars[j];
    const int32_t nameLength = v->hostVar ? v->hostVar->nameLength : 0;
    nameWidth = std::max(nameWidth, nameLength);
    const int64_t total = levelTextsLength(v);
    // With a limit of 20, a variable of 20 levels is hidden and one of 19 is listed. The second
    // test keeps a variable without levels out of this branch even when the limit is 0; it gets an
    // empty list.
    hidden[j] = (v->levelCount >= s->noclprintValue && v->levelCount > 0) || total < 0;
    if (hidden[j]) {
      xpmlog(kCatalog, 174, nameLength, v->hostVar ? v->hostVar->name : "");
      // 11 is the length of "not printed", which stands in for the list.
      valuesWidth = std::max(valuesWidth, 11);
    } else {
      valuesWidth = std::max<int32_t>(valuesWidth, (int32_t)total);
    }
  }
  char* name = static_cast<char*>(tvlTableAlloc(s, nameWidth));
  // The scratch buffer serves when it is long enough.
  const bool scratch = s->nameText && s->scratchLength >= valuesWidth;
  // When the scratch buffer is borrowed it belongs to the state, so the release at the end is
  // skipped for it. Nothing called while the rows are written may use nameText for something else.
  char* values = scratch ? s->nameText : static_cast<char*>(tvlTableAlloc(s, valuesWidth));
  double levels = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 170, "ClassLevels", 0);
  tvltas(b, nameWidth, name, 171, "Class");
  tvltad(b, &levels, 172, "Levels");
  tvltas(b, valuesWidth, values, 173, "Values");
  // Only this width setting is capped at 45; the column and its buffer keep the full valuesWidth,
  // so long lists are not cut here.
  tvltsvi(b, "wdth", std::min(valuesWidth, 45));
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.ClassLevels");
  for (int32_t j = 0; j < n; j++) {
    const LevelizeClassVar* v = &m->classVars[j];
    TvlText t{name, nameWidth, 0};
    // The same buffer serves all rows, so it is cleared first; otherwise a short name could keep
    // the tail of a longer one before it.
    t.clear();
    if (v->hostVar) t.add(v->hostVar->name, v->hostVar->nameLength);
    levels = v->levelCount;
    TvlText list{values, valuesWidth, 0};
    list.clear();
    if (hidden[j]) {
      list.add("not printed");
    } else {
      for (int32_t i = 0; i < v->levelCount; i++) {
        // The blank goes before each text but the first, so the list stays one short of the
        // measured total and fits the buffer.
        if (i) list.add(" ");
        list.add(v->levelTexts[i], wzstrip(v->levelTexts[i], v->formatWidth));
      }
    }
    tvltput(b);
  }
  tvltcls(b);
  if (!scratch) tvlTableFree(values);
  tvlTableFree(name);
  tvlTableFree(hidden);
}

}  // namespace

// Hands back a pointer into the level storage, not a copy, and returns the length without trailing
// padding. Callers must use that length rather than look for a terminator. A missing response or
// an index out of range gives an empty text and 0, so callers need no check of their own.
int32_t tvlResponseLevelText(const TvlProcState* s, int32_t i, const char** text) {
  const TvlResponseDesc* r = s->response;
  if (!r || (!r->classVar && !r->ownLevels) || i < 0 || i >= r->levelCount) {
    *text = "";
    return 0;
  }
  if (r->classVar) {
    *text = r->classVar->levelTexts[i];
    return wzstrip(r->classVar->levelTexts[i], r->classVar->formatWidth);
  }
  *text = r->ownLevels->texts[i];
  return wzstrip(r->ownLevels->texts[i], r->ownLevels->textWidth);
}

namespace {

// Whether a distribution group is binary or multinomial (the model's own
// distribution when the table holds none).
bool categoricalDistribution(const TvlProcState* s) {
  const TvlDistTable* t = s->distTable;
  if (!t || t->count <= 0 || !t->summaries) return s->distCode == 4 || s->distCode == 14;
  // One matching group is enough, so a table that mixes distributions still counts as categorical.
  for (int32_t g = 0; g < t->count; g++)
    if (t->summaries[g].distCode == 4 || t->summaries[g].distCode == 14) return true;
  return false;
}

void responseProfile(TvlProcState* s) {
  const TvlResponseDesc* r = s->response;
  // levelValues supplies the Count column, so without it there is no table.
  if (!r || !r->levelValues || !categoricalDistribution(s)) return;
  if (!r->classVar && !r->ownLevels) return;
  const TvlResponseInfo* info = s->responseInfo;
  const int32_t width = std::max<int32_t>(1, r->classVar ? r->classVar->formatWidth : r->ownLevels->textWidth);
  char* value = static_cast<char*>(tvlTableAlloc(s, width));
  int32_t ordered = 0;
  double count = 0;
  char name[64];
  // Cut to 63 characters to leave room for the terminator in name; without response info the name
  // is empty.
  const int32_t nameLength = info ? std::min<int32_t>(info->nameLength, 63) : 0;
  std::memcpy(name, info ? info->name : "", (size_t)nameLength);
  name[nameLength] = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 210, "ResponseProfile", 0);
  tvltai(b, &ordered, 0, "OrderedValue");
  tvltasg(b, width, value, name, nameLength, name, "_Var");
  tvltad(b, &count, 0, "Count");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.ResponseProfile");
  TvlText t{value, width, 0};
  for (int32_t i = 0; i < r->levelCount; i++) {
    // Ordered values start at 1 while the level arrays start at 0: ordered value 1 goes with
    // levelValues[0] and level text 0.
    ordered = i + 1;
    const char* text = nullptr;
    const int32_t n = tvlResponseLevelText(s, i, &text);
    t.clear();
    t.add(text, n);
    count = r->levelValues[i];
    tvltput(b);
  }
  // The footnote: the modelled event, or the reference category.
  int32_t reference = 0;
  const bool binary = s->distCode == 4;
  // For a binary response orderFlag picks the second level (index 1), otherwise the first. Other
  // responses take the CLASS variable's refLevel when it is not negative, and failing that the
  // last level, for example index 3 of 4.
  if (binary) reference = r->orderFlag ? 1 : 0;
  else if (r->classVar && r->classVar->refLevel >= 0) reference = r->classVar->refLevel;
  else reference = r->levelCount - 1;
  const char* refText = "";
  const int32_t refLength = r->levelCount > 0 ? tvlResponseLevelText(s, reference, &refText) : 0;
  // Message 74, for a cumulative model, takes only the response name; 73 and 75 also take the
  // level text.
  const int32_t footnote = binary ? 73 : s->cumulative ? 74 : 75;
  char text[512];
  int64_t length = 0;
  if (footnote == 74) length = xpmstr(text, sizeof text, kCatalog, footnote, nameLength, name);
  else length = xpmstr(text, sizeof text, kCatalog, footnote, nameLength, name, refLength, refText);
  // Clamped to 0 through 511, so a negative or oversized result cannot make the footnote read
  // outside text.
  length = std::max<int64_t>(0, std::min<int64_t>(length, (int64_t)sizeof text - 1));
  tvltds(b, "Footnote", text, length);
  tvltcls(b);
  // Messages 73 and 74 are repeated in the log as already built. For 75 the log gets a different
  // message, chosen by the sort direction.
  if (footnote != 75) xpslog("%3z%*s", (int32_t)length, text);
  else xpmlog(kCatalog, info && info->descending ? 76 : 77, nameLength, name, refLength, refText);
  tvlTableFree(value);
}

void dimensions(TvlProcState* s) {
  struct Row {
    int32_t label;
    int64_t value;
  };
  // Six is the most that can occur: two parameter rows and the four fixed ones below. A further
  // row needs a larger array.
  Row rows[6];
  int32_t count = 0;
  // Labels gathered only to measure the column width. A label may be measured although its row is
  // later left out for a zero count, which merely widens the column.
  int32_t shown[9];
  int32_t nShown = 0;
  shown[nShown++] = 221;
  if (s->method == TVL_METHOD_NONE) {
    shown[nShown++] = 222;
    const int64_t v = s->scaleParameter + (s->secondScale ? 1 : 0);
    if (v) rows[count++] = {222, v};
  } else {
    if (s->gSideParmCount) {
      shown[nShown++] = 230;
      rows[count++] = {230, s->gSideParmCount};
    }
    const bool extra = s->extraRSide[0] || s->extraRSide[1];
    // The two extra flags together add a single parameter: rSideParms of 3 with both set gives 4.
    // The scale parameter is used only when there is neither an R-side parameter nor an extra.
    const int64_t r = s->rSideParms || extra ? s->rSideParms + (extra ? 1 : 0) : s->scaleParameter;
    if (s->rSideParms || extra || s->scaleParameter) shown[nShown++] = 231;
    if (r) rows[count++] = {231, r};
  }
  const bool perSubject = s->subjectIndex && s->subjectIndex->primary >= 0;
  rows[count++] = {223, s->xColumns};
  // The value is q either way; only the label depends on whether there is a primary subject index.
  rows[count++] = {perSubject ? 225 : 224, s->q};
  rows[count++] = {226, s->subjectCount};
  // When all data form one subject and no per-subject counts exist, the largest subject is simply
  // the number of observations used.
  const bool wholeData = s->oneSubject && !(s->subjectInfo && s->subjectInfo->obsCounts);
  rows[count++] = {227, wholeData ? s->nObsUsed : s->maxSubjectSize};
  shown[nShown++] = 223;
  shown[nShown++] = perSubject ? 225 : 224;
  shown[nShown++] = 226;
  shown[nShown++] = 227;
  const int32_t width = tvlWidestMessage(shown, nShown, s->scratchLength);
  char* descr = static_cast<char*>(tvlTableAlloc(s, width));
  int64_t value = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 220, "Dimensions", 0);
  tvltas(b, width, descr, 181, "Descr");
  tvltal(b, &value, 182, "Value");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Dimensions");
  TvlText d{descr, width, 0};
  for (int32_t r = 0; r < count; r++) {
    d.clear();
    d.message(rows[r].label);
    value = rows[r].value;
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(descr);
}

// Returns an empty string instead of null, since callers pass the result straight to strlen.
const char* smootherVariableName(const TvlRandomEffect* block) {
  return block->effect && block->effect->name ? block->effect->name : "";
}

// Lists the nodes in array order without walking the tree. Left and Right hold node numbers from
// the same array, so they match the Node column and a reader can follow the links.
void kdTree(TvlProcState* s) {
  const TvlRandomEffect* lead = s->currentSmoother;
  const KdTree* tree = s->kdKnots ? s->kdKnots->tree : nullptr;
  if (!lead || !tree) return;
  char label[64];
  const int32_t labelLength = std::max(1, tvlsnam(label, 41, lead) - 1);
  label[labelLength] = 0;
  // 8 is the length of "TERMINAL", shown for leaves, so the column can hold it even when the
  // variable names are shorter.
  int32_t splitWidth = 8;
  for (int32_t k = 0; k < lead->effectCount; k++)
    splitWidth = std::max(splitWidth, (int32_t)std::strlen(smootherVariableName(lead + k)));
  // The first smoother variable's place in the smoother record selects its
  // scale factors.
  const double* scale = nullptr;
  if (const TvlSmoothInfo* info = s->smoothers)
    for (int32_t j = 0; j < info->effectCount && info->effectIndex && info->scale; j++)
      if (info->effectIndex[j] == lead->effectIndex) {
        // Points into the middle of the array so that scale[dim] belongs to the smoother's own
        // variable: a match at j = 2 makes scale[1] read info->scale[3]. Without a match the
        // pointer stays null and splits are shown unscaled.
        scale = info->scale + j;
        break;
      }
  char* effect = static_cast<char*>(tvlTableAlloc(s, labelLength));
  char* split = static_cast<char*>(tvlTableAlloc(s, splitWidth));
  char title[256];
  const int64_t titleLength = std::max<int64_t>(
      0, std::min<int64_t>(xpmstr(title, sizeof title, kCatalog, 297, labelLength, label), sizeof title - 1));
  int32_t node = 0, left = 0, right = 0;
  double splitValue = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, title, titleLength, "kdTree", 0);
  tvltas(b, labelLength, effect, 236, "Effect");
  tvltai(b, &node, 298, "Node");
  tvltai(b, &left, 299, "Left");
  tvltai(b, &right, 300, "Right");
  tvltas(b, splitWidth, split, 301, "Split");
  tvltad(b, &splitValue, 302, "SplitValue");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.kdTree");
  TvlText e{effect, labelLength, 0}, sp{split, splitWidth, 0};
  for (int64_t k = 0; k < tree->nodes; k++) {
    e.clear();
    e.add(label, labelLength);
    sp.clear();
    node = (int32_t)k;
    const int32_t dim = tree->splitDim[k];
    // A negative split dimension marks a leaf, which has no children and no split value.
    if (dim < 0) {
      left = right = -1;
      sp.add("TERMINAL");
      splitValue = tvlMissingValue;
    } else {
      left = (int32_t)tree->low[k];
      right = (int32_t)tree->high[k];
      sp.add(dim < lead->effectCount ? smootherVariableName(lead + dim) : "");
      // Multiplies the stored split by its variable's factor: 0.25 with a factor of 40 is shown as
      // 10.
      splitValue = tree->split[k] * (scale ? scale[dim] : 1.0);
    }
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(split);
  tvlTableFree(effect);
}

void knotInfo(TvlProcState* s) {
  const TvlRandomEffect* lead = s->currentSmoother;
  if (!lead) return;
  const double* knots = nullptr;
  int64_t knotCount = 0;
  int32_t coordinates = 1, titleId = 308;
  if (lead->structure == TVL_COV_PSPLINE) {
    // The basis in splineBasis takes precedence over pspline; the radial branch likewise prefers
    // knots to radial.
    const TvlPSpline* p = lead->splineBasis ? lead->splineBasis : lead->pspline;
    if (!p) return;
    knots = p->knots;
    knotCount = p->knotCount;
  } else {
    const TvlRSmooth* r = lead->knots ? lead->knots : lead->radial;
    if (!r) return;
    knots = r->knots;
    knotCount = r->knotCount;
    coordinates = std::max(1, r->dim);
    titleId = 306;
  }
  // Without a knot array the table is still opened and closed, but has no rows.
  if (!knots) knotCount = 0;
  char label[64];
  const int32_t labelLength = std::max(1, tvlsnam(label, 41, lead) - 1);
  char title[256];
  const int64_t titleLength = std::max<int64_t>(
      0, std::min<int64_t>(xpmstr(title, sizeof title, kCatalog, titleId, labelLength, label), sizeof title - 1));
  double* values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * coordinates));
  int32_t knot = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, title, titleLength, "KnotInfo", 0);
  tvltai(b, &knot, 307, "Knot");
  for (int32_t k = 0; k < coordinates; k++) {
    const char* name = k < lead->effectCount ? smootherVariableName(lead + k) : "";
    tvltadg(b, values + k, name, (int64_t)std::strlen(name), 0, name, "NumVar");
  }
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.KnotInfo");
  for (int64_t i = 0; i < knotCount; i++) {
    knot = (int32_t)(i + 1);
    // Knots are stored one after the other with their coordinates together: with two coordinates,
    // knot 4 (i = 3) reads knots[6] and knots[7].
    for (int32_t k = 0; k < coordinates; k++) values[k] = knots[i * coordinates + k];
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(values);
}

// Writes a single row. Reason and Status are bound directly to the state's own fields, so those
// must stay valid until the table is closed.
void convergenceStatus(TvlProcState* s) {
  const TvlMatrixCache* g = s->matrixCache;
  const bool withG = g && g->gBlockCount > 0;
  int32_t pdG = withG && g->gPositive ? 1 : 0;
  char empty[1] = {' '};
  char* reason = s->convergenceReason ? s->convergenceReason : empty;
  const int32_t length = s->convergenceReason ? std::max(1, s->convergenceReasonLength) : 1;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 437, "ConvergenceStatus", 0);
  tvltas(b, length, reason, 439, "Reason");
  tvltai(b, &s->convergenceStatus, 438, "Status");
  // The pdG column exists only when there are G blocks, so its absence differs from a 0, which
  // means gPositive is not set.
  if (withG) tvltai(b, &pdG, 440, "pdG");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.ConvergenceStatus");
  tvltput(b);
  tvltcls(b);
}

// Code 9: the Hessian of the fixed effects without random effects, else
// that of the covariance parameters.
void hessian(TvlProcState* s) {
  if (s->method == TVL_METHOD_NONE) PrintHessian(s, s->distCode == 14 ? 0 : 1);
  else PrintAsyCov(s, 9);
}

}  // namespace

// Returns 0 whether a table was written, the code was unknown, or the printer found nothing to
// show, so the result does not tell callers which happened.
extern "C" int32_t tvloutm(TvlProcState* s, int32_t code) {
  if (code < 0 || code > 48) return 0;
  // Must come before the dispatch, since it prepares name measurements for the tables; it is
  // skipped once namesMeasured is set or when there is no model.
  if (!s->namesMeasured && s->levelizer.model) tvlnamx(s);
  switch (code) {
    case 0: PrintModelInfo(s); break;
    case 1: classLevels(s); break;
    case 2: PrintNObs(s); break;
    case 3: responseProfile(s); break;
    case 4: dimensions(s); break;
    case 5: PrintParmEst(s, 0); break;
    // The code is passed on because these four tables share one printer, which needs it to tell
    // them apart.
    case 6: case 7: case 8: case 48: PrintCovB(s, code); break;
    case 9: hessian(s); break;
    case 10: PrintStdCoef(s); break;
    case 12: PrintFitStats(s); break;
    case 13: PrintCovParms(s, 1); break;
    case 14: case 15: PrintAsyCov(s, code); break;
    case 16: PrintOptInfo(s); break;
    case 17: PrintSolutionR(s); break;
    case 28: case 29: case 30: case 31: case 32: PrintG(s, code); break;
    case 33: kdTree(s); break;
    case 34: knotInfo(s); break;
    case 36: convergenceStatus(s); break;
    case 37: PrintCovParms(s, 0); break;
    case 38: PrintOddsRatios(s); break;
    case 40: case 41: case 42: case 43: case 44: PrintV(s, code); break;
    case 45: PrintLapHessian(s); break;
    case 46: PrintCFitStats(s); break;
    case 47: PrintCovBDiag(s); break;
    default: break;  // 11, 18 to 27, 35 and 39: none here
  }
  return 0;
}
