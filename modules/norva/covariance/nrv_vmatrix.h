// The marginal covariance V = Z G Z' + R of the current subject, packed, and
// its diagonal. Both rebuild G in gMatrix first when it holds another form.
#pragma once

struct NrvContext;

// V into blockV (grown from workAlloc, or workPool, when too small).
void nrvvmat(NrvContext* ctx);
// The diagonal of V into d (subjectSize doubles).
void nrvvvec(NrvContext* ctx, double* d);
