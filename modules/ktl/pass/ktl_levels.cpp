// The observation pass of a BY group: the model and its levels, the status of
// every observation, the missing-value patterns, and the ClassLevels, NObs and
// DependentInfo tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "pass/ktl_pass.h"
#include "qor/dataset.h"
#include "qor/effects/levelize.h"
#include "qor/effects/model_building.h"
#include "qor/effects/row_ranges.h"
#include "qor/hk_handle.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// What one reading of the BY group keeps between observations.
struct ReadState {
  // Non-null means the group is open and its fields are bound to absorbBuffer; openAbsorb tests
  // this to avoid binding twice.
  QorReadGroup* absorbGroup;
  char* absorbBuffer;
  int32_t absorbWidth;
};
// One instance serves the whole module, so only one reading with ABSORB can be under way.
// zktRangesOpen refuses ranges when there are ABSORB variables, which keeps worker threads away
// from it.
ReadState gRead;

// An absent option and one given as a single value both count as 0, so callers can loop or test
// without looking at the slot themselves.
int32_t listCount(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? o->list.count : 0;
}
const int32_t* listItems(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? static_cast<const int32_t*>(o->items) : nullptr;
}
// Lists arrive either as doubles or as 32-bit integers, and present tells which. The slot is
// dereferenced unchecked, so callers first make sure through listCount that item i exists.
int32_t listInt(const ParsedStatement* s, int slot, int32_t i) {
  const OptionSlot* o = qorStatementSlot(s, slot);
  if (o->present == QOR_LIST_NUMBERS) return (int32_t)static_cast<const double*>(o->items)[i];
  return static_cast<const int32_t*>(o->items)[i];
}

QorVarDesc* describe(QorDataSet* ds, int32_t number) {
  QorVarDesc* d = static_cast<QorVarDesc*>(ktlStepAlloc(sizeof(QorVarDesc)));
  if (xvname(ds, number, d) != 0) xexit(QOR_RC_HOST_CALL, 0);
  return d;
}

std::string nameOf(const QorVarDesc* d) { return std::string(d->name, (size_t)d->nameLength); }

// A numeric variable for a role that needs one (dependent, FREQ, WEIGHT).
LevelizeClassVar* numericVariable(QorDataSet* ds, int32_t number, int32_t count = 1) {
  // Room is made for count entries, but only the first gets a descriptor here.
  LevelizeClassVar* v = static_cast<LevelizeClassVar*>(ktlStepAlloc((int64_t)sizeof(LevelizeClassVar) * count));
  v->hostVar = describe(ds, number);
  if (v->hostVar->type != QOR_VAR_NUMERIC) {
    xpmlog(172, 11, nameOf(v->hostVar).c_str());
    xexit(QOR_RC_SYNTAX, 0);
  }
  return v;
}

// Missing values are NaNs, which compare unequal even to themselves.
bool missing(double x) { return x != x; }

// The ABSORB values of the current observation, formatted.
void openAbsorb(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  // zktReadStart comes through here at every rereading, and the group must be opened and bound
  // just once.
  if (pass->absorbCount == 0 || gRead.absorbGroup) return;
  int32_t width = 0;
  // Each field takes its formatted width plus one separating byte: widths 8 and 3 need 9 + 4 = 13
  // bytes, with the second field at offset 9. absorbMissing walks the buffer by the same steps, so
  // the two must change together.
  for (int32_t i = 0; i < pass->absorbCount; i++) width += pass->absorbDesc[i].formattedWidth + 1;
  gRead.absorbWidth = width;
  gRead.absorbBuffer = static_cast<char*>(ktlStepAlloc(width + 1));
  if (xvgeti(pass->dataSet, 0, &gRead.absorbGroup) != 0 || !gRead.absorbGroup) xexit(QOR_RC_HOST_CALL, 0);
  int32_t at = 0;
  for (int32_t i = 0; i < pass->absorbCount; i++) {
    const QorVarDesc& d = pass->absorbDesc[i];
    xvgetd(gRead.absorbGroup, d.number, 0, gRead.absorbBuffer + at, 4, d.formattedWidth, 0, 0);
    at += d.formattedWidth + 1;
  }
  xvgete(gRead.absorbGroup);
}

// One blank or missing ABSORB value is enough to make the whole observation unusable.
bool absorbMissing(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  int32_t at = 0;
  for (int32_t i = 0; i < pass->absorbCount; i++) {
    const int32_t w = pass->absorbDesc[i].formattedWidth;
    bool blank = true;
    for (int32_t k = 0; k < w; k++)
      if (gRead.absorbBuffer[at + k] != ' ' && gRead.absorbBuffer[at + k] != 0) blank = false;
    // A numeric missing value formats as a lone period.
    bool dot = false;
    if (pass->absorbDesc[i].type == QOR_VAR_NUMERIC) {
      int32_t nonBlank = 0;
      for (int32_t k = 0; k < w; k++)
        if (gRead.absorbBuffer[at + k] != ' ' && gRead.absorbBuffer[at + k] != 0) {
          nonBlank++;
          // dot follows the last non-blank character, and the count afterwards demands that it was
          // the only one: "." is missing, while "5." has two characters and is not.
          dot = gRead.absorbBuffer[at + k] == '.';
        }
      dot = dot && nonBlank == 1;
    }
    if (blank || dot) return true;
    at += w + 1;
  }
  return false;
}

