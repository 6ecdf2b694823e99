// The transformations of the repeated factors, their products for the
// within-subject effects, the order of those effects and their names.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "repeated/ktl_repeated.h"

// Builds the transformation rows of the repeated factors and combines them into one matrix per
// within-subject effect, with matching labels and row names. Each factor's own rows must be built
// first, because the effect matrix and the component numbers read the row count and coefficients
// stored in the factor. An effect is a bit mask over the factor list, bit 0 being the first
// factor, and the matrix, label and name routines all read it that way. The matrix and the names
// both let the first factor vary slowest, so name i belongs to row i. The remaining helpers count
// digits and choose ordinal messages.
bool ktlRepFactorMatrix(RepeatedFactor* f) {
  const int32_t k = f->levels;
  const int32_t c = f->reference > 0 && f->reference <= k ? f->reference : k;
  f->rows = f->code == KTL_REP_IDENTITY ? k : k - 1;
  f->T.assign((size_t)f->rows * k, 0.0);
  double* T = f->T.data();
  switch (f->code) {
    case KTL_REP_POLYNOMIAL: {
      std::vector<double>& x = f->values;
      for (int32_t i = 0; i < k; i++)
        for (int32_t j = i + 1; j < k; j++)
          if (std::fabs(x[(size_t)i] - x[(size_t)j]) < 0.0001) return false;
      // Rows 0..k-1 with row 0 the constant; row 0 is dropped at the end.
      std::vector<double> W((size_t)k * k, 0.0);
      double mean = 0;
      for (double v : x) mean += v;
      mean /= k;
      for (int32_t j = 0; j < k; j++) W[(size_t)j] = 1 / std::sqrt((double)k);
      // Row r starts as row r-1 times the centered level values, which raises the degree by one.
      // It is then made orthogonal to the earlier rows and scaled to length 1. Values 1, 2, 3 give
      // (-0.707, 0, 0.707) and (0.408, -0.816, 0.408).
      for (int32_t r = 1; r < k; r++) {
        double* row = &W[(size_t)r * k];
        for (int32_t j = 0; j < k; j++) row[j] = (x[(size_t)j] - mean) * W[(size_t)(r - 1) * k + j];
        // The second pass removes what rounding leaves of the earlier rows after the first.
        for (int pass = 0; pass < 2; pass++)
          for (int32_t q = 0; q < r; q++) {
            const double* other = &W[(size_t)q * k];
            double d = 0;
            for (int32_t j = 0; j < k; j++) d += row[j] * other[j];
            for (int32_t j = 0; j < k; j++) row[j] -= d * other[j];
          }
        double s = 0;
        for (int32_t j = 0; j < k; j++) s += row[j] * row[j];
        s = std::sqrt(s);
        for (int32_t j = 0; j < k; j++) row[j] = s > 0 ? row[j] / s : 0;
      }
      std::copy(W.begin() + k, W.end(), T);
      break;
    }
    case KTL_REP_PROFILE:
      for (int32_t j = 0; j < k - 1; j++) {
        T[(size_t)j * k + j] = 1;
        T[(size_t)j * k + j + 1] = -1;
      }
      break;
    case KTL_REP_CONTRAST:
    case KTL_REP_MEAN: {
      int32_t r = 0;
      for (int32_t j = 1; j <= k; j++) {
        if (j == c) continue;
        // r advances only for levels other than c, so the k-1 rows stay contiguous. With k = 3 and
        // c = 2, CONTRAST gives (1, -1, 0) and (0, -1, 1).
        double* row = T + (size_t)r++ * k;
        if (f->code == KTL_REP_CONTRAST) {
          row[c - 1] = -1;
        } else {
          // The row's own level is overwritten with 1 below, so the other k-1 coefficients sum to
          // -1 and the row sums to zero.
          for (int32_t v = 0; v < k; v++) row[v] = -1.0 / (k - 1);
        }
        row[j - 1] = 1;
      }
      break;
    }
    case KTL_REP_HELMERT:
      for (int32_t j = 0; j < k - 1; j++) {
        T[(size_t)j * k + j] = 1;
        // Each level is set against the mean of the later ones: with k = 3 the rows are (1, -0.5,
        // -0.5) and (0, 1, -1).
        for (int32_t v = j + 1; v < k; v++) T[(size_t)j * k + v] = -1.0 / (k - 1 - j);
      }
      break;
    default:
      for (int32_t j = 0; j < k; j++) T[(size_t)j * k + j] = 1;
      break;
  }
  return true;
}

// Kronecker product of the factors' matrices, taken in list order; *p receives the row count. A
// factor outside the mask contributes one row of ones, which sums over its levels. PROFILE factors
// of 2 and 3 levels with mask 1 give (1, 1, 1, -1, -1, -1).
std::vector<double> ktlRepEffectMatrix(const std::vector<RepeatedFactor>& factors, uint32_t mask, int32_t* p) {
  std::vector<double> A(1, 1.0);
  int32_t a = 1, b = 1;
  for (size_t f = 0; f < factors.size(); f++) {
    const RepeatedFactor& F = factors[f];
    const bool in = (mask >> f) & 1u;
    const int32_t r = in ? F.rows : 1, k = F.levels;
    std::vector<double> ones;
    const double* T = F.T.data();
    if (!in) {
      ones.assign((size_t)k, 1.0);
      T = ones.data();
    }
    std::vector<double> B((size_t)a * r * b * k);
    for (int32_t i = 0; i < a; i++)
      for (int32_t j = 0; j < r; j++)
        for (int32_t u = 0; u < b; u++)
          for (int32_t v = 0; v < k; v++)
            B[((size_t)i * r + j) * ((size_t)b * k) + (size_t)u * k + v] = A[(size_t)i * b + u] * T[(size_t)j * k + v];
    A.swap(B);
    a *= r;
    b *= k;
  }
  *p = a;
  return A;
}

