// Starting values of the covariance parameters: the quadratic-form system
// and the rules that turn its unconstrained solution into admissible values.
//
// These routines know some state and block fields under other names (see the
// alias tables of state/tvl_state.h and random/tvl_random.h): the parameter
// values covParms = covParmVector, scale = currentScale, scaleMode =
// scaleHandling, smallValueTol = epsTol, scaleCell = curScale, maxSubjRecords =
// maxSubjectSize, quadSystemMode = unParmMode; of a block ownsBlock =
// lastOfStatement, residualSide = side, structCode = structure, groupCount =
// groupLevels, blockParmCount = parmCount, parmOffset = firstParm,
// structOrder = dim, leadVariance = hasVariance, structVariant = order (SP
// form, FA factors, CHOL band), leadDiagCount = faVariant, firstBlockOrder =
// kronDimA, secondBlockOrder = kronDimB.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;

// Edits the covariance parameters in place into admissible starting values,
// block by block and group by group, by the rule of each structure.
void tvlrps(TvlProcState* s);

// The ridge that makes the covariance matrix of one group of the block at
// the parameters P positive definite: 0 when it already is, else 1.05 times
// the smallest tried diagonal addition (1e-8, 5e-8, 2.1e-7, ...) with which
// every pivot of the shifted tridiagonal form passes. 0 for a block of order
// below 1. C++ linkage: the Norva procedure has a C symbol of this name.
double ridgit(TvlProcState* s, const double* P, TvlRandomEffect* block);
