// The covariance-structure codes of a block (TYPE= of the RANDOM statement).
// Codes 8 to 12 are counted by the block set-up but never produced by the
// statement; 26 is the code of the "Scale" parameter record.
#pragma once
#include <cstdint>

enum TvlCovStructCode : int32_t {
  TVL_COV_VC = 1, TVL_COV_CS = 2, TVL_COV_UN = 3, TVL_COV_AR = 4, TVL_COV_ARH = 5, TVL_COV_TOEP = 6,
  TVL_COV_SP = 7, TVL_COV_ARMA = 13, TVL_COV_FA = 14, TVL_COV_LIN = 15, TVL_COV_HF = 16,
  TVL_COV_CSH = 17, TVL_COV_TOEPH = 18, TVL_COV_ARMAH = 19, TVL_COV_ANTE = 20, TVL_COV_UNR = 21,
  TVL_COV_UN_AR = 22, TVL_COV_UN_CS = 23, TVL_COV_UN_UN = 24, TVL_COV_RSMOOTH = 25, TVL_COV_SCALE = 26,
  TVL_COV_CHOL = 27, TVL_COV_PSPLINE = 28, TVL_COV_GANTE = 29,
};

// Spatial subtypes: the order of an SP block (AR(1) blocks carry 1).
enum TvlSpatialSubtype : int32_t {
  TVL_SP_POW = 1, TVL_SP_SPH = 2, TVL_SP_EXP = 3, TVL_SP_GAU = 4, TVL_SP_LIN = 5, TVL_SP_LINL = 6,
  TVL_SP_LINPOW = 7, TVL_SP_POWA = 8, TVL_SP_EXPSUM = 9, TVL_SP_MAT = 10, TVL_SP_LEAR = 11,
  TVL_SP_EXPGA = 12, TVL_SP_GAUGA = 13, TVL_SP_SPHGA = 14,
};

enum : int32_t { TVL_FULL_ORDER = 2147483647 };
