// R, G and V of one subject, their Cholesky factors, inverse factors and
// inverses, with their log determinants, kept in the state's TvlMatrixCache
// (tvl_state.h: the states rvState, gStateA, gStateB and the flag words),
// and their first and second derivatives with respect to the covariance
// parameters.
//
// R: keyed by (subject, subSubject); the chain per key is 0 -> 2 -> 3 and
// 0 -> 1; a request for another key rebuilds R. A subject processed by
// sub-subjects is assembled from their blocks on every request. A scale at
// or below floorTol (or a failed sub-subject) leaves R not built: bit 1 of
// rFlags, rvState -1.
// G: set 2 (selector 2) and set 1 (any other selector), each moving
// 17 -> 8 -> 10 -> 11, 8 -> 9 and 10 -> 9.
// V = Z G Z' + R: keyed by (subject, 0), 4 -> 6 -> 7 and 4 -> 5; a failed R
// gives bit 1 of vFlags and rvState -1.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlCovParm;
struct TvlRandomEffect;

// The scratch areas of the builders, grown on demand from the BY group's pool.
enum TvlCovArea : int32_t {
  TVL_AREA_VECTOR,    // per-row scratch vector
  TVL_AREA_VECTOR2,   // a second one
  TVL_AREA_ASSEMBLY,  // packed area of an assembled subject
  TVL_AREA_CROSS_C,   // the q x q crossproduct C of tvlzrz
  TVL_AREA_WHITENED,  // W = L^-1 Z, n x q
  TVL_AREA_SUBJECT_Z, // the Z of an assembled subject, m x q
  TVL_AREA_PACKED,    // packed n x n work
  TVL_AREA_CROSS_X,   // W'x, q x p
  TVL_AREA_TEMP,      // short-lived temporaries
  TVL_AREA_TEMP2,
  TVL_AREA_SUB_BLOCK, // one sub-block of a G block
  TVL_AREA_COUNT
};
struct TvlCovWork {
  double* area[TVL_AREA_COUNT];
  int64_t size[TVL_AREA_COUNT];
};
// At least count doubles of the area (contents kept only while it does not grow).
double* tvlCovArea(TvlProcState* s, int32_t which, int64_t count);

// The data-side services the builders call (subject loading, sub-subjects,
// the current scale, work memory); tests put their own in place.
struct TvlCovLoaders {
  int32_t (*load)(TvlProcState*, int64_t subject);
  int64_t (*subSubjects)(TvlProcState*, const int32_t** counts, const double** weights, int64_t subject);
  int32_t (*loadSubSubject)(TvlProcState*, const int32_t* counts, const double* weights, int64_t subject,
                            int64_t* rows);
  void (*scale)(TvlProcState*, int32_t distCode);
  int32_t (*mem)(TvlProcState*, int32_t mode);
};
extern TvlCovLoaders tvlCovLoaders;
// Subject and sub-subject loading of the data side: stand-ins until subject
// loading builds them (tvl_standins.cpp); 0, or nonzero on a failure.
int32_t tvlload(TvlProcState* s, int64_t subject);
int32_t tvlssld(TvlProcState* s, const int32_t* counts, const double* weights, int64_t subject, int64_t* rows);
const TvlCovLoaders& tvlCovDefaultLoaders();

// The cache's per-G-block arrays from the G-side statements of the state's
// records: dimensions, diagonal storage, the two sets' storage, flags and log
// determinants; gDirectRoot. Called by the work-memory sizing.
void tvlCacheGBlocks(TvlProcState* s);

extern "C" {

// R of the loaded unit.
void tvlrmat(TvlProcState* s, int32_t subject, int32_t subSubject);
// L with rLogDet = log|R|.
void tvlrc(TvlProcState* s, int32_t subject, int32_t subSubject);
// L^-1; rLogDet as tvlrc left it.
void tvlric(TvlProcState* s, int32_t subject, int32_t subSubject);
// R^-1 with its own rLogDet.
void tvlri(TvlProcState* s, int32_t subject, int32_t subSubject);

// R, L or L^-1 of a subject assembled from its sub-subjects, keyed
// (subject, 0); tvlrmat and tvlrc hand over to the first two, tvlvic to the
// third without a G side.
void BuildRforSub(TvlProcState* s, int32_t subject);
void BuildRCholforSub(TvlProcState* s, int32_t subject);
void BuildRInvCholforSub(TvlProcState* s, int32_t subject);

// G blocks of the selected set (2: set 2, otherwise set 1).
void tvlgmat(TvlProcState* s, int32_t selector);
void tvlgc(TvlProcState* s, int32_t selector);
void tvlgic(TvlProcState* s, int32_t selector);
void tvlgi(TvlProcState* s, int32_t selector);
// The root of the whole G from set 2 into gFactor: the number of nonzero
// elements, or -1 when again is nonzero and a root exists.
int64_t tvllmat(TvlProcState* s, int32_t again);

void tvlvmat(TvlProcState* s, int32_t subject);
void tvlvc(TvlProcState* s, int32_t subject);
void tvlvic(TvlProcState* s, int32_t subject);
void tvlvi(TvlProcState* s, int32_t subject);
// C = Z'R^-1 Z + G^-1 (mode other than 0) or L_G'Z'R^-1 Z L_G + I (mode 0)
// into the cross-C area; with x the q x p product W'x into the cross-X area,
// with sv the row s'W into the vector area, with logdet the factor of C in
// place and log|C|. storage must hold L^-1 of R for the subject.
void tvlzrz(TvlProcState* s, int16_t mode, int32_t subject, const double* x, const double* sv, double* logdet);

// dR / d parm of the loaded subject into out (rPackedSize doubles); 1.
int32_t tvlrd(TvlProcState* s, TvlCovParm* parm, double* out);
void tvlrdss(TvlProcState* s, TvlCovParm* parm, double* out);
// dG / d parm into the block's derivBuffer (gStateB 12).
void tvlgd(TvlProcState* s, TvlCovParm* parm);
// Second derivatives: 1 when some element is nonzero.
int32_t tvlrdd(TvlProcState* s, TvlCovParm* parmA, TvlCovParm* parmB, double* out);
int32_t tvlrddss(TvlProcState* s, TvlCovParm* parmA, TvlCovParm* parmB, double* out);
int32_t tvlgdd(TvlProcState* s, TvlCovParm* parmA, TvlCovParm* parmB);

}  // extern "C"

// The residual factors of the loaded rows with the scale applied, as R is
// built from them (the vector area VECTOR2); null when a scale at or below
// floorTol fails the build.
const double* tvlResidualFactors(TvlProcState* s, int64_t n);

// The two builds of tvllmat; the entry picks one on first use.
int64_t tvllmatGeneric(TvlProcState* s, int32_t again);
extern int64_t (*const tvllmatWide)(TvlProcState*, int32_t);
