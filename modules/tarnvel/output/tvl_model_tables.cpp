// The model-information, observation-count and optimization-information
// tables: labelled rows whose labels and most values are catalog texts.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/tvl_data_records.h"
#include "state/tvl_stages.h"
#include "laplace/tvl_laplace.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "state/tvl_fit_statistics.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

const int32_t kCatalog = 839;
using Text = TvlText;

// A null symbol adds nothing, so callers need not test for one.
void addSymbolName(Text* t, const void* symbol) {
  const CmpSymbol* sym = static_cast<const CmpSymbol*>(symbol);
  if (sym) t->add(sym->name, sym->length);
}

// The response (the events variable of events/trials) as the parser read it.
void addResponse(TvlProcState* s, Text* t) {
  if (s->responseInfo && s->responseInfo->nameLength > 0) t->add(s->responseInfo->name, s->responseInfo->nameLength);
  else addSymbolName(t, s->symResponse);
}

// The right-hand side of the program's assignment to a built-in symbol.
void addDefinition(TvlProcState* s, Text* t, const char* name) {
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  CmpSymbol* sym = c ? cmpsyms(name, -1, c) : nullptr;
  char text[512];
  // When the symbol is not found the length is 0, and the unset text buffer is not read.
  const int32_t n = sym ? cmpsymc(c, sym, text, sizeof text) : 0;
  t->add(text, n);
}

// Looks the number up in the input data set and among the symbols of the programming statements.
// If neither knows it, the value stays empty but the row is still shown.
void addVariable(TvlProcState* s, Text* t, int32_t number) {
  QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  if (s->inputData && number > 0 && xvname(s->inputData, number, &d) == 0 && d.name) t->add(d.name, d.nameLength);
  // A variable the programming statements compute.
  if (const CmpSymbol* sym = cmpsymk(number, static_cast<CmpContext*>(s->compilerContext)))
    t->add(sym->name, sym->length);
}

// Codes map to consecutive messages, so 1 gives 111 and 10 gives 120. Codes 14 and 15 are taken
// out first, and 14 depends on whether the model is cumulative.
int32_t distributionMessage(const TvlProcState* s) {
  if (s->distCode == 15) return 108;
  if (s->distCode == 14) return s->cumulative ? 109 : 110;
  return 110 + s->distCode;
}

// Distribution code 14 without the cumulative form has a message of its own, whatever the link
// code; otherwise link code 1 gives 132.
int32_t linkMessage(const TvlProcState* s) {
  if (s->distCode == 14 && !s->cumulative) return 150;
  return 131 + s->linkCode;
}

