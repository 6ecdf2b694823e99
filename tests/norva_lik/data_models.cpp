#include "data_models.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "qor_test.h"

namespace liktest {

namespace {

// Rows of a CSV grouped by the subject column, in order of first appearance.
std::vector<std::vector<std::vector<std::string>>> bySubject(const std::string& file, int subjectColumn) {
  auto rows = qortest::readCsvRows(qortest::sharedPath(file));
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
  for (auto& rows : bySubject("data/orthodont.csv", 2)) {
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return std::stod(a[1]) < std::stod(b[1]); });
    Subject s;
    for (const auto& r : rows) {
      double age = std::stod(r[1]), male = r[3] == "Male" ? 1.0 : 0.0;
      s.x.insert(s.x.end(), {1.0, age, male, age * male});
      s.y.push_back(std::stod(r[0]));
      s.present.push_back(1);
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

std::vector<std::map<std::string, std::string>> readQuotedCsv(const std::string& relative) {
  std::ifstream in(qortest::sharedPath(relative));
  std::string line;
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> out;
  while (std::getline(in, line)) {
    std::vector<std::string> f(1);
    bool quoted = false;
    for (char ch : line) {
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
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    name.erase(0, name.find_first_not_of(' '));
    out[name] = std::stod(item.substr(eq + 1));
  }
  return out;
}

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
  return nlohmann::json::parse(ss.str());
}

}  // namespace liktest
