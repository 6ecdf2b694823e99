#!/usr/bin/env python3
"""Times large random-effect fits of Norva, whole process (CSV read included),
at 1 and 8 threads, with wall time and peak memory; when R with lme4 is
installed, times lmer on the same data in the same run and prints the ratio.

Usage: tools/bench_mixed/bench_mixed.py [--qor build/bin/qor] [--data DIR]
       [--work DIR] [--repeat 3] [--threads 1,8] [--cases name,...] [--no-r]

chem97.csv and insteval.csv are read from --data when they are there; else
they are written into --work from R's mlmRev::Chem97 and mlmRev's (lme4's)
InstEval when R has those packages, and their cases are skipped with a
message when it has not. The generated designs (fixed seed) are written into
--work; nothing is kept in the repository.
"""
import argparse
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def write_crossed(path, n, na, nb, seed, covariate=False):
    # Two crossed random intercepts: y = 1 + a + b + e, with 0.5 x added
    # (x uniform on 0 to 10) when there is a covariate.
    rng = random.Random(seed)
    ea = [rng.gauss(0, 1) for _ in range(na)]
    eb = [rng.gauss(0, 0.7) for _ in range(nb)]
    with open(path, "w") as f:
        f.write("a,b,x,y\n" if covariate else "a,b,y\n")
        for _ in range(n):
            i, j = rng.randrange(na), rng.randrange(nb)
            if covariate:
                x = rng.uniform(0, 10)
                f.write("%d,%d,%.6g,%.10g\n" % (i + 1, j + 1, x, 1 + 0.5 * x + ea[i] + eb[j] + rng.gauss(0, 1)))
            else:
                f.write("%d,%d,%.10g\n" % (i + 1, j + 1, 1 + ea[i] + eb[j] + rng.gauss(0, 1)))


def write_slopes(path, subjects, per, seed):
    # A random intercept and slope by subject, `per` rows each.
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("s,x,y\n")
        for s in range(subjects):
            b0, b1 = rng.gauss(0, 1), rng.gauss(0, 0.3)
            for k in range(per):
                x = k / (per - 1)
                f.write("%d,%.6g,%.10g\n" % (s + 1, x, 1 + 2 * x + b0 + b1 * x + rng.gauss(0, 0.5)))


def write_intercepts(path, subjects, per, seed):
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("s,y\n")
        for s in range(subjects):
            b = rng.gauss(0, 1)
            for _ in range(per):
                f.write("%d,%.10g\n" % (s + 1, 1 + b + rng.gauss(0, 1)))


R_EXPORT = {
    # data set: (R packages, R data frame)
    "chem97": (("mlmRev",), "mlmRev::Chem97"),
    "insteval": (("lme4",), "lme4::InstEval"),
}


def r_export(name, path):
    """Writes a data set of R's packages as CSV; returns None or why it could not."""
    if shutil.which("Rscript") is None:
        return "Rscript not found"
    packages, frame = R_EXPORT[name]
    code = "for (p in c(%s)) if (!requireNamespace(p, quietly = TRUE)) quit(status = 3); " % ", ".join(
        '"%s"' % p for p in packages)
    code += 'write.csv(%s, "%s", row.names = FALSE)' % (frame, path)
    rc = subprocess.run(["Rscript", "-e", code], capture_output=True).returncode
    if rc == 3:
        return "R package %s not installed" % " or ".join(packages)
    return None if rc == 0 and os.path.exists(path) else "R could not write %s" % frame


