// The step-down subsets of an adjustment as data objects: "Subsets" after
// prepare, and "SubsetSim" when the extension reports its simulated subsets.
#include <cstdio>
#include <cstring>

#include "mc_output.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/mempool.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"

namespace {

// Writes the step-down subsets of an adjustment as tables. McWriteSubsets builds Subsets from the
// subset record, and SubsetReport builds SubsetSim from the simulated statistics in a record of
// the same type. Both read the record through the context, bind local variables and work arrays to
// the columns, register the table, then fill these cells and emit once per subset. The cells
// therefore have to stay allocated until the last row is out, and the membership matrix is read
// with the comparison count as its row length.
template <class T>
bool Get(McContext* c, int32_t id, T* out) {
  if (!c->ops || !c->ops->getAttribute) return false;
  return c->ops->getAttribute(c, id, out, 0) == 0;
}

void CmpName(char* out, size_t size, int32_t i) { std::snprintf(out, size, "Cmp%-d", i); }

}  // namespace

void McWriteSubsets(McContext* c, McRequest* r) {
  const McParmBlock* b = nullptr;
  Get(c, MCA_BLOCK, &b);
  // The block's own request takes precedence over r, and the refreshed comparison count is stored
  // in whichever is used.
  McRequest* req = b && b->request ? b->request : r;
  const McSubsetRecord* s = nullptr;
  if (!Get(c, MCA_SUBSETS, &s) || !s) return;
  Get(c, MCA_COMPARISON_COUNT, &req->comparisonCount);
  const int32_t n = req->comparisonCount > 0 ? req->comparisonCount : 0;
  const int32_t k = req->estimateCount > 0 ? req->estimateCount : 0;
  void* output = req->outputObject;
  if (!output || s->count <= 0) return;

  HKHandle* h = Exported_HKHandle;
  const uint32_t options[3] = {0x80000000u, 0, 0};
  HKPool* pool = h ? hkPoolCreate(h, options, 0, "WORKPOOL") : nullptr;
  if (!pool) qorOutOfMemory();
  // At least one element is requested, so a count of zero does not ask for an empty block.
  int32_t* parts = (int32_t*)pool->ops->allocate(pool, (int64_t)(k > 0 ? k : 1) * 4, HK_ALLOC_ZERO);
  int32_t* cmp = (int32_t*)pool->ops->allocate(pool, (int64_t)(n > 0 ? n : 1) * 4, HK_ALLOC_ZERO);
  if (!parts || !cmp) qorOutOfMemory();

  // Partitions exist for the family's own method over all pairs; the DF column
  // belongs to Scheffe. Either is left out when the record has no array for it.
  const bool withParts = req->method == 0 && req->family == -1 && s->partition && k > 0;
  const bool withDf = req->method == -4 && s->df;
  int32_t subset = 0, step = 0, comparison = 0, size = 0, df = 0;
  double pEval = 0.0;
  void* t = mcout::CreateData(output, "Subsets");
  mcout::Column(t, "Subset", VEP_COL_INT32, &subset);
  mcout::Column(t, "Step", VEP_COL_INT32, &step);
  mcout::Column(t, "Comparison", VEP_COL_INT32, &comparison);
  mcout::Column(t, "Size", VEP_COL_INT32, &size);
  char name[32], idx[16], first[32], last[32];
  CmpName(first, sizeof first, 1);
  // Names of the first and last comparison columns; the loop hands them to the last column as
  // StartCmp and EndCmp, so 3 comparisons give Cmp1 and Cmp3.
  CmpName(last, sizeof last, n);
  for (int32_t j = 0; j < n; j++) {
    CmpName(name, sizeof name, j + 1);
    std::snprintf(idx, sizeof idx, "%-d", j + 1);
    if (j + 1 < n)
      mcout::Call(t, VEP_M_ADD_COLUMN,
                  {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32), vepArgAddress(VEP_A_BOUND, &cmp[j]),
                   mcout::Text(VEP_A_NAME, name), mcout::Text(VEP_A_TEMPLATE, "Cmp"),
                   mcout::Text(VEP_A_DYN_NAME, "idx"), mcout::Text(VEP_A_VALUE, idx)});
    else
      mcout::Call(t, VEP_M_ADD_COLUMN,
                  {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32), vepArgAddress(VEP_A_BOUND, &cmp[j]),
                   mcout::Text(VEP_A_NAME, name), mcout::Text(VEP_A_TEMPLATE, "Cmp"),
                   mcout::Text(VEP_A_DYN_NAME, "idx"), mcout::Text(VEP_A_VALUE, idx),
                   mcout::Text(VEP_A_DYN_NAME, "StartCmp"), mcout::Text(VEP_A_VALUE, first),
                   mcout::Text(VEP_A_DYN_NAME, "EndCmp"), mcout::Text(VEP_A_VALUE, last)});
  }
  // An absent array leaves the column out here, whereas SubsetSim keeps the column and shows
  // missing values.
  if (s->pEval) mcout::Column(t, "pEval", VEP_COL_DOUBLE, &pEval);
  for (int32_t j = 0; withParts && j < k; j++) {
    std::snprintf(name, sizeof name, "Part%-d", j + 1);
    mcout::Column(t, name, VEP_COL_INT32, &parts[j]);
  }
  if (withDf) mcout::Column(t, "DF", VEP_COL_INT32, &df);
  void* instance = mcout::Register(output, t, "Anvo.Ktl.Subsets");

  for (int32_t j = 0; j < s->count; j++) {
    subset = j + 1;
    // Steps are stored from 0 and shown from 1; without a step array each subset is its own step.
    const int32_t st = s->step ? s->step[j] : j;
    step = st + 1;
    // order maps a step to its comparison: st = 2 with order[2] = 4 shows Step 3 and Comparison 5.
    // A step outside the n comparisons, or no order array, shows 0.
    comparison = s->order && st >= 0 && st < n ? s->order[st] + 1 : 0;
    size = 0;
    for (int32_t i = 0; i < n; i++) {
      // Subset j occupies n elements from j * n on, so with n = 3 subset 1 starts at element 3.
      // Size counts the nonzero ones.
      cmp[i] = s->membership ? s->membership[(size_t)j * n + i] : 0;
      if (cmp[i]) size++;
    }
    if (s->pEval) pEval = s->pEval[j];
    for (int32_t i = 0; withParts && i < k; i++) parts[i] = s->partition[(size_t)j * k + i];
    if (withDf) df = s->df[j];
    mcout::Call(t, VEP_M_EMIT_ROW, {});
  }
  // parts is not freed by itself but left to the pool, which is destroyed at the end.
  pool->ops->free(pool, cmp);
  mcout::Finish(output, t, instance);
  pool->ops->destroy(pool);
}

