// The multivariate tests of one hypothesis: the hypothesis SSCP matrix, the
// characteristic roots and vectors of E^-1 H, the canonical analysis, and the
// four statistics with their F approximations.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "multivariate/ktl_multivariate.h"
#include "qor/vep.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Tests one hypothesis against the error matrix already in the request. ktlrma brings H to the
// analysed variables, lets zcanht solve for the roots of H against E + H, rescales them to those
// of E^-1 H, and passes them to rootsTable or ktlcan and finally to multStatTable. The steps share
// the request's buffers: H, T, V, theta and work are overwritten on each call, while E is kept for
// the next hypothesis. Each exit has to close the table group opened at the start.
bool printing(const KtlContext* ctx) { return !(ctx->procFlags & KTL_PROC_NOPRINT); }

// Decimals of the roots and vectors for a magnitude a.
int32_t magnitudeDecimals(double a) {
  if (a == 0) return 0;
  if (a < 10) return 8;
  // The small addition keeps exact powers of ten from being rounded down. A magnitude of 250 gives
  // e = 5 and so 6 decimals; from e = 11 on there are none.
  const int32_t e = (int32_t)(3.0001 + std::log10(a));
  if (e > 12) return 0;
  if (e == 11 || e == 12) return 0;
  return std::min(8, 11 - e);
}

std::string nameAt(const MultTestRequest* req, int32_t i) {
  const char* s = req->names + (int64_t)i * req->nameLength;
  int32_t len = req->nameLength;
  while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\0')) len--;
  return std::string(s, (size_t)len);
}

void rootsTable(KtlContext* ctx, MultTestRequest* req, double* lambda, int32_t k) {
  KtlTableRec* rec = ctx->tables;
  const int32_t p = req->p;
  // The first root that is not missing sets the decimals for the column; 6 remains if all are
  // missing.
  int32_t rootDec = 6;
  for (int32_t i = 0; i < p; i++)
    if (!qorIsMissing(lambda[i])) {
      rootDec = magnitudeDecimals(std::fabs(lambda[i]));
      break;
    }
  double big = 0;
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j < p; j++) big = std::max(big, std::fabs(req->V[(int64_t)i * p + j]));
  const int32_t vecDec = big == 0 ? 5 : magnitudeDecimals(big);
  double total = 0;
  for (int32_t i = 0; i < p; i++) {
    if (qorIsMissing(lambda[i])) continue;
    // Tiny and negative roots are set to 0 in the caller's array, so the printed root and its
    // percentage agree.
    if (lambda[i] < 1e-12) lambda[i] = 0;
    total += lambda[i];
  }
  double root = 0, percent = 0;
  std::vector<double> vec((size_t)p);
  std::vector<std::string> names((size_t)p);
  ktltsu(rec, "CharStruct", 357);
  ktltdyn(rec, "hh", req->hypothesisHeader);
  ktltdyn(rec, "he", req->errorHeader);
  std::string htrans;
  if (req->flags & KTL_MT_WITHIN) {
    htrans = std::string("; ;") + (req->legend ? req->legend : "");
    ktltdyn(rec, "htrans", htrans.c_str());
  } else if (req->M) {
    ktltdynm(rec, "htrans", 62, nullptr);
  }
  ktltad(rec, &root, "CharRoot", 12, rootDec);
  ktltad(rec, &percent, "Percent");
  for (int32_t j = 0; j < p; j++) {
    names[(size_t)j] = nameAt(req, j);
    ktltad(rec, &vec[(size_t)j], names[(size_t)j].c_str(), 12, vecDec);
  }
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.RootsNVectors");
  for (int32_t i = 0; i < k; i++) {
    root = lambda[i];
    // A missing root, where theta is practically 1, has no percentage. Otherwise roots of 3 and 1
    // give 75 and 25.
    if (qorIsMissing(lambda[i])) percent = qorMissing();
    else if (k == 1) percent = 100;
    else percent = total > 0 ? 100 * lambda[i] / total : qorMissing();
    for (int32_t j = 0; j < p; j++) vec[(size_t)j] = req->V[(int64_t)i * p + j];
    ktltput(rec);
  }
  ktltcls(rec);
}

