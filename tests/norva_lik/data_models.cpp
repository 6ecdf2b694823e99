/*
 * Turns the public data sets into likelihood fixtures, and reads the reference results and
 * parameter lists that tests compare them with. A builder adds its covariance structures, sets p,
 * fills one Subject per block of rows and then calls prepare; those with a REPEATED structure
 * finish by setting nonlinear flags on the context. Design rows are appended flat to x and z, so
 * the values pushed per observation have to match p and the random-effect columns of the
 * structures.
 */
#include "data_models.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "qor_test.h"

namespace liktest {

namespace {

// Rows of a CSV grouped by the subject column, in order of first appearance.
std::vector<std::vector<std::vector<std::string>>> bySubject(const std::string& file, int subjectColumn) {
  // Row 0 is the CSV header, so the grouping below starts at row 1.
  auto rows = qortest::readCsvRows(qortest::sharedPath(file));
  // The map sorts its keys as text, which would put subject "10" before "2"; this list keeps the
  // order of the file instead.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::vector<std::string>>> groups;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::string& s = rows[i][subjectColumn];
    if (!groups.count(s)) order.push_back(s);
    groups[s].push_back(rows[i]);
  }
  std::vector<std::vector<std::vector<std::string>>> out;
  for (const std::string& s : order) out.push_back(groups[s]);
  return out;
}

}  // namespace

std::unique_ptr<LikFixture> orthodontAr1(double var, double rho, int method, int profile) {
  return orthodont({4, 4, 1, 1}, {var, rho}, method, profile);
}

std::unique_ptr<LikFixture> orthodont(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                      int profile) {
  auto fx = std::make_unique<LikFixture>();
  NrvCovStruct* ar = fx->cov.add(shape, parms);
  ar->residualSide = 1;
  fx->p = 4;
  // The loop variable is a non-const reference into the returned temporary, which lives until the
  // loop ends, so the rows can be sorted in place.
  for (auto& rows : bySubject("data/orthodont.csv", 2)) {
    // Ages are compared as numbers, since as text "10" would come before "8".
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return std::stod(a[1]) < std::stod(b[1]); });
    Subject s;
    for (const auto& r : rows) {
      double age = std::stod(r[1]), male = r[3] == "Male" ? 1.0 : 0.0;
      s.x.insert(s.x.end(), {1.0, age, male, age * male});
      s.y.push_back(std::stod(r[0]));
      s.coords.push_back(age);  // the column of a local model
      s.present.push_back(1);
      // Ages run from 8 in steps of 2, so age 12 gets position (12 - 8) / 2 = 2 of the four that
      // orthodontAr1 asks for.
      s.position.push_back((int)((age - 8) / 2));
    }
    fx->subjects.push_back(s);
  }
  fx->prepare(0, method, profile);
  fx->ctx()->rNonlinear = 1;
  return fx;
}

std::unique_ptr<LikFixture> sleepstudyUn(double g11, double g21, double g22, int method) {
  auto fx = std::make_unique<LikFixture>();
  // The elements go in as the lower triangle by rows: intercept variance, covariance, slope
  // variance. Swapping the last two would still run but describe another G.
  NrvCovStruct* un = fx->cov.add({3, 2}, {g11, g21, g22});
  un->order = NRV_UNBANDED;
  fx->p = 2;
  for (auto& rows : bySubject("data/sleepstudy.csv", 2)) {
    Subject s;
    for (const auto& r : rows) {
      double d = std::stod(r[1]);
      s.x.insert(s.x.end(), {1.0, d});
      s.z.insert(s.z.end(), {1.0, d});
      s.y.push_back(std::stod(r[0]));
    }
    fx->subjects.push_back(s);
  }
  fx->prepare(1, method, 2);
  return fx;
}