# name: (data set, generator or None, qor statements, lme4 formula, satterthwaite)
CASES = [
    ("chem97", "chem97", None, "class school lea; model score = gcsescore / solution; random school lea;",
     "score ~ gcsescore + (1|school) + (1|lea)", False),
    ("chem97_nested", "chem97", None, "class school lea; model score = gcsescore / solution; random lea school(lea);",
     "score ~ gcsescore + (1|lea) + (1|lea:school)", False),
    ("chem97_nested_subject", "chem97", None,
     "class school lea; model score = gcsescore / solution; random lea; random intercept / subject=school(lea);",
     "score ~ gcsescore + (1|lea) + (1|lea:school)", False),
    ("insteval", "insteval", None, "class s d dept service; model y = service / solution; random s d dept;",
     "y ~ service + (1|s) + (1|d) + (1|dept)", False),
    ("insteval_sat", "insteval", None,
     "class s d dept service; model y = service / solution ddfm=satterthwaite; random s d dept;",
     "y ~ service + (1|s) + (1|d) + (1|dept)", True),
    ("crossed_lin_1e5", "crossed_lin_1e5", lambda p: write_crossed(p, 10**5, 10**4, 10**3, 11),
     "class a b; model y = / solution; random a b;", "y ~ 1 + (1|a) + (1|b)", False),
    ("crossed_lin_1e6", "crossed_lin_1e6", lambda p: write_crossed(p, 10**6, 10**5, 10**4, 12),
     "class a b; model y = / solution; random a b;", "y ~ 1 + (1|a) + (1|b)", False),
    # 50,100 random effects over 10^6 rows, a covariate beside them.
    ("crossed_50k_100_1e6", "crossed_50k_100_1e6", lambda p: write_crossed(p, 10**6, 50000, 100, 17, True),
     "class a b; model y = x / solution; random a b;", "y ~ x + (1|a) + (1|b)", False),
    ("crossed_sqrt_1e6", "crossed_sqrt_1e6", lambda p: write_crossed(p, 10**6, 1000, 250, 13),
     "class a b; model y = / solution; random a b;", "y ~ 1 + (1|a) + (1|b)", False),
    ("slope_1e4", "slope_1e4", lambda p: write_slopes(p, 10**4, 10, 14),
     "class s; model y = x / solution; random intercept x / subject=s type=un;", "y ~ x + (x|s)", False),
    ("slope_1e5", "slope_1e5", lambda p: write_slopes(p, 10**5, 10, 15),
     "class s; model y = x / solution; random intercept x / subject=s type=un;", "y ~ x + (x|s)", False),
    ("intercept_1e5x2", "intercept_1e5x2", lambda p: write_intercepts(p, 10**5, 2, 16),
     "class s; model y = / solution; random intercept / subject=s;", "y ~ 1 + (1|s)", False),
    # The sparse equations of all data (residual df; lmer's fit is the same).
    ("insteval_sparse", "insteval", None, "class s d dept service; model y = service / solution; random s d dept;",
     "y ~ service + (1|s) + (1|d) + (1|dept)", False),
    ("crossed_lin_1e5_sparse", "crossed_lin_1e5", lambda p: write_crossed(p, 10**5, 10**4, 10**3, 11),
     "class a b; model y = / solution; random a b;", "y ~ 1 + (1|a) + (1|b)", False),
    ("crossed_lin_1e6_sparse", "crossed_lin_1e6", lambda p: write_crossed(p, 10**6, 10**5, 10**4, 12),
     "class a b; model y = / solution; random a b;", "y ~ 1 + (1|a) + (1|b)", False),
]

# Options of the PROC statement by case.
PROC_OPTIONS = {name: " sparse" for name, *_ in CASES if name.endswith("_sparse")}


