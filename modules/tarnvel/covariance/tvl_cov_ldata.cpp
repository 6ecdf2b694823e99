// The coefficient matrices of LIN(q) blocks from the LDATA= data set, in its
// long form (Parm, Row, Col, Value) or its wide form (Parm, Row, Col1 ..
// Colt), stored symmetrically in packed lower triangles.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/tvl_cov_blocks.h"
#include "covariance/tvl_cov_power.h"
#include "state/tvl_data_records.h"
#include "state/tvl_exit.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

const int32_t kCatalog = 839;

// State shared by the variable lookups. missingSeen selects the message for the next absent
// variable and later tells tvlReadLinData to end the step.
struct LinRead {
  TvlProcState* s;
  QorDataSet* ds;
  char name[48];  // library.member
  int32_t nameLength;
  int32_t t;
  bool missingSeen;
};

// The buffers are one byte longer than the 8 and 32 characters used and are zeroed first, so the
// text stays terminated. A failed library query leaves the member name alone in r->name.
void dataSetName(LinRead* r) {
  char lib[9], mem[33];
  std::memset(lib, 0, sizeof lib);
  std::memset(mem, 0, sizeof mem);
  if (xoinfo(r->ds, QOR_INFO_LIBRARY, lib) != 0) lib[0] = 0;
  if (xoinfo(r->ds, QOR_INFO_MEMBER, mem) != 0) mem[0] = 0;
  auto trimmed = [](char* t, int n) {
    int k = 0;
    while (k < n && t[k]) k++;
    while (k > 0 && t[k - 1] == ' ') k--;
    return k;
  };
  const int nl = trimmed(lib, 8), nm = trimmed(mem, 32);
  r->nameLength = nl > 0 ? std::snprintf(r->name, sizeof r->name, "%.*s.%.*s", nl, lib, nm, mem)
                         : std::snprintf(r->name, sizeof r->name, "%.*s", nm, mem);
}

// A required variable: its number, or -1 when absent (810 for the first
// absent one, 811 for later ones; the step ends once all are looked up). A
// variable that is not numeric ends the step with 809.
int32_t variable(LinRead* r, const char* name, bool required) {
  int32_t number = 0;
  if (xvfind(r->ds, name, (int64_t)std::strlen(name), &number, 0) != 0) {
    if (required) {
      if (!r->missingSeen) xpmlog(kCatalog, 810, r->t, name, r->nameLength, r->name);
      else xpmlog(kCatalog, 811, name, r->nameLength, r->name);
      r->missingSeen = true;
    }
    // An optional variable is reported as absent without a message; the caller uses this to tell
    // the wide form from the long one.
    return -1;
  }
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvname(r->ds, number, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) {
    const int32_t n = (int32_t)std::strlen(name);
    xpmlog(kCatalog, 809, n, name, "LDATA=", r->nameLength, r->name);
    tvlexit(1012, 0, r->s->compilerContext);
  }
  return number;
}

}  // namespace

