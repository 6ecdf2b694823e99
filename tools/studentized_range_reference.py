#!/usr/bin/env python3
"""Reference quantiles of the studentized range at 30 significant digits.

P(Q <= q; k, df) = int_0^inf f(s) P_inf(q s; k) ds, with f the density of
chi_df / sqrt(df) and P_inf(x; k) = k int phi(z) (Phi(z + x) - Phi(z))^(k-1) dz.

The inner integral runs over z in [-13, 13] with 26 panels of 24-point
Gauss-Legendre rules (its tails are below 1e-36); for k <= 50, P_inf(x) = 1 to
1e-32 beyond x = 21, and on [0, 21] it is interpolated by a Chebyshev series of
220 terms (checked against the direct integral to 1e-22). The outer integral
runs over +-14 standard deviations of the chi scale, cut at 21 / q where the
rest is the upper tail of the chi distribution, in panels of 24-point rules
no wider than 2 min(1 / q, sd); halving them changed no quantile by more than
1e-28. The quantile is the root of P - p, by Newton steps (the density from
the same rules) until a step is below 1e-24 relative.

Usage: studentized_range_reference.py K DF P [START]   (DF may be inf)
prints df,k,p,q.
"""
import sys

import mpmath as mp
from mpmath.calculus.quadrature import GaussLegendre

mp.mp.dps = 30
X1 = mp.mpf(21)


def nodes(a, b, npanel):
    base = GaussLegendre(mp.mp).calc_nodes(4, mp.mp.prec)  # 24 points on [-1, 1]
    h = (mp.mpf(b) - a) / npanel
    return [(a + i * h + (x + 1) * h / 2, w * h / 2) for i in range(npanel) for x, w in base]


class Inner:
    """P_inf(x; k) and its derivative in x by the panelled rule."""

    def __init__(self, k):
        self.k = k
        self.z = [(z, w * mp.npdf(z), mp.ncdf(z)) for z, w in nodes(mp.mpf(-13), mp.mpf(13), 26)]

    def __call__(self, x):
        if x >= X1:
            return mp.mpf(1), mp.mpf(0)
        k, p, d = self.k, mp.mpf(0), mp.mpf(0)
        for z, wphi, Fz in self.z:
            D = mp.ncdf(z + x) - Fz
            if D <= 0:
                continue
            Dk2 = D ** (k - 2)
            p += wphi * Dk2 * D
            d += wphi * Dk2 * mp.npdf(z + x)
        return k * p, k * (k - 1) * d


class Chebyshev:
    """P_inf and its derivative on [0, X1] by Chebyshev interpolation."""

    def __init__(self, inner, n=220):
        t = [mp.cos(mp.pi * (j + mp.mpf(1) / 2) / n) for j in range(n)]
        v = [inner((x + 1) * X1 / 2) for x in t]
        self.c = [[2 * mp.fsum(v[j][w] * mp.cos(mp.pi * i * (j + mp.mpf(1) / 2) / n) for j in range(n)) / n
                   for i in range(n)] for w in (0, 1)]

    @staticmethod
    def clenshaw(c, t):
        b1 = b2 = mp.mpf(0)
        for a in reversed(c[1:]):
            b1, b2 = 2 * t * b1 - b2 + a, b1
        return t * b1 - b2 + c[0] / 2

    def __call__(self, x):
        if x >= X1:
            return mp.mpf(1), mp.mpf(0)
        t = 2 * x / X1 - 1
        return self.clenshaw(self.c[0], t), self.clenshaw(self.c[1], t)


def cdf(q, df, inner, cheb):
    """P(Q <= q) and its derivative in q."""
    if df is None:
        return inner(q)
    nu = mp.mpf(df)
    logc = (nu / 2) * mp.log(nu) - mp.loggamma(nu / 2) - (nu / 2 - 1) * mp.log(2)
    sd = 1 / mp.sqrt(2 * nu)
    m = mp.sqrt((nu - 1) / nu)
    lo = max(mp.mpf(0), m - 14 * sd)
    hi = min(m + 14 * sd, X1 / q)
    tail = mp.gammainc(nu / 2, nu * hi * hi / 2, mp.inf, regularized=True) if hi == X1 / q else 0
    npanel = max(4, int(mp.ceil((hi - lo) / (2 * min(1 / q, sd)))))
    p = d = mp.mpf(0)
    for s, w in nodes(lo, hi, npanel):
        a, b = cheb(q * s)
        f = w * mp.exp(logc + (nu - 1) * mp.log(s) - nu * s * s / 2)
        p += f * a
        d += f * s * b
    return p + tail, d


def quantile(k, df, p, start=None):
    inner = Inner(k)
    cheb = Chebyshev(inner) if df is not None else None
    p = mp.mpf(p)
    if start is None:  # bisection on the log scale to 1 %
        lo, hi = mp.mpf('0.01'), mp.mpf(2000)
        while hi / lo > 1.01:
            mid = mp.sqrt(lo * hi)
            lo, hi = (mid, hi) if cdf(mid, df, inner, cheb)[0] < p else (lo, mid)
        start = mp.sqrt(lo * hi)
    q = mp.mpf(start)
    for _ in range(10):
        P, D = cdf(q, df, inner, cheb)
        step = (P - p) / D
        q -= step
        if abs(step) < mp.mpf(10) ** -24 * q:
            break
    return q


if __name__ == '__main__':
    k, df, p = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    q = quantile(k, None if df == 'inf' else df, p, sys.argv[4] if len(sys.argv) > 4 else None)
    print('%s,%d,%s,%s' % (df, k, p, mp.nstr(q, 25)))
