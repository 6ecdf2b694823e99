#!/usr/bin/env python3
"""Times large generalized mixed-model fits of Tarnvel, whole process (CSV
read included), at 1 and 8 threads (Laplace, quadrature, and pseudo-likelihood
for the crossed designs), with wall time, peak memory and -2 log
likelihood; when R with lme4 is installed, times glmer's fit on the same data
in the same run and prints the ratio of the times.

Usage: tools/bench_glmm/bench_glmm.py [--qor build/bin/qor] [--data DIR]
       [--work DIR] [--repeat 3] [--threads 1,8] [--cases name,...] [--no-r]

insteval.csv is read from --data when it is there; else it is written into
--work from lme4's InstEval when R has it, and its case is skipped with a
message when it has not. The generated designs (fixed seed) are written into
--work; nothing is kept in the repository. This is a benchmark, not a test:
it never runs in CI.
"""
import json
import math
import os
import random
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "bench_mixed"))
from bench_mixed import arguments, case_csv, run_r, timed  # noqa: E402


def poisson(rng, mu):
    # Knuth's method for small means, a normal approximation past 30.
    if mu > 30:
        return max(0, int(round(rng.gauss(mu, math.sqrt(mu)))))
    l, k, p = math.exp(-mu), 0, 1.0
    while True:
        p *= rng.random()
        if p <= l:
            return k
        k += 1


def write_crossed_poisson(path, n, seed):
    # log mu = 0.5 + a + b, levels of a n/200 and of b n/500.
    rng = random.Random(seed)
    na, nb = n // 200, n // 500
    ea = [rng.gauss(0, 0.5) for _ in range(na)]
    eb = [rng.gauss(0, 0.3) for _ in range(nb)]
    with open(path, "w") as f:
        f.write("a,b,y\n")
        for _ in range(n):
            i, j = rng.randrange(na), rng.randrange(nb)
            f.write("%d,%d,%d\n" % (i + 1, j + 1, poisson(rng, math.exp(0.5 + ea[i] + eb[j]))))


def write_crossed_binary(path, n, ns, ni, seed):
    # logit p = -0.3 + 0.8 x + subject + item.
    rng = random.Random(seed)
    es = [rng.gauss(0, 1.0) for _ in range(ns)]
    ei = [rng.gauss(0, 0.6) for _ in range(ni)]
    with open(path, "w") as f:
        f.write("s,i,x,y\n")
        for _ in range(n):
            a, b = rng.randrange(ns), rng.randrange(ni)
            x = rng.random()
            eta = -0.3 + 0.8 * x + es[a] + ei[b]
            f.write("%d,%d,%.6f,%d\n" % (a + 1, b + 1, x, 1 if rng.random() < 1 / (1 + math.exp(-eta)) else 0))


def write_intercept_binary(path, n, groups, seed):
    # logit p = -0.5 + x + g, n/groups rows a group.
    rng = random.Random(seed)
    per = n // groups
    with open(path, "w") as f:
        f.write("g,x,y\n")
        for g in range(groups):
            b = rng.gauss(0, 1.0)
            for _ in range(per):
                x = rng.random()
                eta = -0.5 + x + b
                f.write("%d,%.6f,%d\n" % (g + 1, x, 1 if rng.random() < 1 / (1 + math.exp(-eta)) else 0))


# name: (data set, generator or None, PROC options, statements, glmer formula, family, nAGQ)
CASES = [
    ("crossed_pois_1e5", "crossed_pois_1e5", lambda p: write_crossed_poisson(p, 10**5, 21), "method=laplace",
     "class a b; model y = / dist=poisson solution; random a b;", "y ~ 1 + (1|a) + (1|b)", "poisson", 1),
    ("crossed_pois_1e6", "crossed_pois_1e6", lambda p: write_crossed_poisson(p, 10**6, 22), "method=laplace",
     "class a b; model y = / dist=poisson solution; random a b;", "y ~ 1 + (1|a) + (1|b)", "poisson", 1),
    ("crossed_bin_1e5", "crossed_bin_1e5", lambda p: write_crossed_binary(p, 10**5, 1000, 100, 23), "method=laplace",
     "class s i; model y(event='1') = x / dist=binary solution; random s i;", "y ~ x + (1|s) + (1|i)", "binomial", 1),
    ("insteval_pois", "insteval", None, "method=laplace",
     "class s d dept service; model y = service / dist=poisson solution; random s d dept;",
     "y ~ service + (1|s) + (1|d) + (1|dept)", "poisson", 1),
    ("intercept_bin_1e5", "intercept_bin_1e5", lambda p: write_intercept_binary(p, 10**5, 10**3, 24),
     "method=laplace", "class g; model y(event='1') = x / dist=binary solution; random intercept / subject=g;",
     "y ~ x + (1|g)", "binomial", 1),
    ("intercept_bin_1e5_q5", "intercept_bin_1e5", lambda p: write_intercept_binary(p, 10**5, 10**3, 24),
     "method=quad(qpoints=5)",
     "class g; model y(event='1') = x / dist=binary solution; random intercept / subject=g;",
     "y ~ x + (1|g)", "binomial", 5),
    ("intercept_bin_1e6", "intercept_bin_1e6", lambda p: write_intercept_binary(p, 10**6, 10**4, 25),
     "method=laplace", "class g; model y(event='1') = x / dist=binary solution; random intercept / subject=g;",
     "y ~ x + (1|g)", "binomial", 1),
]

