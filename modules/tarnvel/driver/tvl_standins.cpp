// Stand-ins of the stages that later work builds, with their final
// signatures. The first one a step reaches logs that its stage is not
// available, raises the return code to 1012 and returns 1, so every BY group
// is levelized and prints its model tables and the step ends as an error.
// tvloutm answers the model-information, class-level, NObs, response-profile
// and dimension tables (codes 0 to 4); its other codes print nothing yet.
#include <algorithm>
#include <cstring>

#include "covariance/tvl_rgv.h"
#include "data/tvl_data_records.h"
#include "data/tvl_subject_index.h"
#include "driver/tvl_driver.h"
#include "driver/tvl_stages.h"
#include "parse/tvl_records.h"
#include "parse/tvl_step.h"
#include "parse/tvlprs.h"
#include "levels/tvl_levels.h"
#include "output/tvl_builder_setup.h"
#include "output/tvl_table_builder.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

// The optimizer side of the fit without random effects, reached through the
// stage table (their own declarations come with the optimizer's stage).
extern "C" {
int32_t tvloptr(TvlProcState* state, int32_t method, int32_t flag);
int32_t tvlcpt(TvlProcState* state, int32_t kind);
int32_t tvlcovp(TvlProcState* state);
int32_t tvldf(TvlProcState* state);
int32_t tvltest(TvlProcState* state);
}

namespace {

const int32_t kCatalog = 839;

int32_t nextGroup(TvlProcState* s) { return s->inputData ? xbynext(s->inputData) : 0; }

const TvlStages kDefault = {tvlprs,  nextGroup, tvllev, tvldata, tvlmem,  tvltarn, tvlnrv, tvllini, tvlcone,
                            tvllsm,  tvllsme,   tvloutd, tvlsubg, tvlo,   tvlgrph, tvlcovt, tvloptr, tvlcpt,
                            tvlcovp, tvldf,     tvltest};

// A text buffer that never writes past its size.
struct Text {
  char* buffer;
  int32_t size;
  int32_t length;
  void clear() {
    length = 0;
    std::memset(buffer, ' ', (size_t)size);
  }
  void add(const char* text, int64_t n) {
    if (!text || n <= 0) return;
    n = std::min<int64_t>(n, size - length);
    std::memcpy(buffer + length, text, (size_t)n);
    length += (int32_t)n;
  }
  void add(const char* text) { add(text, text ? (int64_t)std::strlen(text) : 0); }
  void message(int32_t number) {
    char local[256];
    const int64_t n = xpmstr(local, sizeof local, kCatalog, number);
    add(local, std::min<int64_t>(n < 0 ? 0 : n, (int64_t)sizeof local));
  }
};

void* stepAlloc(TvlProcState* s, int64_t size) {
  void* p = vmalcp_handler(qorGcb()->sessionPool, size > 0 ? size : 1, 0x3006);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return p;
}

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
  const int32_t n = sym ? cmpsymc(c, sym, text, sizeof text) : 0;
  t->add(text, n);
}

void addVariable(TvlProcState* s, Text* t, int32_t number) {
  QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  if (s->inputData && number > 0 && xvname(s->inputData, number, &d) == 0 && d.name) t->add(d.name, d.nameLength);
  // A variable the programming statements compute.
  if (const CmpSymbol* sym = cmpsymk(number, static_cast<CmpContext*>(s->compilerContext)))
    t->add(sym->name, sym->length);
}

int32_t distributionMessage(const TvlProcState* s) {
  if (s->distCode == 15) return 108;
  if (s->distCode == 14) return s->cumulative ? 109 : 110;
  return 110 + s->distCode;
}

int32_t linkMessage(const TvlProcState* s) {
  if (s->distCode == 14 && !s->cumulative) return 150;
  return 131 + s->linkCode;
}

bool linearModel(const TvlProcState* s) {
  return (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 &&
         !(s->userProgramFlags && s->userProgramFlags->assignsVariance);
}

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
      if ((s->distCode == 1 || s->distCode == 11) && s->reml) return 401;
      return s->distCode == 17 ? 408 : 400;
  }
}