// The level tables of the group.
void classLevelsTable(KtlContext* ctx) {
  const LevelizeModel* m = ctx->pass.model;
  if (!m || m->classCount == 0) return;
  int32_t classWidth = 8, valuesWidth = 1;
  for (int32_t i = 0; i < m->classCount; i++) {
    const LevelizeClassVar& v = m->classVars[i];
    if (v.hostVar->nameLength > classWidth) classWidth = v.hostVar->nameLength;
    int32_t len = 0;
    // Every level contributes its stripped length and one blank, so levels A, B and CC need 2 + 2
    // + 3 = 7. The same rule builds the joined text below, which therefore fits the width computed
    // here.
    for (int32_t l = 0; l < v.levelCount; l++) len += (int32_t)wzstrip(v.levelTexts[l], v.formatWidth) + 1;
    if (len > valuesWidth) valuesWidth = len;
  }
  // A list of levels too long for a character column drops the Values column, and the table is
  // still printed with class names and counts.
  const bool values = valuesWidth < 32767;
  std::string cls((size_t)classWidth + 1, ' '), text((size_t)valuesWidth + 1, ' ');
  double levels = 0;
  KtlTableRec* rec = ctx->tables;
  ktltsu(rec, "ClassLevels", 381);
  // The columns are bound to the buffers of cls, text and levels, so these must keep their
  // addresses until ktltcls; the row loop overwrites them in place.
  ktltas(rec, classWidth, &cls[0], "Class", 146);
  ktltad(rec, &levels, "Levels", 0, -1, 147);
  if (values) ktltas(rec, valuesWidth, &text[0], "Values", 148);
  ktltdynd(rec, "vwidth", valuesWidth < 255 ? valuesWidth : 255);
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.ClassLevels");
  for (int32_t i = 0; i < m->classCount; i++) {
    const LevelizeClassVar& v = m->classVars[i];
    std::string name = nameOf(v.hostVar);
    // Blanks first, because a shorter name would otherwise keep the tail of the one before it.
    std::memset(&cls[0], ' ', cls.size());
    std::memcpy(&cls[0], name.data(), name.size());
    levels = v.levelCount;
    std::string joined;
    for (int32_t l = 0; l < v.levelCount; l++) {
      joined.append(v.levelTexts[l], (size_t)wzstrip(v.levelTexts[l], v.formatWidth));
      joined.push_back(' ');
    }
    std::memset(&text[0], ' ', text.size());
    std::memcpy(&text[0], joined.data(), std::min(joined.size(), text.size()));
    ktltput(rec);
  }
  ktltcls(rec);
}

// Every name is followed by a blank, the last one included, and a pattern without dependents gives
// an empty string. Widths taken from this text count that final blank.
std::string dependentText(const ZktPass* pass, const KtlPattern& p) {
  std::string s;
  for (int32_t k = 0; k < p.count; k++) {
    s += pass->dependentNames[p.dependents[k]];
    s += ' ';
  }
  return s;
}