# Pseudo-likelihood (the default method) of the crossed designs: glmer has
# no such method, so its Laplace fit is the time beside it.
CASES += [(c[0] + "_pl",) + c[1:3] + ("",) + c[4:] for c in list(CASES) if c[0].startswith("crossed_")]

R_SCRIPT = r"""
args <- commandArgs(TRUE)
suppressMessages(library(lme4))
d <- read.csv(args[1])
for (v in c("s", "d", "dept", "service", "a", "b", "i", "g")) if (!is.null(d[[v]])) d[[v]] <- factor(d[[v]])
fam <- if (args[3] == "poisson") poisson() else binomial()
t <- system.time(m <- glmer(as.formula(args[2]), data = d, family = fam, nAGQ = as.integer(args[4])))[["elapsed"]]
cat(sprintf("%.4f %.10f\n", t, -2 * as.numeric(logLik(m))))
"""


def r_fit(csv, formula, family, nagq, timeout):
    """glmer's fit alone: (seconds, peak MB of the R process, -2 log L) or None."""
    # glmer's fit does not gain from BLAS threads; on a shared machine they
    # only contend with the other processes.
    env = dict(os.environ, OPENBLAS_NUM_THREADS=os.environ.get("OPENBLAS_NUM_THREADS", "1"))
    got = run_r(R_SCRIPT, [csv, formula, family, str(nagq)], timeout, env)
    return (float(got[0][0]), got[1], float(got[0][1])) if got else None


def minus2ll(document):
    """-2 log likelihood from the FitStatistics table of the JSON output, or None."""
    try:
        with open(document) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    for t in doc.get("tables", []):
        if t.get("name") == "FitStatistics":
            for row in t.get("rows", []):
                if row and str(row[0]).startswith("-2") and isinstance(row[1], (int, float)):
                    return float(row[1])
    return None


def main():
    a = arguments("bench_glmm_", 900)
    work = a.work
    r_fits = {}  # glmer's fit of each data set and model, run once
    print("%-20s %7s %9s %8s %18s %9s %8s %18s %9s %7s" % (
        "case", "threads", "qor s", "qor MB", "qor -2logL", "glmer s", "R MB", "glmer -2logL", "rel diff", "ratio"))
    for name, data, gen, options, stmts, formula, family, nagq in CASES:
        if a.wanted and name not in a.wanted:
            continue
        csv = case_csv(a, name, data, gen)
        if not csv:
            continue
        glmer = None
        key = (csv, formula, family, nagq)
        if a.have_r and key in r_fits:
            glmer = r_fits[key]
        elif a.have_r:
            runs = [r_fit(csv, formula, family, nagq, a.timeout) for _ in range(a.repeat)]
            runs = [r for r in runs if r]
            if runs:
                glmer = (statistics.median(r[0] for r in runs), max(r[1] for r in runs), runs[0][2])
            r_fits[key] = glmer
        # A pseudo-likelihood is no likelihood: its -2 log L is not glmer's.
        likelihood = "laplace" in options or "quad" in options
        for t in a.thread_counts:
            prog = os.path.join(work, "%s_%d.qor" % (name, t))
            with open(prog, "w") as f:
                f.write("proc tarnvel data=%s %s thread(nthreads=%d); %s run;\n" % (data, options, t, stmts))
            out = os.path.join(work, "%s_%d" % (name, t))
            os.makedirs(out, exist_ok=True)
            document = os.path.join(out, "output.json")
            runs = [timed([a.qor, prog, "--data", os.path.dirname(csv), "--out", out, "--listing", os.devnull,
                           "--json", document, "--log", os.path.join(out, "log.txt"), "--no-graphics"], a.timeout)
                    for _ in range(a.repeat)]
            secs = statistics.median(r[0] for r in runs)
            mem = max(r[1] for r in runs)
            rc = max(r[2] for r in runs)
            ll = minus2ll(document)
            # Exit status 1: the step ended with warnings (too many levels to
            # print, say); the fit is whole.
            ratio = "%.3f" % (secs / glmer[0]) if glmer and glmer[0] > 0 and rc <= 1 else "-"
            note = "" if rc == 0 else "  (exit status %d)" % rc
            diff = "%.1e" % ((ll - glmer[2]) / abs(glmer[2])) if likelihood and glmer and ll is not None and glmer[2] \
                else "-"
            print("%-20s %7d %9.3f %8.0f %18s %9s %8s %18s %9s %7s%s" % (
                name, t, secs, mem, "%.8f" % ll if ll is not None else "-",
                "%.3f" % glmer[0] if glmer else "-", "%.0f" % glmer[1] if glmer else "-",
                "%.8f" % glmer[2] if glmer else "-", diff, ratio, note))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
