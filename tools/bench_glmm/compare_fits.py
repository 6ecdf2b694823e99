#!/usr/bin/env python3
"""Runs every examples/tarnvel program, plus pseudo-likelihood fits of crossed
random effects (one block of the whole data), through two builds of qor and
compares every number of their JSON documents at a relative tolerance.

Usage: tools/bench_glmm/compare_fits.py OLD_QOR NEW_QOR [--tol 1e-9]
       [--work DIR] [--keep]

Prints one line per program (the largest relative difference and where it
is, and the number of iterations when it changed) and exits 1 when any number differs by more than the tolerance or a
table is missing on one side. A check of a change, not a test: it never runs
in CI.
"""
import argparse
import glob
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from bench_glmm import write_crossed_binary, write_crossed_poisson  # noqa: E402

# Crossed designs under pseudo-likelihood: the random-effect solutions and
# their prediction variances, the tests, LS-means and an estimate with a
# random-effect coefficient reach every after-fit path of the one block.
CROSSED = {
    "pl_penicillin": "proc tarnvel data=penicillin; class plate sample; model diameter = / solution; "
                     "random plate sample / solution; run;",
    "pl_crossed_pois": "proc tarnvel data=cpois; class a b; model y = / dist=poisson solution; "
                       "random a b / solution; run;",
    "pl_crossed_kr": "proc tarnvel data=cbin; class s i; model y = x / dist=poisson solution ddfm=kr; "
                         "random s i; run;",
    "pl_crossed_bin": "proc tarnvel data=cbin; class s i; model y(event='1') = x / dist=binary solution; "
                      "random s i / solution; estimate 'x at s1' intercept 1 x 0.5 | s 1; run;",
    "pl_crossed_bin_lsm": "proc tarnvel data=cbin; class s i; model y(event='1') = i / dist=binary; "
                          "random s; lsmeans i / diff; run;",
    "pl_crossed_bin_threads": "proc tarnvel data=cbin thread(nthreads=4); class s i; "
                              "model y(event='1') = x / dist=binary solution; random s i / solution; run;",
}


def numbers(node, path, out):
    if isinstance(node, bool):
        return
    if isinstance(node, (int, float)):
        out[path] = float(node)
    elif isinstance(node, dict):
        for k, v in node.items():
            numbers(v, path + "/" + str(k), out)
    elif isinstance(node, list):
        for i, v in enumerate(node):
            numbers(v, "%s[%d]" % (path, i), out)


def tables(document):
    """{table name (numbered when repeated): {path: number}}."""
    with open(document) as f:
        doc = json.load(f)
    got, seen = {}, {}
    for t in doc.get("tables", []):
        name = t.get("name", "?")
        seen[name] = seen.get(name, 0) + 1
        key = name if seen[name] == 1 else "%s#%d" % (name, seen[name])
        got[key] = {}
        numbers(t.get("rows", []), "", got[key])
    return got


def run(qor, program, data, out):
    os.makedirs(out, exist_ok=True)
    document = os.path.join(out, "o.json")
    r = subprocess.run([qor, program, "--data", data, "--out", out, "--listing", os.devnull, "--json", document,
                        "--log", os.path.join(out, "log.txt"), "--no-graphics"], capture_output=True)
    return r.returncode, document


def relative(a, b):
    if math.isnan(a) and math.isnan(b):
        return 0.0
    if a == b:
        return 0.0
    return abs(a - b) / max(abs(a), abs(b), 1e-300)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--tol", type=float, default=1e-9)
    ap.add_argument("--work")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="compare_fits_")
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    for f in glob.glob(os.path.join(ROOT, "examples", "data", "*.csv")):
        shutil.copy(f, data)
    write_crossed_poisson(os.path.join(data, "cpois.csv"), 3000, 31)
    write_crossed_binary(os.path.join(data, "cbin.csv"), 2000, 60, 12, 32)
    programs = []
    for p in sorted(glob.glob(os.path.join(ROOT, "examples", "tarnvel", "*.qor"))):
        programs.append((os.path.splitext(os.path.basename(p))[0], p))
    for name, text in sorted(CROSSED.items()):
        p = os.path.join(work, name + ".qor")
        with open(p, "w") as f:
            f.write(text + "\n")
        programs.append((name, p))
    failed = 0
    for name, program in programs:
        rc_old, d_old = run(a.old, program, data, os.path.join(work, "old", name))
        rc_new, d_new = run(a.new, program, data, os.path.join(work, "new", name))
        if rc_old != rc_new:
            print("%-26s exit status %d -> %d" % (name, rc_old, rc_new))
            failed += 1
            continue
        try:
            t_old, t_new = tables(d_old), tables(d_new)
        except (OSError, ValueError) as e:
            print("%-26s no document: %s" % (name, e))
            failed += 1
            continue
        worst, where, missing = 0.0, "", []
        iterations = ""
        for key in sorted(set(t_old) | set(t_new)):
            if key.startswith("IterHistory") and key in t_old and key in t_new:
                # The changes and gradients of the last iterations are
                # near 0, where a relative difference says nothing: the
                # history is compared by its length.
                rows = lambda t: len({k.split("]")[0] for k in t})
                if rows(t_old[key]) != rows(t_new[key]):
                    iterations = "  iterations %d -> %d" % (rows(t_old[key]), rows(t_new[key]))
                continue
            if key not in t_old or key not in t_new or set(t_old[key]) != set(t_new[key]):
                missing.append(key)
                continue
            for path, v in t_old[key].items():
                d = relative(v, t_new[key][path])
                if d > worst:
                    worst, where = d, key + path
        bad = worst > a.tol or missing
        failed += 1 if bad else 0
        print("%-26s %s  max rel diff %.2e %s%s%s" % (name, "DIFF" if bad else "ok  ", worst, where, iterations,
                                                        "  tables differ: " + ",".join(missing) if missing else ""))
    if not a.keep and not a.work:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
