// The work areas of a step that the passes over the subjects and the
// covariance code fill and reuse: the per-thread subject buffers, the
// utility members, the R/G/V cache of a BY group. The state record
// (state/tvl_state.h) holds one of each.
//
// Other names of these records (fields of the state record):
//
//   alias                  record here
//   threadBuffers          TvlThreadBuffers (threads)
//   gCache                 TvlMatrixCache (matrixCache; its own fields' other
//                          names are in its comment)
#pragma once
#include <cstdint>

struct HKPool;
struct TvlRandomEffect;

// The per-thread subject work buffers of the threaded passes over the
// subjects: each record has a host pool of its own and four buffers from it.
struct TvlThreadBuffer {
  HKPool* pool;
  void* buffers[4];
};
struct TvlThreadBuffers {
  int8_t busy;
  int8_t countAsked;             // THREAD(NTHREADS=) gave the count
  int8_t pad[2];
  int32_t currentIndex;          // -1 when idle
  int32_t count;                 // per-thread records
  int32_t passWord;
  int64_t passCounters[2];
  void** jobBuffers;             // the buffer array handed to a threaded job: the records
  TvlThreadBuffer* records;
};

// The utility members of the procedure; the callers open them.
struct TvlUtilFiles {
  void* dataMember;              // "UTDATA": one record per used observation
  void* indexMember;             // "UTOBS": one record per used observation, in subject order
  void* subjectValues;           // "UTWTR": records of types 0 and 2
  void* subjectIndexes;          // "UTWTRI"
  void* secondValues;            // "UTWTRS": records of types 1 and 3
  void* secondIndexes;           // "UTWTRIS": only with the first likelihood strategy and combined equations
  void* rMatrix;                 // "UTRMAT"
  void* smootherRows;
  int32_t rowsCached;
  int32_t pad;
};

// The R/G/V cache of a BY group (BY-group pool).
// rvState: 17 nothing current, 0 R, 1 R^-1, 2 the Cholesky factor L of R,
// 3 L^-1, 4 V, 5 V^-1, 6 the factor of V, 7 its inverse, -1 the last factor
// or inverse failed because R was not built. gStateA (G set 2) and gStateB
// (G set 1): 8 G, 9 G^-1, 10 the factor, 11 its inverse, 12 and 13 first and
// second derivatives (set 1), 17 nothing current. rFlags, vFlags: 1 R not
// built, 8 positive definite, 16 a singular pivot; gBlockFlags: 8, 16.
// Other stages name the record gCache and some fields otherwise:
// blockMatrices = gSet2Blocks, blockWork = gSet1Blocks, blockFlags =
// gBlockFlags, blockLogDet = gLogDets, gPosDef = gPositive, gRoot = gFactor
// (and the state's diagonalG = diagonalW, covParmZeroDer = zeroDerivFlags).
struct TvlMatrixCache {
  int16_t rDiagonal;     // R held as its diagonal (the state's rSideSimple)
  int16_t directVInverse;  // V^-1 by sweeping V (the state's vdirect)
  int16_t gPositive;     // every G block positive definite
  int16_t gIndefinite;   // every block inverted to full rank, not all positive definite
  int16_t factorReady;   // gFactor holds the root of G
  int16_t gDirectRoot;   // every G block CHOL or PSPLINE, or the diagonal-W mode
  int32_t gBlockCount;
  int32_t rvState;
  int32_t gStateA;
  int32_t gStateB;
  int32_t rFlags;
  int32_t vFlags;
  int32_t subject;       // the key of what storage holds
  int32_t subSubject;
  int16_t* gDiagStored;  // per G block: held as its diagonal
  int32_t* gBlockDims;   // per G block: its rows for one subject
  int32_t* gBlockFlags;
  double** gSet2Blocks;  // per G block: its storage of G set 2
  double** gSet1Blocks;  // ... and of G set 1 (also the derivative buffer)
  double** zBlocks;      // per G block: its Z rows of the loaded subject
  TvlRandomEffect** gBlockRecords;  // per G block: the statement's last record
  double* gLogDets;
  double* gFactor;       // the root of G (tvllmat)
  double* storage;       // packed n x n: what rvState says
  double* crossDerivR;   // dR for the other parameter of a cross pair with "Scale"
  double rLogDet;
  double vLogDet;
  int64_t colOffset;
  int64_t nRows;
  int64_t storageSize;   // doubles storage holds
  HKPool* pool;
  int16_t covParmsDivided;  // the covariance parameters are in profiled form
  int16_t pad[3];
  // The big G of the singular-G evaluations of the Laplace and quadrature
  // methods: one subject's G dense (q x q by rows, or q values when the
  // root of G is held as its diagonal), allocated on first use.
  double* bigG;
  int64_t bigGSize;      // doubles bigG holds
  // The loaded subject's Z rows by their nonzeros, when they are kept so
  // (zBlocks are then null: tvlLoadedZBlock makes a block dense).
  struct TvlLoadedZ* loadedZ;
};
