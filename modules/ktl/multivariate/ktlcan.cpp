// Canonical analysis of one hypothesis: canonical correlations with their
// likelihood-ratio tests, the total, between and within canonical structure,
// and the standardized and raw canonical coefficients.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/ktl_outstat.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Turns the roots and vectors that ktlrma has computed into the canonical tables and, on request,
// OUTSTAT= rows. ktlcan drives it: zcancom derives one row of statistics per root for
// analysisTable, then the structure matrices and the coefficients are computed and handed to
// groupsTable. The request carries the shared state, so theta, V, E, totalCov and the copy of H in
// scratch must be filled before the call. NOPRINT skips the tables but not the OUTSTAT= rows.
const double kTiny = 1.110223024625157e-13;

struct CanRow {
  double cancorr, adjusted, stderr_, squared, eigenvalue, difference, proportion, cumulative, ratio, F, numDf,
      denDf, probF;
};

// The rows of the canonical-correlation table (min(p, q) of them).
std::vector<CanRow> zcancom(const double* thetaIn, int32_t p, int32_t q, int32_t r, double nu) {
  const double NA = qorMissing();
  const int32_t K0 = std::min(p, q);
  std::vector<CanRow> rows;
  if (K0 <= 0) return rows;
  const double t = nu + 1 + q;
  const int32_t pp = p - r;
  std::vector<double> th(thetaIn, thetaIn + K0);
  double h = 0;
  for (int32_t i = 0; i < K0; i++) {
    // Rounding noise is snapped to exactly 0 or 1 first. A root of 1 stays out of h, since its
    // eigenvalue would divide by zero.
    if (th[(size_t)i] < kTiny) th[(size_t)i] = 0;
    if (1 - th[(size_t)i] < kTiny) th[(size_t)i] = 1;
    else h += th[(size_t)i] / (1 - th[(size_t)i]);
  }
  // With every root at 0 or 1 the sum is 0; dividing by 1 instead keeps the proportions of the
  // zero roots at 0 rather than 0/0.
  if (h == 0) h = 1;
  rows.resize((size_t)K0);
  double aPrev = 1, cumulative = 0;
  for (int32_t i = 0; i < K0; i++) {
    CanRow& row = rows[(size_t)i];
    const double ti = std::max(th[(size_t)i], 0.0);
    const double rho = std::sqrt(ti);
    row.cancorr = rho;
    // The adjustment divides by the differences between roots, so a root within 0.02 of another
    // gets no adjusted value.
    bool close = false;
    for (int32_t j = 0; j < K0; j++)
      if (j != i && std::fabs(ti - th[(size_t)j]) < 0.02) close = true;
    row.adjusted = NA;
    if (!(t < 2 || ti < 1e-4 || close)) {
      double sum = 0;
      for (int32_t j = 0; j < K0; j++)
        if (j != i) sum += th[(size_t)j] / (ti - th[(size_t)j]);
      const double b = (1 - ti) / (2 * rho * (t - 1)) * (q - 2 + pp - ti + 2 * (1 - ti) * sum);
      // Adjusted values may not rise from row to row: a negative correction, or a result above the
      // last accepted one, leaves this row missing and aPrev as it was.
      if (!(b < 0 || rho - b > aPrev)) {
        row.adjusted = rho - b;
        aPrev = rho - b;
      }
    }
    row.stderr_ = t >= 2 ? std::sqrt((1 - ti) * (1 - ti) / (t - 1)) : NA;
    row.squared = ti;
    // For roots 0.5 and 0.2 the eigenvalues are 1 and 0.25, h is 1.25, the proportions are 0.8 and
    // 0.2, and the cumulative values 0.8 and 1.
    if (1 - ti > kTiny) {
      row.eigenvalue = ti / (1 - ti);
      cumulative += row.eigenvalue;
      row.proportion = row.eigenvalue / h;
      row.cumulative = cumulative / h;
    } else {
      row.eigenvalue = DBL_MAX;
      row.difference = DBL_MAX;
      row.proportion = row.cumulative = NA;
    }
    // The ratio is the product of 1 - theta over this root and the ones after it, for the test
    // that they are all zero: 0.5 and 0.2 give 0.4, then 0.8. A root of 1 among them makes it 0.
    double lr = 1;
    for (int32_t j = i; j < K0; j++) {
      if (1 - th[(size_t)j] <= kTiny) {
        lr = 0;
        break;
      }
      lr *= 1 - th[(size_t)j];
    }
    row.ratio = lr;
    // Each root already passed takes one off both dimensions and off t.
    row.probF = zmultf('W', q - i, pp - i, lr, t - i, &row.F, &row.numDf, &row.denDf);
  }
  // Differences: to the next eigenvalue; the largest number for a root of 1,
  // whose predecessor's difference is missing.
  for (int32_t i = 0; i < K0; i++) {
    CanRow& row = rows[(size_t)i];
    if (1 - th[(size_t)i] <= kTiny) continue;
    if (i + 1 < K0 && 1 - th[(size_t)i + 1] > kTiny) row.difference = row.eigenvalue - rows[(size_t)i + 1].eigenvalue;
    else row.difference = NA;
  }
  // The last row has no successor, so even a last root of 1 gives up its DBL_MAX here.
  rows[(size_t)K0 - 1].difference = NA;
  return rows;
}