// Row k of ModelInfo; false when the row is not shown.
bool modelInfoRow(TvlProcState* s, int k, Text* label, Text* value) {
  label->clear();
  value->clear();
  int32_t id = 0;
  switch (k) {
    case 0: {
      id = 183;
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
      value->message(distributionMessage(s));
      break;
    case 4:
      id = 193;
      if (s->linkCode == 16) addDefinition(s, value, "_MU_");
      else value->message(linkMessage(s));
      break;
    case 14:
      if (!s->userProgramFlags || !s->userProgramFlags->assignsVariance) return false;
      id = 198;
      addDefinition(s, value, "_VARIANCE_");
      break;
    case 5: {
      if (s->linkCode != 9) return false;
      id = 196;
      char power[32];
      const int64_t n = xpsstr(power, sizeof power, "%-8g", s->linkPower);
      value->add(power, wzstrip(power, (int32_t)std::min<int64_t>(n, (int64_t)sizeof power)));
      break;
    }
    case 6:
      if (!s->haveWeight) return false;
      id = 185;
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
      value->message(211 + std::max(0, s->ddfMethod));
      break;
    case 13:
      if (s->ddfMethod <= 4 && !s->empirical) return false;
      id = 177;
      if (s->ddfMethod == 5) value->message(216);
      else if (s->ddfMethod == 6) value->message(217);
      else value->message(442 + std::max(0, s->empiricalType));
      break;
    default:
      return false;
  }
  label->message(id);
  return true;
}

const int kModelInfoRows = 15;
// The rows in the order shown: the variance function of the programming
// statements follows the link.
const int kModelInfoOrder[kModelInfoRows] = {0, 1, 2, 3, 4, 14, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// The stripped level texts of a CLASS variable joined by blanks; its length,
// or -1 when the texts are longer than 32767 characters.
int64_t levelTextsLength(const LevelizeClassVar* v) {
  int64_t total = 0;
  for (int32_t i = 0; i < v->levelCount; i++) total += wzstrip(v->levelTexts[i], v->formatWidth) + 1;
  return total > 32767 ? -1 : total;
}

void classLevels(TvlProcState* s) {
  const LevelizeModel* m = s->levelizer.model;
  if (!m) return;
  int32_t n = m->classCount;
  // A levelled response that is no CLASS variable is not listed when the
  // model holds it as its last classification variable.
  if (s->levelledResponse && n > 0 && (!s->response || !s->response->classVar)) {
    const QorVarDesc* last = m->classVars[n - 1].hostVar;
    if (last && s->responseInfo && last->number == s->responseInfo->variable) n--;
  }
  if (n <= 0) return;
  int32_t nameWidth = 1, valuesWidth = 1;
  bool* hidden = static_cast<bool*>(stepAlloc(s, n));
  for (int32_t j = 0; j < n; j++) {
    const LevelizeClassVar* v = &m->classVars[j];
    const int32_t nameLength = v->hostVar ? v->hostVar->nameLength : 0;
    nameWidth = std::max(nameWidth, nameLength);
    const int64_t total = levelTextsLength(v);
    hidden[j] = v->levelCount >= s->noclprintValue || total < 0;
    if (hidden[j]) {
      xpmlog(kCatalog, 174, nameLength, v->hostVar ? v->hostVar->name : "");
      valuesWidth = std::max(valuesWidth, 11);
    } else {
      valuesWidth = std::max<int32_t>(valuesWidth, (int32_t)total);
    }
  }
  char* name = static_cast<char*>(stepAlloc(s, nameWidth));
  char* values = static_cast<char*>(stepAlloc(s, valuesWidth));
  double levels = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 170, "ClassLevels", 0);
  tvltas(b, nameWidth, name, 171, "Class");
  tvltad(b, &levels, 172, "Levels");
  tvltas(b, valuesWidth, values, 173, "Values");
  tvltsvi(b, "wdth", std::min(valuesWidth, 45));
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.ClassLevels");
  for (int32_t j = 0; j < n; j++) {
    const LevelizeClassVar* v = &m->classVars[j];
    Text t{name, nameWidth, 0};
    t.clear();
    if (v->hostVar) t.add(v->hostVar->name, v->hostVar->nameLength);
    levels = v->levelCount;
    Text list{values, valuesWidth, 0};
    list.clear();
    if (hidden[j]) {
      list.add("not printed");
    } else {
      for (int32_t i = 0; i < v->levelCount; i++) {
        if (i) list.add(" ");
        list.add(v->levelTexts[i], wzstrip(v->levelTexts[i], v->formatWidth));
      }
    }
    tvltput(b);
  }
  tvltcls(b);
  vmfree_handler(qorGcb()->sessionPool, hidden, -1, 4);
}

// The length of the longest of n catalog texts (at least 1).
int32_t widestMessage(const int32_t* ids, int32_t n) {
  char probe[256];
  int32_t width = 1;
  for (int32_t k = 0; k < n; k++)
    width = std::max<int32_t>(width, (int32_t)std::min<int64_t>(xpmstr(probe, sizeof probe, kCatalog, ids[k]), 255));
  return width;
}

// Whether the NObs detail row of exclusion reason i is shown.
bool exclusionShown(const TvlProcState* s, int32_t i) {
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
    case 14: return (c == 3 && !s->eventsTrials) || c == 12 || c == 15;
    case 15: return c == 5 || c == 6 || c == 11 || c == 12 || c == 13;
    case 16: return c == 2 || c == 4 || c == 7 || c == 8 || c == 9 || c == 14 || c == 15 || (c == 3 && s->eventsTrials);
    case 19: return s->exclusionCounts->count[19] != 0;
    default: return false;
  }
}