void nobsTable(KtlContext* ctx, const KtlPattern& p, bool single) {
  ZktPass* pass = &ctx->pass;
  KtlTableRec* rec = ctx->tables;
  std::string deps = dependentText(pass, p);
  int32_t labelWidth = 1;
  // The label column is as wide as the longest of the four row labels, including the two frequency
  // labels that are printed only with FREQ.
  for (int id = 141; id <= 144; id++) {
    int32_t n = (int32_t)std::strlen(vepgstr(vepmsg(172, id)));
    if (n > labelWidth) labelWidth = n;
  }
  std::string label((size_t)labelWidth + 1, ' ');
  double n = 0, used = p.nUsed, read = p.nRead, freqUsed = p.freqUsed, freqRead = p.freqRead;
  if (single) ktltsu(rec, "NObs", 382);
  else ktltsus(rec, "NObs", 108, deps.c_str());
  ktltas(rec, labelWidth, &label[0], "Label");
  ktltad(rec, &n, "N");
  ktltad(rec, &used, "NObsUsed");
  ktltad(rec, &read, "NObsRead");
  ktltad(rec, &freqUsed, "SumFreqsUsed");
  ktltad(rec, &freqRead, "SumFreqsRead");
  ktltas(rec, labelWidth, &label[0], "Label1");
  ktltad(rec, &n, "nvalue1");
  // A pattern without dependents still needs one character to bind the column to.
  std::string depColumn = deps.empty() ? std::string(" ") : deps;
  // Names too long for a character column leave it out; the YVars value below is set in either
  // case.
  if (deps.size() < 32767) ktltas(rec, (int32_t)std::max<size_t>(1, deps.size()), &depColumn[0], "DependentVariables");
  ktltdyn(rec, "YVars", deps.c_str());
  ktltini(rec);
  const bool all = ctx->pass.patterns && ctx->pass.patternCount >= 1;
  ktltout(rec, single && all ? "ANVO.KTL.NObsNotitle" : "ANVO.KTL.NObsTitle");
  // Label and Label1 share one buffer, as do N and nvalue1, so refilling label and n sets both
  // pairs of columns before the row is written.
  auto row = [&](int32_t id, double value) {
    std::memset(&label[0], ' ', label.size());
    const char* t = vepgstr(vepmsg(172, id));
    std::memcpy(&label[0], t, std::min(std::strlen(t), label.size()));
    n = value;
    ktltput(rec);
  };
  row(141, p.nRead);
  row(142, p.nUsed);
  if (pass->haveFreq) {
    row(143, p.freqRead);
    row(144, p.freqUsed);
  }
  ktltcls(rec);
}

void dependentInfoTable(KtlContext* ctx, const KtlPattern* first, int32_t count) {
  KtlTableRec* rec = ctx->tables;
  ZktPass* pass = &ctx->pass;
  int32_t width = 1;
  // first points at count patterns lying side by side, which lets the caller start at pattern 0 or
  // at pattern 1 of the same array.
  for (int32_t i = 0; i < count; i++) width = std::max<int32_t>(width, (int32_t)dependentText(pass, first[i]).size());
  // Unlike the tables above, which drop one column, an overlong list of dependents suppresses this
  // table altogether.
  if (width > 32766) return;
  double group = 0, obs = 0;
  std::string text((size_t)width + 1, ' ');
  ktltsu(rec, "DependentInfo", 383);
  ktltad(rec, &group, "Group");
  ktltad(rec, &obs, "Obs");
  ktltas(rec, width, &text[0], "DependentVariables");
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.DependentInfo");
  for (int32_t i = 0; i < count; i++) {
    group = first[i].number;
    obs = std::floor(first[i].freqUsed);
    std::string d = dependentText(pass, first[i]);
    std::memset(&text[0], ' ', text.size());
    std::memcpy(&text[0], d.data(), d.size());
    ktltput(rec);
  }
  ktltcls(rec);
}

// A note for a count of observations: the singular message, or the plural
// one (the next number) with the count.
void noteCount(int64_t count, int32_t singular) {
  if (count == 1) xpmlog(172, singular);
  else if (count > 1) xpmlog(172, singular + 1, (long long)count);
}

}  // namespace

// Runs after the model is built, since a capped width shifts the offset of every later variable.
// The offsets are running sums of the widths: widths 8 and 12 give offsets 0 and 8, a total of 20
// and a maximum of 12.
void ktlCapFormatWidths(LevelizeModel* model) {
  model->totalFormatWidth = 0;
  model->maxFormatWidth = 0;
  for (int32_t i = 0; i < model->classCount; i++) {
    LevelizeClassVar& v = model->classVars[i];
    if (v.formatWidth > KTL_MAX_FORMAT_WIDTH) {
      v.formatWidth = KTL_MAX_FORMAT_WIDTH;
      std::string name(v.hostVar->name, (size_t)v.hostVar->nameLength);
      xpmlog(172, 81, name.c_str(), (int)KTL_MAX_FORMAT_WIDTH);
    }
    v.bufferOffset = model->totalFormatWidth;
    model->totalFormatWidth += v.formatWidth;
    model->maxFormatWidth = std::max(model->maxFormatWidth, v.formatWidth);
  }
}

// Frequencies count as whole numbers: 2.7 becomes 2, while 0.9, a missing value or anything above
// 2147483647 becomes 0, which takeObservation treats as a row that cannot enter the fit.
double ktlCountedFrequency(double f) {
  if (missing(f) || f < 1 || f > 2147483647.0) return 0;
  return std::floor(f);
}

