// Mixed-radix FFT for lengths whose prime factors are small (largest factor
// at most 23, product of the unpaired factors at most 209), the unscrambling
// of a real sequence packed into a complex one of half the length, and the
// transform of one real sequence with a packed real output.
#pragma once
#include <cstdint>

extern "C" {

// In place over the dimension of length n (spanning nspan values) of ntot
// complex values (real parts in a, imaginary parts in b); sign(isn) is the
// sign of the exponent, |isn| the increment between values. Unscaled.
// 0; 1 when n < 2 or n cannot be factored within the limits.
int32_t zfft(double* a, double* b, int64_t ntot, int64_t n, int64_t nspan, int32_t isn);
// Factors of n in transform order (paired factors around the unpaired ones).
// *largest and *squareFree hold the limits on entry and the factor and product
// used on return; *count is 0 on failure.
void zfftfac(int64_t* factors, int64_t n, int64_t* count, int64_t* paired, int64_t* largest,
             int64_t* squareFree);
// isn > 0: after the complex transform of a(j) = x(2j), b(j) = x(2j+1),
// j < n, leaves twice the transform X(0..n) of the 2n-point real sequence in
// a(0..n), b(0..n); isn < 0 undoes it.
void zfftrel(double* a, double* b, int64_t n, int32_t isn);
// DFT of the real a(0..n-1) with sign isn, packed into a: Re X(0..n/2), then
// Im X(1..ceil(n/2)-1). b is work space. 0, or the nonzero code of zfft.
int32_t zfftst(double* a, double* b, int64_t n, int32_t isn);

}  // extern "C"
