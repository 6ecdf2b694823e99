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

// New covariance parameters (and a profiled scale) from the quadratic-form
// system at the current point: sum_j tr(P V_k P V_j) theta_j =
// r'V^-1 V_k V^-1 r, with a profiled scale as the component R of V (entries
// tr(P V_k P R), tr(P R P R), right side r'V^-1 R V^-1 r), so that a REML
// solution is a fixed point. Laid out over the free parameters only; held
// ones keep their values. 0, or 23 when the system cannot be formed (the
// Hessian pass failed, or a profiled r'V^-1 r is not positive).
int32_t tvlmvq(TvlProcState* s);