// Sets up what the later reading relies on, in order: the handle, the variables by role, the
// model, then the per-dependent counters. It must run before zlvknt, which levelizes through this
// handle and fills those counters. Level-dependent values such as the column count are not known
// yet.
void zktinit(KtlContext* ctx) {
  ParsedStatement* p = ktlFirstStatement();
  const ParsedStatement* m = ctx->model;
  ZktPass* pass = &ctx->pass;
  QorDataSet* ds = pass->dataSet;
  LevelizeHandle* h = &pass->levelizer;
  std::memset(h, 0, sizeof *h);
  h->source = static_cast<LevelizeSource*>(ktlStepAlloc(sizeof(LevelizeSource)));
  h->source->dataSet = ds;
  h->source->pool = qorGcb()->sessionPool;
  xvsele(ds);

  // Dependents.
  pass->dependentCount = listCount(m, 1);
  // The extra element keeps the request above zero bytes when the model has no dependents; the
  // counters at the end do the same.
  pass->dependentNames = static_cast<char**>(ktlStepAlloc(8 * (int64_t)(pass->dependentCount + 1)));
  h->responseCount = pass->dependentCount;
  h->responses = pass->dependentCount ? static_cast<LevelizeClassVar*>(
                                            ktlStepAlloc((int64_t)sizeof(LevelizeClassVar) * pass->dependentCount))
                                      : nullptr;
  for (int32_t i = 0; i < pass->dependentCount; i++) {
    LevelizeClassVar* v = numericVariable(ds, listItems(m, 1)[i]);
    h->responses[i].hostVar = v->hostVar;
    std::string name = nameOf(v->hostVar);
    pass->dependentNames[i] = static_cast<char*>(ktlStepAlloc((int64_t)name.size() + 1));
    std::memcpy(pass->dependentNames[i], name.data(), name.size());
  }
  // FREQ, WEIGHT and ABSORB.
  pass->haveFreq = listCount(p, 5) > 0;
  if (pass->haveFreq) h->freqVar = numericVariable(ds, listItems(p, 5)[0]);
  pass->haveWeight = listCount(p, 6) > 0;
  if (pass->haveWeight) {
    h->weightVars = numericVariable(ds, listItems(p, 6)[0]);
    h->weightCount = 1;
  }
  pass->absorbCount = listCount(p, 9);
  // This points into the parsed statement's own list and is not a copy, so the statement has to
  // outlive the pass.
  pass->absorbVars = const_cast<int32_t*>(listItems(p, 9));
  if (pass->absorbCount) {
    pass->absorbDesc = static_cast<QorVarDesc*>(ktlStepAlloc((int64_t)sizeof(QorVarDesc) * pass->absorbCount));
    for (int32_t i = 0; i < pass->absorbCount; i++) pass->absorbDesc[i] = *describe(ds, pass->absorbVars[i]);
  }

  // The model: the step's continuous and CLASS lists and the MODEL effects.
  LevelizeModel* model = static_cast<LevelizeModel*>(ktlStepAlloc(sizeof(LevelizeModel)));
  model->formatWidthOption = pass->truncate;
  // The index in this array is the meaning zlevmod is told: 1 and 2 are the step's lists, and 5
  // holds the effects from slot 2 of the MODEL statement.
  OptionSlot lists[6];
  std::memset(lists, 0, sizeof lists);
  for (int k = 1; k <= 2; k++)
    if (const OptionSlot* o = qorStatementSlot(p, k)) lists[k] = *o;
  if (const OptionSlot* o = qorStatementSlot(m, 2)) lists[5] = *o;
  int32_t rc = zlevmod(model, ds, 1, 2, lists, 5, pass->noInt, 0);
  if (rc != 0) xexit(rc, 0);
  // The widths have to be final before the levels are read, because the buffer offsets derive from
  // them.
  ktlCapFormatWidths(model);
  // CLASS REF=: the statement-wide code for every variable, then the codes of
  // single variables (-1 first, -2 last, -3 the quoted formatted value).
  if (listCount(p, 23) > 0) {
    // When several statement-wide codes are given the last one wins, and the codes of single
    // variables below then override it.
    model->defaultRef = listInt(p, 23, listCount(p, 23) - 1);
    for (int32_t i = 0; i < model->classCount; i++) model->classVars[i].refLevel = model->defaultRef;
  }
  // Slots 20 and 21 are parallel lists of variable positions and codes; taking the shorter length
  // keeps both lookups in range.
  const int32_t refs = std::min(listCount(p, 20), listCount(p, 21));
  const OptionSlot* texts = qorStatementSlot(p, 22);
  int32_t nextText = 0;
  for (int32_t k = 0; k < refs; k++) {
    // Positions are stored from 1 and classVars is indexed from 0; entries outside the model's
    // CLASS variables are passed over.
    int32_t at = listInt(p, 20, k) - 1;
    if (at < 0 || at >= model->classCount) continue;
    LevelizeClassVar* v = &model->classVars[at];
    v->refLevel = listInt(p, 21, k);
    // Only entries with the text code take a quoted value, so the texts have their own counter:
    // codes -1, -3, -3 use texts 0 and 1 for the second and third entries.
    if (v->refLevel == QOR_REF_TEXT && texts && texts->isList && nextText < texts->list.count)
      v->refText = const_cast<char*>(static_cast<const char* const*>(texts->items)[nextText++]);
  }
  model->flags |= QOR_LEV_NO_STANDARDIZE;
  static const int32_t kOrder[] = {QOR_ORDER_INTERNAL_FORMATTED, QOR_ORDER_FREQ, QOR_ORDER_DATA,
                                   QOR_ORDER_INTERNAL, QOR_ORDER_INTERNAL_FORMATTED};
  const OptionSlot* order = qorStatementSlot(p, 12);
  int32_t code = order && order->present ? (int32_t)order->value : 0;
  // An absent or unknown ORDER code falls back to entry 0, so the table is never indexed out of
  // bounds.
  model->defaultOrder = kOrder[code >= 0 && code <= 4 ? code : 0];
  h->model = model;
  pass->model = model;
  pass->classCount = model->classCount;
  pass->contCount = model->contCount;
  pass->firstEffect = pass->noInt ? 1 : 0;
  pass->effectCount = model->effectCount;
  // Effect numbers are inclusive at both ends: with noInt set and three effects they run from 1 to
  // 3.
  pass->lastEffect = pass->firstEffect + model->effectCount - 1;
  pass->usedCount = static_cast<double*>(ktlStepAlloc(8 * (int64_t)(pass->dependentCount + 1)));
  pass->usedFreq = static_cast<double*>(ktlStepAlloc(8 * (int64_t)(pass->dependentCount + 1)));
  pass->patternOf = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)(pass->dependentCount + 1)));
  std::memset(&gRead, 0, sizeof gRead);
}