bool linearModel(const TvlProcState* s) {
  return (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 &&
         !(s->userProgramFlags && s->userProgramFlags->assignsVariance);
}

// Picks the estimation technique text. For the PL method a linear model is named by its REML
// setting, and other models by the pseudo-likelihood variant counted from 403.
int32_t techniqueMessage(const TvlProcState* s) {
  switch (s->method) {
    case TVL_METHOD_LAPLACE:
    case TVL_METHOD_QUAD:
      return 400;
    case TVL_METHOD_PL:
      if (linearModel(s)) return s->reml ? 401 : 400;
      return 403 + s->pseudoLikeVariant;
    case TVL_METHOD_COMPOSITE:
      return 409;
    default:
      // Without a fit method, REML matters only for distribution codes 1 and 11. This test looks
      // neither at the link nor at an assigned variance, unlike linearModel.
      if ((s->distCode == 1 || s->distCode == 11) && s->reml) return 401;
      return s->distCode == 17 ? 408 : 400;
  }
}

// The FIROEEQ and MBN estimators name their settings (the catalog texts
// take them as arguments).
void empiricalWithSettings(const TvlProcState* s, Text* value) {
  char local[512];
  int64_t n;
  if (s->empiricalType == 4) {
    n = xpmstr(local, sizeof local, 839, 446, s->firoeeq);
  } else {
    const TvlMbnRequest* mbn = static_cast<const TvlMbnRequest*>(s->mbnSettings);
    char settings[96];
    // Both formats take the same two numbers; the sample factor only adds "df," in front. Without
    // a settings record the numbers are 1 and 2, shown as "r=1     ,d=2     " because %-6g pads to
    // six characters.
    xpsstr(settings, sizeof settings, mbn && mbn->sampleFactor ? "df,r=%-6g,d=%-6g" : "r=%-6g,d=%-6g",
           mbn ? mbn->phiFloor : 1.0, mbn ? mbn->deltaBound : 2.0);
    n = xpmstr(local, sizeof local, 839, 447, settings);
  }
  // A failed format counts as length 0, and a longer text is cut to what the local buffer holds.
  value->add(local, std::min<int64_t>(n < 0 ? 0 : n, (int64_t)sizeof local - 1));
}

// Row k of ModelInfo; false when the row is not shown.
bool modelInfoRow(TvlProcState* s, int k, Text* label, Text* value) {
  // Both texts are cleared before any return, so a skipped row leaves nothing behind for the next
  // one. PrintModelInfo calls this twice per row, to measure and to print, so it must give the
  // same result both times.
  label->clear();
  value->clear();
  int32_t id = 0;
  switch (k) {
    case 0: {
      id = 183;
      // The library name is an eight-character field without a terminating zero, so it is handled
      // by length. If either query fails the value stays empty, but the row is shown.
      char library[8];
      QorInfoText member = {nullptr, 0};
      if (s->inputData && xoinfo(s->inputData, QOR_INFO_LIBRARY, library) == 0 &&
          xoinfo(s->inputData, QOR_INFO_MEMBER_TEXT, &member) == 0) {
        const int32_t n = wzstrip(library, 8);
        value->add(library, n);
        if (n > 0) value->add(".");
        value->add(member.text, member.length);
      }
      break;
    }
    case 1:
      // For events/trials the same variable is labelled as the events, and the next row names the
      // trials.
      id = s->eventsTrials ? 178 : 184;
      addResponse(s, value);
      break;
    case 2:
      if (!s->eventsTrials) return false;
      id = 179;
      if (s->responseInfo) addVariable(s, value, s->responseInfo->trialsVariable);
      break;
    case 3:
      id = 192;
      if (s->distCode == 10) {
        // The t distribution's text carries its degrees of freedom.
        char text[64];
        const int64_t n = xpmstr(text, sizeof text, 839, distributionMessage(s), s->tDf);
        value->add(text, std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof text - 1)));
      } else {
        value->message(distributionMessage(s));
      }
      break;
    case 4:
      id = 193;
      // Link code 16 is a link defined by the program, so the value shows the expression assigned
      // to _MU_ instead of a catalog text.
      if (s->linkCode == 16) addDefinition(s, value, "_MU_");
      else value->message(linkMessage(s));
      break;
    case 14: {
      // An assigned variance takes precedence over the variance function flag and shows its own
      // expression; with neither the row is skipped.
      const bool programmed = s->userProgramFlags && s->userProgramFlags->assignsVariance;
      if (!programmed && !s->varianceFunction) return false;
      id = 198;
      if (programmed) addDefinition(s, value, "_VARIANCE_");
      else value->message(199);
      break;
    }
    case 5: {
      if (s->linkCode != 9) return false;
      id = 196;
      char power[32];
      const int64_t n = xpsstr(power, sizeof power, "%-8g", s->linkPower);
      // The %-8g format pads short numbers, so 0.5 is written with five blanks after it; the
      // length returned by wzstrip decides what is added.
      value->add(power, wzstrip(power, (int32_t)std::min<int64_t>(n, (int64_t)sizeof power)));
      break;
    }
    case 6:
      if (!s->haveWeight) return false;
      id = 185;
      // The statement item holds the variable's number, which addVariable turns into a name.
      addVariable(s, value, (int32_t)tvlItem(s->procStatement, TVL_P_WEIGHT, 0));
      break;
    case 7:
      if (!s->haveFreq) return false;
      id = 186;
      addVariable(s, value, (int32_t)tvlItem(s->procStatement, TVL_P_FREQ, 0));
      break;
    case 8:
      if (!s->haveOffset) return false;
      id = 191;
      addVariable(s, value, (int32_t)tvlItem(s->modelStatement, TVL_M_OFFSET, 0));
      break;
    case 9: {
      // Shows the name of the first subject effect. Without one the row changes to label 188 with
      // a fixed text, or is skipped for distribution code 14.
      const LevelizeModel* sub = s->subjectModel;
      if (sub && sub->effectCount > 0 && sub->effects[0].name) {
        id = 187;
        value->add(sub->effects[0].name);
      } else {
        if (s->distCode == 14) return false;
        id = 188;
        value->message(197);
      }
      break;
    }
    case 10:
      id = 190;
      value->message(techniqueMessage(s));
      break;
    case 11:
      if (s->method != TVL_METHOD_LAPLACE && s->method != TVL_METHOD_QUAD) return false;
      id = 194;
      value->message(s->method == TVL_METHOD_LAPLACE ? 403 : 411);
      break;
    case 12:
      id = 180;
      // The method codes follow the messages from 211 on; a negative code is treated as 0.
      value->message(211 + std::max(0, s->ddfMethod));
      break;
    case 13:
      // Shown for degrees-of-freedom methods above 4 or for an empirical estimator. Methods 5 and
      // 6 are tested first and hide the name of an empirical estimator.
      if (s->ddfMethod <= 4 && !s->empirical) return false;
      id = 177;
      if (s->ddfMethod == 5) value->message(216);
      else if (s->ddfMethod == 6) value->message(217);
      else if (s->empiricalType == 4 || s->empiricalType == 5) empiricalWithSettings(s, value);
      else value->message(442 + std::max(0, s->empiricalType));
      break;
    default:
      return false;
  }
  label->message(id);
  return true;
}