// Fills lin->matrices and lin->matrixOrder, which tvlcov reads for LIN. Returns 0 when there is
// nothing to read or reading ends normally, and 2 when an observation lacks an index; setup
// failures go to tvlexit.
int32_t tvlReadLinData(TvlProcState* s, TvlRandomEffect* b, int32_t t) {
  TvlLinData* lin = b->lin;
  if (!lin || !lin->data || t < 1) return 0;
  const int32_t q = b->order;
  LinRead r{s, lin->data, {0}, 0, t, false};
  dataSetName(&r);
  const int32_t parm = variable(&r, "Parm", true);
  const int32_t row = variable(&r, "Row", true);
  const int32_t col = variable(&r, "Col", false);
  const bool longForm = col >= 0;
  // numbers and values share slot positions: Parm and Row come first, then Col and Value, or Col1
  // to Colt. With t = 3 the wide form has 5 slots and Col3 is in slot 4.
  const int32_t slots = longForm ? 4 : 2 + t;
  int32_t* numbers = static_cast<int32_t*>(vmalcp_handler(qorGcb()->sessionPool, 4 * (int64_t)slots, 0x3006));
  double* values = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (int64_t)slots, 0x3006));
  if (!numbers || !values) qorOutOfMemory();
  numbers[0] = parm;
  numbers[1] = row;
  if (longForm) {
    numbers[2] = col;
    numbers[3] = variable(&r, "Value", true);
  } else {
    // Absent columns are remembered: they store 0.
    char name[24];
    for (int32_t c = 1; c <= t; c++) {
      std::snprintf(name, sizeof name, "Col%d", c);
      numbers[1 + c] = variable(&r, name, false);
    }
  }
  if (r.missingSeen) tvlexit(1012, 0, s->compilerContext);
  // Computed in double so that the byte count can be tested before any integer product is formed.
  // For t = 3 a matrix has 6 elements.
  const double tri = (double)t * (t + 1) / 2;
  if (8 * tri > 8827055269646172.0) {
    xpmlog(kCatalog, 714, (int64_t)t);
    tvlexit(1016, 0, s->compilerContext);
  }
  const int64_t size = (int64_t)tri;
  // The q matrices lie one after another in a single allocation; q = 2 and t = 3 take 12 doubles.
  const int64_t total = size * (q > 0 ? q : 1);
  lin->matrices = static_cast<double*>(s->workPool->ops->allocate(s->workPool, 8 * total, 0x80000000u));
  if (!lin->matrices) tvlexit(1016, 0, s->compilerContext);
  lin->matrixOrder = t;
  // The variables read, then the observations of the current BY group.
  int32_t present = 0;
  int32_t* readNumbers = numbers;
  QorReadGroup* group = nullptr;
  for (int32_t k = 0; k < slots; k++)
    if (numbers[k] >= 0) present++;
  // ok chains the calls, so the first failure skips the rest. Each present variable is bound to
  // its own slot of values, and absent ones leave a gap rather than shifting later columns.
  bool ok = xvsele(r.ds) == 0 && xvgeti(r.ds, present, &group) == 0;
  for (int32_t k = 0; ok && k < slots; k++)
    if (readNumbers[k] >= 0) ok = xvgetd(group, readNumbers[k], 0, values + k, 8, 8, 0, 0) == 0;
  if (ok) ok = xvgete(group) == 0;
  if (!ok || (s->inputData && xbysync(s->inputData, r.ds) != 0)) {
    xpmlog(kCatalog, 92, "LDATA=");
    tvlexit(1012, 0, s->compilerContext);
  }
  xbyrwnd(r.ds, 0);
  QorDataReader* reader = xoreadr(r.ds);
  int32_t rc = 0;
  while (reader && xybyget(reader) == 0) {
    for (int32_t k = 2; k < slots; k++)
      if (numbers[k] < 0) values[k] = 0;
    if (xyvget(group, nullptr) != 0) break;
    // Missing indices have to be caught before the range test below: comparisons with NaN are
    // false, so a NaN would pass it and be converted to a matrix position.
    const char* missing = std::isnan(values[0]) ? "Parm" : std::isnan(values[1]) ? "Row" : nullptr;
    if (!missing && longForm && std::isnan(values[2])) missing = "Col";
    if (missing) {
      xpmlog(kCatalog, 812, "LDATA=", missing);
      rc = 2;
      // Leaves the loop instead of returning, so that the read group and both work arrays are
      // still released.
      break;
    }
    const double k = values[0], rw = values[1];
    // Observations for a matrix or row outside the model are skipped without a message.
    if (k < 1 || k > q || rw < 1 || rw > t) continue;
    // Parm counts from 1: with 6 elements per matrix, Parm 2 starts at offset 6.
    double* m = lin->matrices + (int64_t)(k - 1) * size;
    const int32_t ri = (int32_t)rw - 1;
    if (longForm) {
      const double c = values[2];
      if (c < 1 || c > t) continue;
      const int32_t ci = (int32_t)c - 1;
      // (3, 1) and (1, 3) share packed position 3, so either triangle may be given and the later
      // observation wins. A missing Value stores 0.
      m[tvlPackedPair(ri, ci)] = std::isnan(values[3]) ? 0 : values[3];
      continue;
    }
    for (int32_t c = 0; c < t; c++) {
      // A missing value in a column that exists leaves the element as it is. Row 1 with Col3
      // missing therefore does not erase what row 3 stored from Col1.
      if (numbers[2 + c] < 0) m[tvlPackedPair(ri, c)] = 0;
      else if (!std::isnan(values[2 + c])) m[tvlPackedPair(ri, c)] = values[2 + c];
    }
  }
  if (group) xvgett(group);
  // The sizes repeat those of the allocations, so a change to slots or to an element size has to
  // be made in both places.
  vmfree_handler(qorGcb()->sessionPool, values, 8 * (int64_t)slots, 4);
  vmfree_handler(qorGcb()->sessionPool, numbers, 4 * (int64_t)slots, 4);
  return rc;
}

// Without a count table no observation counts as excluded; otherwise one positive count for any
// reason is enough.
bool tvlExcludedObservations(const TvlProcState* s) {
  if (!s->exclusionCounts) return false;
  for (int32_t k = 0; k < TVL_EXCLUSION_REASONS; k++)
    if (s->exclusionCounts->count[k] > 0) return true;
  return false;
}

// True only when the block's group effect is a single class variable with the same name as the
// by-observation distribution symbol. A negative groupIndex means no group effect and gives false.
bool tvlGroupIsDistributionVariable(const TvlProcState* s, const TvlRandomEffect* b) {
  if (!s->groupModel || b->groupIndex < 0 || !s->byobsDistSymbol) return false;
  const LevelizeEffect* g = &s->groupModel->effects[b->groupIndex];
  if (g->classCount != 1 || !g->classVars || !g->model) return false;
  const CmpSymbol* sym = static_cast<const CmpSymbol*>(s->byobsDistSymbol);
  // g->classVars holds indices into the model's class variable table, not the variables
  // themselves.
  const LevelizeClassVar* v = &g->model->classVars[g->classVars[0]];
  const QorVarDesc* d = v->hostVar;
  // Lengths are compared first, since strncmp over sym->length characters alone would accept a
  // longer name that merely starts with the symbol's. The comparison is case-sensitive.
  return d && d->name && sym->length == d->nameLength && std::strncmp(sym->name, d->name, (size_t)sym->length) == 0;
}
