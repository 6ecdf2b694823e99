// The OUTDESIGN= data set: per input observation the copied input
// variables, its subject number "_SubjectID_" and its fixed-effect (X) and
// random-effect (Z) design rows. The variables are defined in the first BY
// group; later groups append rows with the first group's widths.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "state/tvl_data_records.h"
#include "state/tvl_utility_files.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_multinomial_rows.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_columns.h"
#include "tables/tvl_table_builder.h"
#include "outdata/tvl_outdata.h"
#include "outdata/tvl_outdata_run.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "random/tvl_random.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

// One numeric variable without label bound to value; a name in use is
// replaced by the host, and the note says so.
int32_t putNumeric(QorPutGroup* g, const char* name, double* value) {
  QorVarDesc d;
  const uint32_t st = tvlOutPutNumeric(g, name, std::strlen(name), value, nullptr, 0, &d);
  if (st == QOR_ST_VAR_RENAMED) {
    const std::string stored(d.name, (size_t)d.nameLength);
    xpmlog(208, 148, name, stored.c_str());
    return 0;
  }
  return st == 0 ? 0 : 6;
}

// The k-th (from 1) name of a part: the prefix and the number, or "_X%d".
void columnName(char* out, size_t size, const char* prefix, const char* part, int64_t k) {
  if (prefix && *prefix) std::snprintf(out, size, "%s%lld", prefix, (long long)k);
  else std::snprintf(out, size, "_%s%lld", part, (long long)k);
}

int32_t defineVariables(TvlProcState* s, TvlOutDesignRequest* d, TvlOutdataRun* R) {
  QorDataSet* h = tvlOutOpen(d->data);
  if (!h) return 6;
  R->designData = h;
  int64_t copied = 0;
  if (d->noVar) copied = s->byVarCount;
  else if (s->inputData) xoinfo(s->inputData, 95, &copied);
  const int64_t count = copied + (R->designSubject ? 1 : 0) + (R->designX ? R->nX : 0) + (R->designZ ? R->nZ : 0);
  if (count == 0) return 0;
  QorPutGroup* g = nullptr;
  if (xvputi(h, count, 4129, &g) != 0 || !g) return 6;
  if (s->inputData) {
    if (!d->noVar) xvputcv(g, s->inputData, nullptr, 0, 0);
    else if (s->byVarCount > 0) xvputcv(g, s->inputData, static_cast<const int32_t*>(s->byVarList), s->byVarCount, 0);
  }
  R->firstDesignVar = copied + (R->designSubject ? 1 : 0);
  if (R->designSubject && putNumeric(g, "_SubjectID_", &R->subjectId) != 0) return 6;
  char name[64];
  for (int64_t k = 0; R->designX && k < R->nX; k++) {
    columnName(name, sizeof name, d->xPrefix, "X", k + 1);
    if (putNumeric(g, name, &R->xValues[k]) != 0) return 6;
  }
  for (int64_t k = 0; R->designZ && k < R->nZ; k++) {
    columnName(name, sizeof name, d->zPrefix, "Z", k + 1);
    if (putNumeric(g, name, &R->zValues[k]) != 0) return 6;
  }
  xvpute(g);
  R->designGroup = g;
  return 0;
}

void fillMissing(double* v, int64_t n) {
  for (int64_t k = 0; k < n; k++) v[k] = qorMissing();
}

// The data-set name of design column k (from 1) of a part, as stored.
void storedName(const TvlOutdataRun* R, char* out, size_t size, const char* prefix, const char* part, int64_t k) {
  const int64_t at = R->firstDesignVar + (*part == 'Z' && R->designX ? R->nX : 0) + k - 1;
  QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  if (R->designData && xvname(R->designData, (int32_t)at + 1, &d) == 0 && d.name && d.nameLength > 0) {
    std::snprintf(out, size, "%.*s", (int)d.nameLength, d.name);
    return;
  }
  columnName(out, size, prefix, part, k);
}

