// zlsmgr: the checks and set-up the LS-means plots share, the adjustment
// name, the hidden data objects and the graph request.
#include <cmath>
#include <cstring>

#include "lsm_plot_common.h"
#include "qor/effects/levelize_effect.h"
#include "qor/gcb.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/runtime/object_methods.h"
#include "qor/status.h"

namespace lsmplot {

namespace {

// A negative status is logged and passed to xexit, so callers such as SetUpTable read their output
// argument without testing the result. A count of zero sends a null argument list.
int32_t Method(void* object, uint32_t id, int32_t n, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, id, n, n ? args : nullptr);
  if (st < 0) {
    xprrlog(0, (QorStatus)st);
    xexit(st, 0);
  }
  return st;
}

ObjectMethodArg Lit(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}

// The adjustment's name, or 0 when the request has none.
int32_t AdjustmentMessage(const LsmGraphRequest* r) {
  // Method codes -5 to -1 name the adjustment by themselves, and family matters only when method
  // is 0. For example, method 0 with family -1 and correlationClass 0 gives 162. A result of 0
  // makes Draw leave adjustName null.
  switch (r->method) {
    case -5: return 168;
    case -4: return 172;
    case -3: return 75;
    case -2: return 170;
    case -1: return 169;
    case 0:
      if (r->family == -5) return r->correlationClass == 0 ? 179 : 270;
      if (r->family == -4 || r->family == -3 || r->family == -2) return r->correlationClass == 2 ? 271 : 140;
      if (r->family == -1) return r->correlationClass == 0 ? 162 : 163;
      return 0;
    default: return 0;
  }
}

bool Present(double v) { return !std::isnan(v); }

}  // namespace

// Blocks come zeroed, and MeanPlot relies on that: a null text pointer in a fresh Label means its
// label is not built yet. Nothing frees a block singly; they all go when zlsmgr deletes the pool.
void* Alloc(State* s, int64_t bytes) {
  void* p = s->pool->allocate(s->pool, bytes > 0 ? bytes : 8, QOR_ALLOC_ZERO);
  if (!p) {
    // The size is reported in units of 1024 bytes, rounded up, so 1025 bytes shows as 2.
    xpmlog(1, 16, (long long)((bytes + 1023) / 1024), 0LL);
    xexit(1016, 0);
  }
  return p;
}

// A failed lookup and an empty message both give 0, so the result can be added into a width
// without a separate test.
int64_t MessageLength(int32_t number) {
  const char* text = nullptr;
  int64_t length = 0;
  if (wkread(kCatalog, number, &text, &length) != 0 || !text) return 0;
  return length > 0 ? length : 0;
}

// Cells have a fixed width, are padded with blanks and carry no terminator. With width 5, "AB"
// becomes "AB" and three blanks, while "ABCDEFG" is cut to "ABCDE". Clearing the whole cell first
// keeps a shorter value from showing the tail of the previous row.
void PutBytes(char* cell, int32_t width, const char* bytes, int64_t length) {
  if (width <= 0) return;
  std::memset(cell, ' ', (size_t)width);
  if (bytes && length > 0) std::memcpy(cell, bytes, (size_t)(length < width ? length : width));
}

void PutText(char* cell, int32_t width, VepText* text) {
  if (!text) return PutBytes(cell, width, nullptr, 0);
  PutBytes(cell, width, vepgstr(text), vepslen(text));
}

// Has to run before AddColumn and OutTable, because both work on the data object it stores in the
// table. The same message serves as the object's label and as its "Title" dynamic.
void SetUpTable(Table* t, int32_t label, const char* name) {
  ObjectMethodArg a[6] = {vepArgObject(VEP_A_CREATED, nullptr), Lit(VEP_A_CONTEXT, "vep"), Lit(VEP_A_KIND, "data"),
                          vepArgInt(VEP_A_DEFAULT, -1), vepArgText(VEP_A_NAME, veptxt(name, -1)),
                          vepArgText(VEP_A_LABEL, vepmsg(kCatalog, label))};
  Method(t->parent, VEP_M_CREATE, 6, a);
  // The create call hands the new object back through the first argument, so that argument has to
  // stay at index 0.
  t->data = vepArgObjectOut(a[0]);
  ObjectMethodArg d[2] = {vepArgText(VEP_A_DYN_NAME, veptxt("Title", -1)),
                          vepArgText(VEP_A_VALUE, vepmsg(kCatalog, label))};
  Method(t->data, VEP_M_DYNAMIC, 2, d);
}

