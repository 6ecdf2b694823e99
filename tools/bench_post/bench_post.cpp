// Samples per second of the PRIOR statement with NSAMPLE=10000 under
// INDCHAIN (FLAT prior), on dyestuff (variance components) and sleepstudy
// (TYPE=UN with ALLOWTYPEUN), beside the time of the fit's one
// mixed-model-equation solve after convergence. A fit that does not run reports its return code.
// Usage: bench_post   (writes bench_post_sample.csv in the current directory)
#include <chrono>
#include <cstdio>
#include <string>

#include "core/session.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "state/nrv_context.h"

namespace {

using Clock = std::chrono::steady_clock;

NrvStages gStages;
double gPost = 0, gMmeq = 0;
int32_t gMmeqCalls = 0;

int32_t Post(NrvContext* c) {
  auto t0 = Clock::now();
  int32_t r = gStages.post(c);
  gPost += std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

int32_t Mmeq(NrvContext* c) {
  auto t0 = Clock::now();
  int32_t r = gStages.mmeq(c);
  gMmeq += std::chrono::duration<double>(Clock::now() - t0).count();
  gMmeqCalls++;
  return r;
}

void RunOne(qor::host::Session& session, const char* name, const std::string& text) {
  const double n = 10000;
  gPost = gMmeq = 0;
  gMmeqCalls = 0;
  int64_t rc = session.runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  const double perSample = gPost > 0 ? gPost / n : 0;
  const double mmeq = gMmeqCalls > 0 ? gMmeq / gMmeqCalls : 0;
  std::printf("%-12s %4lld %12.1f %12.3e %12.3e %10.2f\n", name, (long long)rc, gPost > 0 ? n / gPost : 0.0,
              perSample, mmeq, mmeq > 0 ? perSample / mmeq : 0.0);
}

}  // namespace

int main() {
  qor::host::SessionOptions options;
  options.moduleDir = "";
  qor::host::Session session(options);
  std::FILE* quiet = std::fopen("/dev/null", "w");
  session.setLogStream(quiet);
  session.setListingStream(quiet);
  gStages = nrvStages;
  nrvStages.post = Post;
  nrvStages.mmeq = Mmeq;

  const std::string data = QOR_SHARED_DATA;
  // The sample goes to a file of the current directory: the output writer
  // replaces its target, so it must be a plain file.
  const std::string prior = " prior flat / alg=indchain nsample=10000 seed=4711 out='bench_post_sample.csv';";
  std::printf("%-12s %4s %12s %12s %12s %10s\n", "data", "rc", "samples/s", "s/sample", "mmeq(s)", "ratio");
  RunOne(session, "dyestuff",
         "NORVA DATA='" + data + "/dyestuff.csv'; class Batch; model Yield = / solution; random Batch;" + prior);
  RunOne(session, "sleepstudy",
         "NORVA DATA='" + data + "/sleepstudy.csv' ALLOWTYPEUN; class Subject; model Reaction = Days / solution;"
         " random intercept Days / subject=Subject type=un;" + prior);
  std::fclose(quiet);
  return 0;
}
