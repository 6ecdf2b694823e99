#include "reml_models.h"

#include <cmath>

namespace fitdense {

double remlParts(const RemlModel& m, const std::vector<double>& p, double* quadOut) {
  Mat V = m.V(p);
  Mat Vi = inverse(V);
  Mat XtViX = mul(mul(transpose(m.X), Vi), m.X);
  Mat P = add(Vi, mul(mul(mul(Vi, m.X), inverse(XtViX)), mul(transpose(m.X), Vi)), -1.0);
  *quadOut = quad(P, m.y);
  return logDetSpd(V) + logDetSpd(XtViX);
}

double reml(const RemlModel& m, const std::vector<double>& p) {
  double q;
  double l = remlParts(m, p, &q);
  return l + q;
}

RemlModel machinesModel() {
  Table t = readTable("machines.csv");
  RemlModel m;
  m.name = "machines";
  m.X = independentColumns(hcat(ones(t.rows), indicators(t.text.at("Machine"))));
  m.y = t.num("score");
  Mat Zw = indicators(t.text.at("Worker")), Zwm = indicators(t.cross("Worker", "Machine"));
  Mat V1 = mul(Zw, transpose(Zw)), V2 = mul(Zwm, transpose(Zwm)), I = identity(t.rows);
  m.V = [=](const std::vector<double>& p) { return add(add(scale(V1, p[0]), V2, p[1]), I, p[2]); };
  m.scale = {1, 1};
  return m;
}

RemlModel sleepstudyUnModel() {
  Table t = readTable("sleepstudy.csv");
  RemlModel m;
  m.name = "sleepstudy_un";
  std::vector<double> days = t.num("Days");
  Mat Z0 = indicators(t.text.at("Subject")), Z1 = Z0;
  for (int i = 0; i < Z1.rows; ++i)
    for (int j = 0; j < Z1.cols; ++j) Z1(i, j) *= days[i];
  Mat D(t.rows, 1);
  for (int i = 0; i < t.rows; ++i) D(i, 0) = days[i];
  m.X = hcat(ones(t.rows), D);
  m.y = t.num("Reaction");
  Mat A = mul(Z0, transpose(Z0)), B = add(mul(Z0, transpose(Z1)), mul(Z1, transpose(Z0))),
      C = mul(Z1, transpose(Z1)), I = identity(t.rows);
  m.V = [=](const std::vector<double>& p) { return add(add(add(scale(A, p[0]), B, p[1]), C, p[2]), I, p[3]); };
  m.scale = {1, 1, 1};
  return m;
}

RemlModel orthodontAr1Model() {
  Table t = readTable("orthodont.csv");
  RemlModel m;
  m.name = "orthodont_ar1";
  std::vector<double> age = t.num("age");
  Mat X(t.rows, 4);
  for (int i = 0; i < t.rows; ++i) {
    double male = t.text.at("Sex")[i] == "Male" ? 1.0 : 0.0;
    X(i, 0) = 1;
    X(i, 1) = age[i];
    X(i, 2) = male;
    X(i, 3) = age[i] * male;
  }
  m.X = X;
  m.y = t.num("distance");
  std::vector<std::string> subj = t.text.at("Subject");
  int n = t.rows;
  // The ages are 8, 10, 12, 14 within each child: lag |age_i - age_j| / 2.
  m.V = [=](const std::vector<double>& p) {
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (subj[i] == subj[j]) V(i, j) = p[1] * std::pow(p[0], std::fabs(age[i] - age[j]) / 2);
    return V;
  };
  m.scale = {0};
  return m;
}

}  // namespace fitdense