std::string nameAt(const MultTestRequest* req, int32_t i) {
  const char* s = req->names + (int64_t)i * req->nameLength;
  int32_t len = req->nameLength;
  while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\0')) len--;
  return std::string(s, (size_t)len);
}

void analysisTable(KtlContext* ctx, MultTestRequest* req, std::vector<CanRow>& rows) {
  KtlTableRec* rec = ctx->tables;
  // The columns are bound to addresses inside cell, so each row has to be copied into this one
  // object before ktltput.
  CanRow cell{};
  int32_t number = 0;
  // The largest F, taken as at least 100, settles the decimals of the column before the first row
  // is written.
  double bigF = 100;
  for (const CanRow& r : rows)
    if (!qorIsMissing(r.F)) bigF = std::max(bigF, r.F);
  ktltsu(rec, "CanAnalysis", 364);
  ktltdyn(rec, "hhead", req->hypothesisHeader);
  ktltdyn(rec, "ehead", req->errorHeader);
  if (req->M) ktltdynm(rec, "vhead", 62, nullptr);
  ktltai(rec, &number, "Number");
  ktltad(rec, &cell.cancorr, "CanCorr");
  ktltad(rec, &cell.adjusted, "AdjCanCorr");
  ktltad(rec, &cell.stderr_, "StdErr");
  ktltad(rec, &cell.squared, "SquCanCorr");
  ktltad(rec, &cell.eigenvalue, "Eigenvalue");
  ktltad(rec, &cell.difference, "Difference");
  ktltad(rec, &cell.proportion, "Proportion");
  ktltad(rec, &cell.cumulative, "Cumulative");
  ktltad(rec, &cell.ratio, "LikelihoodRatio");
  ktltad(rec, &cell.F, "FValue", 8, std::min(4, ktlpfmt(9, 4, bigF)));
  ktltad(rec, &cell.numDf, "NumDF");
  ktltad(rec, &cell.denDf, "DenDF");
  ktltad(rec, &cell.probF, "ProbF");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Canonical");
  for (size_t i = 0; i < rows.size(); i++) {
    cell = rows[i];
    if (!qorIsMissing(cell.probF) && cell.probF < 0) cell.probF = qorMissing();
    number = (int32_t)i + 1;
    ktltput(rec);
  }
  if (rows.size() == 1) ktltdyn(rec, "Footnote", vepgstr(vepmsg(278, 19)));
  ktltcls(rec);
}

// A table of Variable and groups of K columns, one group per matrix (K rows
// of p values each).
void groupsTable(KtlContext* ctx, MultTestRequest* req, const char* name, int32_t labelId, const char* templatePath,
                 const char* const* formats, const double* const* values, int32_t groups, int32_t K, int32_t width,
                 const int32_t* decimals) {
  KtlTableRec* rec = ctx->tables;
  const int32_t p = req->p;
  // Column addresses point into this vector and into var, so neither may be resized before
  // ktltcls.
  std::vector<double> cells((size_t)groups * K);
  std::string var((size_t)req->nameLength + 1, ' ');
  std::vector<std::string> names;
  ktltsu(rec, name, labelId);
  ktltas(rec, req->nameLength, &var[0], "Variable");
  for (int32_t g = 0; g < groups; g++)
    for (int32_t k = 0; k < K; k++) {
      char col[32];
      std::snprintf(col, sizeof col, formats[g], k + 1);
      ktltad(rec, &cells[(size_t)g * K + k], col, width, decimals ? decimals[g] : -1);
    }
  ktltini(rec);
  ktltout(rec, templatePath);
  for (int32_t l = 0; l < p; l++) {
    const std::string n = nameAt(req, l);
    std::memset(&var[0], ' ', var.size());
    std::memcpy(&var[0], n.data(), std::min(n.size(), var.size()));
    // The matrices hold p values per canonical variable, while the table has one row per analysed
    // variable, so they are read crosswise: with p = 3, canonical variable 2 of the first variable
    // is element 3.
    for (int32_t g = 0; g < groups; g++)
      for (int32_t k = 0; k < K; k++) cells[(size_t)g * K + k] = values[g][(int64_t)k * p + l];
    ktltput(rec);
  }
  ktltcls(rec);
}

}  // namespace