// This count must match the order list below and the cases of modelInfoRow; a case not listed
// there is never printed.
const int kModelInfoRows = 15;
// The rows in the order shown: the variance function follows the link and
// its power.
const int kModelInfoOrder[kModelInfoRows] = {0, 1, 2, 3, 4, 5, 14, 6, 7, 8, 9, 10, 11, 12, 13};

// Whether the NObs detail row of exclusion reason i is shown.
bool exclusionShown(const TvlProcState* s, int32_t i) {
  // Reasons tied to a feature of the model are listed only when that feature is in use, and those
  // tied to response values only for the distributions concerned. Reasons without a case, such as
  // 12, are not shown.
  const int32_t c = s->distCode;
  switch (i) {
    case 0: case 1: return true;
    case 2: return s->gSideModel || s->rSideModel;
    case 3: return s->subjectModel != nullptr;
    case 4: return s->groupModel != nullptr;
    case 5: case 6: return s->haveWeight != 0;
    case 7: case 8: return s->haveFreq != 0;
    case 9: case 10: case 13: return s->eventsTrials != 0;
    case 11: return s->haveOffset != 0;
    // Code 3, the binomial, falls here with a single response variable and under reason 16 with
    // events/trials, so it never shows both.
    case 14: return (c == 3 && !s->eventsTrials) || c == 12 || c == 15;
    case 15: return c == 5 || c == 6 || c == 11 || c == 12 || c == 13;
    case 16: return c == 2 || c == 4 || c == 7 || c == 8 || c == 9 || c == 14 || c == 15 || (c == 3 && s->eventsTrials);
    // Reads the counts, so the caller must have checked that exclusionCounts is set, as PrintNObs
    // does. This row alone depends on its own count.
    case 19: return s->exclusionCounts->count[19] != 0;
    default: return false;
  }
}

}  // namespace

