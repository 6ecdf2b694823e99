/*
 * Fills fixed-size text cells with strings or catalog messages, and gives the table code its
 * memory, message widths, matrix columns and correlations. TvlText tracks the buffer, its size and
 * the length used so far: clear blanks the cell and resets the length, and add appends at that
 * length. Buffers come from the session pool, so what tvlTableAlloc returns goes back through
 * tvlTableFree.
 */
#include "tables/tvl_table_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "state/tvl_exit.h"
#include "tables/tvl_table_builder.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {
const int32_t kCatalog = 839;
}

void TvlText::clear() {
  length = 0;
  if (size > 0) std::memset(buffer, ' ', (size_t)size);
}

void TvlText::add(const char* text, int64_t n) {
  if (!text || n <= 0) return;
  // The room left decides the cut: with size 10 and length 7, a text of 5 bytes adds 3. No
  // terminator is written, so length is the only mark of the end.
  n = std::min<int64_t>(n, size - length);
  if (n <= 0) return;
  std::memcpy(buffer + length, text, (size_t)n);
  length += (int32_t)n;
}

void TvlText::add(const char* text) { add(text, text ? (int64_t)std::strlen(text) : 0); }

int32_t TvlText::message(int32_t number) {
  char local[512];
  const int64_t n = xpmstr(local, sizeof local, kCatalog, number);
  const int32_t before = length;
  // A negative count adds nothing, and a count past the buffer is held to 511, so add does not
  // read beyond local.
  add(local, std::min<int64_t>(n < 0 ? 0 : n, (int64_t)sizeof local - 1));
  return length - before;
}

int32_t TvlText::messageNameArg(int32_t number, int32_t nameLength, const char* name) {
  char local[512];
  const int64_t n = xpmstr(local, sizeof local, kCatalog, number, nameLength, name ? name : "");
  const int32_t before = length;
  add(local, std::min<int64_t>(n < 0 ? 0 : n, (int64_t)sizeof local - 1));
  return length - before;
}

void* tvlTableAlloc(TvlProcState* s, int64_t n) {
  // A size of zero or less gives null without the no-memory exit, so a caller that needs a
  // non-null pointer must ask for at least one byte.
  if (n <= 0) return nullptr;
  void* p = vmalcp_handler(qorGcb()->sessionPool, n, 0x3004);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return p;
}

void tvlTableFree(void* p) {
  if (p) vmfree_handler(qorGcb()->sessionPool, p, -1, 4);
}

int32_t tvlMessageLength(int32_t number) {
  const char* text = nullptr;
  int64_t length = 0;
  if (wkread(kCatalog, number, &text, &length) != 0 || !text) return 0;
  return (int32_t)std::min<int64_t>(length, 1 << 20);
}

int32_t tvlWidestMessage(const int32_t* numbers, int32_t n, int32_t cap) {
  int32_t width = 1;
  for (int32_t k = 0; k < n; k++) width = std::max(width, tvlMessageLength(numbers[k]));
  // The width is at least 1 even for an empty list; a cap of zero or less means no limit.
  return cap > 0 ? std::min(width, cap) : width;
}

void tvlMatrixColumns(TvlTableBuilder* b, double* values, int64_t n, const char* prefix, int32_t labelId) {
  for (int64_t j = 0; j < n; j++) {
    char name[48];
    std::snprintf(name, sizeof name, "%s%lld", prefix, (long long)(j + 1));
    tvltadg(b, values + j, nullptr, labelId, j + 1, name, "Col");
  }
}

double tvlCorrelation(const double* packed, int64_t r, int64_t c, double tol) {
  if (r == c) return 1;
  const double vr = packed[tvlPackedAt(r, r)], vc = packed[tvlPackedAt(c, c)];
  // Variances 4 and 9 with covariance 3 give 3 / 6 = 0.5. A variance below tol gives 0 instead of
  // a division by almost nothing, though the diagonal has already returned 1.
  return vr < tol || vc < tol ? 0 : packed[tvlPackedAt(r, c)] / std::sqrt(vr * vc);
}

double tvlSingularTolerance(const TvlProcState* s) {
  return s->corrSingular > 0 ? std::max(s->corrSingular, 1.110223024625157e-16) : 1.110223024625157e-12;
}
