// The state of a linearized-model fit at one covariance-parameter point for
// every case of the reference's linearized evaluations: sleepstudy (VC, UN,
// random intercept with AR(1)), and the pseudo-data of the binomial cbpp and
// Poisson grouseticks models, formed from the linearization the reference
// states (eta = X beta, u = 0). A loader double hands each subject's rows, X,
// Z and residual factors to the builders.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "sleepstudy_fixture.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tvllintest {

// The rows of one case: X, y, the residual factors (1/sqrt(weight)), the
// subject of each row and its column in each G block.
struct CaseData {
  // X is stored by rows, p values each, so row r starts at X[r * p]. The vectors y, rScale,
  // subject and every zValue[b] and zCol[b] share that same row numbering.
  int32_t p = 0;
  std::vector<double> X, y, rScale;
  std::vector<int32_t> subject;            // per row, 0-based, rows of a subject together
  std::vector<std::vector<double>> zValue;  // per G block, per row: the value in its column
  std::vector<std::vector<int32_t>> zCol;   // per G block, per row: its column within the block (-1 none)
  std::vector<int32_t> blockCols;           // per G block: columns per subject
  std::vector<double> pseudoResponse, pseudoWeight;  // in data order, for the check
  // Each list is sorted, so entry k is the brood whose intercept sits in column k of the
  // location's second block. It stays empty for the other cases.
  std::vector<std::vector<int32_t>> broodOf;  // grouseticks by location: each location's broods
  int32_t subjects = 0;
};

// The three Sleep kinds share rows, X and y and differ only in their random blocks and R side.
// Cbpp has one intercept block, Grouse a location block and a brood block.
enum class Kind { SleepVC, SleepUN, SleepAR1, Cbpp, Grouse };

// The pseudo-data of the binomial (logit) or Poisson (log) model at eta:
// (y/n - mu)/d + eta and n d^2 / V(mu).
inline void pseudoRow(bool binomial, double eta, double y, double n, double* response, double* weight) {
  // Worked binomial row: eta = 0, y = 1, n = 4 gives mu = 0.5 and d = v = 0.25, so the response is
  // (0.25 - 0.5) / 0.25 + 0 = -1 and the weight is 4 * 0.0625 / 0.25 = 1.
  const double mu = binomial ? 1 / (1 + std::exp(-eta)) : std::exp(eta);
  const double d = binomial ? mu * (1 - mu) : mu;
  // With the logit and log links the variance function equals the derivative d, so the weight
  // comes down to n * d.
  const double v = binomial ? mu * (1 - mu) : mu;
  *response = (y / n - mu) / d + eta;
  *weight = n * d * d / v;
}