void multStatTable(KtlContext* ctx, MultTestRequest* req, const MultStatResult& r, int32_t titleId) {
  KtlTableRec* rec = ctx->tables;
  std::string stat[4];
  size_t width = 0;
  for (int k = 0; k < 4; k++) {
    stat[k] = vepgstr(vepmsg(193, 5 + k));
    width = std::max(width, stat[k].size());
  }
  double big = 0, bigF = 100;
  for (int k = 0; k < 4; k++) {
    if (!qorIsMissing(r.approx[k].value)) big = std::max(big, std::fabs(r.approx[k].value));
    if (!qorIsMissing(r.approx[k].F)) bigF = std::max(bigF, r.approx[k].F);
  }
  // The first four characters of the header are dropped for the Error column; a header no longer
  // than that leaves the cell empty.
  const std::string errorText = std::strlen(req->errorHeader) > 4 ? std::string(req->errorHeader + 4) : "";
  // The cell points into errorText, which therefore has to live until the table is closed.
  VepCountedText errorCell{(int64_t)errorText.size(), errorText.c_str()};
  std::string statBuf(width + 1, ' ');
  // The columns are bound to these variables by address, and the loop refills them before each
  // ktltput.
  double value, F, numdf, dendf, probF, pvalue;
  ktltsu(rec, "MultStat", 363);
  ktltdynm(rec, "dyn_head1", titleId, req->hypothesisName);
  ktltdyn(rec, "hhead", req->hypothesisHeader);
  ktltdyn(rec, "ehead", req->errorHeader);
  char head4[512];
  std::snprintf(head4, sizeof head4, "S=%-12.99g    M=%-12.99g    N=%-12.99g", r.S, r.M, r.N);
  ktltdyn(rec, "dyn_head4", head4);
  const int32_t S = (int32_t)r.S;
  // S = 1 sets neither flag and requires 3, S = 2 sets both and requires 6, and S = 3 sets only
  // the first and requires 5. Exact p-values clear both flags.
  ktltdynd(rec, "p1flag", S >= 2 && !req->exact ? 1 : 0);
  ktltdynd(rec, "p2flag", S == 2 && !req->exact ? 1 : 0);
  ktltdynd(rec, "Required", S < 2 ? 3 : S == 2 ? 6 : 5);
  ktltdynd(rec, "exact", req->exact ? 1 : 0);
  ktltdynd(rec, "approx", req->exact ? 0 : 1);
  ktltac(rec, &errorCell, 55, "Error");
  ktltas(rec, (int32_t)width, &statBuf[0], "Statistic");
  ktltad(rec, &value, "Value", 12, ktlpfmt(13, 8, big));
  ktltad(rec, &F, "FValue", 8, ktlpfmt(9, 4, bigF));
  ktltad(rec, &numdf, "NumDF");
  ktltad(rec, &dendf, "DenDF");
  ktltad(rec, &probF, "ProbF");
  ktltad(rec, &pvalue, "PValue");
  ktltini(rec);
  ktltout(rec, "anvo.KTL.MultStat");
  for (int k = 0; k < 4; k++) {
    std::memset(&statBuf[0], ' ', width);
    std::memcpy(&statBuf[0], stat[k].data(), stat[k].size());
    value = r.approx[k].value;
    F = r.approx[k].F;
    numdf = r.approx[k].numDf;
    dendf = r.approx[k].denDf;
    probF = r.approx[k].probF;
    pvalue = r.exact[k].p;
    // A negative probability marks a failed computation and is shown as missing.
    if (!qorIsMissing(probF) && probF < 0) probF = qorMissing();
    if (!qorIsMissing(pvalue) && pvalue < 0) pvalue = qorMissing();
    ktltput(rec);
  }
  ktltcls(rec);
}

}  // namespace