// The column is bound to an address, not a value: the caller changes the variable and EmitRow
// takes no values of its own. The variable therefore has to stay alive and in place until
// CloseTable. A positive message number wins over labelText, and with neither the column gets no
// label.
void AddColumn(Table* t, int32_t kind, int32_t width, const void* address, int32_t label, VepText* labelText,
               const char* name) {
  // An int32 column with a label fills six entries, the largest case here. Recount before adding
  // another argument.
  ObjectMethodArg a[7];
  int32_t n = 0;
  if (kind == 0) {
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS);
    a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width > 0 ? width : 1);
  } else if (kind == 1) {
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32);
    a[n++] = vepArgText(VEP_A_FORMAT, veptxt("BEST", -1));
    a[n++] = vepArgInt(VEP_A_WIDTH, 8);
  } else {
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE);
  }
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  a[n++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  VepText* l = label > 0 ? vepmsg(kCatalog, label) : labelText;
  if (l) a[n++] = vepArgText(VEP_A_LABEL, l);
  Method(t->data, VEP_M_ADD_COLUMN, n, a);
}

// Call it after the last AddColumn and before the first EmitRow, since it starts the rows. The
// slot given here is the one CreateGraph later names as its data object, and the instance kept in
// the table is what CloseTable releases.
void OutTable(Table* t, const char* path, void** slot) {
  Method(t->data, VEP_M_START_ROWS, 0, nullptr);
  ObjectMethodArg a[5] = {vepArgObject(0, nullptr), vepArgObject(0, t->data),
                          vepArgText(VEP_A_TEMPLATE, veptxt(path, -1)), vepArgFlag(VEP_A_HIDDEN, 1),
                          vepArgHandleSlot(VEP_A_OUTPUT_PATH, slot)};
  Method(t->parent, VEP_M_REGISTER, 5, a);
  t->instance = vepArgObjectOut(a[0]);
}

void EmitRow(Table* t) { Method(t->data, VEP_M_EMIT_ROW, 0, nullptr); }

void CloseTable(Table* t) {
  Method(t->data, VEP_M_CLOSE, 0, nullptr);
  ObjectMethodArg a[1] = {vepArgObject(0, t->instance)};
  Method(t->parent, VEP_M_RELEASE, 1, a);
}

void CreateGraph(State* s, const char* name, VepText* description, VepText* label, void** slot, const Dyn* dyn,
                 int32_t count) {
  // Five fixed arguments plus a name and a value for each dynamic: 12 dynamics need 29 entries.
  const int32_t n = 5 + 2 * count;
  ObjectMethodArg* a = static_cast<ObjectMethodArg*>(Alloc(s, (int64_t)n * (int64_t)sizeof(ObjectMethodArg)));
  int32_t k = 0;
  // The list carries the slot's address, not the slot's content, and so matches what OutTable was
  // given.
  void* list[1] = {slot};
  a[k++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  a[k++] = vepArgText(VEP_A_LABEL, description);
  a[k++] = vepArgText(VEP_A_CONTENTS_LABEL, label);
  a[k++] = vepArgText(VEP_A_TEMPLATE, s->templatePath);
  a[k++] = vepArgList(VEP_A_DATA_OBJECTS, 1, list);
  for (int32_t i = 0; i < count; i++) {
    a[k++] = vepArgText(VEP_A_DYN_NAME, veptxt(dyn[i].name, -1));
    if (dyn[i].kind == 0) a[k++] = vepArgText(VEP_A_VALUE, dyn[i].text ? dyn[i].text : veptxt("", 0));
    else if (dyn[i].kind == 1) a[k++] = vepArgInt(VEP_A_VALUE, dyn[i].integer);
    else a[k++] = vepArgDouble(VEP_A_VALUE, dyn[i].number);
  }
  Method(s->req->outputParent, VEP_M_GRAPH, k, a);
}

}  // namespace lsmplot

