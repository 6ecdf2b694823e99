// Default starting values of the covariance parameters: per structure
// (ThetaInit) and for the whole parameter vector (nrvset).
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvCovStruct;

// What the default-value pass reads; nrvset fills it from the state record.
struct NrvStartInput {
  NrvCovStruct* structs;
  int32_t nStructs;
  int32_t nCovParms;        // theta[nCovParms] is the residual variance
  int32_t profileMode;      // 2 or 3: the residual variance is profiled
  int32_t sparseMme;        // every parameter starts at 0.001
  int32_t maxSubjBlockRows; // largest R block of a subject
  const int16_t* groups;    // GROUP= ids of the residual side, in order
  int32_t nGroups;          // 0: one pass with id -1
  double** anisotropy;      // receives the first anisotropy parameter, or null
};

extern "C" {
// Writes the defaults of one structure into its run of theta (from
// parmOffset); elements it does not name keep their value. Returns 0.
int32_t ThetaInit(const NrvCovStruct* cs, double* theta);
int32_t nrvset(NrvContext* ctx);
}

// The body of nrvset on an explicit description.
int32_t nrvSetDefaults(const NrvStartInput* in, double* theta);
