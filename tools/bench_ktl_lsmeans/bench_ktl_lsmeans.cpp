// Wall times of the LSMEANS statement over a generated two-way design: A with
// 20 levels, B with 10, rows observations of y = a + b + ab + noise, fitted
// with model y = a b a*b. The steps: the fit alone; the fit and
// "lsmeans a*b / pdiff cl adjust=tukey"; the same with adjust=bon (200
// LS-means, 19900 differences each). Beside them the floor of forming the
// covariance L G L' of the 200 LS-means: one dense product of a 200 x p
// matrix with a p x p one and its transpose (p = 231 design columns).
// Usage: bench_ktl_lsmeans [rows]   (default 100000)
#include <cblas.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const int kA = 20, kB = 10;

struct Step {
  double seconds;
  int exit;
};

Step runStep(const std::string& dir, const std::string& name, const std::string& statements) {
  const std::string program = dir + "/" + name + ".qor";
  std::ofstream(program) << "proc ktl data=big; class a b; model y = a b a*b; " << statements << " run; quit;\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + program + " --data " + dir + " --log " + dir + "/" +
                          name + ".log --no-graphics >/dev/null";
  const auto t0 = Clock::now();
  const int status = std::system(cmd.c_str());
  return Step{since(t0), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::string dir = "/tmp/qor_bench_lsmeans_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> normal(0, 1);
    std::ofstream f(dir + "/big.csv");
    f << "a,b,y\n";
    for (long r = 0; r < rows; r++) {
      const int a = (int)(rng() % kA), b = (int)(rng() % kB);
      f << "A" << a << ",B" << b << "," << 10 + 0.1 * a + 0.2 * b + 0.01 * a * b + normal(rng) << "\n";
    }
  }
  std::printf("rows %ld, %d x %d cells\n", rows, kA, kB);
  std::fflush(stdout);
  const Step fit = runStep(dir, "fit", "");
  std::printf("fit alone                         %.3f s (exit %d)\n", fit.seconds, fit.exit);
  std::fflush(stdout);
  const Step tukey = runStep(dir, "tukey", "lsmeans a*b / pdiff cl adjust=tukey;");
  std::printf("fit + lsmeans a*b adjust=tukey    %.3f s (exit %d): the statement %.3f s\n", tukey.seconds,
              tukey.exit, tukey.seconds - fit.seconds);
  std::fflush(stdout);
  const Step bon = runStep(dir, "bon", "lsmeans a*b / pdiff cl adjust=bon;");
  std::printf("fit + lsmeans a*b adjust=bon      %.3f s (exit %d): the statement %.3f s\n", bon.seconds, bon.exit,
              bon.seconds - fit.seconds);
  std::fflush(stdout);

  // The floor: L (200 x p) times G (p x p) times L'.
  const int k = kA * kB, p = 1 + kA + kB + kA * kB;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> L((size_t)k * p), G((size_t)p * p), LG((size_t)k * p), C((size_t)k * k);
  for (double& x : L) x = u(rng);
  for (int i = 0; i < p; i++)
    for (int j = 0; j <= i; j++) G[(size_t)i * p + j] = G[(size_t)j * p + i] = u(rng);
  const auto t0 = Clock::now();
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, k, p, p, 1.0, L.data(), p, G.data(), p, 0.0, LG.data(), p);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, k, k, p, 1.0, LG.data(), p, L.data(), p, 0.0, C.data(), k);
  std::printf("floor: L G L' by two dense products %.6f s (C[0] %.3f)\n", since(t0), C[0]);
  if (!std::getenv("BENCH_KEEP")) std::system(("rm -rf " + dir).c_str());
  return 0;
}
