// Wall times of EFFECTPLOT in the Dru procedure on a stored Norva fit of
// generated data with 48 parameters (model y = g h x1 x2 g*x1, g with 20
// levels, h with 5). The fit is stored once; the timed steps restore it and
// run
//   effectplot contour(x=x1 y=x2) / gridpoints=201     (40,401 points)
//   effectplot slicefit(x=x1 sliceby=g) / clm          (20 groups x 200 points)
// beside a restore with no statement. The floor of the prediction pass: one
// dgemv of the 40,401 x 48 design grid with the estimates and one dgemm of
// the grid with the 48 x 48 covariance (the products the quadratic forms need).
// Usage: bench-osk-effectplot [rows]   (default 20000)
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

// The fastest of three runs of a step with the library FITS at dir; graphics
// stay on (the effect plots are graphs).
double best(const std::string& dir, const std::string& name, const std::string& program, int* exitCode) {
  const std::string file = dir + "/" + name + ".qor";
  std::ofstream(file) << "libname fits '" << dir << "';\n" << program << "\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + file + " --data " + dir + " --log " + dir + "/" + name +
                          ".log --out " + dir + " >/dev/null";
  double fastest = 1e300;
  for (int i = 0; i < 3; i++) {
    const auto t0 = Clock::now();
    const int status = std::system(cmd.c_str());
    const double s = since(t0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (s < fastest) fastest = s;
  }
  return fastest;
}

double floorSeconds(int n, int p) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> X((size_t)n * p), S((size_t)p * p), b(p), eta(n), XS((size_t)n * p);
  for (double& x : X) x = u(rng);
  for (double& x : S) x = u(rng);
  for (double& x : b) x = u(rng);
  double fastest = 1e300;
  for (int i = 0; i < 5; i++) {
    const auto t0 = Clock::now();
    cblas_dgemv(CblasRowMajor, CblasNoTrans, n, p, 1.0, X.data(), p, b.data(), 1, 0.0, eta.data(), 1);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, p, p, 1.0, X.data(), p, S.data(), p, 0.0, XS.data(), p);
    const double s = since(t0);
    if (s < fastest) fastest = s;
  }
  return fastest;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
  const std::string dir = "/tmp/qor_bench_osk_effectplot_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  {
    std::mt19937_64 rng(23);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_real_distribution<double> u(0, 10);
    std::ofstream f(dir + "/d.csv");
    f << "g,h,x1,x2,y\n";
    for (long r = 0; r < rows; r++) {
      const int g = (int)(r % 20), h = (int)((r / 20) % 5);
      const double x1 = u(rng), x2 = u(rng);
      f << "G" << g << ",H" << h << "," << x1 << "," << x2 << "," << 5 + 0.1 * g + 0.2 * h + (0.5 + 0.01 * g) * x1 - 0.3 * x2 + normal(rng) << "\n";
    }
  }
  int exitCode = 0;
  std::printf("rows %ld; model y = g h x1 x2 g*x1 (48 parameters)\n", rows);
  const double fit = best(dir, "fit", "proc norva data=d; class g h; model y = g h x1 x2 g*x1; store fits.m; run;", &exitCode);
  std::printf("%-48s %8.3f s  exit %d\n", "fit and store", fit, exitCode);
  const double none = best(dir, "none", "proc dru restore=fits.m noinfo; run;", &exitCode);
  std::printf("%-48s %8.3f s  exit %d\n", "restore alone", none, exitCode);
  const double contour =
      best(dir, "contour", "proc dru restore=fits.m noinfo; effectplot contour(x=x1 y=x2) / gridpoints=201; run;", &exitCode);
  std::printf("%-48s %8.3f s  exit %d\n", "contour(x=x1 y=x2) / gridpoints=201", contour, exitCode);
  const double slice =
      best(dir, "slice", "proc dru restore=fits.m noinfo; effectplot slicefit(x=x1 sliceby=g) / clm; run;", &exitCode);
  std::printf("%-48s %8.3f s  exit %d\n", "slicefit(x=x1 sliceby=g) / clm", slice, exitCode);
  const double floor = floorSeconds(40401, 48);
  std::printf("%-48s %8.4f s\n", "floor: dgemv + dgemm of the 40401 x 48 grid", floor);
  const double c = contour - none, s = slice - none;
  std::printf("contour: %.0f points/s (%.1f x the floor); slicefit: %.0f rows/s\n", 40401 / c, c / floor, 4000 / s);
  if (!std::getenv("QOR_BENCH_KEEP")) std::system(("rm -rf " + dir).c_str());
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
