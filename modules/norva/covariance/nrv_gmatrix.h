// G, the covariance matrix of all random effects: block diagonal over the
// RANDOM structures in their order, each structure taking dim x subject-block
// rows made of equal diagonal blocks (SP blocks differ by their coordinates).
// Packed lower rows over nColsZ rows, or the diagonal alone with gDiagonal.
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvCovStruct;

// G from the covariance parameters or the GDATA= data set; gMatrixForm 0.
void nrvg(NrvContext* ctx);
// gMatrix from the GDATA= data set (read once per BY group, then from
// gdataCache), rescaled by the residual variance as the options ask.
void ReadG(NrvContext* ctx);

// Subject blocks of a RANDOM structure (at least 1) and its first row of G.
int32_t nrvGSubjectBlocks(const NrvCovStruct* cs);
int64_t nrvGFirstRow(const NrvContext* ctx, const NrvCovStruct* cs);
// The structure whose run of theta holds parameter p.
NrvCovStruct* nrvParmOwner(NrvContext* ctx, int32_t p);

// Temporary arrays of the step pool (flags 0x3006 zeroed, 0x3004 not);
// a failed allocation ends the step with 1016.
void* nrvStepTemp(NrvContext* ctx, int64_t bytes, int32_t flags);
void nrvStepFree(NrvContext* ctx, void* block, int64_t bytes, int32_t flags);