// bySubject (grouseticks): one subject per location rather than one block.
inline CaseData caseData(Kind kind, const json& ref, bool bySubject = false) {
  CaseData d;
  if (kind == Kind::SleepVC || kind == Kind::SleepUN || kind == Kind::SleepAR1) {
    const Sleepstudy& s = sleepstudy();
    d.p = 2;
    d.subjects = 18;
    // VC takes intercept and Days as two blocks of one column each, UN takes both as one block of
    // two columns, and AR(1) has the intercept block alone.
    const int32_t blocks = kind == Kind::SleepVC ? 2 : 1;
    d.zValue.resize((size_t)blocks);
    d.zCol.resize((size_t)blocks);
    d.blockCols = kind == Kind::SleepUN ? std::vector<int32_t>{2} : std::vector<int32_t>(blocks, 1);
    for (int32_t i = 0; i < 18; i++)
      for (int32_t r = s.first[(size_t)i]; r < s.first[(size_t)i + 1]; r++) {
        const double day = s.days[(size_t)r];
        d.X.insert(d.X.end(), {1, day});
        d.y.push_back(s.reaction[(size_t)r]);
        d.rScale.push_back(1);
        d.subject.push_back(i);
        // For UN only the intercept is recorded here. LinCase::load writes both columns of its Z
        // directly and takes the Days value from X.
        d.zValue[0].push_back(1);
        d.zCol[0].push_back(0);
        if (kind == Kind::SleepVC) {
          d.zValue[1].push_back(day);
          d.zCol[1].push_back(0);
        }
      }
    return d;
  }
  const bool binomial = kind == Kind::Cbpp;
  const auto rows = qortest::readCsvRows(qortest::sharedPath(binomial ? "data/cbpp.csv" : "data/grouseticks.csv"));
  // The pseudo-data depend on this beta, and the order of its four entries must be that of the
  // columns put in row.x below.
  const std::vector<double> beta = ref["linearization"]["beta"].get<std::vector<double>>();
  d.p = 4;
  auto unquote = [](std::string v) {
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    return v;
  };
  std::map<std::string, int32_t> first, second;  // sorted levels
  // Row 0 is the header. This pass only collects the distinct levels, with 0 as a placeholder
  // until numbered() gives each its index.
  for (size_t r = 1; r < rows.size(); r++) {
    if (binomial) first[unquote(rows[r][0])] = 0;
    else {
      first[unquote(rows[r][5])] = 0;
      second[unquote(rows[r][2])] = 0;
    }
  }
  auto numbered = [](std::map<std::string, int32_t>& m) {
    // Levels that are all numbers order by value.
    std::vector<std::string> keys;
    for (auto& kv : m) keys.push_back(kv.first);
    // The map orders its keys as text, where "10" comes before "2", so the indices are given after
    // a sort by value. A level that is not a number would make std::stod throw.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return std::stod(a) < std::stod(b); });
    for (size_t k = 0; k < keys.size(); k++) m[keys[k]] = (int32_t)k;
  };
  numbered(first);
  // For cbpp this map is empty and the call does nothing.
  numbered(second);
  // Rows in data order with their keys, then ordered by subject.
  struct Row {
    int32_t a, b;
    std::vector<double> x;
    double y, scale;
  };
  // All rows are gathered before any reordering, because the subject ranges in LinCase need the
  // rows of a subject to be contiguous. The sorts below are stable, so rows within a subject stay
  // in data order.
  std::vector<Row> all;
  for (size_t r = 1; r < rows.size(); r++) {
    Row row;
    double y, n;
    if (binomial) {
      const std::string period = unquote(rows[r][3]);
      // Three indicators follow the intercept. A period other than 1, 2 or 3 is the reference
      // level and has zeros in all of them.
      row.x = {1, period == "1" ? 1.0 : 0.0, period == "2" ? 1.0 : 0.0, period == "3" ? 1.0 : 0.0};
      y = std::stod(rows[r][1]);
      n = std::stod(rows[r][2]);
      row.a = first[unquote(rows[r][0])];
      row.b = -1;
    } else {
      const std::string year = unquote(rows[r][4]);
      row.x = {1, year == "95" ? 1.0 : 0.0, year == "96" ? 1.0 : 0.0, std::stod(rows[r][6])};
      y = std::stod(rows[r][1]);
      n = 1;
      row.a = first[unquote(rows[r][5])];
      row.b = second[unquote(rows[r][2])];
    }
    double eta = 0;
    for (int k = 0; k < 4; k++) eta += row.x[(size_t)k] * beta[(size_t)k];
    double response, weight;
    pseudoRow(binomial, eta, y, n, &response, &weight);
    // Pushed inside the reading loop, before the sort, which is what keeps these two vectors in
    // data order while d.y and d.rScale follow the subject order.
    d.pseudoResponse.push_back(response);
    d.pseudoWeight.push_back(weight);
    row.y = response;
    // The residual factor is a standard deviation ratio: a weight of 4 gives 0.5.
    row.scale = 1 / std::sqrt(weight);
    all.push_back(row);
  }
  // Indexed by the global brood number, so it holds one column per brood and relies on each brood
  // belonging to a single location.
  std::vector<int32_t> broodAt;  // by location: the brood's column within its location
  if (binomial) {
    // One subject per herd, one intercept.
    std::stable_sort(all.begin(), all.end(), [](const Row& u, const Row& v) { return u.a < v.a; });
    d.subjects = (int32_t)first.size();
    d.blockCols = {1};
  } else if (bySubject) {
    // One subject per location: its intercept, then its broods in order,
    // padded to the most broods of a location with columns of zeros.
    std::stable_sort(all.begin(), all.end(), [](const Row& u, const Row& v) { return u.a < v.a; });
    std::vector<std::vector<int32_t>> broods(first.size());
    for (const Row& row : all)
      if (std::find(broods[(size_t)row.a].begin(), broods[(size_t)row.a].end(), row.b) == broods[(size_t)row.a].end())
        broods[(size_t)row.a].push_back(row.b);
    broodAt.assign(second.size(), 0);
    int32_t widest = 0;
    for (auto& list : broods) {
      // Sorting makes the column order independent of the row order. A location with broods 7 and
      // 3 gives brood 3 column 0 and brood 7 column 1; if widest is 3, its column 2 stays zero.
      std::sort(list.begin(), list.end());
      for (size_t k = 0; k < list.size(); k++) broodAt[(size_t)list[k]] = (int32_t)k;
      widest = std::max(widest, (int32_t)list.size());
    }
    d.subjects = (int32_t)first.size();
    d.blockCols = {1, widest};
    d.broodOf = broods;
  } else {
    // The whole data as one subject: the location intercepts, then the broods.
    d.subjects = 1;
    d.blockCols = {(int32_t)first.size(), (int32_t)second.size()};
  }
  d.zValue.resize(d.blockCols.size());
  d.zCol.resize(d.blockCols.size());
  for (const Row& row : all) {
    d.X.insert(d.X.end(), row.x.begin(), row.x.end());
    d.y.push_back(row.y);
    d.rScale.push_back(row.scale);
    // In the one-block form every row belongs to subject 0, and the level itself becomes the
    // column in zCol below.
    d.subject.push_back(binomial || bySubject ? row.a : 0);
    d.zValue[0].push_back(1);
    d.zCol[0].push_back(binomial || bySubject ? 0 : row.a);
    if (!binomial) {
      d.zValue[1].push_back(1);
      d.zCol[1].push_back(bySubject ? broodAt[(size_t)row.b] : row.b);
    }
  }
  return d;
}

