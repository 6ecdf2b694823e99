#!/usr/bin/env python3
"""Runs the same TARNVEL programs with two builds of qor and compares every
table of their JSON documents: the numbers to a relative tolerance, the
texts exactly. The programs are those of examples/tarnvel, the "program"
entries of the TARNVEL reference files, and of each program whose random
effects have SUBJECT= effects a variant without them ("random intercept /
subject=a;" becomes "random a;"), which the fits of one subject take. With
--crossed, pseudo-likelihood fits of crossed random effects on generated
data (one block of the whole data) too. An iteration history is compared by
its length: its last changes and gradients are near 0, where a relative
difference says nothing.

Usage: tools/compare_runs/compare_runs.py --before DIR/bin/qor --after build/bin/qor
       [--tol 1e-9] [--work DIR] [--only SUBSTRING] [--crossed]

Exit status 0 when every document agrees, 1 otherwise. A tool for changes
that must leave results as they were, not a test: it never runs in CI.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SHARED = os.path.join(os.path.dirname(ROOT), "shared")
sys.path.insert(0, os.path.join(ROOT, "tools", "bench_glmm"))

# Crossed designs under pseudo-likelihood: the random-effect solutions and
# their prediction variances, the tests, LS-means and an estimate with a
# random-effect coefficient reach every after-fit path of the one block.
CROSSED = {
    "crossed.pl_penicillin": "proc tarnvel data=penicillin; class plate sample; model diameter = / solution; "
                             "random plate sample / solution; run;",
    "crossed.pl_pois": "proc tarnvel data=cpois; class a b; model y = / dist=poisson solution; "
                       "random a b / solution; run;",
    "crossed.pl_kr": "proc tarnvel data=cbin; class s i; model y = x / dist=poisson solution ddfm=kr; "
                     "random s i; run;",
    "crossed.pl_bin": "proc tarnvel data=cbin; class s i; model y(event='1') = x / dist=binary solution; "
                      "random s i / solution; estimate 'x at s1' intercept 1 x 0.5 | s 1; run;",
    "crossed.pl_bin_lsm": "proc tarnvel data=cbin; class s i; model y(event='1') = i / dist=binary; "
                          "random s; lsmeans i / diff; run;",
    "crossed.pl_bin_threads": "proc tarnvel data=cbin thread(nthreads=4); class s i; "
                              "model y(event='1') = x / dist=binary solution; random s i / solution; run;",
}

REFERENCE_FILES = ["tarnvel-fit/laplace.json", "tarnvel-fit/composite.json", "tarnvel-inference/fits.json",
                   "tarnvel-inference/covtest.json", "tarnvel-inference/inference.json", "tarnvel-output/tables.json"]


def reference_programs():
    """(name, program text) of every "program" entry of the reference files."""
    out = []

    def walk(x, path):
        if isinstance(x, dict):
            if isinstance(x.get("program"), str):
                out.append((path, x["program"]))
            for k, v in x.items():
                walk(v, path + "." + str(k))
        elif isinstance(x, list):
            for i, v in enumerate(x):
                walk(v, "%s[%d]" % (path, i))

    for f in REFERENCE_FILES:
        p = os.path.join(SHARED, "reference", f)
        if os.path.exists(p):
            with open(p) as h:
                walk(json.load(h), os.path.basename(f).replace(".json", ""))
    return out


SUBJECT_RANDOM = re.compile(r"random\s+intercept\s*/\s*subject\s*=\s*([A-Za-z_][\w()]*)\s*;", re.I)


def without_subjects(text):
    """The program with each "random intercept / subject=a;" as "random a;",
    or None when it has none (or other options on such a statement)."""
    if not SUBJECT_RANDOM.search(text):
        return None
    return SUBJECT_RANDOM.sub(lambda m: "random %s;" % m.group(1), text)


def programs(only, crossed):
    got = []
    for f in sorted(glob.glob(os.path.join(ROOT, "examples", "tarnvel", "*.qor"))):
        with open(f) as h:
            got.append(("example." + os.path.basename(f)[:-4], h.read()))
    got += reference_programs()
    flat = [(n + ".nosubject", without_subjects(t)) for n, t in got]
    got += [(n, t) for n, t in flat if t]
    if crossed:
        got += sorted(CROSSED.items())
    return [(n, t) for n, t in got if not only or only in n]


def run(qor, text, work, name, extra_data):
    d = os.path.join(work, re.sub(r"[^\w.-]", "_", name))
    os.makedirs(d, exist_ok=True)
    prog = os.path.join(d, "p.qor")
    with open(prog, "w") as h:
        h.write(text)
    doc = os.path.join(d, "out.json")
    if os.path.exists(doc):
        os.remove(doc)
    # One data directory serves a run: the crossed programs' holds their
    # generated data beside copies of the examples' data.
    dirs = [extra_data] if extra_data else [os.path.join(ROOT, "examples", "data"), os.path.join(SHARED, "data")]
    data = [a for p in dirs for a in ("--data", p)]
    r = subprocess.run([qor, prog, *data, "--out", d, "--listing", os.devnull, "--json", doc,
                        "--log", os.path.join(d, "log.txt"), "--no-graphics"], capture_output=True, timeout=600)
    try:
        with open(doc) as h:
            return r.returncode, json.load(h)
    except (OSError, ValueError):
        return r.returncode, None


def compare(a, b, tol, path, out):
    if isinstance(a, dict) and isinstance(b, dict) and a.get("name") == "IterHistory" == b.get("name"):
        if len(a.get("rows", [])) != len(b.get("rows", [])):
            out.append("%s: %d iterations before, %d after" % (path, len(a.get("rows", [])), len(b.get("rows", []))))
        return
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                out.append("%s.%s: only in %s" % (path, k, "before" if k in a else "after"))
            else:
                compare(a[k], b[k], tol, path + "." + k, out)
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            out.append("%s: %d items before, %d after" % (path, len(a), len(b)))
        for i, (x, y) in enumerate(zip(a, b)):
            compare(x, y, tol, "%s[%d]" % (path, i), out)
    elif isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        scale = max(abs(a), abs(b), 1e-300)
        if a != b and abs(a - b) / scale > tol and abs(a - b) > 1e-300:
            out.append("%s: %r before, %r after" % (path, a, b))
    elif a != b:
        out.append("%s: %r before, %r after" % (path, a, b))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=os.path.join(ROOT, "build", "bin", "qor"))
    ap.add_argument("--tol", type=float, default=1e-9)
    ap.add_argument("--work", default=None)
    ap.add_argument("--only", default="")
    ap.add_argument("--crossed", action="store_true")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="compare_runs_")
    extra = None
    if a.crossed:
        from bench_glmm import write_crossed_binary, write_crossed_poisson
        extra = os.path.join(work, "data")
        os.makedirs(extra, exist_ok=True)
        for f in glob.glob(os.path.join(ROOT, "examples", "data", "*.csv")):
            shutil.copy(f, extra)
        write_crossed_poisson(os.path.join(extra, "cpois.csv"), 3000, 31)
        write_crossed_binary(os.path.join(extra, "cbin.csv"), 2000, 60, 12, 32)
    bad = 0
    for name, text in programs(a.only, a.crossed):
        own = extra if name.startswith("crossed.") else None
        rb, before = run(a.before, text, os.path.join(work, "before"), name, own)
        ra, after = run(a.after, text, os.path.join(work, "after"), name, own)
        diffs = []
        if rb != ra:
            diffs.append("exit status %d before, %d after" % (rb, ra))
        if before is None or after is None:
            if (before is None) != (after is None):
                diffs.append("a document %s" % ("only after" if before is None else "only before"))
        else:
            compare(before.get("tables", before), after.get("tables", after), a.tol, "tables", diffs)
        ntab = len(before.get("tables", [])) if isinstance(before, dict) else 0
        print("%-60s %s (%d tables)" % (name, "same" if not diffs else "DIFFERS", ntab))
        for d in diffs[:10]:
            print("    " + d)
        bad += bool(diffs)
        sys.stdout.flush()
    print("%d of the programs differ" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