// Masks come by number of factors, then by value: three factors give 1, 2, 4, 3, 5, 6, 7. Effects
// that lack an IDENTITY factor are left out, so with two factors and the first IDENTITY only 1 and
// 3 remain.
std::vector<uint32_t> ktlRepEffectOrder(const std::vector<RepeatedFactor>& factors) {
  const int32_t n = (int32_t)factors.size();
  uint32_t identity = 0;
  for (int32_t f = 0; f < n; f++)
    if (factors[(size_t)f].code == KTL_REP_IDENTITY) identity |= 1u << f;
  std::vector<uint32_t> order;
  for (int32_t size = 1; size <= n; size++)
    for (uint32_t m = 1; m < (1u << n); m++)
      if (__builtin_popcount(m) == size && (m & identity) == identity) order.push_back(m);
  return order;
}

namespace {

// Cuts the pieces under a common cap until their total with `extra` fits.
void capPieces(std::vector<std::string>* pieces, int32_t extra, int32_t width) {
  auto total = [&]() {
    int32_t t = extra;
    for (const std::string& s : *pieces) t += (int32_t)s.size();
    return t;
  };
  size_t cap = 0;
  for (const std::string& s : *pieces) cap = std::max(cap, s.size());
  // The longest pieces lose characters first and those under the cap stay whole. Lengths 10 and 4
  // with extra 1 and width 12 end as 7 and 4. The cap stops at 1, so the total can still exceed
  // the width.
  while (total() > width && cap > 1) {
    cap--;
    for (std::string& s : *pieces)
      if (s.size() > cap) s.resize(cap);
  }
}

// Component numbers of a factor's rows: the levels they stand for.
std::vector<int32_t> componentNumbers(const RepeatedFactor& f) {
  std::vector<int32_t> n;
  // Reference 0 skips nothing: the matrix then uses the last level as reference, and numbering 1
  // to k-1 already leaves that out. Four levels with reference 2 give 1, 3, 4.
  const bool skips = (f.code == KTL_REP_CONTRAST || f.code == KTL_REP_MEAN) && f.reference > 0 &&
                     f.reference <= f.levels;
  for (int32_t j = 1; (int32_t)n.size() < f.rows; j++)
    if (!skips || j != f.reference) n.push_back(j);
  return n;
}

}  // namespace

std::string ktlRepEffectLabel(const std::vector<RepeatedFactor>& factors, uint32_t mask, int32_t width) {
  std::vector<std::string> pieces;
  for (size_t f = 0; f < factors.size(); f++)
    if ((mask >> f) & 1u) pieces.push_back(factors[f].name);
  capPieces(&pieces, (int32_t)pieces.size() - 1, width);
  std::string label;
  for (size_t i = 0; i < pieces.size(); i++) label += (i ? "*" : "") + pieces[i];
  return label;
}

std::vector<std::string> ktlrnam(std::vector<RepeatedFactor>* factors, uint32_t mask, int32_t width) {
  std::vector<size_t> in;
  std::vector<std::string> parts;
  std::vector<std::vector<int32_t>> numbers;
  int32_t extra = 0;
  for (size_t f = 0; f < factors->size(); f++) {
    if (!((mask >> f) & 1u)) continue;
    const RepeatedFactor& F = (*factors)[f];
    in.push_back(f);
    numbers.push_back(componentNumbers(F));
    // The numbers ascend, so the last one has the most digits.
    const int32_t d = ktlidig(numbers.back().empty() ? 1 : numbers.back().back());
    std::string part = F.name;
    // Leaves room for the underscore and d digits, so one component name has at most 32
    // characters.
    if ((int32_t)part.size() > 31 - d) part.resize((size_t)(31 - d));
    parts.push_back(part);
    extra += 1 + d;
  }
  extra += (int32_t)in.size() - 1;
  capPieces(&parts, extra, width);
  // The prefix is stored in the factor itself and is replaced when a later effect containing that
  // factor is named.
  for (size_t i = 0; i < in.size(); i++) (*factors)[in[i]].prefix = parts[i] + "_";
  // The first factor's number varies slowest.
  std::vector<std::string> names(1, "");
  for (size_t i = 0; i < in.size(); i++) {
    std::vector<std::string> next;
    for (const std::string& head : names)
      for (int32_t c : numbers[i]) next.push_back(head + (i ? "*" : "") + parts[i] + "_" + std::to_string(c));
    names.swap(next);
  }
  return names;
}

int32_t ktlidig(int64_t n) {
  int32_t d = n < 0 ? 1 : 0;
  // Adding 1 before negating keeps the smallest 64-bit value from overflowing. The minus sign
  // counts as a character, so -15 gives 3.
  uint64_t a = n < 0 ? (uint64_t)(-(n + 1)) + 1 : (uint64_t)n;
  int32_t digits = 1;
  while (a >= 10 && digits < 32) {
    a /= 10;
    digits++;
  }
  return d + digits;
}

int32_t ktlOrdinalMessage(int32_t r) {
  const int32_t h = r % 100;
  // 11 to 13 are taken out before the last digit is looked at: 112 gives 203, while 122 gives 201.
  if (h >= 11 && h <= 13) return 203;
  switch (r % 10) {
    case 1: return 200;
    case 2: return 201;
    case 3: return 202;
    default: return 203;
  }
}
