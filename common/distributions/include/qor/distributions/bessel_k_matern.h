// Modified Bessel function of the second kind K_nu(x) and the Matern correlation
// rho(x) = 2^(1-nu) / Gamma(nu) x^nu K_nu(x), with first and second partial
// derivatives in nu and x, from one vector integration of the representation
// K_nu(x) = sqrt(pi) (x/2)^nu e^-x / Gamma(nu + 1/2) * int_0^inf e^(-xs) (s(s+2))^(nu-1/2) ds.
#pragma once
#include <cstdint>

struct TrapezoidVectorRecord;

struct MaternRecord {
  int32_t order;          // 0 value; 1 also first derivatives; 2 also second
  double nu;              // smoothness (order of K); restored on return
  double x;               // scaled distance (argument of K); restored on return
  double value;           // rho(x) or K_nu(x)
  double* first;          // -> dNu when first derivatives were formed, else null
  double dNu;
  double dX;
  double* second;         // -> dNuNu when second derivatives were formed, else null
  double dNuNu;
  double dNuX;
  double dXX;
  uint8_t asNeeded;       // 0: all six integrals; else only as many as the order needs
  double twoNu;
  double logPrefactor;
  double nuMinusHalf;
  double digamma;         // Matern psi(2 nu); Bessel psi(nu + 1/2)
  double trigamma;        // Matern psi'(2 nu); Bessel psi'(nu + 1/2)
  double savedNu;
  double savedX;
  int32_t integerNu;      // nu equals its 32-bit truncation (0 above 1e8)
  // Matern working fields.
  double lnX;
  double twoNuOverX;
  double L;               // 2 nu / x - 1
  double invX;
  double A;               // 2 (ln x - psi(2 nu))
  double Qnn;
  double Qnx;
  double Qxx;
  double cN, cX, cNN, cNX, cXX;  // component scale factors
};

int32_t zkbessMatern(MaternRecord* rec);
int32_t zkbess(MaternRecord* rec);

// Vector integrands of the two routines (settings user data: the MaternRecord).
int32_t fentryMatern(double* values, TrapezoidVectorRecord* vrec, double s, double weight);
int32_t fentry(double* values, TrapezoidVectorRecord* vrec, double s, double weight);
