#!/usr/bin/env python3
"""Runs zsm_check on every case of the reference folder and compares the
values at the folder's tolerances. Usage: check_cases.py ZSM_CHECK REFDIR"""
import json, math, os, subprocess, sys, time

def rel_close(a, b, tol, scale=None):
    s = scale if scale is not None else max(1.0, abs(b))
    return abs(a - b) <= tol * s

def vec_close(a, b, tol):
    s = max(max((abs(v) for v in b), default=0.0), 1e-300)
    return len(a) == len(b) and all(abs(x - y) <= tol * s for x, y in zip(a, b))

def main():
    exe, ref = sys.argv[1], sys.argv[2]
    cases = json.load(open(os.path.join(ref, "sparse_cases.json")))
    bad = 0
    for name, e in cases.items():
        args = [exe, os.path.join(ref, name + ".csv"), os.path.join(ref, name + "_rhs.csv")]
        bfile = os.path.join(ref, name + "_B.csv")
        if os.path.exists(bfile):
            args.append(bfile)
        t0 = time.time()
        r = json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
        dt = time.time() - t0
        fails = []
        if r["status"] != e.get("status", 0): fails.append("status")
        if "posdef" in e and r["posdef"] != e["posdef"]: fails.append("posdef")
        if "rank" in e and r["rank"] != e["rank"]: fails.append("rank")
        if "perm" in e and r.get("perm") != e["perm"]: fails.append("perm")
        if "pivots" in e and r["pivots"] != e["pivots"]: fails.append("pivots")
        if "logdet" in e:
            if e["logdet"] is None:
                if r["logdet"] is not None: fails.append("logdet")
            elif r["logdet"] is None or not rel_close(r["logdet"], e["logdet"], 1e-11, max(abs(e["logdet"]), 1e-300) if e["logdet"] else 1.0):
                fails.append("logdet")
        if "logdet_without" in e:
            piv = r["pivots"] or ""
            dropped = [i for i, c in enumerate(piv) if c == "0"]
            lw = e["logdet_without"]
            key = str(dropped[0]) if dropped else None
            val = lw.get(key) if isinstance(lw, dict) else (lw[dropped[0]] if dropped else None)
            if len(dropped) != 1 or val is None or not rel_close(r["logdet"], val, 1e-11, abs(val)):
                fails.append("logdet_without")
        if "x" in e and (r["x"] is None or not vec_close(r["x"], e["x"], 1e-9)): fails.append("x")
        if "diag_inverse" in e and (r["diag_inverse"] is None or not vec_close(r["diag_inverse"], e["diag_inverse"], 1e-9)):
            fails.append("diag_inverse")
        if "quad" in e and (r["quad"] is None or not rel_close(r["quad"], e["quad"], 1e-9, max(abs(e["quad"]), 1.0))):
            fails.append("quad")
        if "trace_inv_B" in e and (r["trace_inv_B"] is None or not rel_close(r["trace_inv_B"], e["trace_inv_B"], 1e-9, max(abs(e["trace_inv_B"]), 1.0))):
            fails.append("trace_inv_B")
        if "residual_check" in e:
            # A x = b to 1e-10 relative, from the files.
            n = r["n"]; x = r["x"]; ax = [0.0] * n
            with open(args[1]) as f:
                next(f)
                for line in f:
                    i, j, v = line.split(","); i, j, v = int(i), int(j), float(v)
                    ax[i] += v * x[j]
                    if i != j: ax[j] += v * x[i]
            b = [float(l) for l in open(args[2]).read().split()[1:]]
            sb = max(abs(v) for v in b)
            if any(abs(p - q) > 1e-10 * sb for p, q in zip(ax, b)): fails.append("residual")
        if r["status"] == 0 and r["rank"] == r["n"] and "x" in e and (r["pcg_status"] != 0 or not vec_close(r["pcg_x"], r["x"], 1e-5)):
            fails.append("pcg")
        if dt > 20: fails.append("time")
        print("%-18s n=%-6d %6.2fs %s" % (name, r["n"], dt, "ok" if not fails else "FAIL " + ",".join(fails)))
        bad += bool(fails)
    return 1 if bad else 0

if __name__ == "__main__":
    sys.exit(main())