// Has to be called before each run of zktReadNext. It rewinds the iterator, and on the first call
// it also binds the ABSORB buffer that zktReadNext refreshes.
void zktReadStart(KtlContext* ctx) {
  LevelizeHandle* h = &ctx->pass.levelizer;
  openAbsorb(ctx);
  if (h->iterInit) h->iterInit(h);
}

namespace {

// The weights, frequency, dependents and status of the observation whose
// values the handle has fetched and levelized with `flags`.
void takeObservation(const ZktPass* pass, uint32_t flags, double w, double f, bool absorbMissing,
                     KtlObservation* obs) {
  // Without a WEIGHT or FREQ variable a row weighs 1 and counts once, so callers can multiply by
  // both without asking.
  obs->weight = pass->haveWeight ? w : 1.0;
  obs->frequency = pass->haveFreq ? ktlCountedFrequency(f) : 1.0;
  // Only weights that are present but not positive are flagged for the note; a missing weight
  // invalidates the row without being counted there.
  obs->weightDropped = pass->haveWeight && !missing(w) && w <= 0;
  obs->freqDropped = pass->haveFreq && !missing(f) && obs->frequency == 0;
  // The raw frequency is compared with the counted one: 2.7 against 2 is truncated, 3 against 3 is
  // not.
  obs->freqTruncated = pass->haveFreq && obs->frequency > 0 && obs->frequency != f;
  bool unusable = (flags & (ZLEV_OBS_UNUSABLE | ZLEV_OBS_NO_LEVEL | ZLEV_OBS_CONT_MISSING | ZLEV_OBS_DESIGN)) != 0;
  if (absorbMissing) unusable = true;
  bool valid = obs->frequency > 0;
  if (pass->haveWeight && (missing(obs->weight) || obs->weight <= 0)) valid = false;
  const int32_t n = pass->dependentCount;
  int32_t usableCount = 0;
  for (int32_t j = 0; j < n; j++) {
    obs->usable[j] = !missing(obs->y[j]);
    usableCount += obs->usable[j];
  }
  // The order of these tests matters: a row whose design cannot be formed is unusable whatever its
  // dependents hold, while a row lacking only dependents, weight or frequency keeps a status under
  // which it can still be predicted.
  if (unusable) obs->status = KTL_OBS_UNUSABLE;
  else if (n == 0 || usableCount == 0) obs->status = KTL_OBS_NO_DEPENDENT;
  else if (usableCount < n && pass->completeCases) obs->status = KTL_OBS_NO_DEPENDENT;
  else if (!valid) obs->status = KTL_OBS_NO_DEPENDENT;
  else obs->status = usableCount == n ? KTL_OBS_ALL : KTL_OBS_SOME;
  // Rows outside the analysis lose all their usable marks, so code that reads the marks alone does
  // not take them for fitted values.
  if (obs->status <= 0 || pass->completeCases)
    for (int32_t j = 0; j < n && obs->status <= 0; j++) obs->usable[j] = 0;
}

// A range's observation, as zktReadNext reads it on the pass's handle.
void rangeObservation(const ZktPass* pass, LevelizeRange* r, KtlObservation* obs) {
  double w = 1, f = 1;
  // A null pointer in place of w or f says that the role has no variable, and the initial 1 then
  // stands.
  const uint32_t flags = zlevrgd(&r->handle, obs->y, pass->haveWeight ? &w : nullptr, pass->haveFreq ? &f : nullptr);
  obs->absorb = nullptr;
  // The absorb argument is fixed at false because ranges are not opened when ABSORB variables are
  // present.
  takeObservation(pass, flags, w, f, false, obs);
}

// The pool is created with a single function for all its items, so each queued item carries its
// own work function, which runRangeItem unpacks and calls.
struct RangeItem {
  void (*work)(void* item);
  void* item;
};

void runRangeItem(void*, void* item) {
  const RangeItem* r = static_cast<const RangeItem*>(item);
  r->work(r->item);
}

}  // namespace

