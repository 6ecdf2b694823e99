// The subjects' modes and the gradient's subject shares formed on the step's
// threads: four workers give every table of one thread to the bit, for
// Laplace and quadrature fits of cbpp, for a fit whose observations reach the
// bounds of the mean (those subjects are formed again on the procedure's
// thread, where the program evaluates them), for a quadrature fit of two
// correlated effects with the empirical covariance (the subjects' gradients
// multiplied), for the subjects' shares of SUBGRADIENT= from a variance
// started at 0, and for a negative binomial fit, whose scale's derivatives
// come from the workers too.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_threaded_solve_test {

using qor::host::Document;

// Subjects whose responses follow the sign of 4x (nearly separated): the
// slope grows until some observations' means pass 1e-13.
std::string separatedData() {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream out(dir + "/nearsep.csv");
  out << "g,x,y\n";
  for (int g = 1; g <= 24; g++)
    for (int k = 0; k < 12; k++) {
      const double x = -3 + 6.0 * k / 11, b = ((g * 7) % 11 - 5) / 5.0;
      out << g << "," << x << "," << (4 * x + b + 0.3 * std::sin(g * k) > 0 ? 1 : 0) << "\n";
    }
  return dir;
}

// 16 subjects with a random intercept and slope of x.
void slopesData(const std::string& dir) {
  std::ofstream out(dir + "/slopes.csv");
  out << "g,x,y\n";
  for (int g = 1; g <= 16; g++)
    for (int k = 0; k < 10; k++) {
      const double a = ((g * 5) % 7 - 3) / 3.0, b = ((g * 3) % 5 - 2) / 2.0, x = -1 + 2.0 * k / 9;
      out << g << "," << x << "," << (0.3 + a + (1 + b) * x + 1.2 * std::sin(g * 7 + k * 3) > 0 ? 1 : 0) << "\n";
    }
}

// Overdispersed counts of 24 subjects (a family with a scale parameter).
void countData(const std::string& dir) {
  std::ofstream out(dir + "/counts.csv");
  out << "g,x,y\n";
  for (int g = 1; g <= 24; g++)
    for (int k = 0; k < 12; k++) {
      const double x = -1 + 2.0 * k / 11, b = ((g * 5) % 9 - 4) / 8.0;
      const double mean = std::exp(0.8 + 0.6 * x + b), noise = 1 + 0.7 * std::sin(3.1 * g + 1.7 * k);
      out << g << "," << x << "," << std::floor(mean * noise * noise) << "\n";
    }
}

TEST(TarnvelThreadedSolve, FourWorkersGiveTheTablesOfOneThread) {
  const std::string nearsep = separatedData();
  slopesData(nearsep);
  countData(nearsep);
  const struct {
    const char* name;
    const char* data;  // null: the shared data, else the data written here
    const char* program;
  } cases[] = {
      {"cbpp_laplace", nullptr,
       "proc tarnvel data=cbpp method=laplace THREADS; class herd period; model incidence/size = period / "
       "dist=binomial solution; random intercept / subject=herd solution; run;"},
      {"cbpp_quad5", nullptr,
       "proc tarnvel data=cbpp method=quad(qpoints=5) THREADS; class herd period; model incidence/size = period / "
       "dist=binomial solution; random intercept / subject=herd; run;"},
      {"bounds_laplace", "nearsep",
       "proc tarnvel data=nearsep method=laplace THREADS; class g; model y(event='1') = x / dist=binary solution; "
       "random intercept / subject=g; run;"},
      {"slopes_un_quad3", "slopes",
       "proc tarnvel data=slopes method=quad(qpoints=3) empirical THREADS; class g; "
       "model y(event='1') = x / dist=binary solution; random intercept x / subject=g type=un; run;"},
      {"cbpp_subgradient", nullptr,
       "proc tarnvel data=cbpp method=laplace subgradient=SHARES THREADS; class herd period; "
       "model incidence/size = period / dist=binomial solution; random intercept / subject=herd; parms (0); run;"},
      {"negbin_laplace", "counts",
       "proc tarnvel data=counts method=laplace THREADS; class g; model y = x / dist=negbin solution; "
       "random intercept / subject=g solution; run;"},
  };
  const std::string dir = tarnvelfit::runDirectory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document docs[2];
    std::string shares[2];
    for (int k = 0; k < 2; k++) {
      std::string program = c.program;
      program.replace(program.find("THREADS"), 7, k ? "thread(nthreads=4)" : "thread(nthreads=1)");
      const std::string name = std::string(c.name) + (k ? "_4" : "_1");
      const size_t at = program.find("SHARES");
      if (at != std::string::npos) program.replace(at, 6, "shares" + name);
      int exitStatus = -1;
      docs[k] = c.data ? tarnvelfit::runProgramOn(nearsep, name, program, &exitStatus)
                       : tarnvelfit::runProgram(name, program, &exitStatus);
      EXPECT_GE(exitStatus, 0);
      EXPECT_LE(exitStatus, 1);
      if (at == std::string::npos) continue;
      shares[k] = qortest::readFile(dir + "/shares" + name + ".csv");
      EXPECT_NE(shares[k].find("herd,Gradient1"), std::string::npos);
    }
    EXPECT_EQ(shares[0], shares[1]);
    ASSERT_NE(docs[0].findTable("FitStatistics"), nullptr);
    ASSERT_EQ(docs[0].tables.size(), docs[1].tables.size());
    for (size_t t = 0; t < docs[0].tables.size(); t++)
      EXPECT_TRUE(docs[0].tables[t] == docs[1].tables[t]) << docs[0].tables[t].name;
  }
}

}  // namespace tarnvel_threaded_solve_test