std::unique_ptr<LikFixture> bodyweight(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                       int profile, double interceptVar, bool allColumns) {
  auto fx = std::make_unique<LikFixture>();
  // Has to equal the number of rats in the file: with allColumns it is both the number of blocks
  // of G and the number of Z columns in every row.
  const int subjects = 16;
  if (interceptVar > 0) {
    NrvCovStruct* g = fx->cov.add({1, 1}, {interceptVar});
    if (allColumns) fx->cov.setSubjectBlocks(g, subjects);
  }
  NrvCovStruct* r = fx->cov.add(shape, parms);
  r->residualSide = 1;
  fx->p = 6;
  for (auto& rows : bySubject("data/bodyweight.csv", 2)) {
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return std::stod(a[1]) < std::stod(b[1]); });
    Subject s;
    int pos = 0;
    for (const auto& row : rows) {
      // Diet 1 is the reference level: both indicators are 0 and its rows keep just the intercept
      // and Time columns.
      double t = std::stod(row[1]), d2 = row[3] == "2" ? 1.0 : 0.0, d3 = row[3] == "3" ? 1.0 : 0.0;
      s.x.insert(s.x.end(), {1.0, t, d2, d3, t * d2, t * d3});
      if (interceptVar > 0) {
        // The subject is pushed after its rows are done, so the current size is its own index. For
        // the third rat the size is 2, and its rows hold 1 in column 2 and 0 in the other 15.
        if (allColumns)
          for (int k = 0; k < subjects; ++k) s.z.push_back(k == (int)fx->subjects.size() ? 1.0 : 0.0);
        else
          s.z.push_back(1.0);
      }
      s.y.push_back(std::stod(row[0]));
      s.coords.push_back(t);
      s.pom.push_back(t);  // POM on the means Time
      s.present.push_back(1);
      // Counts rows after the sort by Time, so a position is the rank of the weighing within the
      // rat, not a function of the Time value.
      s.position.push_back(pos++);
    }
    fx->subjects.push_back(s);
  }
  // With a random intercept there is a G next to the REPEATED structure and form 2 is used;
  // without one Z stays empty and form 0 is enough.
  fx->prepare(interceptVar > 0 ? 2 : 0, method, profile);
  NrvContext* c = fx->ctx();
  c->rNonlinear = 1;
  c->gNonlinear = 1;
  return fx;
}

namespace {

// Sites with coordinates (x, y); X = (1, x, y), or (1, x) without `withY`.
std::unique_ptr<LikFixture> spatial(const char* file, int zColumn, bool withY, const covtest::Shape& shape,
                                    const std::vector<double>& parms, int method, int profile, bool byGroup) {
  auto fx = std::make_unique<LikFixture>();
  NrvCovStruct* r = fx->cov.add(shape, parms);
  r->residualSide = 1;
  fx->p = withY ? 3 : 2;
  auto rows = qortest::readCsvRows(qortest::sharedPath(file));
  // Holds indexes rather than pointers, because growing fx->subjects may move the Subjects already
  // stored.
  std::map<std::string, size_t> at;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::string key = byGroup ? rows[i][2] : "all";
    if (!at.count(key)) {
      at[key] = fx->subjects.size();
      fx->subjects.emplace_back();
    }
    // Taken after the possible emplace_back, which could otherwise leave the reference dangling.
    Subject& s = fx->subjects[at[key]];
    double x = std::stod(rows[i][0]), y = std::stod(rows[i][1]);
    s.x.insert(s.x.end(), {1.0, x});
    if (withY) s.x.push_back(y);
    s.y.push_back(std::stod(rows[i][zColumn]));
    s.coords.insert(s.coords.end(), {x, y});
    s.present.push_back(1);
    // The row's flag is already in present, so size minus one is its zero-based position: 0 for
    // the first site of a block.
    s.position.push_back((int32_t)s.present.size() - 1);
  }
  fx->prepare(0, method, profile);
  fx->ctx()->rNonlinear = 1;
  return fx;
}

}  // namespace

std::unique_ptr<LikFixture> spatial36(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                      int profile, bool byGroup) {
  // The response is column 3 here because column 2 holds the group that byGroup splits on.
  return spatial("data/spatial36.csv", 3, true, shape, parms, method, profile, byGroup);
}

std::unique_ptr<LikFixture> spatial100(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                       int profile) {
  // Column 2 is the response in this file, so byGroup has to stay false.
  return spatial("data/spatial100.csv", 2, false, shape, parms, method, profile, false);
}


std::unique_ptr<LikFixture> oats(const covtest::Shape& shape, const std::vector<double>& parms, int method) {
  auto fx = std::make_unique<LikFixture>();
  NrvCovStruct* r = fx->cov.add(shape, parms);
  r->residualSide = 1;
  fx->p = 12;
  static const char* const varieties[] = {"Golden Rain", "Marvellous", "Victory"};
  for (auto& rows : bySubject("data/oats.csv", 0)) {
    Subject s;
    for (const auto& row : rows) {
      // Rounding matters: 0.6 / 0.2 comes out just below 3 in double arithmetic, and a plain cast
      // would turn the highest level into 2.
      int v = 0, n = (int)std::lround(std::stod(row[2]) / 0.2);
      while (row[1] != varieties[v]) ++v;
      // Column 0 is the intercept, 1 to 3 nitro, 4 and 5 Variety, 6 to 11 their products. Victory
      // (v = 2) at 0.4 (n = 2) sets columns 0, 2, 5 and 5 + 3 + 2 = 10; Golden Rain without nitro
      // sets column 0 alone.
      double x[12] = {1.0};
      if (n > 0) x[n] = 1.0;              // nitro 0.2, 0.4, 0.6
      if (v > 0) x[3 + v] = 1.0;          // Marvellous, Victory
      if (n > 0 && v > 0) x[5 + (v - 1) * 3 + n] = 1.0;
      s.x.insert(s.x.end(), x, x + 12);
      s.y.push_back(std::stod(row[3]));
      s.present.push_back(1);
      // Gives 0 to 11 whatever the order of the rows in the file, which is why they are not
      // sorted; Victory at 0.4 is 2 * 4 + 2 = 10.
      s.position.push_back(v * 4 + n);  // Variety slowest
    }
    fx->subjects.push_back(s);
  }
  fx->prepare(0, method, 0);
  fx->ctx()->rNonlinear = 1;
  return fx;
}