// The iterator moves first, then zlevrgd fetches the row, then the ABSORB group is refreshed for
// the same row, and only then is the status decided. The caller supplies y and usable with room
// for every dependent. False means that no rows are left.
bool zktReadNext(KtlContext* ctx, KtlObservation* obs) {
  ZktPass* pass = &ctx->pass;
  LevelizeHandle* h = &pass->levelizer;
  if (!h->iterNext || !h->iterNext(h)) return false;
  double w = 1, f = 1;
  uint32_t flags = zlevrgd(h, obs->y, pass->haveWeight ? &w : nullptr, pass->haveFreq ? &f : nullptr);
  // For ABSORB models this is set below to the shared buffer, whose content lasts only until the
  // next row is read.
  obs->absorb = nullptr;
  bool absorbUnusable = false;
  if (pass->absorbCount) {
    xyvget(gRead.absorbGroup, nullptr);
    obs->absorb = gRead.absorbBuffer;
    absorbUnusable = absorbMissing(ctx);
  }
  takeObservation(pass, flags, w, f, absorbUnusable, obs);
  return true;
}

// True means that the group was cut into at least two ranges, which the caller must end with
// zlevRangesClose. False tells the caller to read the group itself, starting again with
// zktReadStart.
bool zktRangesOpen(KtlContext* ctx, double bytesPerRange, LevelizeRanges* ranges) {
  ZktPass* pass = &ctx->pass;
  LevelizeHandle* h = &pass->levelizer;
  *ranges = LevelizeRanges{};
  if (pass->absorbCount > 0 || !zlevRangesPossible(h)) return false;
  zktReadStart(ctx);
  const int32_t count = zlevRangeCount(zlevRangeGroupRows(h), bytesPerRange);
  return count > 1 && zlevRangesOpen(h, count, ranges) == 0;
}

// Works on the range's own handle and the caller's obs, so several threads can read at once as
// long as each has its own range and its own observation arrays.
bool zktRangeNext(KtlContext* ctx, LevelizeRange* r, KtlObservation* obs) {
  if (!zlevRangeNext(r)) return false;
  rangeObservation(&ctx->pass, r, obs);
  return true;
}

// Returns once all items are done, with the number of threads requested from the pool, or 1 if the
// work ran in the calling thread.
int32_t zktRunRanges(int32_t threads, int32_t count, void (*work)(void* item), void* const* items) {
  threads = std::min(threads, count);
  // The vector gets its full size at once because the pool is handed pointers to its elements;
  // growing it later would move them.
  std::vector<RangeItem> queued((size_t)count);
  for (int32_t k = 0; k < count; k++) queued[(size_t)k] = {work, items[k]};
  ThreadPuddle puddle{nullptr, nullptr};
  // One thread, an absent thread service or a pool that cannot be created all lead to the plain
  // loop below, so the work is done either way.
  if (threads > 1 && Exported_HKHandle && zpudi(&puddle, threads, 0, runRangeItem) == 0) {
    for (RangeItem& q : queued) zpudenq(&puddle, &q);
    zpudwt(&puddle);
    zpudt(&puddle);
    return threads;
  }
  for (RangeItem& q : queued) work(q.item);
  return 1;
}

namespace {

// What the counting pass keeps of the rows it reads: of the BY group, or of
// one range of it.
struct ObservationCounts {
  KtlContext* ctx = nullptr;
  LevelizeRange* range = nullptr;  // none: the pass's own reading
  double nRead = 0, freqRead = 0;
  int64_t weightsDropped = 0, freqsDropped = 0, freqsTruncated = 0;
  std::vector<double> usedCount, usedFreq;
  // Pairs of dependents that some observation has one of without the other.
  std::string compatible;