// Returns 1 when the block, its second stepdown entry or its request is not there, and 0
// otherwise, also when there is nothing to write.
int32_t SubsetReport(McContext* c) {
  const McParmBlock* b = nullptr;
  if (!Get(c, MCA_BLOCK, &b) || !b || !b->stepdown[1] || !b->request) return 1;
  McRequest* r = b->request;
  const McSubsetRecord* s = nullptr;
  Get(c, MCA_SUBSETS, &s);
  Get(c, MCA_COMPARISON_COUNT, &r->comparisonCount);
  if (!s || !r->outputObject || s->count <= 0) return 0;
  const int32_t n = r->comparisonCount > 0 ? r->comparisonCount : 0;

  int32_t subset = 0, step = 0;
  double tObs = 0, simple = 0, avgCV = 0, avgCV2 = 0, pBon = 0, adjP = 0, seAdjP = 0;
  MemPool* pool = qorGcb()->sessionPool;
  int32_t* cmp = (int32_t*)pool->allocate(pool, (int64_t)(n > 0 ? n : 1) * 4, 0x3004);
  if (!cmp) qorOutOfMemory();
  void* t = mcout::CreateData(r->outputObject, "SubsetSim");
  mcout::Column(t, "Subset", VEP_COL_INT32, &subset);
  mcout::Column(t, "Step", VEP_COL_INT32, &step);
  char name[32];
  for (int32_t j = 0; j < n; j++) {
    CmpName(name, sizeof name, j + 1);
    mcout::Call(t, VEP_M_ADD_COLUMN,
                {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32), vepArgAddress(VEP_A_BOUND, &cmp[j]),
                 mcout::Text(VEP_A_NAME, name), mcout::Text(VEP_A_TEMPLATE, "Cmp")});
  }
  // Ties each column's cell to its source array, so the column calls and the row loop run over one
  // list and cannot drift apart.
  const struct {
    const char* name;
    double* cell;
    const double* values;
  } doubles[] = {{"tObs", &tObs, s->tObs},   {"Simple", &simple, s->simple}, {"AvgCV", &avgCV, s->avgCV},
                 {"AvgCV2", &avgCV2, s->avgCV2}, {"pBon", &pBon, s->pBon},    {"AdjP", &adjP, s->adjP},
                 {"SEAdjP", &seAdjP, s->seAdjP}};
  for (const auto& d : doubles) mcout::Column(t, d.name, VEP_COL_DOUBLE, d.cell);
  void* instance = mcout::Register(r->outputObject, t, "Anvo.Ktl.SubsetSim");
  for (int32_t i = 0; i < s->count; i++) {
    subset = i + 1;
    step = (s->step ? s->step[i] : i) + 1;
    for (int32_t j = 0; j < n; j++) cmp[j] = s->membership ? s->membership[(size_t)i * n + j] : 0;
    // An array the extension did not fill shows as missing.
    for (const auto& d : doubles) *d.cell = d.values ? d.values[i] : qorMissing();
    mcout::Call(t, VEP_M_EMIT_ROW, {});
  }
  pool->free(pool, cmp, 0, 0);
  mcout::Finish(r->outputObject, t, instance);
  return 0;
}