namespace {

// The optimization about to run as OptInfo lists it, when the fit steps
// left no record of their own: the optimizer's parameter block and
// technique, the PARMS statement's bounds and held values, and the method.
// The user bounds are copied into the table pool (freed with the step).
const TvlOptInfo* optInfoOfTheRun(TvlProcState* s, TvlOptInfo* o) {
  // Without parameters there is nothing to optimize, and the null result makes PrintOptInfo print
  // no table.
  const TvlParmBlock* pb = s->parmBlock;
  if (!pb || pb->parmCount <= 0) return nullptr;
  o->technique = s->nloBridge ? s->nloBridge->technique : s->technique;
  // These two bounds point into the parameter block and stay owned by it; only the user bounds
  // copied below belong to the caller.
  o->parmCount = pb->parmCount;
  o->lower = pb->lower;
  o->upper = pb->upper;
  ParsedStatement* p = nullptr;
  if (tvlfst("PARMS", &p) > 0 && p) {
    const int32_t nl = tvlCount(p, TVL_PA_LOWERB), nu = tvlCount(p, TVL_PA_UPPERB);
    // An empty list leaves its pointer null, and the count set below is then 0 as well, so pointer
    // and count agree.
    double* lower = nl > 0 ? static_cast<double*>(tvlTableAlloc(s, 8 * (int64_t)nl)) : nullptr;
    double* upper = nu > 0 ? static_cast<double*>(tvlTableAlloc(s, 8 * (int64_t)nu)) : nullptr;
    for (int32_t i = 0; lower && i < nl; i++) lower[i] = tvlItem(p, TVL_PA_LOWERB, i);
    for (int32_t i = 0; upper && i < nu; i++) upper[i] = tvlItem(p, TVL_PA_UPPERB, i);
    o->userLower = lower;
    o->userUpper = upper;
    o->userLowerCount = lower ? nl : 0;
    o->userUpperCount = upper ? nu : 0;
  }
  // Brings in the row of fixed parameters even when no pair of bounds coincides.
  o->fixedFlag = s->holdCount > 0 ? 1 : 0;
  // The Laplace and quadrature methods optimize the fixed effects with the
  // covariance parameters.
  o->jointParameters = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD ? 1 : 0;
  o->profileMode = s->scaleHandling;
  // Without the initial fit of the fixed effects the start comes from the data.
  o->startFromData = s->noInitialFit ? 1 : 0;
  // The points in use: the adaptive choice (a request of 0) is made before
  // the table is printed.
  const TvlQuadRecord* quad = s->likeControl ? s->likeControl->quad : nullptr;
  const QuadPoints* chosen = s->lapWork ? s->lapWork->quad : nullptr;
  // The points chosen for the run win when positive, then the requested number, and 0 when there
  // is no quadrature record.
  o->quadPoints = chosen && chosen->points > 0 ? chosen->points : quad ? quad->points : 0;
  return o;
}

}  // namespace

extern "C" {

// Returns the position just after the first '=' and one blank behind it, or length when there is
// none: "Link = Log" gives 7 and "a=b" gives 2.
int32_t FindCharacter(const char* text, int32_t length) {
  for (int32_t i = 0; i < length; i++)
    if (text[i] == '=') return i + 1 < length && text[i + 1] == ' ' ? i + 2 : i + 1;
  return length;
}

// Runs over the rows twice: once into probe buffers to find the widths, then into the column
// buffers themselves, printing each row.
void PrintModelInfo(TvlProcState* s) {
  // Widths first: the longest label and value of the rows shown.
  char probeLabel[256], probeValue[512];
  Text label{probeLabel, sizeof probeLabel, 0}, value{probeValue, sizeof probeValue, 0};
  // Starting from 1 keeps the buffers and columns from having zero width when the texts are empty.
  int32_t left = 1, right = 1;
  for (int k : kModelInfoOrder)
    if (modelInfoRow(s, k, &label, &value)) {
      left = std::max(left, label.length);
      right = std::max(right, value.length);
    }
  char* descr = static_cast<char*>(tvlTableAlloc(s, left));
  char* val = static_cast<char*>(tvlTableAlloc(s, right));
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 176, "ModelInfo", 0);
  tvltas(b, left, descr, 181, "Descr");
  tvltas(b, right, val, 182, "Value");
  // The style gets widths of at most 40, while the columns keep their full width.
  tvltsvi(b, "leftwidth", std::min(left, 40));
  tvltsvi(b, "rightwidth", std::min(right, 40));
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.ModelInfo");
  // These wrap the buffers bound to the columns, so filling a row's texts is all that tvltput
  // needs.
  Text rowLabel{descr, left, 0}, rowValue{val, right, 0};
  for (int k : kModelInfoOrder)
    if (modelInfoRow(s, k, &rowLabel, &rowValue)) tvltput(b);
  tvltcls(b);
  tvlTableFree(val);
  tvlTableFree(descr);
}