// The ColumnNames tables: for every X and every Z column its effect, its
// levels and the variable that holds it.
void columnNameTables(TvlProcState* s, TvlOutDesignRequest* d, TvlOutdataRun* R) {
  TvlTableBuilder* b = tvlMainBuilder(s);
  if (!b || !s->nameText) return;
  tvlnamx(s);
  int32_t column = 0;
  char name[64];
  std::memset(name, ' ', sizeof name);
  if (R->designX) {
    tvltsu(b, nullptr, 960, "ColumnNames", 0);
    tvltai(b, &column, 962, "Column");
    tvlParmNameColumns(s, b);
    TvlParameterWalk names;
    names.define(s, b);
    tvltas(b, 32, name, 963, "Name");
    tvltsvi(b, "printeffect", 1);
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.ColumnNames");
    // A multinomial model's columns are its parameters, with their category.
    for (int64_t j = 0; j < R->nX && j < tvlParameterCount(s); j++) {
      names.to(s, j);
      column = (int32_t)(j + 1);
      char text[64];
      storedName(R, text, sizeof text, d->xPrefix, "X", j + 1);
      std::memset(name, ' ', sizeof name);
      std::memcpy(name, text, std::strlen(text));
      tvltput(b);
    }
    tvltcls(b);
    names.release();
  }
  if (R->designZ) {
    char* effectText = s->nameText;
    const int32_t width = std::max(8, std::min(s->randomNameWidth > 0 ? s->randomNameWidth : 32, 200));
    tvltsu(b, nullptr, 961, "ColumnNames", 0);
    tvltai(b, &column, 962, "Column");
    tvltas(b, width, effectText, 236, "Effect");
    tvltas(b, 32, name, 963, "Name");
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.ColumnNames");
    LevelizeModel* model = s->gSideModel;
    int64_t k = 0;
    for (int32_t r = 0; r < s->randomRecordCount && k < R->nZ; r++) {
      const TvlRandomEffect* e = s->randomRecords + r;
      if (e->side != 0) continue;
      for (int32_t c = 0; c < e->zCols && k < R->nZ; c++, k++) {
        std::memset(effectText, ' ', (size_t)width);
        if (model && e->effectIndex >= 0 && e->effectIndex < model->effectCount && s->levelText)
          tvlnam1(effectText, s->levelText, s->levelTextLength, s->rawValues, model, e->effectIndex, c,
                  s->slotWidth, 0);
        else if (e->effect && e->effect->name)
          std::memcpy(effectText, e->effect->name, std::min<size_t>(std::strlen(e->effect->name), (size_t)width));
        column = (int32_t)(k + 1);
        char text[64];
        storedName(R, text, sizeof text, d->zPrefix, "Z", k + 1);
        std::memset(name, ' ', sizeof name);
        std::memcpy(name, text, std::strlen(text));
        tvltput(b);
      }
    }
    tvltcls(b);
  }
}

// A multinomial observation's X values in the parameter layout, from its
// design row x and its category c (-1 unknown): a generalized logit's
// columns of c's block (none for the reference category); a cumulative
// model's intercept of c (all missing for the last category or an unknown
// one), then the columns after the first.
void multinomialX(TvlProcState* s, const double* x, int32_t c, double* out, int64_t n) {
  const int32_t C = s->response ? s->response->levelCount : 2, L = C - 1;
  const int64_t p = s->xColumns;
  for (int64_t k = 0; k < n; k++) out[k] = 0;
  if (s->cumulative) {
    for (int32_t t = 0; t < L && t < n; t++) out[t] = c < 0 || c >= L ? qorMissing() : t == c ? 1 : 0;
    for (int64_t j = 1; j < p && L - 1 + j < n; j++) out[L - 1 + j] = x[j];
    return;
  }
  const TvlMultinomialRec* m = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  const int32_t reference = m ? m->reference : C - 1;
  if (c < 0 || c == reference) return;
  const int32_t block = c < reference ? c : c - 1;
  for (int64_t j = 0; j < p && j * L + block < n; j++) out[j * L + block] = x[j];
}

}  // namespace