def timed(cmd, timeout):
    """Runs cmd under /usr/bin/time; returns (seconds, peak MB, return code)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        full = ["/usr/bin/time", "-o", tf.name, "-f", "%e %M"] + cmd
        try:
            rc = subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return float("inf"), float("nan"), -1
        fields = tf.read().split()
        return float(fields[-2]), float(fields[-1]) / 1024.0, rc


R_SCRIPT = r"""
args <- commandArgs(TRUE)
suppressMessages({library(lme4); if (args[3] == "1") library(lmerTest)})
d <- read.csv(args[1])
for (v in c("s", "d", "dept", "service", "school", "lea", "a", "b")) if (!is.null(d[[v]])) d[[v]] <- factor(d[[v]])
t <- system.time({
  m <- lmer(as.formula(args[2]), data = d, REML = TRUE)
  if (args[3] == "1") invisible(summary(m, ddf = "Satterthwaite"))
})[["elapsed"]]
cat(sprintf("%.4f %.10f\n", t, -2 * as.numeric(logLik(m))))
"""


def run_r(script_text, args, timeout, env=None):
    """Runs an R script under /usr/bin/time: (its printed fields, peak MB) or None."""
    with tempfile.NamedTemporaryFile("w", suffix=".R", delete=False) as f:
        f.write(script_text)
        script = f.name
    try:
        with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
            out = subprocess.run(["/usr/bin/time", "-o", tf.name, "-f", "%e %M", "Rscript", script] + args,
                                 capture_output=True, text=True, timeout=timeout, env=env)
            fields = tf.read().split()
        vals = out.stdout.split()
        if out.returncode != 0 or len(vals) < 2:
            return None
        return vals, float(fields[-1]) / 1024.0
    except subprocess.TimeoutExpired:
        return None
    finally:
        os.unlink(script)


def r_fit(csv, formula, sat, timeout):
    got = run_r(R_SCRIPT, [csv, formula, "1" if sat else "0"], timeout)
    return (float(got[0][0]), got[1]) if got else None


def arguments(prefix, timeout):
    """The options both mixed-model benchmarks take."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--qor", default=os.path.join(ROOT, "build", "bin", "qor"))
    ap.add_argument("--data", default=os.environ.get("QOR_BENCH_DATA", "/work/data"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--cases", default="")
    ap.add_argument("--timeout", type=float, default=timeout)
    ap.add_argument("--no-r", action="store_true")
    a = ap.parse_args()
    a.work = a.work or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(a.work, exist_ok=True)
    a.have_r = not a.no_r and shutil.which("Rscript") is not None and subprocess.run(
        ["Rscript", "-e", "library(lme4)"], capture_output=True).returncode == 0
    a.wanted = set(c for c in a.cases.split(",") if c)
    a.thread_counts = [int(t) for t in a.threads.split(",")]
    return a


def case_csv(a, name, data, gen):
    """The case's CSV: generated into --work, read from --data, or exported from R
    into --work; None (with the reason printed) when it cannot be had."""
    csv = os.path.join(a.work if gen else a.data, data + ".csv")
    if gen and not os.path.exists(csv):
        gen(csv)
    if not gen and not os.path.exists(csv):
        csv = os.path.join(a.work, data + ".csv")
        why = None if os.path.exists(csv) else r_export(data, csv)
        if why:
            print("%-18s skipped: %s not in %s and %s" % (name, data + ".csv", a.data, why))
            return None
    return csv


def main():
    a = arguments("bench_mixed_", 600)
    work = a.work
    print("%-18s %7s %9s %9s %9s %9s %7s" % ("case", "threads", "qor s", "qor MB", "lmer s", "R MB", "ratio"))
    for name, data, gen, stmts, formula, sat in CASES:
        if a.wanted and name not in a.wanted:
            continue
        csv = case_csv(a, name, data, gen)
        if not csv:
            continue
        lme = None
        if a.have_r:
            runs = [r_fit(csv, formula, sat, a.timeout) for _ in range(a.repeat)]
            runs = [r for r in runs if r]
            if runs:
                lme = (statistics.median(r[0] for r in runs), max(r[1] for r in runs))
        for t in a.thread_counts:
            prog = os.path.join(work, "%s_%d.qor" % (name, t))
            with open(prog, "w") as f:
                f.write("proc norva data=%s%s; %s performance cpucount=%d; run;\n" % (
                    data, PROC_OPTIONS.get(name, ""), stmts, t))
            runs = [timed([a.qor, prog, "--data", os.path.dirname(csv), "--out", work], a.timeout)
                    for _ in range(a.repeat)]
            secs = statistics.median(r[0] for r in runs)
            mem = max(r[1] for r in runs)
            rc = max(r[2] for r in runs)
            ratio = "%.3f" % (secs / lme[0]) if lme and lme[0] > 0 else "-"
            note = "" if rc == 0 else "  (return code %d)" % rc
            print("%-18s %7d %9.3f %9.0f %9s %9s %7s%s" % (
                name, t, secs, mem, "%.3f" % lme[0] if lme else "-", "%.0f" % lme[1] if lme else "-", ratio, note))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