void ktlrma(KtlContext* ctx, MultTestRequest* req) {
  const int32_t p = req->p;
  const int64_t len = (int64_t)p * (p + 1) / 2;
  const bool print = printing(ctx);
  const bool within = (req->flags & KTL_MT_WITHIN) != 0;
  void* group = nullptr;
  std::string groupLabel = req->hypothesisHeader;
  if (within && req->legend && *req->legend) {
    char label[1200];
    const int64_t n = xpmstr(label, sizeof label - 1, 172, req->legendCount == 1 ? 387 : 388, req->hypothesisHeader,
                             req->legend);
    // The returned length is held within the buffer, because a longer or negative one would make
    // assign read outside label.
    groupLabel.assign(label, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof label - 1)));
  }
  if (print) group = ktlManGroup(ctx, req->hypothesisName, groupLabel.c_str());
  // H arrives in the dependents' size unless the caller has already transformed it. The result
  // goes through scratch because H is also the input.
  if (req->M && !(req->flags & KTL_MT_TRANSFORMED)) {
    ktlrmqf(req->H, req->M, req->nd, p, req->scratch, req->work);
    std::memcpy(req->H, req->scratch, sizeof(double) * (size_t)len);
  }
  if (req->q <= 0) {
    if (req->flags & KTL_MT_SUMMARY) {
      // ktlman noted this record's index before the call, so a hypothesis that cannot be tested
      // still fills its record, with zeros.
      double* rec = req->summary + (int64_t)req->summaryCount++ * p;
      for (int32_t i = 0; i < p; i++) rec[i] = 0;
    }
    xpmlog(172, req->q == 0 ? 34 : 409, req->hypothesisName);
    if (group) ktltgcls(ctx->tables, group);
    return;
  }
  if (req->flags & KTL_MT_SUMMARY) GetDiag(req->H, p, req->summary + (int64_t)req->summaryCount++ * p);
  if ((req->flags & KTL_MT_PRINT_H) && print) {
    KtlMatrixLayer layer{req->H, "sb", nullptr};
    ktlMatrixTable(ctx, "HypothesisSSCP", 362, "Anvo.KTL.HypothesisSSCP", p, p, req->names, req->nameLength,
                   req->names, req->nameLength, &layer, 1, req->hypothesisHeader, nullptr, nullptr, nullptr,
                   groupLabel.c_str());
  }
  if (within) {
    // The multivariate tests need more error degrees of freedom than variables.
    const bool wanted = (req->flags & KTL_MT_MULTIVARIATE) != 0;
    if ((double)p > req->errorDf) {
      if (wanted) xpmlog(172, 86, req->hypothesisName);
      if (group) ktltgcls(ctx->tables, group);
      return;
    }
    // From here on a within test only produces printed output, so without printing the work is
    // skipped.
    if (!wanted || !print) {
      if (group) ktltgcls(ctx->tables, group);
      return;
    }
  }
  // ktlcan needs H for the between structure, so it is saved before zcanht is given the original.
  if (req->flags & KTL_MT_CANONICAL) std::memcpy(req->scratch, req->H, sizeof(double) * (size_t)len);
  // Measured against E + H, the roots lie between 0 and 1 and are the squared canonical
  // correlations.
  for (int64_t k = 0; k < len; k++) req->T[k] = req->E[k] + req->H[k];
  const int32_t r = zcanht(p, req->H, req->T, req->theta, p, req->V, 1e-8, req->work);
  if (r < 0) {
    xpmlog(172, 252, req->hypothesisName);
    if (group) ktltgcls(ctx->tables, group);
    return;
  }
  // lambda borrows the work area zcanht has just finished with, so it has to be used before
  // anything else writes there.
  double* lambda = req->work;
  for (int32_t i = 0; i < p; i++) {
    if (req->theta[i] < 0) req->theta[i] = 0;
    const double d = 1 - req->theta[i];
    // A theta of 0.8 gives d = 0.2, a root of 4 and a vector scaled by sqrt(5). When d practically
    // vanishes, the root becomes missing and the vector zero instead of infinite.
    const double scale = d > 1e-12 ? std::sqrt(1 / d) : 0;
    for (int32_t j = 0; j < p; j++) req->V[(int64_t)i * p + j] *= scale;
    lambda[i] = d > 1e-12 ? req->theta[i] / d : qorMissing();
  }
  if ((req->flags & KTL_MT_ROOTS) && print) rootsTable(ctx, req, lambda, p - r);
  if (req->flags & KTL_MT_CANONICAL) ktlcan(ctx, req, r);
  // Too few error degrees of freedom suppress only the four statistics; the roots or the canonical
  // analysis have been handled by now. The within case was settled earlier, with p itself.
  if (!within && (double)(p - r) > req->errorDf) {
    xpmlog(172, 30, req->hypothesisName);
  } else if (print) {
    const bool one = std::min(req->q, p - r) == 1;
    // The title depends on the kind of test, on exact p-values and on whether a single root
    // remains: with an M matrix, no exact p-values and q = 1 it is 53.
    const int32_t title = within ? (req->exact ? 402 : std::min(req->q, p) == 1 ? 83 : 84)
                          : req->M ? (req->exact ? 401 : one ? 53 : 54)
                                   : (req->exact ? 400 : one ? 31 : 32);
    MultStatResult result;
    int32_t error = 0;
    if (zmulcom(req->theta, p, req->q, r, &error, req->exact, req->errorDf, &result))
      multStatTable(ctx, req, result, title);
  }
  if (group) ktltgcls(ctx->tables, group);
}