// Lists observations read and used, then the frequency sums, the events and trials totals and the
// exclusion reasons where they apply. The rows are collected first because the label width depends
// on which of them appear.
void PrintNObs(TvlProcState* s) {
  struct Row {
    int32_t label;
    double n;
  };
  // Six rows are the most the counts and sums can give, and each exclusion reason adds at most
  // one.
  Row rows[6 + TVL_EXCLUSION_REASONS];
  int32_t count = 0;
  rows[count++] = {203, (double)s->nObsRead};
  rows[count++] = {204, (double)s->nObsUsed};
  if (s->haveFreq) {
    rows[count++] = {205, s->freqSumRead};
    rows[count++] = {206, s->usedFreqSum};
  }
  if (s->eventsTrials) {
    rows[count++] = {207, s->eventsTotal};
    rows[count++] = {208, s->trialsTotal};
  }
  // The labels follow the reasons from message 940 on, so reason 5 is labelled by 945.
  if (s->nobsDetail && s->exclusionCounts)
    for (int32_t i = 0; i < TVL_EXCLUSION_REASONS; i++)
      if (exclusionShown(s, i)) rows[count++] = {940 + i, (double)s->exclusionCounts->count[i]};
  int32_t labels[6 + TVL_EXCLUSION_REASONS];
  for (int32_t r = 0; r < count; r++) labels[r] = rows[r].label;
  const int32_t width = tvlWidestMessage(labels, count, s->scratchLength);
  char* label = static_cast<char*>(tvlTableAlloc(s, width));
  // Only n changes between rows. The other four are bound once and repeat the same totals in every
  // row.
  double n = 0, used = (double)s->nObsUsed, read = (double)s->nObsRead, freqUsed = s->usedFreqSum,
         freqRead = s->freqSumRead;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, -200, "NObs", 0);
  tvltas(b, width, label, 201, "Label");
  tvltad(b, &n, 202, "N");
  tvltad(b, &used, 204, "NobsUsed");
  tvltad(b, &read, 203, "NobsRead");
  tvltad(b, &freqUsed, 206, "SumFreqsUsed");
  tvltad(b, &freqRead, 205, "SumFreqsRead");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.NObs");
  Text t{label, width, 0};
  for (int32_t r = 0; r < count; r++) {
    t.clear();
    t.message(rows[r].label);
    n = rows[r].n;
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(label);
}


