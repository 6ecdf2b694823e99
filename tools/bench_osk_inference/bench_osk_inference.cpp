// Inference-core rate: zlmlif with Kenward-Roger df on a 20-row L (p = 200,
// q = 6) and 10^4 single estimates with Satterthwaite df, against the floor
// of the matrix products L P_i L' alone (q dgemm pairs of the same sizes).
// Usage: bench-osk-inference [repeats of the joint test] [single estimates]
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/session.h"
#include "inference/osk_linear.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A random symmetric positive definite p x p matrix, dense: A A' / p + I.
std::vector<double> RandomSpd(int p, std::mt19937_64& rng) {
  std::normal_distribution<double> z;
  std::vector<double> A((size_t)p * p), S((size_t)p * p);
  for (double& a : A) a = z(rng);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, p, p, p, 1.0 / p, A.data(), p, A.data(), p, 0.0, S.data(), p);
  for (int i = 0; i < p; i++) S[(size_t)i * p + i] += 1;
  return S;
}

std::vector<double> Pack(const std::vector<double>& S, int p) {
  std::vector<double> out;
  for (int i = 0; i < p; i++)
    for (int j = 0; j <= i; j++) out.push_back(S[(size_t)i * p + j]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 200;
  const int singles = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int p = 200, q = 6, r = 20;
  std::mt19937_64 rng(20261218);
  std::normal_distribution<double> z;
  const std::vector<double> C = RandomSpd(p, rng);
  std::vector<double> covB = Pack(C, p);
  std::vector<std::vector<double>> Pd, P;
  std::vector<double*> firstDer;
  for (int i = 0; i < q; i++) {
    Pd.push_back(RandomSpd(p, rng));
    P.push_back(Pack(Pd.back(), p));
  }
  for (auto& x : P) firstDer.push_back(x.data());
  std::vector<double> W = Pack(RandomSpd(q, rng), q);
  for (double& w : W) w *= 1e-4;  // covariance parameters well determined: df of tens
  std::vector<double> beta((size_t)p), L((size_t)r * p), rows((size_t)singles * p);
  for (double& b : beta) b = z(rng);
  for (double& x : L) x = z(rng);
  for (double& x : rows) x = z(rng);

  qor::host::SessionOptions options;
  options.echoLog = false;
  qor::host::Session session(options);
  double est[64], var[64 * 65 / 2], scratch[256];
  char status[64];
  OskLinear lin{};
  auto reset = [&](int32_t method) {
    zlmlini(nullptr, &lin);
    lin.beta = beta.data();
    lin.covB = covB.data();
    lin.parmCount = p;
    lin.covParmCount = q;
    lin.derivLength = (int64_t)covB.size();
    lin.covParmCov = W.data();
    lin.firstDer = firstDer.data();
    lin.adjCovB = covB.data();
    lin.dfMethod = method;
    lin.dfCap = 1e6;
    lin.estBuffer = est;
    lin.varBuffer = var;
    lin.scratch = scratch;
    lin.sweepStatus = status;
  };
  double kr = 0, sat = 0, dfKr = 0, dfSat = 0;
  session.runStep("BENCH", [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < repeats; k++) {
      reset(OSK_DF_KENWARD_ROGER);
      lin.coefRows = L.data();
      lin.rowCount = r;
      lin.NumDF = r;
      zlmlif(&lin);
    }
    kr = Seconds(t0) / repeats;
    dfKr = lin.DenDF;
    t0 = std::chrono::steady_clock::now();
    reset(OSK_DF_SATTERTHWAITE);
    for (int k = 0; k < singles; k++) {
      zlmlinm(&lin);
      lin.coefRows = rows.data() + (size_t)k * p;
      lin.rowCount = 1;
      lin.tMode = 1;
      zlmlif(&lin);
    }
    sat = Seconds(t0);
    dfSat = lin.DenDF;
  });

  // The floor: L P_i L' for each i (20 x 200 by 200 x 200, then by 200 x 20).
  std::vector<double> T((size_t)r * p), M((size_t)r * r);
  auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < repeats; k++)
    for (int i = 0; i < q; i++) {
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, r, p, p, 1.0, L.data(), p, Pd[(size_t)i].data(), p, 0.0,
                  T.data(), p);
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r, r, p, 1.0, T.data(), p, L.data(), p, 0.0, M.data(), r);
    }
  const double floorKr = Seconds(t0) / repeats;
  // The floor of the single estimates: the same products for all rows at once.
  std::vector<double> Ts((size_t)singles * p), g((size_t)singles);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < q; i++) {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, singles, p, p, 1.0, rows.data(), p, Pd[(size_t)i].data(),
                p, 0.0, Ts.data(), p);
    for (int k = 0; k < singles; k++) g[(size_t)k] = cblas_ddot(p, Ts.data() + (size_t)k * p, 1, rows.data() + (size_t)k * p, 1);
  }
  const double floorSat = Seconds(t0);
  std::printf("%-44s %12s %12s %8s\n", "", "seconds", "floor", "ratio");
  std::printf("%-44s %12.6f %12.6f %8.2f   (df %.4f)\n", "zlmlif, Kenward-Roger, r = 20, p = 200, q = 6", kr, floorKr,
              kr / floorKr, dfKr);
  std::printf("%-44s %12.6f %12.6f %8.2f   (last df %.4f)\n",
              ("single estimates, Satterthwaite, n = " + std::to_string(singles)).c_str(), sat, floorSat,
              sat / floorSat, dfSat);
  return 0;
}
