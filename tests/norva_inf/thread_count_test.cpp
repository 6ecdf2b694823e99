// A fit of two crossed random factors at 1 and at 8 threads: the JSON
// output of the one is the other's byte for byte (every threaded part of the
// fit gives the bits of one thread).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qor_test.h"

namespace {

// 3000 rows of A (300 levels) crossed with B (30 levels), a covariate x and y.
void WriteCrossedRows(const std::string& path) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 10);
  std::vector<double> a(300), b(30);
  for (double& v : a) v = z(rng);
  for (double& v : b) v = 0.7 * z(rng);
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "A,B,x,y\n");
  for (int i = 0; i < 3000; i++) {
    const int ia = i % 300, ib = (i / 300 + i * 7) % 30;
    const double x = u(rng);
    std::fprintf(f, "a%d,b%d,%.6g,%.10g\n", ia, ib, x, 10 + 0.5 * x + a[ia] + b[ib] + z(rng));
  }
  std::fclose(f);
}

TEST(NorvaThreads, CrossedFitAtEightThreadsWritesTheJsonOfOne) {
  const std::string dir = ::testing::TempDir() + "/norva_threads_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  WriteCrossedRows(dir + "/crossed.csv");
  std::string json[2];
  const int threads[2] = {1, 8};
  for (int k = 0; k < 2; k++) {
    const std::string base = dir + "/t" + std::to_string(threads[k]);
    std::ofstream(base + ".qor") << "proc norva data=crossed; class A B; model y = x / solution ddfm=kr;\n"
                                    "random A B / solution; performance cpucount="
                                 << threads[k] << ";\nrun;\n";
    const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " + dir + " --log " + base +
                            ".log --json " + base + ".json >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << qortest::readFile(base + ".log");
    json[k] = qortest::readFile(base + ".json");
  }
  // The solution for the random effects is in it: 330 rows.
  EXPECT_NE(json[0].find("SolutionR"), std::string::npos);
  EXPECT_EQ(json[0], json[1]);
}

}  // namespace