struct LinCase;
// The loader and service doubles capture nothing and reach their case through this pointer. The
// constructor sets it and the destructor clears it, so only one LinCase may be alive at a time.
inline LinCase* gCase = nullptr;

// The state of the fit at one point with the loader double.
struct LinCase {
  // The state holds raw pointers into the members below, so a case must not be copied or moved,
  // and the vectors it points to must not be resized after construction.
  TvlProcState s{};
  TvlMatrixCache cache{};
  TvlSubjectInfo info{};
  TvlParmBlock pb{};
  TvlObjTerms terms{};
  TvlLinWork work{};
  TvlUtilFiles files{};
  CaseData data;
  Kind kind;
  std::vector<TvlRandomEffect> records;
  std::vector<int32_t> colOffsets{1, 1}, positions;
  std::vector<int32_t> firstRow;  // per subject, then the row count
  // parms is the working vector that the scaleParms double divides in place; point is a separate
  // copy, changed by that double only when its copy flag is set.
  Vec parms, point, lastPoint, fixedAug, mme, solution;
  Vec y, X, ones, yWork, xWork, rWork;
  std::vector<Vec> z;
  double scaleValue = 1;
  char text[40] = {};
  // The value -1 matches no subject. Set loadsFailingAt to make one subject's load fail, or
  // emptyAt to have one load with zero rows; loads counts every attempt, failed ones included.
  int32_t loadsFailingAt = -1, loads = 0, emptyAt = -1;
  std::vector<TvlCovParm> list;
  std::vector<Vec> derivBuffers;
  std::vector<uint8_t> zeroFlags = std::vector<uint8_t>(8);
  std::string mask;
  Vec gradient, hessian, pieces;
  int64_t n = 0, maxRows = 0;

