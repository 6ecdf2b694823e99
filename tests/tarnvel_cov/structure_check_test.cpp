// The structure check program run on the reference structures: its names
// and counts against the parms column, its elements, first and second
// derivatives against the reference files at their tolerances (relative to
// max(1, |value|)); second derivatives in both orders of the pair.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "qor_test.h"

using nlohmann::json;

namespace {

// Callers append a bare file name, so the trailing slash has to stay.
std::string folder() { return qortest::sharedPath("reference/tarnvel-cov/"); }

// The rows of a reference CSV after its header, as fields; quotes removed.
std::vector<std::vector<std::string>> rows(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  // Drops the header. If the file cannot be opened, no line is read and the result is empty, which
  // the callers' minimum counts turn into a failure.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cur;
    bool quoted = false;
    for (char c : line) {
      // Quotes only switch the state and are never stored, so a comma between them belongs to the
      // field: a,"b,c" gives the two fields a and b,c.
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) {
        f.push_back(cur);
        cur.clear();
      } else if (c != '\r') {
        cur += c;
      }
    }
    // No comma follows the last field, so it is added here; an empty line gives one empty field.
    f.push_back(cur);
    out.push_back(f);
  }
  return out;
}

// Every failure (no pipe, a nonzero exit, output that does not parse) comes back as a value that
// is not an object, without an exception, so the tests' is_object assertions catch it.
json runCheck() {
  const std::string cmd = std::string(QOR_TVL_COV_CHECK) + " '" + folder() + "structures.csv' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) return json();
  char buf[1 << 16];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return json();
  return json::parse(out, nullptr, false);
}

const json& checked() {
  // The program runs once per process, on first use; both tests share its result, including a
  // failed one.
  static const json j = runCheck();
  return j;
}

bool close(const json& got, double want, double tol) {
  // The tolerance is absolute up to magnitude 1 and relative above: at 1e-9, a reference of 200
  // allows 2e-7 and one of 0.01 allows 1e-9. A non-numeric entry fails instead of throwing.
  return got.is_number() && std::fabs(got.get<double>() - want) <= tol * std::max(1.0, std::fabs(want));
}

TEST(TarnvelStructureCheck, NamesAndCountsAreThoseOfTheParmsColumn) {
  const json& j = checked();
  ASSERT_TRUE(j.is_object()) << "the check program gave no JSON";
  const auto cases = rows(folder() + "structures.csv");
  // Without this floor an unreadable CSV would leave the loop with nothing to check, and the test
  // would pass.
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    const std::string name = c[0];
    ASSERT_TRUE(j.contains(name)) << name;
    std::vector<std::string> want;
    std::stringstream in(c[10]);
    std::string item;
    while (std::getline(in, item, ';')) {
      if (!item.empty() && item[0] == ' ') item.erase(0, 1);
      // Cuts at the last equals sign, so a name may itself contain one; an item without any is
      // kept whole. "a=1; b=2" gives a and b.
      want.push_back(item.substr(0, item.rfind('=')));
    }
    EXPECT_EQ(j[name]["names"].get<std::vector<std::string>>(), want) << name;
    EXPECT_EQ(j[name]["count"].get<size_t>(), want.size()) << name;
  }
}

TEST(TarnvelStructureCheck, ElementsAndDerivativesEqualTheReferences) {
  const json& j = checked();
  ASSERT_TRUE(j.is_object());
  int compared = 0;
  for (const auto& r : rows(folder() + "structure_elements.csv")) {
    const double v = std::stod(r[3]);
    const json& got = j[r[0]]["elements"][std::stoi(r[1])][std::stoi(r[2])];
    EXPECT_TRUE(close(got, v, 1e-12)) << r[0] << " element " << r[1] << "," << r[2] << ": " << got << " against " << v;
    compared++;
  }
  for (const auto& r : rows(folder() + "structure_derivs.csv")) {
    const double v = std::stod(r[4]);
    const json& got = j[r[0]]["d1"][std::stoi(r[1])][std::stoi(r[2])][std::stoi(r[3])];
    EXPECT_TRUE(close(got, v, 1e-9)) << r[0] << " d/dtheta" << r[1] << " (" << r[2] << "," << r[3] << "): " << got
                                     << " against " << v;
    compared++;
  }
  for (const auto& r : rows(folder() + "structure_derivs2.csv")) {
    const double v = std::stod(r[5]);
    const int k = std::stoi(r[1]), l = std::stoi(r[2]), i = std::stoi(r[3]), jj = std::stoi(r[4]);
    // On the diagonal (k equal to l) both entries are the same one. The count below grows by one
    // per reference row, not per order.
    for (const json& got : {j[r[0]]["d2"][k][l][i][jj], j[r[0]]["d2"][l][k][i][jj]})
      EXPECT_TRUE(close(got, v, 1e-6)) << r[0] << " d2/dtheta" << k << "dtheta" << l << " (" << i << "," << jj
                                       << "): " << got << " against " << v;
    compared++;
  }
  // Guards against missing or shortened reference files, whose loops would compare little or
  // nothing.
  EXPECT_GT(compared, 7000);
}

}  // namespace