  void init(KtlContext* c, LevelizeRange* r) {
    ctx = c;
    range = r;
    const int32_t n = ctx->pass.dependentCount;
    usedCount.assign((size_t)n, 0);
    usedFreq.assign((size_t)n, 0);
    // An n by n table stored by rows, where entry j * n + k starts at 1 and drops to 0 once a row
    // has one of j and k without the other.
    compatible.assign((size_t)(n * n), 1);
  }
  void add(const KtlObservation& obs) {
    const int32_t n = ctx->pass.dependentCount;
    nRead += 1;
    freqRead += obs.frequency;
    weightsDropped += obs.weightDropped;
    freqsDropped += obs.freqDropped;
    freqsTruncated += obs.freqTruncated;
    // Rows outside the analysis count as read but add nothing to the used counts and leave the
    // pairs untouched.
    if (obs.status <= 0) return;
    for (int32_t j = 0; j < n; j++) {
      usedCount[(size_t)j] += obs.usable[j];
      usedFreq[(size_t)j] += obs.usable[j] * obs.frequency;
    }
    // A row with every dependent present cannot separate a pair. With three dependents and only
    // the first two present, the pairs of the third with each of them are cleared, in both
    // directions.
    if (obs.status == KTL_OBS_SOME)
      for (int32_t j = 0; j < n; j++)
        for (int32_t k = 0; k < n; k++)
          if (obs.usable[j] != obs.usable[k]) compatible[(size_t)(j * n + k)] = 0;
  }
  // Reads every row of the group or of the range.
  void count(KtlObservation& obs) {
    if (!range) {
      zktReadStart(ctx);
      while (zktReadNext(ctx, &obs)) add(obs);
      return;
    }
    // Each range fills arrays of its own, since ranges may be counted at the same time; the obs
    // passed in serves only the undivided reading.
    KtlObservationArrays mine(ctx->pass.dependentCount);
    while (zktRangeNext(ctx, range, &mine.obs)) add(mine.obs);
  }
  static void run(void* item) {
    KtlObservation unused{};
    static_cast<ObservationCounts*>(item)->count(unused);
  }
};

}  // namespace

