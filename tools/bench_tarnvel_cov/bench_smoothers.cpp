// Timings of the smoother knots and rows: tvlsmk with k-d tree knots over
// 10^5 points in two dimensions (the default bucket, a tenth of the points,
// and BUCKET=1000), then tvlrsz over the 10^5 rows computing them (cache off),
// writing the cache and reading it back.
//   Usage: bench_smoothers [points]   (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "state/tvl_utility_files.h"
#include "state/tvl_stages.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Fills in by hand the state tvlsmk and tvlrsz work on. The state holds plain pointers to locals
// of this function, so it must not outlive the call. A missing bucket selects the default size.
void run(int64_t n, double bucket) {
  TvlProcState s{};
  s.singular = 1.110223024625157e-12;
  s.recordFreq = -1;
  // Bytes in a record: two doubles, 2 x 8 = 16. The length given to tvlutWriteData and the stride
  // of points must change with it.
  s.dataRecordLength = 16;
  s.nObsUsed = n;
  TvlRSmooth rs{};
  rs.dim = 2;
  rs.exponent = 2;
  rs.bucketSize = bucket;
  rs.initialKnotCount = -1;
  TvlRandomEffect records[2] = {};
  for (auto& r : records) {
    r.structure = TVL_COV_RSMOOTH;
    r.radial = &rs;
  }
  // The two effects form one statement, opened by record 0 and closed by record 1; the closing
  // record is the one handed to tvlrsz below.
  records[0].firstOfStatement = 1;
  records[1].lastOfStatement = 1;
  double lower[2] = {0, 0}, upper[2] = {1, 1}, missing[2] = {qorMissing(), qorMissing()}, scale[2] = {1, 1};
  int32_t valueIndex[2] = {0, 1};
  TvlSmoothInfo info{};
  info.effectCount = 2;
  info.lower = lower;
  info.upper = upper;
  info.knotMin = info.knotMax = missing;
  info.scale = scale;
  info.valueIndex = valueIndex;
  s.smoothers = &info;
  s.randomRecords = records;
  s.randomRecordCount = 2;

  // The fixed seed gives both bucket sizes the same points, so their times compare.
  std::mt19937_64 rng(20261229);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> points((size_t)(2 * n));
  for (double& x : points) x = u(rng);
  if (tvlutOpenData(&s) != 0) return;
  for (int64_t i = 0; i < n; i++) tvlutWriteData(&s, i, &points[(size_t)(2 * i)], 16);

  Clock::time_point t0 = Clock::now();
  const int32_t rc = tvlsmk(&s);
  const double knots = since(t0);
  std::printf("tvlsmk, k-d knots, %lld points, bucket %s: %.3f s, status %d, K = %lld\n", (long long)n,
              qorIsMissing(bucket) ? "default" : "1000", knots, rc, (long long)rs.knotCount);
  if (rc != 0) return;
  const char* labels[3] = {"cache off", "cache on, first pass (computed and written)", "cache on, later pass (read)"};
  for (int32_t pass = 0; pass < 3; pass++) {
    // Set by hand between the passes, so that the last one finds the rows written by the pass
    // before.
    if (pass == 2) s.utilFiles->rowsCached = 1;
    double sink = 0;
    t0 = Clock::now();
    for (int64_t i = 0; i < n; i++) {
      // The buffer takes the coordinates in and is read again after the call, so both values are
      // set anew for every row.
      info.rowBuffer[0] = points[(size_t)(2 * i)];
      info.rowBuffer[1] = points[(size_t)(2 * i + 1)];
      // Pass 0 gives row -1 and a zero flag; the later passes give the row number, which
      // identifies the cached row.
      if (tvlrsz(&s, pass == 0 ? -1 : i, &records[1], pass == 0 ? 0 : 1) != 0) return;
      sink += info.rowBuffer[0];
    }
    const double t = since(t0);
    // Seconds to microseconds a row: 0.5 s over 100000 rows prints as 5.00.
    std::printf("  tvlrsz over %lld rows, %s: %.3f s (%.2f us a row; check %.6g)\n", (long long)n, labels[pass], t,
                1e6 * t / (double)n, sink);
  }
  xcclose(s.utilFiles->dataMember, 1);
  xcclose(s.utilFiles->smootherRows, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  qortest::runInStep([&] {
    run(n, qorMissing());
    run(n, 1000);
  });
  return 0;
}