using namespace lsmplot;

namespace {

// Reads count doubles at the file's offset; 0 on success.
int32_t ReadDoubles(void* file, double offset, double* into, int64_t count) {
  // An empty request succeeds without moving the file position.
  if (count <= 0) return 0;
  if (xcpntd(file, offset) != 0) return 5;
  if (xcread(file, into, count * (int64_t)sizeof(double)) != 0) return 5;
  return 0;
}

// Early returns free nothing here, because zlsmgr deletes the pool whatever the status.
int32_t Draw(LsmGraphRequest* r, MemPool* pool, Kind kind) {
  State s;
  std::memset(&s, 0, sizeof s);
  s.req = r;
  s.pool = pool;
  s.kind = kind;
  const int64_t n = r->levelCount > 0 ? r->levelCount : 0;
  const bool meanLimits = kind == kMean && (r->meanPlot.limits || r->meanPlot.band);
  // Differences have one interval per pair of levels, the other plots one per level. Four levels
  // give 4 * 3 / 2 = 6 pairs, hence 12 limit values.
  const int64_t pairs = kind == kDiff ? n * (n - 1) / 2 : n;
  // Step 4: the file when the plot needs it.
  s.est = r->estimates;
  s.lim = r->limits;
  // This has to stay the same test as fileNeeded in zlsmgr, which is what ensures that utilityFile
  // is not null here.
  const bool useFile = kind == kMean ? r->estimates == nullptr : (r->estimates == nullptr || r->limits == nullptr);
  if (useFile) {
    // A block of our own: the caller's array is not written over.
    s.est = static_cast<double*>(Alloc(&s, n * (int64_t)sizeof(double)));
    // The file holds n estimates and then the limits as lower and upper pairs. With n = 4 and
    // 8-byte doubles, the limits start at byte 32.
    if (ReadDoubles(r->utilityFile, 0.0, s.est, n) != 0) return LSMGR_FILE_FAILED;
    if (!s.lim && (kind != kMean || meanLimits)) {
      s.lim = static_cast<double*>(Alloc(&s, 2 * pairs * (int64_t)sizeof(double)));
      if (ReadDoubles(r->utilityFile, (double)n * (double)sizeof(double), s.lim, 2 * pairs) != 0)
        return LSMGR_FILE_FAILED;
    }
    // The index is in range because zlsmgr has already checked controlLevel against levelCount.
    if (kind == kControl && !Present(s.est[r->controlLevel])) return LSMGR_BAD_INPUT;
  } else if (kind == kMean && meanLimits && !s.lim && r->utilityFile) {
    // Estimates in memory, the limits after them in the file.
    s.lim = static_cast<double*>(Alloc(&s, 2 * pairs * (int64_t)sizeof(double)));
    if (ReadDoubles(r->utilityFile, (double)n * (double)sizeof(double), s.lim, 2 * pairs) != 0)
      return LSMGR_FILE_FAILED;
  }
  // Step 5: the y-axis text.
  if (r->responseLabel && vepslen(r->responseLabel) > 0)
    s.yText = vepmsgs(kCatalog, 228, r->responseLabel);
  else
    s.yText = r->responseName ? r->responseName : veptxt("", 0);
  // Step 7: template and adjustment name.
  if (!r->dataOnly) {
    // Indexed by kind, so the order of the leaves has to follow the values of Kind.
    static const char* const kLeaf[] = {".MeanPlot", ".DiffPlot", ".ControlPlot", ".AnomPlot"};
    if (r->templateRoot)
      s.templatePath = veptxts("%k%k", -1, r->templateRoot, veptxt(kLeaf[kind], -1));
    else
      s.templatePath = veptxts("Anvo.Graphics%s", -1, kLeaf[kind]);
    const int32_t adj = AdjustmentMessage(r);
    if (adj) {
      const char* text = nullptr;
      int64_t length = 0;
      // A failed lookup is not an error: adjustName stays null and the plot goes on.
      if (wkread(kCatalog, adj, &text, &length) == 0 && text) s.adjustName = veptxt(text, length);
    }
  }
  switch (kind) {
    case kDiff: return DiffPlot(&s);
    case kControl:
    case kAnom: return ControlPlot(&s);
    default: return MeanPlot(&s);
  }
}

}  // namespace