  // Here caseData runs with bySubject false, so Grouse gives the one-block form. For one subject
  // per location, build the rows with caseData and use the other constructor.
  LinCase(Kind k, const json& ref, const Vec& at, bool profiled, bool restricted)
      : LinCase(k, caseData(k, ref), at, profiled, restricted) {}
  // Rows of one's own: Kind::Cbpp for one variance component per subject,
  // Kind::Grouse for the one-block form with a variance per G block.
  LinCase(Kind k, CaseData rows, const Vec& at, bool profiled, bool restricted)
      : data(std::move(rows)), kind(k), point(at), lastPoint(at.size()) {
    qortest::session();
    gCase = this;
    parms = at;
    const bool sleep = k == Kind::SleepVC || k == Kind::SleepUN || k == Kind::SleepAR1;
    // An unprofiled sleepstudy point ends with the residual variance, which the scale double then
    // hands out. Otherwise the scale stays 1. It is read once, so later changes to parms do not
    // reach it.
    if (sleep && !profiled) scaleValue = parms.back();
    const int32_t p = data.p;
    n = (int64_t)data.y.size();
    // Starting from n and walking the rows backwards leaves each subject's lowest row; a subject
    // without rows keeps n.
    firstRow.assign((size_t)data.subjects + 1, (int32_t)n);
    for (int64_t r = n - 1; r >= 0; r--) firstRow[(size_t)data.subject[(size_t)r]] = (int32_t)r;
    // Gives a subject without rows an empty range. With rows 0-2 for subject 0, none for subject 1
    // and rows 3-4 for subject 2, {0, 5, 3, 5} becomes {0, 3, 3, 5}. It must run from the last
    // subject down so that runs of empty subjects are filled too.
    for (int32_t i = data.subjects - 1; i >= 0; i--)
      if (firstRow[(size_t)i] > firstRow[(size_t)i + 1]) firstRow[(size_t)i] = firstRow[(size_t)i + 1];
    for (int32_t i = 0; i < data.subjects; i++)
      maxRows = std::max<int64_t>(maxRows, firstRow[(size_t)i + 1] - firstRow[(size_t)i]);
    // The G-side records (and the AR(1) R side).
    const size_t gBlocks = data.blockCols.size();
    if (k == Kind::SleepUN) {
      records.resize(1);
      TvlRandomEffect& un = records[0];
      un.structure = TVL_COV_UN, un.order = 2, un.dim = 2, un.zColsTotal = 2, un.parmCount = 3;
      colOffsets = {2};
    } else {
      records.resize(gBlocks + (k == Kind::SleepAR1 ? 1 : 0));
      for (size_t b = 0; b < gBlocks; b++) {
        TvlRandomEffect& r = records[b];
        r.structure = TVL_COV_VC, r.dim = 1, r.zColsTotal = data.blockCols[b], r.parmCount = 1;
        r.firstParm = (int32_t)b;
        // A block of several columns still has one variance, shared by all of them.
        if (data.blockCols[b] > 1) r.singleColumn = 1;
      }
      if (k == Kind::SleepAR1) {
        // The R-side record follows the single G block, so its index, 1, is also the position of
        // its parameter in the vector.
        TvlRandomEffect& ar = records[1];
        ar.structure = TVL_COV_AR, ar.order = 1, ar.dim = 10, ar.parmCount = 1, ar.firstParm = 1, ar.side = 1;
        s.rSideStatementCount = 1;
        s.rSideParms = 1;
      }
    }
    for (auto& r : records) {
      r.firstOfStatement = r.lastOfStatement = 1;
      r.groupLevels = 1;
      // The columns of a wide block count as levels within a subject when there are several
      // subjects, and as subjects when all data are one block. A brood block of 3 columns by
      // location has subLevels 3 and subjectLevels 1; in the one-block form it would be the
      // reverse.
      r.subLevels = data.subjects > 1 && r.singleColumn ? r.zColsTotal : 1;
      r.subjectLevels = r.side ? 1 : (data.subjects == 1 ? r.zColsTotal : 1);
      r.subjectIndex = r.groupIndex = -1;
      r.effectCount = 1;
      r.colOffsets = colOffsets.data();
    }
    s.randomRecords = records.data();
    s.randomRecordCount = (int32_t)records.size();
    s.gSideStatementCount = (int32_t)gBlocks;
    int64_t q = 0;
    for (int32_t c : data.blockCols) q += c;
    s.subjectRandomColumns = q;
    s.covParmVector = parms.data();
    s.covParmCount = (int64_t)parms.size();
    s.epsTol = s.cholTol = s.floorTol = 1e-12;
    s.singular = 1e-12;
    s.scaleInR = sleep ? 1 : 0;
    s.subjectCount = data.subjects;
    info.processingIndex = data.subjects == 1 ? -1 : 0;
    s.subjectInfo = &info;
    s.memSized = 1;
    cache.rvState = cache.gStateA = cache.gStateB = 17;
    // A profiled point is already given as ratios to the scale, the same state the scaleParms
    // double marks after dividing.
    cache.covParmsDivided = profiled ? 1 : 0;
    s.matrixCache = &cache;
    // Sized for the largest subject: 10 rows need 55 packed elements.
    s.rPackedSize = maxRows * (maxRows + 1) / 2;
    s.xColumns = p;
    s.fixedXpxLength = p * (p + 1) / 2;
    // The cross-product is that of X with y appended, hence order p + 1: for p = 2 it has 6
    // elements against 3 for X'X alone.
    s.fixedCrossLength = (p + 1) * (p + 2) / 2;
    fixedAug.assign((size_t)s.fixedCrossLength, 0);
    mme.assign((size_t)(s.fixedCrossLength + p + 2), 0);
    solution.assign((size_t)p, 0);
    s.fixedXpx = fixedAug.data();
    s.mme = mme.data();
    s.fixedSolution = solution.data();
    s.lastEvalPoint = lastPoint.data();
    s.scaleHandling = profiled ? 2 : 0;
    s.reml = restricted ? 1 : 0;
    s.residualDf = (double)(n - p);
    s.nObsUsed = n;
    s.likeStrategy = TVL_STRATEGY_Q;
    s.notesEnabled = 1;
    s.textBuffer = text;
    s.textBufferLen = (int32_t)sizeof text;
    s.utilFiles = &files;
    pb.point = point.data();
    pb.parmCount = (int32_t)point.size();
    pb.iterations = 3;
    pb.keepSolutions = 1;
    s.parmBlock = &pb;
    s.objTerms = &terms;
    yWork.assign((size_t)maxRows, 0);
    xWork.assign((size_t)(maxRows * p), 0);
    work.yUnitWork = yWork.data();
    work.xUnitWork = xWork.data();
    s.workArrays = &work;
    ones.assign((size_t)maxRows, 1);
    tvlCacheGBlocks(&s);
    if (k == Kind::SleepAR1) {
      positions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
      records[1].obsLevel = positions.data();
      records[1].secondDerivative = 1;
    }
    // The parameters in vector order: the G side, the R side, "Residual".
    const int32_t count = (int32_t)parms.size();
    list.resize((size_t)count);
    derivBuffers.resize(records.size(), Vec(3));
    // A record that already has a buffer by now keeps it; the others get one of three doubles
    // owned by this case.
    for (size_t r = 0; r < records.size(); r++)
      if (!records[r].derivBuffer) records[r].derivBuffer = derivBuffers[r].data();
    for (int32_t i = 0; i < count; i++) {
      TvlCovParm& c = list[(size_t)i];
      c.ordinal = i;
      c.active = 1;
      c.isVariance = 1;
      // This test has to come first: with one G block, parameter 0 of UN would otherwise match the
      // VC branch below.
      if (k == Kind::SleepUN && i < 3) {
        c.block = &records[0], c.indexInBlock = i, c.structCode = TVL_COV_UN;
      } else if (k == Kind::SleepAR1 && i == 1) {
        c.block = &records[1], c.structCode = TVL_COV_AR, c.residual = 1;
      } else if (i < (int32_t)gBlocks + (k == Kind::SleepAR1 ? 1 : 0) && !(k == Kind::SleepAR1 && i == 1)) {
        c.block = &records[(size_t)i], c.structCode = TVL_COV_VC;
      } else {
        c.structCode = TVL_COV_VC, c.residual = 1;  // "Residual"
      }
      // The last record's next stays null, which ends the walk. The links point into list, so it
      // must keep its size from here on.
      if (i + 1 < count) c.next = &list[(size_t)i + 1];
    }
    s.covParmList = list.data();
    mask.assign((size_t)count, '1');
    s.covParmMask = &mask[0];
    zeroFlags.assign((size_t)count + 8, 0);
    s.zeroDerivFlags = zeroFlags.data();
    // Packed length for one parameter more than the vector holds: 3 parameters give 4 * 5 / 2 =
    // 10.
    const size_t N = (size_t)((count + 1) * (count + 2) / 2);
    gradient.assign((size_t)count, 0);
    hessian.assign(N, 0);
    pieces.assign(4 * (size_t)(count + 1) + 6 * N, 0);
    // The work arrays are consecutive slices of one allocation. With 3 parameters the gradients
    // start at 0, 4, 8 and 12 and the Hessians at 16, 26, 36, 46 and 56.
    double* piece = pieces.data();
    for (double** g : {&terms.gradLogDet, &terms.gradQuad, &terms.gradReml, &terms.spareGradient}) {
      *g = piece;
      piece += count + 1;
    }
    for (double** h : {&terms.hessLogDet, &terms.hessQuad, &terms.hessReml, &terms.scaleOuter, &terms.spareHessian}) {
      *h = piece;
      piece += N;
    }
    pb.gradient = gradient.data();
    pb.hessian = hessian.data();
    s.maxSubjectSize = maxRows;
    // One Z buffer per G block; an R-side record has none, and load() loops over this size.
    z.resize(gBlocks);

    // Start from the defaults and replace only what needs this case's data; the remaining loaders
    // keep their default behaviour.
    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlCovLoaders.load = [](TvlProcState* st, int64_t subject) { return gCase->load(st, subject); };
    tvlCovLoaders.scale = [](TvlProcState* st, int32_t) { st->curScale = &gCase->scaleValue; };
    tvlCovLoaders.mem = [](TvlProcState* st, int32_t flag) {
      // Records the change of layout only; nothing is allocated, and other flags are accepted
      // without effect.
      if (flag == 1) st->qtransLayout = 1;
      return 0;
    };
    tvlLikeServices = tvlLikeDefaultServices();
    tvlLikeServices.profiledScale = [](TvlProcState* st, int32_t kind) {
      if (kind != 1) return 0;
      // The divisor is n, less the X columns under REML: with 180 rows and 2 columns, 178 for REML
      // and 180 for ML. objTerms->quadForm must be complete before this is called.
      st->currentScale = st->objTerms->quadForm / ((double)gCase->n - (st->reml ? st->xColumns : 0));
      st->invScale = 1 / st->currentScale;
      return 0;
    };
    tvlLikeServices.scaleParms = [](TvlProcState* st, int64_t count, char, int32_t copy, double scale) {
      for (int64_t i = 0; i < count; i++) {
        // With scale 4 a variance of 8 becomes 2. A second call would divide again, as the flag
        // set below is not tested here.
        st->covParmVector[i] /= scale;
        if (copy) st->parmBlock->point[i] = st->covParmVector[i];
      }
      st->matrixCache->covParmsDivided = 1;
    };
  }
  ~LinCase() {
    // These tables are global. Left in place, the doubles would go through a null gCase in
    // whatever runs next.
    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlLikeServices = tvlLikeDefaultServices();
    gCase = nullptr;
  }