// Returns 0 when there is something to fit, 1 when no dependent has a usable row, and 2 when a
// CLASS reference level is not found. Patterns, counts and the column count p hold for the current
// BY group and are rebuilt by each call.
int32_t zlvknt(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  LevelizeHandle* h = &pass->levelizer;
  LevelizeModel* model = pass->model;
  const double start = zdattim();
  if (model->classCount > 0) model->classVars[0].levelCount = 0;
  if (model->contCount > 0) model->contVars[0].rangeKind = 0;
  pass->patternCount = 0;
  pass->currentPattern = 1;
  int32_t rc = zlevrgi(h);
  if (rc == ZLEV_BAD_REFERENCE) return 2;
  // The number of columns depends on the levels found, so it can be read only after zlevrgi.
  pass->p = model->columnCount;
  const int32_t n = pass->dependentCount;
  std::memset(pass->usedCount, 0, 8 * (size_t)(n + 1));
  std::memset(pass->usedFreq, 0, 8 * (size_t)(n + 1));
  pass->nRead = pass->freqRead = 0;
  std::string compatible((size_t)(n * n), 1);
  KtlObservation obs{};
  obs.y = static_cast<double*>(ktlStepAlloc(8 * (int64_t)(n + 1)));
  obs.usable = static_cast<uint8_t*>(ktlStepAlloc(n + 1));
  int64_t weightsDropped = 0, freqsDropped = 0, freqsTruncated = 0;
  // With any other code nothing is read and all counts stay 0, so every dependent falls into
  // pattern 0 and the function ends by returning 1.
  if (rc == ZLEV_READY || rc == ZLEV_NO_DATA) {
    // Counts and sums of whole frequencies: any order of the rows, and so
    // any cut into ranges, gives them exactly.
    LevelizeRanges ranges{};
    if (zktRangesOpen(ctx, 0, &ranges)) {
      std::vector<ObservationCounts> counts((size_t)ranges.count);
      std::vector<void*> items((size_t)ranges.count);
      for (int32_t k = 0; k < ranges.count; k++) {
        counts[(size_t)k].init(ctx, &ranges.ranges[k]);
        items[(size_t)k] = &counts[(size_t)k];
      }
      const int32_t threads = ctx->perf.threadsOn ? ctx->perf.threadCount : 1;
      const int32_t used = zktRunRanges(threads, ranges.count, ObservationCounts::run, items.data());
      // A run in the calling thread is recorded as 0, not 1, so the figure shows only real use of
      // threads.
      ctx->perf.largestLevThreads = std::max(ctx->perf.largestLevThreads, used > 1 ? used : 0);
      for (ObservationCounts& c : counts) {
        pass->nRead += c.nRead;
        pass->freqRead += c.freqRead;
        weightsDropped += c.weightsDropped;
        freqsDropped += c.freqsDropped;
        freqsTruncated += c.freqsTruncated;
        for (int32_t j = 0; j < n; j++) {
          pass->usedCount[j] += c.usedCount[(size_t)j];
          pass->usedFreq[j] += c.usedFreq[(size_t)j];
        }
        // A pair stays compatible only if no range saw it differ.
        for (size_t t = 0; t < compatible.size(); t++)
          if (!c.compatible[t]) compatible[t] = 0;
      }
      zlevRangesClose(&ranges);
    } else {
      ObservationCounts c;
      c.init(ctx, nullptr);
      c.count(obs);
      pass->nRead = c.nRead;
      pass->freqRead = c.freqRead;
      weightsDropped = c.weightsDropped;
      freqsDropped = c.freqsDropped;
      freqsTruncated = c.freqsTruncated;
      for (int32_t j = 0; j < n; j++) {
        pass->usedCount[j] = c.usedCount[(size_t)j];
        pass->usedFreq[j] = c.usedFreq[(size_t)j];
      }
      compatible = c.compatible;
    }
  }
  // Weights and frequencies the analysis does not take as they stand.
  noteCount(weightsDropped, 159);
  noteCount(freqsDropped, 161);
  noteCount(freqsTruncated, 163);
  // The patterns: pass 0 for dependents never usable, then one pass per set of
  // dependents that are always present together.
  std::vector<int32_t> pattern((size_t)n, -1);
  // -1 marks a dependent not yet placed, so this has to come before the grouping loop, which skips
  // anything already at 0 or above.
  for (int32_t j = 0; j < n; j++)
    if (pass->usedFreq[j] == 0) pattern[(size_t)j] = 0;
  int32_t count = 0;
  for (int32_t j = 0; j < n; j++) {
    if (pattern[(size_t)j] >= 0) continue;
    ++count;
    // Comparing with j alone is enough: if j matches k and j matches l on every analysed row, k
    // and l match too. With A and C always present together and B sometimes missing alone, A and C
    // become pattern 1 and B pattern 2.
    for (int32_t k = j; k < n; k++)
      if (pattern[(size_t)k] < 0 && compatible[(size_t)(j * n + k)]) pattern[(size_t)k] = count;
  }
  const bool haveZero = std::find(pattern.begin(), pattern.end(), 0) != pattern.end();
  KtlPattern* all = static_cast<KtlPattern*>(ktlStepAlloc((int64_t)sizeof(KtlPattern) * (count + 1)));
  for (int32_t q = 0; q <= count; q++) {
    KtlPattern& P = all[q];
    P.number = q;
    P.dependents = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)(n + 1)));
    // P.count is not set beforehand, so this relies on ktlStepAlloc returning zeroed memory.
    for (int32_t j = 0; j < n; j++)
      if (pattern[(size_t)j] == q) P.dependents[P.count++] = j;
    // The dependents of one pattern are present on the same rows, so the first one's counts stand
    // for all of them.
    const int32_t first = P.count ? P.dependents[0] : 0;
    P.nRead = pass->nRead;
    P.freqRead = pass->freqRead;
    P.nUsed = P.count ? pass->usedCount[first] : 0;
    P.freqUsed = P.count ? pass->usedFreq[first] : 0;
  }
  for (int32_t j = 0; j < n; j++) pass->patternOf[j] = pattern[(size_t)j];
  // Pattern 0 sits just before the array that the rest of the code sees, so
  // patterns[currentPattern - 1] is the pattern whose number is currentPattern, and the loop over
  // passes never meets pattern 0.
  pass->patterns = all + 1;
  pass->patternCount = count;
  pass->levelizationTime = zdattim() - start;
  if (count == 0) {
    xpmlog(172, 17);
    return 1;
  }
  if (!pass->noPrint) {
    classLevelsTable(ctx);
    // Dependents that are never usable still get their NObs table, which is why the printing
    // starts from pattern 0 when it has members.
    const KtlPattern* from = haveZero ? all : all + 1;
    const int32_t tables = haveZero ? count + 1 : count;
    for (int32_t i = 0; i < tables; i++) nobsTable(ctx, from[i], tables == 1);
    for (int32_t i = 0; i < model->classCount; i++) {
      const LevelizeClassVar& v = model->classVars[i];
      if (v.levelCount == 1)
        xpmlog(172, 398, v.hostVar->nameLength, v.hostVar->name, (int)wzstrip(v.levelTexts[0], v.formatWidth),
               v.levelTexts[0]);
    }
    if (tables > 1) dependentInfoTable(ctx, from, tables);
  }
  return 0;
}

// zktpsli, zktpslc and zktpsln are the start, test and step of the loop over patterns;
// currentPattern runs from 1 to patternCount, and with no patterns the test fails at once.
void zktpsli(ZktPass* pass) { pass->currentPattern = 1; }
int32_t zktpslc(ZktPass* pass) { return pass->currentPattern >= 1 && pass->currentPattern <= pass->patternCount; }
void zktpsln(ZktPass* pass) { pass->currentPattern++; }

void ktlReleasePass(KtlContext* ctx) {
  ktlEndPattern(ctx);
  // Clearing the pointer makes the next zktReadStart open and bind the ABSORB group afresh.
  gRead.absorbGroup = nullptr;
}