// The text of response level i (stripped) and the response's text width.
int32_t responseLevelText(const TvlProcState* s, int32_t i, const char** text) {
  const TvlResponseDesc* r = s->response;
  if (r->classVar) {
    *text = r->classVar->levelTexts[i];
    return wzstrip(r->classVar->levelTexts[i], r->classVar->formatWidth);
  }
  *text = r->ownLevels->texts[i];
  return wzstrip(r->ownLevels->texts[i], r->ownLevels->textWidth);
}

void responseProfile(TvlProcState* s) {
  const TvlResponseDesc* r = s->response;
  if (!r || !r->levelValues || (s->distCode != 4 && s->distCode != 14)) return;
  if (!r->classVar && !r->ownLevels) return;
  const TvlResponseInfo* info = s->responseInfo;
  const int32_t width = std::max<int32_t>(1, r->classVar ? r->classVar->formatWidth : r->ownLevels->textWidth);
  char* value = static_cast<char*>(stepAlloc(s, width));
  int32_t ordered = 0;
  double count = 0;
  char name[64];
  const int32_t nameLength = info ? info->nameLength : 0;
  std::memcpy(name, info ? info->name : "", (size_t)nameLength);
  name[nameLength] = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 210, "ResponseProfile", 0);
  tvltai(b, &ordered, 0, "OrderedValue");
  tvltasg(b, width, value, name, nameLength, name, "_Var");
  tvltad(b, &count, 0, "Count");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.ResponseProfile");
  Text t{value, width, 0};
  for (int32_t i = 0; i < r->levelCount; i++) {
    ordered = i + 1;
    const char* text = nullptr;
    const int32_t n = responseLevelText(s, i, &text);
    t.clear();
    t.add(text, n);
    count = r->levelValues[i];
    tvltput(b);
  }
  // The footnote: the modelled event, or the reference category.
  int32_t reference = 0;
  if (s->distCode == 4) reference = r->orderFlag ? 1 : 0;
  else if (r->classVar && r->classVar->refLevel >= 0) reference = r->classVar->refLevel;
  else reference = r->levelCount - 1;
  const char* refText = "";
  const int32_t refLength = r->levelCount > 0 ? responseLevelText(s, reference, &refText) : 0;
  const int32_t footnote = s->distCode == 4 ? 73 : s->cumulative ? 74 : 75;
  char text[512];
  int64_t length = 0;
  if (footnote == 74) length = xpmstr(text, sizeof text, kCatalog, footnote, nameLength, name);
  else length = xpmstr(text, sizeof text, kCatalog, footnote, nameLength, name, refLength, refText);
  length = std::max<int64_t>(0, std::min<int64_t>(length, (int64_t)sizeof text - 1));
  tvltds(b, "Footnote", text, length);
  tvltcls(b);
  if (footnote != 75) xpslog("%3z%*s", (int32_t)length, text);
  else xpmlog(kCatalog, info && info->descending ? 76 : 77, nameLength, name, refLength, refText);
}

void dimensions(TvlProcState* s) {
  struct Row {
    int32_t label;
    int64_t value;
  };
  Row rows[6];
  int32_t count = 0;
  const TvlDistTable* t = s->distTable;
  const int32_t scaleFlag = t && t->count > 0 ? t->summaries[0].scaleFlag : 0;
  const bool random = s->gSideModel || s->rSideModel || s->subjectModel;
  if (!random) {
    if (scaleFlag) rows[count++] = {222, scaleFlag};
  } else {
    if (s->gSideStatementCount) rows[count++] = {230, s->covParmCount};
    if (scaleFlag) rows[count++] = {231, scaleFlag};
  }
  rows[count++] = {223, s->xColumns};
  const bool perSubject = s->subjectIndex && s->subjectIndex->primary >= 0;
  rows[count++] = {perSubject ? 225 : 224, s->q};
  rows[count++] = {226, s->subjectCount};
  rows[count++] = {227, s->maxSubjectSize};
  const int32_t shown[] = {221, 222, 230, 231, 223, 224, 225, 226, 227};
  const int32_t width = widestMessage(shown, 9);
  char* descr = static_cast<char*>(stepAlloc(s, width));
  int64_t value = 0;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 220, "Dimensions", 0);
  tvltas(b, width, descr, 181, "Descr");
  tvltal(b, &value, 182, "Value");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Dimensions");
  Text d{descr, width, 0};
  for (int32_t r = 0; r < count; r++) {
    d.clear();
    d.message(rows[r].label);
    value = rows[r].value;
    tvltput(b);
  }
  tvltcls(b);
}

}  // namespace

