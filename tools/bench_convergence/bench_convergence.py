#!/usr/bin/env python3
"""Iterations and wall time of the Norva fits that the convergence work is
judged on, each run through qor with its default convergence options.

Usage: tools/bench_convergence/bench_convergence.py [--qor build/bin/qor]
       [--data DIR] [--big DIR] [--repeat 3] [--cases name,...]

--data holds the public data sets (sleepstudy.csv, orthodont.csv, ...);
--big holds chem97.csv, insteval.csv and exam.csv, whose cases are skipped
when the file is missing. Prints one row per case: iterations (rows of
IterHistory), of them the closing Newton steps (the iterations after the
first whose Criterion met the default 1e-8), the ConvergenceStatus Status,
-2 (res) log L, the best wall time in seconds and the exit status. With
--closing-time the fit is also run with MAXITER= at the first iteration that
met the criterion, and the difference of the wall times is the closing steps'.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# name: (data set, in --big?, statements after "proc norva data=X ...;")
CASES = {
    "sleepstudy_vc": ("sleepstudy", False, "class Subject; model Reaction = Days / solution; "
                      "random intercept Days / subject=Subject;"),
    "sleepstudy_un": ("sleepstudy", False, "class Subject; model Reaction = Days / solution; "
                      "random intercept Days / subject=Subject type=un;"),
    "sleepstudy_u_un": ("sleepstudy_u", False, "class Subject; model Reaction = Days / solution; "
                        "random intercept Days / subject=Subject type=un;"),
    "machines": ("machines", False, "class Worker Machine; model score = Machine / solution; "
                 "random Worker Worker*Machine;"),
    "machines_unbalanced": ("machines_unbalanced", False, "class Worker Machine; model score = Machine / solution; "
                            "random Worker Worker*Machine;"),
    "oats": ("oats", False, "class Block Variety nitro; model yield = Variety nitro Variety*nitro / solution; "
             "random Block Block*Variety;"),
    "orthodont_cs": ("orthodont", False, "class Subject Sex; model distance = age Sex age*Sex / solution; "
                     "repeated / subject=Subject type=cs;"),
    "orthodont_ar1": ("orthodont", False, "class Subject Sex; model distance = age Sex age*Sex / solution; "
                      "repeated / subject=Subject type=ar(1);"),
    "orthodont_un_ri": ("orthodont", False, "class Subject Sex; model distance = age Sex age*Sex / solution; "
                        "random intercept age / subject=Subject type=un;"),
    "bodyweight_ar1": ("bodyweight_tc", False, "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; "
                       "repeated Tc / subject=Rat type=ar(1);"),
    "bodyweight_cs": ("bodyweight_tc", False, "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; "
                      "repeated Tc / subject=Rat type=cs;"),
    "bodyweight_csh": ("bodyweight_tc", False, "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; "
                       "repeated Tc / subject=Rat type=csh;"),
    "bodyweight_arh1": ("bodyweight_tc", False, "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; "
                        "repeated Tc / subject=Rat type=arh(1);"),
    "bodyweight_diet_csh": ("bodyweight_tc", False, "class Rat Diet Tc; model weight = Diet / solution; "
                            "repeated Tc / subject=Rat type=csh;"),
    "bodyweight_diet_arh1": ("bodyweight_tc", False, "class Rat Diet Tc; model weight = Diet / solution; "
                             "repeated Tc / subject=Rat type=arh(1);"),
    "bodyweight_ri_ar1": ("bodyweight_tc", False, "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; "
                          "random intercept / subject=Rat; repeated Tc / subject=Rat type=ar(1);"),
    "spatial_exp": ("spatial100", False, "model z = x / solution; repeated / subject=intercept type=sp(exp)(x y);"),
    "exam_un_ml": ("exam", True, "class school; model normexam = standLRT / solution; "
                   "random intercept standLRT / subject=school type=un;", "method=ml"),
    "chem97": ("chem97", True, "class school lea; model score = gcsecnt / solution; random school lea;"),
    "insteval": ("insteval", True, "class s d dept service; model y = service / solution; random s d dept;"),
}


def run(qor, data_dir, name, case, work, extra=""):
    data, _, statements = case[:3]
    options = ((" " + case[3]) if len(case) > 3 else "") + extra
    prog = os.path.join(work, name + ".qor")
    with open(prog, "w") as f:
        f.write("proc norva data=%s%s;\n  %s\nrun;\n" % (data, options, statements))
    out = os.path.join(work, name + ".json")
    start = time.perf_counter()
    p = subprocess.run([qor, prog, "--data", data_dir, "--json", out, "--listing", os.devnull,
                        "--log", os.path.join(work, name + ".log")], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    iters, status, m2, met = None, None, None, None
    try:
        doc = json.load(open(out))
    except (OSError, ValueError):
        return wall, p.returncode, iters, status, m2, met
    tables = []

    def walk(node):
        if isinstance(node, dict):
            if "name" in node and "rows" in node and "columns" in node:
                tables.append(node)
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)
    walk(doc)
    for t in tables:
        cols = [c.get("name") if isinstance(c, dict) else c for c in t["columns"]]
        if t["name"] == "IterHistory":
            rows = t["rows"]
            iters = len(rows) - 1  # the row of iteration 0
            crit = cols.index("Criterion")
            for r in rows[1:]:
                v = r[crit]
                if isinstance(v, (int, float)) and v < 1e-8:
                    met = int(r[cols.index("Iteration")])
                    break
            for key in ("M2ResLogLike", "M2LogLike"):
                if key in cols and rows:
                    r = rows[-1]
                    m2 = r[cols.index(key)] if isinstance(r, list) else r.get(key)
        if t["name"] == "ConvergenceStatus" and t["rows"]:
            r = t["rows"][0]
            status = r[cols.index("Status")] if isinstance(r, list) else r.get("Status")
    return wall, p.returncode, iters, status, m2, met


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qor", default=os.path.join(ROOT, "build", "bin", "qor"))
    ap.add_argument("--data", default=os.path.join(os.path.dirname(ROOT), "..", "shared", "data"))
    ap.add_argument("--big", default="/work/data")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cases", default="")
    ap.add_argument("--closing-time", action="store_true")
    a = ap.parse_args()
    names = [n for n in (a.cases.split(",") if a.cases else CASES)]
    work = tempfile.mkdtemp(prefix="bench_convergence_")
    print("%-22s %5s %7s %6s %18s %9s %4s %9s" % ("case", "iter", "closing", "status", "-2 log L", "wall s", "exit",
                                                "closing s"))
    for n in names:
        case = CASES[n]
        d = a.big if case[1] else a.data
        if not os.path.exists(os.path.join(d, case[0] + ".csv")):
            print("%-22s skipped (no %s.csv)" % (n, case[0]))
            continue
        best = None
        for _ in range(a.repeat):
            r = run(a.qor, d, n, case, work)
            if best is None or r[0] < best[0]:
                best = r
        wall, rc, iters, status, m2, met = best
        closing = iters - met if iters is not None and met is not None else None
        closing_s = "-"
        if a.closing_time and closing:
            short = min(run(a.qor, d, n, case, work, " maxiter=%d" % met)[0] for _ in range(a.repeat))
            closing_s = "%.3f" % (wall - short)
        print("%-22s %5s %7s %6s %18s %9.3f %4d %9s" % (n, iters, closing, status,
                                                        "%.10f" % m2 if m2 is not None else "-", wall, rc, closing_s))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