// Counts the bounds, builds the list of rows, measures it and prints it. A record left by the fit
// steps is used as it stands; otherwise one is made up in run, whose copied bounds are freed at
// the end.
void PrintOptInfo(TvlProcState* s) {
  TvlOptInfo run{};
  const TvlOptInfo* o = s->optInfo ? s->optInfo : optInfoOfTheRun(s, &run);
  if (!o) return;
  // The largest finite double marks an absent bound, so a parameter without bounds runs from -kBig
  // to kBig.
  const double kBig = 1.7976931348623157e+308;
  int32_t fixed = 0, userLower = 0, userUpper = 0, otherLower = 0, otherUpper = 0;
  // A user bound counts when the list reaches that parameter and the entry is not missing; a
  // missing entry skips a parameter.
  auto given = [](const double* a, int32_t n, int32_t i) { return a && i < n && !std::isnan(a[i]); };
  for (int32_t i = 0; i < o->userLowerCount; i++) userLower += given(o->userLower, o->userLowerCount, i);
  for (int32_t i = 0; i < o->userUpperCount; i++) userUpper += given(o->userUpper, o->userUpperCount, i);
  for (int32_t i = 0; i < o->parmCount; i++) {
    const double lo = o->lower ? o->lower[i] : -kBig, hi = o->upper ? o->upper[i] : kBig;
    // Equal finite bounds hold a parameter fixed. It is still counted below: bounds 1 and 1 not
    // given by the user add one fixed, one other lower and one other upper bound, while 0 and kBig
    // add just one other lower bound.
    if (lo > -kBig && lo < kBig && hi > -kBig && hi < kBig && std::fabs(hi - lo) < 1.110223024625157e-16) fixed++;
    if (lo > -kBig && !given(o->userLower, o->userLowerCount, i)) otherLower++;
    if (hi < kBig && !given(o->userUpper, o->userUpperCount, i)) otherUpper++;
  }
  // The rows: a label, and a catalog text (with a count argument when
  // number is set) or a plain count.
  struct Row {
    int32_t label;
    int32_t text;      // 0: the count alone
    int32_t count;
    bool withCount;
  };
  // At most 12 of the 16 rows are filled.
  Row rows[16];
  int32_t n = 0;
  // Technique codes follow the messages from 151 on.
  rows[n++] = {379, 151 + o->technique, 0, false};
  const bool programVariance = s->userProgramFlags && s->userProgramFlags->assignsVariance;
  // With an assigned variance, text 396 is shown without a number; otherwise text 395 takes
  // detailCount as its argument.
  if (o->detail) rows[n++] = {394, programVariance ? 396 : 395, o->detailCount, !programVariance};
  rows[n++] = {o->technique == 1 ? 380 : 381, 0, o->parmCount, true};
  // The user bound rows appear only when there are any, whereas the two rows of other bounds are
  // always listed, even with 0.
  if (fixed || o->fixedFlag) rows[n++] = {385, 0, fixed, true};
  if (userLower) rows[n++] = {386, 0, userLower, true};
  if (userUpper) rows[n++] = {387, 0, userUpper, true};
  rows[n++] = {388, 0, otherLower, true};
  rows[n++] = {389, 0, otherUpper, true};
  if (s->xColumns > 0)
    rows[n++] = {382, s->method == TVL_METHOD_NONE || o->jointParameters ? 384 : 383, 0, false};
  if (o->profileMode == 2) rows[n++] = {393, 383, 0, false};
  if (s->method != TVL_METHOD_NONE) rows[n++] = {390, o->startFromData ? 391 : 392, 0, false};
  if (s->method == TVL_METHOD_QUAD) rows[n++] = {430, 0, o->quadPoints, true};
  // Widths from the texts the rows show.
  int32_t left = 1, right = s->method == TVL_METHOD_QUAD ? 4 : 1;
  char probe[512];
  for (int32_t r = 0; r < n; r++) {
    left = std::max(left, tvlMessageLength(rows[r].label));
    int32_t w = 0;
    if (rows[r].text == 0) w = (int32_t)std::max<int64_t>(0, xpsstr(probe, sizeof probe, "%d", rows[r].count));
    else if (rows[r].withCount) w = tvlMessageLength(rows[r].text) - 2 + (int32_t)std::log10(std::max(1, rows[r].count)) + 1;
    else w = tvlMessageLength(rows[r].text);
    right = std::max(right, w);
  }
  // A scratch length of 0 or less means no limit, so the widths are cut only when it is positive.
  if (s->scratchLength > 0) {
    left = std::min(left, s->scratchLength);
    right = std::min(right, s->scratchLength);
  }
  char* descr = static_cast<char*>(tvlTableAlloc(s, left));
  char* value = static_cast<char*>(tvlTableAlloc(s, right));
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 378, "OptInfo", 0);
  tvltas(b, left, descr, 181, "Descr");
  tvltas(b, right, value, 182, "Value");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.OptInfo");
  Text d{descr, left, 0}, v{value, right, 0};
  for (int32_t r = 0; r < n; r++) {
    d.clear();
    v.clear();
    d.message(rows[r].label);
    // These three cases must match the ones that measured the widths above, or a value could be
    // wider than its column.
    if (rows[r].text == 0) {
      const int64_t k = xpsstr(probe, sizeof probe, "%d", rows[r].count);
      v.add(probe, std::min<int64_t>(std::max<int64_t>(k, 0), (int64_t)sizeof probe - 1));
    } else if (rows[r].withCount) {
      const int64_t k = xpmstr(probe, sizeof probe, kCatalog, rows[r].text, rows[r].count);
      v.add(probe, std::min<int64_t>(std::max<int64_t>(k, 0), (int64_t)sizeof probe - 1));
    } else {
      v.message(rows[r].text);
    }
    tvltput(b);
  }
  tvltcls(b);
  tvlTableFree(value);
  tvlTableFree(descr);
  // Only the bounds copied by optInfoOfTheRun are freed here, and after the table is closed. A
  // record taken from the state keeps its own arrays.
  if (o == &run) {
    tvlTableFree(const_cast<double*>(run.userUpper));
    tvlTableFree(const_cast<double*>(run.userLower));
  }
}

}  // extern "C"
