// Body of the kernels built twice: included once by the generic file and once by
// the wide-register file, each inside its own namespace. The arithmetic and its
// order are the same in both, so both builds give the same bits.
// (No include guard: it is meant to be included twice.)

static inline void ScaleColumn(double* x, int64_t n, int64_t inc, double a) {
  // Unit stride gets its own loop, whose contiguous access the compiler can turn into vector
  // instructions.
  if (inc == 1) {
    for (int64_t i = 0; i < n; i++) x[i] *= a;
  } else {
    for (int64_t i = 0; i < n; i++) x[i * inc] *= a;
  }
}
static inline void ZeroColumn(double* x, int64_t n, int64_t inc) {
  for (int64_t i = 0; i < n; i++) x[i * inc] = 0.0;
}

int FactorL(int n, double* A, int lda, const double* pivotTol, int stop, double tol) {
  // Computes L with L * L' = A in the lower triangle. An empty matrix counts as success.
  if (n <= 0) return 0;
  if (n > 96) {
    const int k = n / 2, m = n - k;
    const double one = 1.0, minus = -1.0;
    // A failing leading half is reported at once, as the upper form does.
    int st = FactorL(k, A, lda, pivotTol, stop, tol);
    if (st != 0) return st;
    double* A21 = A + k;
    double* A22 = A + k + (int64_t)k * lda;
    // The panel below becomes A21 * L11^-T, and the dsyrk call then removes its contribution from
    // the trailing block, which is factored as a problem of its own.
    dtrsm_("R", "L", "T", "N", &m, &k, &one, A, &lda, A21, &lda);
    dsyrk_("L", "N", &m, &k, &minus, A21, &lda, &one, A22, &lda);
    return FactorL(m, A22, lda, pivotTol ? pivotTol + k : nullptr, stop, tol);
  }
  const double marker = laSingularMarker(), one = 1.0, minus = -1.0;
  const int inc1 = 1;
  for (int j = 0; j < n; j++) {
    double* col = A + j + (int64_t)j * lda;
    const int below = n - j;
    // Brings column j up to date with all finished columns on its left, using row j as the
    // multiplier vector with stride lda. For [4 .; 2 5], column 1 becomes 5 - 1 * 1 = 4 and its
    // pivot 2.
    if (j > 0) dgemv_("N", &below, &j, &minus, A + j, &lda, A + j, &lda, &one, col, &inc1);
    const double d = col[0];
    if (std::fabs(d) >= 1e38) return 8;
    // A tolerance array, when given, takes precedence over the single value for every pivot.
    const double t = pivotTol ? pivotTol[j] : tol;
    if (std::fabs(d) > t) {
      if (d < 0) return 5;
      const double s = std::sqrt(d);
      col[0] = s;
      ScaleColumn(col + 1, below - 1, 1, 1.0 / s);
    } else {
      // Tolerated only with the stop switch off; the pivot is then replaced by a marker that
      // callers find by exact comparison.
      if (stop) return 5;
      col[0] = marker;
      // With zeros below the marker, this column adds nothing to the later columns of the block.
      ZeroColumn(col + 1, below - 1, 1);
    }
  }
  return 0;
}

int FactorSingle(int n, float* A, int lda, const float* pivotTol, int stop, float tol) {
  // The same scheme in single precision, with its own marker and a lower limit for oversized
  // pivots.
  if (n <= 0) return 0;
  if (n > 96) {
    const int k = n / 2, m = n - k;
    const float one = 1.0f, minus = -1.0f;
    int st = FactorSingle(k, A, lda, pivotTol, stop, tol);
    if (st != 0) return st;
    float* A21 = A + k;
    float* A22 = A + k + (int64_t)k * lda;
    strsm_("R", "L", "T", "N", &m, &k, &one, A, &lda, A21, &lda);
    ssyrk_("L", "N", &m, &k, &minus, A21, &lda, &one, A22, &lda);
    return FactorSingle(m, A22, lda, pivotTol ? pivotTol + k : nullptr, stop, tol);
  }
  const float marker = laSingularMarkerSingle(), one = 1.0f, minus = -1.0f;
  const int inc1 = 1;
  for (int j = 0; j < n; j++) {
    float* col = A + j + (int64_t)j * lda;
    const int below = n - j;
    if (j > 0) sgemv_("N", &below, &j, &minus, A + j, &lda, A + j, &lda, &one, col, &inc1);
    const float d = col[0];
    if (std::fabs(d) >= 1e9f) return 8;
    const float t = pivotTol ? pivotTol[j] : tol;
    if (std::fabs(d) > t) {
      if (d < 0) return 5;
      const float s = std::sqrt(d);
      col[0] = s;
      const float r = 1.0f / s;
      for (int i = 1; i < below; i++) col[i] *= r;
    } else {
      if (stop) return 5;
      col[0] = marker;
      for (int i = 1; i < below; i++) col[i] = 0.0f;
    }
  }
  return 0;
}

