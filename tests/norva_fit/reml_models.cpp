/*
 * Builds dense marginal covariance models for three data sets and evaluates ML and REML criteria
 * on them by explicit inversion and log-determinants. Each builder reads a table, fills the design
 * X and response y, and stores a function V that turns a parameter vector into the n x n
 * covariance. The criteria call V afresh at each evaluation, so parameter order is fixed by the
 * builder's lambda.
 */
#include "reml_models.h"

#include <cmath>
#include <utility>

namespace fitdense {

namespace {

// V += s A in place: the criteria are evaluated hundreds of times, and
// copies of the n x n terms would cost more than the arithmetic.
void addScaled(Mat& V, const Mat& A, double s) {
  // Walks the flat storage, so A must have the same shape as V.
  for (size_t i = 0; i < V.a.size(); ++i) V.a[i] += s * A.a[i];
}

}  // namespace

double remlParts(const RemlModel& m, const std::vector<double>& p, double* quadOut) {
  Mat V = m.V(p);
  const double logDetV = logDetSpd(V);
  // V is given up here, so its log-determinant has to be taken first.
  Mat Vi = inverse(std::move(V));
  // y'P y = y'V^-1 y - b'(X'V^-1 X)^-1 b with b = X'V^-1 y.
  Mat ViX = mul(Vi, m.X);
  Mat XtViX = mul(transpose(m.X), ViX);
  const int n = m.X.rows, k = m.X.cols;
  std::vector<double> b(k, 0.0);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < n; ++i) b[j] += ViX(i, j) * m.y[i];
  Mat C = inverse(XtViX);
  double q = quad(Vi, m.y);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) q -= b[i] * C(i, j) * b[j];
  *quadOut = q;
  // The (n - k) log(2 pi) constant is not included.
  return logDetV + logDetSpd(XtViX);
}

double reml(const RemlModel& m, const std::vector<double>& p) {
  double q;
  double l = remlParts(m, p, &q);
  return l + q;
}

double ml(const RemlModel& m, const std::vector<double>& p) {
  // y'P y is the residual quadratic form at the generalized least-squares
  // estimate; take log|X'V^-1 X| back out.
  double q;
  const double l = remlParts(m, p, &q);
  // remlParts returns only the sum of the two log-determinants, so the second is computed again to
  // subtract it.
  Mat Vi = inverse(m.V(p));
  return l - logDetSpd(mul(transpose(m.X), mul(Vi, m.X))) + q;
}

RemlModel machinesModel() {
  Table t = readTable("machines.csv");
  RemlModel m;
  m.name = "machines";
  // An intercept beside a full set of machine indicators is linearly dependent, which would make
  // X'V^-1 X singular.
  m.X = independentColumns(hcat(ones(t.rows), indicators(t.text.at("Machine"))));
  m.y = t.num("score");
  Mat Zw = indicators(t.text.at("Worker")), Zwm = indicators(t.cross("Worker", "Machine"));
  Mat V1 = mul(Zw, transpose(Zw)), V2 = mul(Zwm, transpose(Zwm)), I = identity(t.rows);
  // Two rows of one worker share p[0], plus p[1] if the machine also matches; p[2] is added on the
  // diagonal. Capturing by value keeps the matrices alive after this function returns.
  m.V = [=](const std::vector<double>& p) {
    Mat V = scale(I, p[2]);
    addScaled(V, V1, p[0]);
    addScaled(V, V2, p[1]);
    return V;
  };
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
  // Rows of one subject at days 2 and 3 get covariance p[0] + 5 p[1] + 6 p[2]; p[3] is the
  // residual variance.
  m.V = [=](const std::vector<double>& p) {
    Mat V = scale(I, p[3]);
    addScaled(V, A, p[0]);
    addScaled(V, B, p[1]);
    addScaled(V, C, p[2]);
    return V;
  };
  m.scale = {1, 1, 1};
  return m;
}

RemlModel orthodontRSideModel(const std::string& name, const std::function<Mat(const std::vector<double>&)>& block,
                              const std::string& data) {
  Table all = readTable(data), t;
  for (int i = 0; i < all.rows; ++i) {
    // Rows without a distance are dropped, so a child may contribute only part of the block.
    if (all.text.at("distance")[i].empty()) continue;
    for (auto& column : all.text) t.text[column.first].push_back(column.second[i]);
    ++t.rows;
  }
  RemlModel m;
  m.name = name;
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
  // The ages are 8, 10, 12, 14 within each child: position (age - 8) / 2.
  m.V = [=](const std::vector<double>& p) {
    const Mat S = block(p);
    // Pairs from different subjects are never assigned and rely on starting at zero.
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (subj[i] == subj[j]) V(i, j) = S((int)(age[i] - 8) / 2, (int)(age[j] - 8) / 2);
    return V;
  };
  return m;
}

RemlModel orthodontAr1Model() {
  RemlModel m = orthodontRSideModel("orthodont_ar1", [](const std::vector<double>& p) {
    Mat S(4, 4);
    // Ages 8 and 14 sit at positions 0 and 3, giving p[1] * p[0]^3.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = p[1] * std::pow(p[0], std::abs(i - j));
    return S;
  });
  m.scale = {0};
  return m;
}

}  // namespace fitdense
