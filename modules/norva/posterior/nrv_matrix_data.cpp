// Matrix data sets of the PRIOR statement: PTDATA= and TDATA= (an n x n
// matrix, one row per observation, variables CovP1..CovPn) and MDATA= (the
// packed lower triangle of order k + 1, variables Col1..Colk or B1..Bk with
// Type).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "posterior/nrv_post_work.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

[[noreturn]] void refuse(int32_t number, const char* option) {
  xpmlog(337, number, option);
  xexit(QOR_RC_ERROR, 0);
}

// 1 found and numeric, 0 absent, -1 present but not numeric.
int32_t lookUp(QorDataSet* data, const char* name, int32_t* number) {
  if (xvfind(data, name, (int64_t)std::strlen(name), number, 0) != 0) return 0;
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvname(data, *number, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) return -1;
  return 1;
}

// Looks up prefix1..prefixk into index; 1 all numeric, 0 one absent, -1 one
// not numeric.
int32_t lookUpAll(QorDataSet* data, const char* prefix, int32_t k, int32_t* index) {
  for (int32_t i = 0; i < k; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%s%d", prefix, i + 1);
    int32_t r = lookUp(data, name, index + i);
    if (r != 1) return r;
  }
  return 1;
}

}  // namespace

void ReadData(NrvContext*, QorDataSet* data, const char* option, QorDataSet* byRef, int32_t k, int32_t layout,
              int32_t* index, double* row, double* out) {
  if (layout == 0 && k == 0) return;
  int32_t typeVar = 0;
  bool withType = false;
  if (layout == 0) {
    int32_t r = lookUpAll(data, "CovP", k, index);
    if (r < 0) refuse(560, option);
    if (r == 0) {
      xpmlog(337, 562, option, k);
      xexit(QOR_RC_ERROR, 0);
    }
  } else if (lookUpAll(data, "Col", k, index) != 1) {
    int32_t r = lookUpAll(data, "B", k, index);
    if (r < 0) refuse(560, option);
    if (r == 0 || xvfind(data, "Type", 4, &typeVar, 0) != 0) {
      xpmlog(337, 561, option, k, k);
      xexit(QOR_RC_ERROR, 0);
    }
    withType = true;
    index[k] = typeVar;
  }

  char type[8];
  QorReadGroup* group = nullptr;
  bool ok = xvsele(data) == 0 && xvgeti(data, k + (withType ? 1 : 0), &group) == 0;
  for (int32_t i = 0; ok && i < k; ++i) ok = xvgetd(group, index[i], 0, row + i, 8, 8, 0, 0) == 0;
  if (ok && withType) {
    // Either type: the value is read and not used.
    ok = xvgetd(group, typeVar, 0, type, 8, 8, 0, 0) == 0;
  }
  if (ok) ok = xvgete(group) == 0;
  if (!ok || xbysync(byRef, data) != 0) refuse(152, option);
  QorDataReader* reader = xoreadr(data);
  if (!reader) refuse(152, option);

  const int32_t R = layout == 0 ? k : k + 1;
  bool missing = false;
  int64_t at = 0;
  for (int32_t r = 0; r < R; ++r) {
    if (xybyget(reader) != 0) {
      if (R - r == 1) {
        xpmlog(337, 153, option);
      } else {
        xpmlog(337, 154, option, R - r);
      }
      xexit(QOR_RC_ERROR, 0);
    }
    if (xyvget(group, nullptr) != 0) refuse(152, option);
    for (int32_t i = 0; i < k; ++i)
      if (std::isnan(row[i])) missing = true;
    if (missing) break;
    if (layout == 0) {
      std::memcpy(out + at, row, 8 * (size_t)k);
      at += k;
    } else if (r < k) {
      std::memcpy(out + at, row, 8 * (size_t)(r + 1));
      at += r + 1;
    } else {
      // The last row has k variables for k + 1 elements: its diagonal
      // element, which no sweep of the first k pivots reads, is 0.
      std::memcpy(out + at, row, 8 * (size_t)k);
      out[at + k] = 0.0;
      at += k + 1;
    }
  }
  xbyrwnd(data, 66);
  if (missing) refuse(155, option);
}