TvlStages tvlStages = kDefault;
const TvlStages& tvlDefaultStages() { return kDefault; }

int32_t tvlStageNotAvailable(TvlProcState* s, const char* stage) {
  if (!s->stageMissingLogged) xpmlog(1, 200, stage);
  s->stageMissingLogged = 1;
  tvlRaise(s, QOR_RC_ERROR);
  return 1;
}

extern "C" {

int32_t tvloptr(TvlProcState* s, int32_t, int32_t) { return tvlStageNotAvailable(s, "optimizer"); }
int32_t tvlcpt(TvlProcState* s, int32_t) { return tvlStageNotAvailable(s, "objective bookkeeping"); }
int32_t tvlcovp(TvlProcState* s) { return tvlStageNotAvailable(s, "covariance of the estimates"); }
int32_t tvldf(TvlProcState* s) { return tvlStageNotAvailable(s, "degrees of freedom"); }
int32_t tvltest(TvlProcState* s) { return tvlStageNotAvailable(s, "tests of the fixed effects"); }
int32_t tvlnrv(TvlProcState* s) { return tvlStageNotAvailable(s, "covariance-parameter fit"); }
int32_t tvlcovt(TvlProcState* s) { return tvlStageNotAvailable(s, "covariance tests"); }
void tvldss(TvlProcState* s, int32_t) { tvlStageNotAvailable(s, "scale parameter"); }
int32_t tvllini(TvlProcState* s, TvlInference*) { return tvlStageNotAvailable(s, "inference"); }
int32_t tvlcone(TvlProcState* s) { return tvlStageNotAvailable(s, "CONTRAST and ESTIMATE"); }
int32_t tvllsm(TvlProcState* s) { return tvlStageNotAvailable(s, "LSMEANS"); }
int32_t tvllsme(TvlProcState* s) { return tvlStageNotAvailable(s, "LSMESTIMATE"); }
int32_t tvlo(TvlProcState* s, int32_t) { return tvlStageNotAvailable(s, "OUTPUT data set"); }
int32_t tvloutd(TvlProcState* s) { return tvlStageNotAvailable(s, "OUTDESIGN data set"); }
int32_t tvlsubg(TvlProcState* s, int32_t, int32_t) { return tvlStageNotAvailable(s, "subject gradients"); }
int32_t tvlgrph(TvlProcState* s) { return tvlStageNotAvailable(s, "residual graphics"); }

int32_t FindCharacter(const char* text, int32_t length) {
  for (int32_t i = 0; i < length; i++)
    if (text[i] == '=') return i + 1 < length && text[i + 1] == ' ' ? i + 2 : i + 1;
  return length;
}

void PrintModelInfo(TvlProcState* s) {
  // Widths first: the longest label and value of the rows shown.
  char probeLabel[256], probeValue[512];
  Text label{probeLabel, sizeof probeLabel, 0}, value{probeValue, sizeof probeValue, 0};
  int32_t left = 1, right = 1;
  for (int k : kModelInfoOrder)
    if (modelInfoRow(s, k, &label, &value)) {
      left = std::max(left, label.length);
      right = std::max(right, value.length);
    }
  char* descr = static_cast<char*>(stepAlloc(s, left));
  char* val = static_cast<char*>(stepAlloc(s, right));
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 176, "ModelInfo", 0);
  tvltas(b, left, descr, 181, "Descr");
  tvltas(b, right, val, 182, "Value");
  tvltsvi(b, "leftwidth", std::min(left, 40));
  tvltsvi(b, "rightwidth", std::min(right, 40));
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.ModelInfo");
  Text rowLabel{descr, left, 0}, rowValue{val, right, 0};
  for (int k : kModelInfoOrder)
    if (modelInfoRow(s, k, &rowLabel, &rowValue)) tvltput(b);
  tvltcls(b);
}

void PrintNObs(TvlProcState* s) {
  struct Row {
    int32_t label;
    double n;
  };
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
  if (s->nobsDetail && s->exclusionCounts)
    for (int32_t i = 0; i < TVL_EXCLUSION_REASONS; i++)
      if (exclusionShown(s, i)) rows[count++] = {940 + i, (double)s->exclusionCounts->count[i]};
  int32_t labels[6 + TVL_EXCLUSION_REASONS];
  for (int32_t r = 0; r < count; r++) labels[r] = rows[r].label;
  const int32_t width = widestMessage(labels, count);
  char* label = static_cast<char*>(stepAlloc(s, width));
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
}

int32_t tvloutm(TvlProcState* s, int32_t code) {
  if (code == 0) PrintModelInfo(s);
  else if (code == 1) classLevels(s);
  else if (code == 2) PrintNObs(s);
  else if (code == 3) responseProfile(s);
  else if (code == 4) dimensions(s);
  return 0;
}

}  // extern "C"