// Unblocked inverse of a b x b triangular block D (leading dimension lda).
static void InvertUpperBlock(int b, double* D, int lda) {
  // Column i of the inverse is -X * u / d, where X is the already inverted leading part and u the
  // old entries above the diagonal. For [2 1; . 4] the result is 0.5, -0.125 and 0.25.
  const int inc1 = 1;
  for (int i = 0; i < b; i++) {
    double* d = D + i + (int64_t)i * lda;
    *d = 1.0 / *d;
    const double a = -*d;
    if (i > 0) {
      dtrmv_("U", "N", "N", &i, D, &lda, D + (int64_t)i * lda, &inc1);
      ScaleColumn(D + (int64_t)i * lda, i, 1, a);
    }
  }
}
static void InvertLowerBlock(int b, double* D, int lda) {
  // Runs from the bottom right, because column i needs the inverse of the block below and to the
  // right of it.
  const int inc1 = 1;
  for (int i = b - 1; i >= 0; i--) {
    double* d = D + i + (int64_t)i * lda;
    *d = 1.0 / *d;
    const double a = -*d;
    const int below = b - 1 - i;
    if (below > 0) {
      // d + 1 + lda is the diagonal entry of row i + 1, the start of the part already inverted.
      dtrmv_("L", "N", "N", &below, d + 1 + lda, &lda, d + 1, &inc1);
      ScaleColumn(d + 1, below, 1, a);
    }
  }
}

int InverseTriang(char uplo, int n, double* A, int lda) {
  // There is no test for a zero diagonal; the caller must pass a nonsingular triangle.
  if (n <= 0) return 0;
  const double one = 1.0, minus = -1.0;
  // Anything but a capital 'L' selects the upper form.
  if (uplo != 'L') {
    for (int h = 0; h < n; h += 96) {
      const int b = n - h < 96 ? n - h : 96;
      double* Ahh = A + h + (int64_t)h * lda;
      double* A0h = A + (int64_t)h * lda;
      if (h > 0) {
        dtrmm_("L", "U", "N", "N", &h, &b, &minus, A, &lda, A0h, &lda);
        // Uses the old diagonal block, so it has to run before InvertUpperBlock replaces it. The
        // columns to the left already hold the inverse.
        dtrsm_("R", "U", "N", "N", &h, &b, &one, Ahh, &lda, A0h, &lda);
      }
      InvertUpperBlock(b, Ahh, lda);
    }
    return 0;
  }
  // Lower: blocks from the bottom, the first of them full, the last the remainder.
  int end = n;
  while (end > 0) {
    // For n = 200 the blocks cover 104 to 199, then 8 to 103, then 0 to 7.
    const int start = end > 96 ? end - 96 : 0, b = end - start;
    double* Abb = A + start + (int64_t)start * lda;
    const int rest = n - end;
    if (rest > 0) {
      double* Below = A + end + (int64_t)start * lda;
      double* Inv = A + end + (int64_t)end * lda;
      // Everything from end onwards is already inverted, so the strip becomes -Inv * Below *
      // Abb^-1, with the sign carried by the second call.
      dtrmm_("L", "L", "N", "N", &rest, &b, &one, Inv, &lda, Below, &lda);
      dtrsm_("R", "L", "N", "N", &rest, &b, &minus, Abb, &lda, Below, &lda);
    }
    InvertLowerBlock(b, Abb, lda);
    end = start;
  }
  return 0;
}

void SubtractMatrix(int m, int n, const double* A, int lda, double* B, int ldb) {
  // A and B are walked by column with separate leading dimensions, so rows past m are left alone
  // in both.
  for (int j = 0; j < n; j++) {
    const double* a = A + (int64_t)j * lda;
    double* b = B + (int64_t)j * ldb;
    for (int i = 0; i < m; i++) b[i] -= a[i];
  }
}

void DsyrDscal(int n, double* x, double* A, int lda, double alpha) {
  // Subtracts alpha * x * x' from the lower triangle and leaves alpha * x in x. With x = (2, 4)
  // and alpha = 0.5, the first column loses 2 and 4, the last diagonal entry loses 8, and x ends
  // as (1, 2).
  for (int j = 0; j < n; j++) {
    const double s = alpha * x[j];
    double* col = A + j + (int64_t)j * lda;
    const double* xj = x + j;
    for (int i = 0; i < n - j; i++) col[i] -= s * xj[i];
    // Stored only after the column update, which still reads the unscaled x[j] for the diagonal
    // entry.
    x[j] = s;
  }
}

void OuterProd(int m, int n, const double* x, const double* y, double* C) {
  for (int j = 0; j < n; j++) {
    const double yj = y[j];
    // C is packed with leading dimension m and fully overwritten.
    double* c = C + (int64_t)j * m;
    for (int i = 0; i < m; i++) c[i] = x[i] * yj;
  }
}

void Dgemdmv(int m, int n, const double* A, int lda, const double* d, const double* x, double* y) {
  // Computes y = A * diag(d) * A' * x without forming the matrix. y is cleared before x is read,
  // so the two must not overlap.
  for (int i = 0; i < m; i++) y[i] = 0.0;
  for (int j = 0; j < n; j++) {
    const double* a = A + (int64_t)j * lda;
    double t = 0.0;
    for (int i = 0; i < m; i++) t += a[i] * x[i];
    // For the single column (1, 2) with d = 3 and x = (1, 1), t is 3 * 3 = 9 and y becomes (9,
    // 18).
    t *= d[j];
    for (int i = 0; i < m; i++) y[i] += a[i] * t;
  }
}