  int32_t load(TvlProcState* st, int64_t subject) {
    loads++;
    // Fails before anything is written, so the state still describes the subject loaded before.
    if (subject == loadsFailingAt) return 1;
    const int32_t from = firstRow[(size_t)subject], p = data.p;
    const int32_t rows = subject == emptyAt ? 0 : firstRow[(size_t)subject + 1] - from;
    // Fresh copies on every load, so a builder that overwrites them leaves the case data intact.
    // The assignment may move the storage, which is why the pointers in the state are set again
    // below and those from an earlier load must not be kept.
    y.assign(data.y.begin() + from, data.y.begin() + from + rows);
    X.assign(data.X.begin() + (int64_t)from * p, data.X.begin() + (int64_t)(from + rows) * p);
    rWork.assign(data.rScale.begin() + from, data.rScale.begin() + from + rows);
    for (size_t b = 0; b < z.size(); b++) {
      const int32_t w = data.blockCols[b];
      // Stored by rows, w values each, and cleared first because at most one column per row is
      // filled below, except for UN.
      z[b].assign((size_t)rows * w, 0);
      for (int32_t r = 0; r < rows; r++) {
        const int32_t col = data.zCol[b][(size_t)(from + r)];
        if (kind == Kind::SleepUN) {
          z[b][(size_t)r * 2] = 1;
          // X has two columns in the sleepstudy cases, and the second is Days.
          z[b][(size_t)r * 2 + 1] = X[(size_t)r * 2 + 1];
        } else if (col >= 0) {
          z[b][(size_t)r * w + col] = data.zValue[b][(size_t)(from + r)];
        }
      }
      cache.zBlocks[b] = z[b].data();
    }
    st->subjY = y.data();
    st->subjX = X.data();
    st->nObs = rows;
    st->rScale = rWork.data();
    st->loadedSubject = (int32_t)subject;
    return 0;
  }
};

}  // namespace tvllintest
