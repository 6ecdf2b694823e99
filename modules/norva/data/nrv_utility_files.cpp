// Opening, resetting, writing and reading the utility members of the data
// pass, and the sections of the UTDATA record.
#include <cstdint>
#include <cstring>

#include "state/nrv_utility_records.h"
#include "qor/services.h"
#include "qor/utility_file.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"
#include "subjects/nrv_subject_helpers.h"

namespace {

const char* const kMember[3] = {"UTDATA", "UTRAW", "UTOBS"};

void** Handle(NrvContext* ctx, NrvUtilityMember m) {
  return m == NRV_UT_DATA ? &ctx->utData : m == NRV_UT_RAW ? &ctx->utRaw : &ctx->utObs;
}

// A utility-file failure: the note, the host's status in the log, the end of
// the step with an error's code (a host status as the code reads as -1 or a
// meaningless number).
[[noreturn]] void Failed(int64_t status) {
  xpmlog(337, 290);
  xprrlog(0, (QorStatus)status);
  xexit(QOR_RC_ERROR, 0);
}

void Point(void* file, double position) {
  const int32_t rc = xcpntd(file, position);
  if (rc < 0) Failed(rc);
}

// Columns a residual block takes from its model's row.
int32_t ColumnsOf(const NrvCovStruct& d) {
  if (d.hasContinuous) return d.nEffects;
  if (d.code >= 22 && d.code <= 24) return d.dimA + d.dimB;
  return d.dim;
}

int RowOf(const NrvCovStruct& d) {
  switch (d.code) {
    case 8: return 1;
    case 9: return 2;
    case 11: return 3;
    default: return 0;
  }
}

}  // namespace

NrvUtDataLayout nrvUtDataLayout(NrvContext* ctx) {
  NrvUtDataLayout l{};
  const int32_t p = ctx->nFixedColumns;
  const int32_t qp = ctx->randomModel ? ctx->randomModel->columnCount : 0;
  l.xOffset = 0;
  l.zOffset = p;
  l.responseOffset = p + qp;
  l.indexOffset = l.responseOffset + ctx->levelizer.responseCount;
  l.gCoordOffset = l.indexOffset + ctx->nRIndexValues;
  l.rCoordOffset = l.gCoordOffset + ctx->nGCoordValues;
  int32_t w = l.rCoordOffset + ctx->nRCoordValues;
  l.weightOffset = ctx->haveWeight ? w++ : -1;
  l.modResOffset = ctx->haveModRes ? w++ : -1;
  l.width = w;
  ctx->recordWidth = w;
  return l;
}

namespace {

// What the reload kept of the crossproduct record no longer describes it.
void VoidKeptRecord(NrvContext* ctx) {
  ctx->rawRecordHeld = 0;
  ctx->rawLeadRows = 0;
  ctx->crossprodAsRecord = 0;
}

}  // namespace

void nrvutOpen(NrvContext* ctx, NrvUtilityMember member) {
  void** handle = Handle(ctx, member);
  if (member == NRV_UT_RAW) {
    nrvKeptCrossproductMaterialize(ctx);
    // The reset discards the held record with the rest.
    VoidKeptRecord(ctx);
  }
  if (*handle) {
    Point(*handle, -2.0);
    return;
  }
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.library, "WORK    ", 8);
  const size_t n = std::strlen(kMember[member]);
  r.nameLength = (int16_t)(n + 1);
  std::memset(r.member, ' ', sizeof r.member);
  std::memcpy(r.member, kMember[member], n);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x04000008;
  void* file = nullptr;
  const QorStatus st = xcopen(&file, &r);
  if ((st & 0x803FFFFFu) != 0x1F822u || !file) Failed((int64_t)st);
  *handle = file;
}

void nrvutPrefill(NrvContext* ctx, NrvUtilityMember member, int64_t records, const void* record, int64_t bytes) {
  nrvutOpen(ctx, member);
  void* file = *Handle(ctx, member);
  for (int64_t k = 0; k < records; k++) {
    const int32_t rc = xcwrite(file, record, bytes);
    if (rc < 0) Failed(rc);
  }
}

namespace {

// A new crossproduct record k: the df's copy is read from the old record 0
// first, a held record 0 goes to its file before another record is
// written, and what the reload kept of the old one is void.
void BeforeRawWrite(NrvContext* ctx, int64_t k) {
  if (k == 0) nrvKeptCrossproductMaterialize(ctx);
  else if (ctx->rawRecordHeld) nrvutWriteHeldRecord(ctx);
  VoidKeptRecord(ctx);
}

}  // namespace