void ktlcan(KtlContext* ctx, MultTestRequest* req, int32_t r) {
  const bool print = !(ctx->procFlags & KTL_PROC_NOPRINT);
  const int32_t p = req->p;
  void* group = nullptr;
  if (print) {
    group = ktltgrp(ctx->tables, "Canonical", 358, -1);
    std::vector<CanRow> rows = zcancom(req->theta, p, req->q, r, req->errorDf);
    if (!rows.empty()) analysisTable(ctx, req, rows);
  }
  // r is what zcanht returned to ktlrma; p - r limits the usable roots, and so does q.
  const int32_t K = std::min(p - r, req->q);
  // OUTSTAT= in the crossproduct form gets the canonical rows, printed or not;
  // the variables of an M matrix are not its columns.
  const bool outstat = ktlOutstatRequested(ctx) && !req->M;
  if (outstat) {
    std::vector<double> rho((size_t)p);
    // All p roots go out here, not just the K used below; a negative one becomes 0 instead of
    // reaching sqrt.
    for (int32_t i = 0; i < p; i++) rho[(size_t)i] = req->theta[i] > 0 ? std::sqrt(req->theta[i]) : 0;
    ktlOutstatRow(ctx, "CANCORR", req->hypothesisName, "", rho.data(), p);
  }
  if (K > 0) {
    for (int32_t k = 0; k < K && k < p; k++) {
      const std::string n = "CAN" + std::to_string(k + 1);
      std::memset(req->canNames + (int64_t)k * 8, ' ', 8);
      std::memcpy(req->canNames + (int64_t)k * 8, n.data(), std::min<size_t>(8, n.size()));
    }
    const int64_t size = (int64_t)K * p + K + p;
    std::vector<double> total((size_t)size), between((size_t)size), within((size_t)size);
    int32_t flag = struc(req, req->totalCov, K, total.data());
    // scratch holds the H that ktlrma copied before calling zcanht. Reusing scratch anywhere in
    // between would spoil the between structure.
    flag |= struc(req, req->scratch, K, between.data());
    flag |= struc(req, req->E, K, within.data());
    for (int32_t k = 0; outstat && k < K; k++)
      ktlOutstatRow(ctx, "STRUCTUR", req->hypothesisName, ("CAN" + std::to_string(k + 1)).c_str(),
                    total.data() + (int64_t)k * p, p);
    if (print) {
      const char* formats[3] = {"TCan%d", "BCan%d", "WCan%d"};
      const double* values[3] = {total.data(), between.data(), within.data()};
      groupsTable(ctx, req, "CanStructure", 359, "ANVO.KTL.CanonicalStructure", formats, values, 3, K, 8, nullptr);
      if (flag) ktltnote(ctx->tables, 63);
    }
    const double rootNu = std::sqrt(req->errorDf);
    std::vector<double> raw((size_t)K * p), stdz((size_t)K * p), diag((size_t)p);
    GetDiag(req->totalCov, p, diag.data());
    double bigRaw = 0, bigStd = 0;
    for (int32_t k = 0; k < K; k++)
      for (int32_t l = 0; l < p; l++) {
        // ktlrma has already scaled V by 1 / sqrt(1 - theta). With an errorDf of 25, a value of
        // 0.1 and a total variance of 4, the raw coefficient is 0.5 and the standardized one 1. A
        // variance that is not positive gives 0.
        const double v = req->V[(int64_t)k * p + l];
        raw[(size_t)k * p + l] = rootNu * v;
        stdz[(size_t)k * p + l] = diag[(size_t)l] > 0 ? v * std::sqrt(diag[(size_t)l]) * rootNu : 0;
        bigRaw = std::max(bigRaw, std::fabs(raw[(size_t)k * p + l]));
        bigStd = std::max(bigStd, std::fabs(stdz[(size_t)k * p + l]));
      }
    for (int32_t k = 0; outstat && k < K; k++)
      ktlOutstatRow(ctx, "SCORE", req->hypothesisName, ("CAN" + std::to_string(k + 1)).c_str(),
                    raw.data() + (int64_t)k * p, p);
    if (print) {
      const char* formats[2] = {"SCan%d", "RCan%d"};
      const double* values[2] = {stdz.data(), raw.data()};
      // Raw coefficients depend on the units of the variables and standardized ones do not, so
      // each group takes its decimals from its own largest magnitude.
      const int32_t decimals[2] = {ktlpfmt(11, 8, bigStd), ktlpfmt(11, 8, bigRaw)};
      groupsTable(ctx, req, "CanCoef", 360, "ANVO.KTL.CanCoef", formats, values, 2, K, 11, decimals);
    }
  }
  if (group) ktltgcls(ctx->tables, group);
}