std::unique_ptr<LikFixture> sleepstudyUnAr1(const std::vector<double>& theta, int method, int profile,
                                            bool allColumns) {
  auto fx = std::make_unique<LikFixture>();
  const int subjects = 18;
  NrvCovStruct* un = fx->cov.add({3, 2}, {theta[0], theta[1], theta[2]});
  un->order = NRV_UNBANDED;
  if (allColumns) fx->cov.setSubjectBlocks(un, subjects);
  NrvCovStruct* ar = fx->cov.add({4, 10, 1, 1}, {theta[3], theta[4]});
  ar->residualSide = 1;
  fx->p = 2;
  for (auto& rows : bySubject("data/sleepstudy.csv", 2)) {
    Subject s;
    for (const auto& r : rows) {
      double d = std::stod(r[1]);
      s.x.insert(s.x.end(), {1.0, d});
      const int own = (int)fx->subjects.size();
      // Each subject owns two neighbouring columns, so with allColumns a row of Z has 36 values.
      // The third subject (own = 2) has its 1 and d in columns 4 and 5, and zeros elsewhere.
      for (int k = 0; k < (allColumns ? subjects : 1); ++k) {
        const bool mine = !allColumns || k == own;
        s.z.insert(s.z.end(), {mine ? 1.0 : 0.0, mine ? d : 0.0});
      }
      s.y.push_back(std::stod(r[0]));
      s.present.push_back(1);
      // The day itself is the position in the AR(1) of dimension 10, so days have to lie in 0 to
      // 9.
      s.position.push_back((int32_t)d);
    }
    fx->subjects.push_back(s);
  }
  fx->prepare(2, method, profile);
  NrvContext* c = fx->ctx();
  c->rNonlinear = 1;
  c->gNonlinear = 1;
  return fx;
}

std::vector<std::map<std::string, std::string>> readQuotedCsv(const std::string& relative) {
  std::ifstream in(qortest::sharedPath(relative));
  std::string line;
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> out;
  while (std::getline(in, line)) {
    // Starts with one empty field, so f.back() is valid from the first character on.
    std::vector<std::string> f(1);
    bool quoted = false;
    for (char ch : line) {
      // Quotes are dropped and just switch the state, so "a,b",c gives the two fields a,b and c.
      // The state starts anew on each line: a quoted field cannot span lines.
      if (ch == '"') {
        quoted = !quoted;
      } else if (ch == ',' && !quoted) {
        f.emplace_back();
      } else if (ch != '\r') {
        f.back() += ch;
      }
    }
    if (header.empty()) {
      header = f;
      continue;
    }
    std::map<std::string, std::string> row;
    // A short line leaves its last columns out of the map, and fields beyond the header are
    // ignored.
    for (size_t i = 0; i < header.size() && i < f.size(); ++i) row[header[i]] = f[i];
    out.push_back(row);
  }
  return out;
}

std::map<std::string, double> parmList(const std::string& text) {
  std::map<std::string, double> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ';')) {
    size_t eq = item.find('=');
    // Skips pieces without a value, such as the blank after a closing semicolon.
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    // Removes the space after the semicolon, without which the second name of "a=1; b=2" would be
    // stored as " b".
    name.erase(0, name.find_first_not_of(' '));
    out[name] = std::stod(item.substr(eq + 1));
  }
  return out;
}

// Keeps the order of the text and repeated names, both of which the map of parmList would lose.
std::vector<double> parmValues(const std::string& text) {
  std::vector<double> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ';')) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) out.push_back(std::stod(item.substr(eq + 1)));
  }
  return out;
}

nlohmann::json readReference(const std::string& relative) {
  std::ifstream in(qortest::sharedPath(relative));
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened leaves the text empty, and parse then throws, so the test fails
  // here rather than on a comparison.
  return nlohmann::json::parse(ss.str());
}

}  // namespace liktest