void nrvutWriteHeldRecord(NrvContext* ctx) {
  if (!ctx->rawRecordHeld) return;
  ctx->rawRecordHeld = 0;
  void* file = ctx->utRaw;
  const int64_t count = nrvRecordDoubles(ctx);
  // The last value first: the record ends whole, and a large one goes to
  // its file at once.
  const double zero = 0.0;
  Point(file, (double)(count - 1) * 8.0);
  int32_t rc = xcwrite(file, &zero, 8);
  if (rc < 0) Failed(rc);
  nrvHeldRecordPieces(ctx,
                      [](void* f, int64_t at, const double* v, int64_t n) {
                        Point(f, (double)at * 8.0);
                        const int32_t rc = xcwrite(f, v, n * 8);
                        if (rc < 0) Failed(rc);
                      },
                      file);
}

void nrvutWrite(NrvContext* ctx, NrvUtilityMember member, int64_t k, const void* record, int64_t bytes) {
  if (member == NRV_UT_RAW) BeforeRawWrite(ctx, k);
  void* file = *Handle(ctx, member);
  Point(file, (double)k * (double)bytes);
  const int32_t rc = xcwrite(file, record, bytes);
  if (rc < 0) Failed(rc);
}

void nrvutWriteFresh(NrvContext* ctx, NrvUtilityMember member, int64_t k, const double* record, int64_t count) {
  // Runs shorter than a page are written.
  constexpr int64_t kRun = 512;
  if (member == NRV_UT_RAW) BeforeRawWrite(ctx, k);
  void* file = *Handle(ctx, member);
  const double base = (double)k * (double)count * 8.0;
  auto put = [&](int64_t from, int64_t to) {
    if (to <= from) return;
    Point(file, base + (double)from * 8.0);
    const int32_t rc = xcwrite(file, record + from, (to - from) * 8);
    if (rc < 0) Failed(rc);
  };
  // The record's last value goes first: a record too large to be held in
  // memory then goes to its file at once, not after its start has been
  // held, its gaps cleared and the whole copied out.
  if (count > 1) put(count - 1, count);
  int64_t written = 0, i = 0;
  while (i < count) {
    uint64_t bits;
    std::memcpy(&bits, record + i, sizeof bits);
    if (bits != 0) {
      i++;
      continue;
    }
    int64_t j = i + 1;
    for (; j < count; j++) {
      std::memcpy(&bits, record + j, sizeof bits);
      if (bits != 0) break;
    }
    // A run at the end is written: the record ends whole.
    if (j - i >= kRun && j < count) {
      put(written, i);
      written = j;
    }
    i = j;
  }
  put(written, count);
}

void nrvutRead(NrvContext* ctx, NrvUtilityMember member, int64_t k, void* record, int64_t bytes) {
  nrvutReadPart(ctx, member, k, bytes, 0, record, bytes);
}

void nrvutReadPart(NrvContext* ctx, NrvUtilityMember member, int64_t k, int64_t recordBytes, int64_t offset,
                   void* part, int64_t bytes) {
  if (member == NRV_UT_RAW && ctx->rawRecordHeld) {
    if (k == 0 && offset % 8 == 0 && bytes % 8 == 0 && offset + bytes <= recordBytes &&
        recordBytes == nrvRecordDoubles(ctx) * 8) {
      nrvHeldRecordRead(ctx, offset / 8, static_cast<double*>(part), bytes / 8);
      return;
    }
    nrvutWriteHeldRecord(ctx);
  }
  void* file = *Handle(ctx, member);
  Point(file, (double)k * (double)recordBytes + (double)offset);
  const int32_t rc = xcread(file, part, bytes);
  if (rc < 0) Failed(rc);
}

int32_t nrvResidualIndexValues(const NrvContext* ctx, const double* const rows[4], double* out) {
  int32_t cursor[4] = {0, 0, 0, 0};
  int32_t n = 0;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& d = ctx->covStructs[b];
    if (!d.residualSide || d.groupLevel != 0) continue;
    const int which = RowOf(d);
    const double* row = rows[which] ? rows[which] + cursor[which] : nullptr;
    cursor[which] += ColumnsOf(d);
    if (d.hasContinuous) {
      for (int32_t i = 0; i < d.nEffects; i++) out[n++] = row ? row[i] : 0.0;
    } else if (d.code >= 22 && d.code <= 24) {
      out[n++] = row ? WhichSet(row, d.dimA) : -1;
      out[n++] = row ? WhichSet(row + d.dimA, d.dimB) : -1;
    } else {
      out[n++] = row ? WhichSet(row, d.dim) : -1;
      // A block over several effects keeps its nEffects slots; only the first holds the index.
      for (int32_t i = 1; i < d.nEffects; i++) out[n++] = -1;
    }
  }
  return n;
}