int32_t zlsmgr(LsmGraphRequest* r) {
  if (!r) return LSMGR_BAD_INPUT;
  // Step 1: the comparison request's fields first.
  if (r->mc) {
    // These values replace whatever the caller put in the same fields of the request.
    const McRequest* m = r->mc;
    r->levelCount = m->estimateCount;
    r->controlLevel = m->controlLevel;
    r->method = m->method;
    r->family = m->family;
    r->correlationClass = m->correlationClass;
    r->outputParent = m->outputObject;
    r->alpha = m->alpha;
  }
  const Kind kind = r->family == -1   ? kDiff
                    : r->family == -5 ? kAnom
                    : (r->family == -4 || r->family == -3 || r->family == -2) ? kControl
                                                                               : kMean;
  // MeanPlot loops over the effect's columns, so the count used for reading estimates has to come
  // from there too, even over one taken from mc.
  if (kind == kMean && r->meanPlot.effect) r->levelCount = r->meanPlot.effect->columnCount;
  const bool fileNeeded = kind == kMean ? r->estimates == nullptr : (r->estimates == nullptr || r->limits == nullptr);
  // Step 2: the checks in their order.
  int32_t status = LSMGR_DONE;
  // The first failing test decides the status: a control plot with one level reports
  // LSMGR_FEW_LEVELS even when alpha is bad as well. The alpha test is written as a negated range
  // so that NaN fails it too.
  if (!r->outputParent) status = LSMGR_BAD_INPUT;
  else if (kind != kMean && !r->levelLabels) status = LSMGR_BAD_INPUT;
  else if (kind == kControl && r->levelCount < 2) status = LSMGR_FEW_LEVELS;
  else if (!(r->alpha >= 0.0 && r->alpha <= 1.0)) status = LSMGR_BAD_ALPHA;
  else if (fileNeeded && !r->utilityFile) status = LSMGR_BAD_INPUT;
  // A control index outside the levels would read past the estimates.
  else if (kind == kControl && (r->controlLevel < 0 || r->controlLevel >= r->levelCount)) status = LSMGR_BAD_INPUT;
  else if (kind != kMean && r->levelCount < 1) status = LSMGR_BAD_INPUT;
  if (status != LSMGR_DONE) {
    r->anomCenter = nullptr;
    return status;
  }
  // Step 3: the work pool.
  Gcb* g = qorGcb();
  MemPool* pool = nullptr;
  if (wmrpc(&pool, 0, 1024, 0x5006, g && g->task ? g->task : nullptr) != 0 || !pool) {
    r->anomCenter = nullptr;
    return LSMGR_NO_POOL;
  }
  // Remembers whether the caller brought a group. One opened during Draw is released below, while
  // the caller's own is left open.
  void* groupBefore = r->outputGroup;
  status = Draw(r, pool, kind);
  // Step 9: every exit.
  if (!groupBefore && r->outputGroup) {
    vepClassOp(r->outputGroup, VEP_OP_RELEASE, 0, nullptr);
    r->outputGroup = nullptr;
  }
  // Everything Alloc returned during Draw ends here, so no such pointer may be kept in the
  // request.
  xmpoold(pool);
  r->anomCenter = nullptr;
  return status;
}
