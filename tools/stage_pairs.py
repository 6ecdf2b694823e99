#!/usr/bin/env python3
"""Include arrows between the stage folders of each module, and the pairs of
folders that include each other.

  tools/stage_pairs.py [-v] [MODULE...]     run from the project root

How it counts: every .cpp and .h under modules/<module>/<folder>/ is read; each
`#include "..."` line whose path names a folder of the same module (written
"folder/x.h" or "<module>/folder/x.h") other than the file's own is one
include. An arrow is a (from folder, to folder) couple with at least one
include; a pair is two folders with an arrow each way. Files directly under
modules/<module>/ (the entry point) are not in a stage folder and are not
counted. -v lists each pair with its include counts, fewest first on the
smaller side, so that the cheapest pairs to break come first."""
import collections
import os
import re
import sys

INC = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(root="modules"):
    """{module: Counter{(from folder, to folder): include lines}}."""
    texts = {}
    for d, _, fs in os.walk(root):
        for f in fs:
            if f.endswith((".cpp", ".h")):
                p = os.path.join(d, f)
                with open(p, errors="replace") as fh:
                    texts[os.path.relpath(p, root)] = fh.read()
    folders = collections.defaultdict(set)
    for p in texts:
        parts = p.split(os.sep)
        if len(parts) >= 3:
            folders[parts[0]].add(parts[1])
    arrows = collections.defaultdict(collections.Counter)
    for p, text in texts.items():
        parts = p.split(os.sep)
        if len(parts) < 3:
            continue
        mod, src = parts[0], parts[1]
        for inc in INC.findall(text):
            q = inc.split("/")
            if q[0] == mod:
                q = q[1:]
            if len(q) >= 2 and q[0] in folders[mod] and q[0] != src:
                arrows[mod][(src, q[0])] += 1
    return folders, arrows


def main(argv):
    verbose = "-v" in argv
    wanted = [a for a in argv if a != "-v"]
    folders, arrows = includes()
    for mod in sorted(folders):
        if wanted and mod not in wanted:
            continue
        e = arrows[mod]
        two_way = sorted((a, b) for (a, b) in e if a < b and (b, a) in e)
        print("%s: %d stage folders, %d arrows (%d includes), %d pairs include each other"
              % (mod, len(folders[mod]), len(e), sum(e.values()), len(two_way)))
        if verbose:
            two_way.sort(key=lambda p: (min(e[p], e[p[::-1]]), p))
            for a, b in two_way:
                print("  %s/%s: %d and %d includes" % (a, b, e[(a, b)], e[(b, a)]))


if __name__ == "__main__":
    main(sys.argv[1:])
