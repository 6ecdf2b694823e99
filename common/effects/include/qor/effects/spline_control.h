// Control record of one spline constructed effect (each piece of a split spline has its own copy).
#pragma once
#include <cstdint>

// Names used elsewhere for these fields:
//   statement item / option       field
//   ---------------------------   --------------------
//   spline degree                 degree
//   knot minimum, knot maximum    lowerBound, upperBound
//   knot count                    knotCount (equal spacing, equally spaced percentiles)
//   knot list, percentile list    knotList, percentiles
//   start scale, end scale        startScale, endScale
//   basis (1 B-spline, 2 TPF)     basis
//   boundary at data              repeatBoundaryKnots
//   no polynomial part / powers   polynomialPart 0 / 1 (2 otherwise)
//   separate                      separatePieces
//   percentile mode               percentileMode
//   scale number of a piece       *scale
//   columns of each variable      columnsPerVariable

enum : uint8_t {
  QOR_KNOT_EQUAL = 1, QOR_KNOT_MULTISCALE = 2, QOR_KNOT_VALUES = 3, QOR_KNOT_FRACTIONS = 4,
  QOR_KNOT_PERCENTILES = 5, QOR_KNOT_FULL_VECTOR = 6,
};
enum : uint8_t { QOR_BASIS_BSPLINE = 1, QOR_BASIS_TPF = 2, QOR_BASIS_AUTOMATIC = 3 };

struct SplineControl {
  uint8_t natural;              // natural cubic spline (truncated-power basis, degree 3)
  uint8_t knotMethod;           // QOR_KNOT_*
  uint8_t basis;                // QOR_BASIS_BSPLINE or QOR_BASIS_TPF once parsed
  uint8_t polynomialPart;       // TPF: 0 knot terms only, 1 powers first, 2 intercept and powers
  uint8_t repeatBoundaryKnots;  // B-spline, methods 1 and 2: boundary knots at the data limits
  uint8_t split;                // every column its own piece
  uint8_t separatePieces;       // one piece per variable (and scale)
  int32_t startScale;
  int32_t endScale;
  int32_t knotCount;            // interior knots (method 1, 5), entries of knotList (3, 4, 6)
                                // or of percentiles (5 with a list)
  int32_t totalKnots;           // sum of knotCounts
  int32_t* knotCounts;          // one per variable (one when separatePieces)
  int32_t* scale;               // multiscale piece: its scale s (2^s interior knots); else none
  int32_t degree;
  int32_t columnsPerVariable;
  double* basisValues;          // B-spline: degree + 1 values; TPF: columnsPerVariable of work
  double lowerBound;            // missing value when not given
  double upperBound;
  double* knotList;             // sorted ascending; values, fractions or the full vector
  double* basisWork;            // 2 * degree doubles (none when degree is 0)
  double** knots;               // per variable its knot array (may share knotList)
  uint8_t percentileMode;       // 2: equally spaced percentiles; otherwise percentiles
  double* percentiles;          // each in [0, 100], sorted ascending
};