extern "C" int32_t tvloutd(TvlProcState* s) {
  TvlOutDesignRequest* d = static_cast<TvlOutDesignRequest*>(s->outdesign);
  if (!d || !d->data) return 0;
  TvlOutdataRun* R = tvlOutdataRun(s);
  const int64_t p = s->xColumns, q = s->randomRecordCount > 0 ? s->q : 0;
  if (!R->designDefined) {
    R->designDefined = 1;
    R->designX = d->x;
    R->designZ = d->z && q > 0;
    R->designSubject = s->randomRecordCount > 0 && s->subjectCount > 0;
    R->nX = tvlParameterCount(s);
    R->nZ = q;
    R->xValues = tvlNew<double>(R->nX + 1);
    R->zValues = tvlNew<double>(q + 1);
    if (defineVariables(s, d, R) != 0) return 6;
  } else {
    if (R->designX && tvlParameterCount(s) > R->nX) xpmlog(839, 766, "X");
    if (R->designZ && q > R->nZ) xpmlog(839, 766, "A");
  }
  if (!R->designGroup || !s->inputData) return 0;
  QorDataReader* reader = xoreadr(s->inputData);
  if (!reader) return 0;
  QorDataReader* outReader = R->designData ? xoreadr(R->designData) : nullptr;
  TvlOutPass P;
  std::memset(&P, 0, sizeof P);
  P.s = s;
  // The subjects and Z rows: a Laplace or quadrature fit's cache, else the
  // rows of the subjects' records (a NOFIT run, a linearized fit).
  const bool cached = q > 0 && tvlOutLaplaceMap(&P);
  const bool mapped = q > 0 && !cached && tvlOutSubjectMap(&P);
  double* x = tvlNew<double>(p + 1);
  TvlOutLoad saved;
  tvlOutLoadBegin(s, &saved);
  int32_t rc = 0;
  int64_t used = 0;
  const int64_t nx = p < R->nX ? p : R->nX, nz = q < R->nZ ? q : R->nZ;
  const bool multinomial = s->distCode == 14 && s->response;
  for (int64_t f = 0; xybyget(reader) == 0; f++) {
    if (s->nObsRead > 0 && f >= s->nObsRead) break;
    fillMissing(R->xValues, R->nX);
    fillMissing(R->zValues, R->nZ);
    R->subjectId = qorMissing();
    const int32_t word = s->obsStatus && f < s->nObsRead ? s->obsStatus[f] : 0;
    if (word & TVL_OBS_USED) {
      // The design row of the observation's record (no program run: a
      // NOFIT run has no estimates to run it at).
      if (!s->dataRecord || tvlutReadData(s, used, s->dataRecord, s->dataRecordLength) != 0) {
        rc = 2;
        break;
      }
      tvlDesignRow(s, x);
      if (multinomial) {
        const double y = s->recordResponse >= 0 ? s->dataRecord[s->recordResponse] : qorMissing();
        multinomialX(s, x, qorIsMissing(y) ? -1 : (int32_t)y, R->xValues, R->nX);
      } else {
        for (int64_t k = 0; k < nx; k++) R->xValues[k] = x[k];
      }
      if (cached || mapped) {
        TvlOutRow row;
        std::memset(&row, 0, sizeof row);
        row.subject = -1;
        if (cached) tvlOutLaplaceRow(&P, used, &row);
        else tvlOutSubjectRow(&P, used, &row);
        if (row.z)
          for (int64_t k = 0; k < nz; k++) R->zValues[k] = row.z[k];
        if (row.subject >= 0) R->subjectId = (double)(row.subject + 1);
      }
      used++;
    } else {
      if (d->noMiss) continue;
      if (tvlOutUnusedDesign(s, x)) {
        if (multinomial) multinomialX(s, x, -1, R->xValues, R->nX);
        else
          for (int64_t k = 0; k < nx; k++) R->xValues[k] = x[k];
      }
    }
    const int32_t w = xyvput(R->designGroup, 0);
    if (w != 0 && outReader) xofprc(outReader, 4, (QorStatus)w);
  }
  // A load failure leaves the state as it was and shows in the result.
  tvlOutLoadEnd(s, &saved);
  if (rc == 0 && d->names) columnNameTables(s, d, R);
  return rc;
}
