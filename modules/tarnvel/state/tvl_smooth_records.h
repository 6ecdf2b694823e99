// The records of the smoothers of RANDOM statements (TYPE=RSMOOTH and
// TYPE=PSPLINE): the statement parser creates and fills their settings, the
// knot construction of every BY group completes them (knots, penalty
// transformation, column positions) and the smoother rows read them.
#pragma once
#include <cstdint>

struct QorDataSet;

// One RSMOOTH statement, shared by its records.
struct TvlRSmooth {
  int16_t treeInfo;          // print the kdTree table
  int16_t knotInfo;          // print the KnotInfo table
  int16_t nearest;           // k-d tree knots move to the nearest observation
  int16_t noLog;             // drop the logarithmic factor of the radial basis
  int32_t dim;               // d, the statement's effects
  int32_t knotMethod;        // 0 KDTREE, 1 DATA, 2 EQUAL
  int32_t knotType;          // 0 VERTEX, else the cell centres
  int32_t pad;
  double bucketSize;         // missing when absent
  double exponent;           // m
  int32_t* equalCounts;      // EQUAL: d counts
  int64_t initialKnotCount;  // KNOTS= (-1 when absent)
  QorDataSet* knotData;
  // Completed per BY group.
  void* knotDataVars;        // the knot data set's reader, from the first BY group on
  double* point;             // d doubles bound to the knot data set's variables
  double* knots;             // K rows of d coordinates (BY-group pool)
  double* transform;         // packed K x K Omega^(-1/2) (BY-group pool)
  int64_t knotCount;         // K
  int64_t firstColumn;       // in the smoother row of an observation
};

// One PSPLINE statement.
struct TvlPSpline {
  double maxCondition;       // (500); 1 or less becomes 1.01
  int32_t interiorKnots;     // nk (10)
  int32_t basisCount;        // nb = degree + 1 + nk
  int32_t columnCount;       // nr: nb - q for difference types 2, 3, 5, nb + q for 1, 4
  int32_t knotCount;         // max(degree, 1) + degree + nk
  int32_t degree;            // p (3)
  int32_t diffOrder;         // q (3); other than 1 or 2 counts as 3
  int32_t diffType;          // 1 BELL, 2 SINGULAR (default), 3 RIDGE, 4 STEP, 5 EILERS
  int16_t knotInfo;
  int16_t eigenWarned;       // 839/578 written for this record
  // Completed per BY group.
  double lower;              // the variable's range
  double upper;
  double* transform;         // T, nb x nr row after row (BY-group pool)
  double* knots;             // knotCount doubles (BY-group pool)
  double* basisWork;         // first basis index, p + 1 values, two work vectors
  int64_t firstColumn;       // in the smoother row of an observation
};

// The smoothers of the step (state field smoothers), created with the first
// RSMOOTH or PSPLINE effect. One entry per smoother variable (a record of an
// RSMOOTH statement, the record of a PSPLINE statement) in the per-variable
// arrays, in block order.
struct TvlSmoothInfo {
  double* knotMin;           // per variable, missing when not given
  double* knotMax;
  int32_t effectCount;       // varCount: the per-variable entries
  int32_t radialCount;
  int32_t* effectIndex;      // position in the G-side model
  int16_t noResidualDf;
  int16_t radialPresent;
  int16_t psplinePresent;
  int16_t pad;
  TvlRSmooth** radial;       // in statement order
  // Filled by the data pass and the knot construction of a BY group.
  double* scale;             // per variable: divisor of the k-d tree coordinates (1)
  double* lower;             // per variable: KNOTMIN= or the smallest value
  double* upper;             // per variable: KNOTMAX= or the largest value
  int32_t* valueIndex;       // per variable: cell of the value in the observation record
  double* rowBuffer;         // the point on input, its smoother columns on output
  int64_t totalColumns;      // the smoother columns of all statements
  double* values;            // per variable: its value in the observation being read
  int32_t* sources;          // per variable: its index among the G-side continuous values
};
