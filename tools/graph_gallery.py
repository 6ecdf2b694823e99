#!/usr/bin/env python3
"""A gallery of every graph the procedures draw: runs each example and the
programs in tools/graph_gallery/ with --html, cuts every figure of the pages
into a page of its own, renders it to PNG with headless Chromium when it is
installed, and writes one index page of all figures. A look at the pictures,
not a test: it is not run by CI.

  tools/graph_gallery.py [--out DIR] [--qor build/bin/qor] [--only SUBSTRING] [--no-png]
"""
import argparse
import glob
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def programs():
    """(name, program, data directory) of every program of the gallery."""
    out = []
    examples = os.path.join(ROOT, "examples")
    for p in sorted(glob.glob(os.path.join(examples, "**", "*.qor"), recursive=True)):
        name = os.path.relpath(p, examples)[:-4].replace(os.sep, "_")
        out.append((name, p, os.path.join(examples, "data")))
    shared = os.path.join(os.path.dirname(ROOT), "shared", "data")
    for p in sorted(glob.glob(os.path.join(ROOT, "tools", "graph_gallery", "*.qor"))):
        out.append(("gallery_" + os.path.basename(p)[:-4], p, shared))
    return out


FIGURE = re.compile(r"<figure data-name=\"([^\"]*)\" data-template=\"([^\"]*)\">(.*?)</figure>", re.S)


def screenshot(chromium, page, png, width, height):
    profile = tempfile.mkdtemp(prefix="gallery-chromium-")
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--hide-scrollbars", "--user-data-dir=" + profile, "--screenshot=" + png,
            "--window-size=%d,%d" % (width, height), "file://" + page]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium refuses to run as root otherwise
    try:
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return os.path.exists(png)


def svg_size(svg):
    m = re.search(r"<svg[^>]*width=\"([0-9.]+)\"[^>]*height=\"([0-9.]+)\"", svg)
    return (int(float(m.group(1))) + 16, int(float(m.group(2))) + 16) if m else (1000, 800)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "gallery"))
    ap.add_argument("--qor", default=os.path.join(ROOT, "build", "bin", "qor"))
    ap.add_argument("--only", default="")
    ap.add_argument("--no-png", action="store_true", help="list the figures without rendering them")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    chromium = None if a.no_png else shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium and not a.no_png:
        print("chromium is not installed: the index shows the SVGs themselves", file=sys.stderr)
    rows, undrawn = [], []
    for name, program, data in programs():
        if a.only and a.only not in name:
            continue
        page = os.path.join(a.out, name + ".html")
        log = os.path.join(a.out, name + ".log")
        subprocess.run([a.qor, program, "--data", data, "--html", page, "--log", log,
                        "--listing", os.path.join(a.out, name + ".lst")], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if not os.path.exists(page):
            undrawn.append((name, "(no page)", "the run wrote no HTML"))
            continue
        text = open(page, encoding="utf-8").read()
        # A graph that could not be drawn is left out of the page; the log names it.
        if os.path.exists(log):
            for line in open(log, encoding="utf-8", errors="replace"):
                m = re.search(r"The graph (\S+) \(([^)]*)\) was not drawn: (.*)", line)
                if m:
                    undrawn.append((name, m.group(1), m.group(2) + ": " + m.group(3)))
        for k, (gname, template, body) in enumerate(FIGURE.findall(text)):
            svg = body[body.index("<svg"):body.rindex("</svg>") + 6]
            stem = "%s_%02d_%s" % (name, k, re.sub(r"[^A-Za-z0-9]+", "_", gname))
            single = os.path.join(a.out, stem + ".html")
            with open(single, "w", encoding="utf-8") as f:
                f.write("<!DOCTYPE html><html><body style=\"margin:8px;background:#fff\">" + svg + "</body></html>\n")
            png = stem + ".png"
            w, h = svg_size(svg)
            shown = chromium and screenshot(chromium, single, os.path.join(a.out, png), w, h)
            rows.append((name, gname, template, png if shown else None, svg))
        print("%-40s %d figures" % (name, len(FIGURE.findall(text))))
    with open(os.path.join(a.out, "index.html"), "w", encoding="utf-8") as f:
        f.write("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Graph gallery</title>"
                "<style>body{font-family:sans-serif} figure{display:inline-block;margin:12px;vertical-align:top}"
                "img{max-width:900px;border:1px solid #ccc}</style></head><body><h1>Graph gallery</h1>\n")
        if undrawn:
            f.write("<h2>Not drawn</h2><ul>\n")
            for name, gname, template in undrawn:
                f.write("<li>%s: %s (%s)</li>\n" % tuple(html.escape(x) for x in (name, gname, template)))
            f.write("</ul>\n")
        for name, gname, template, png, svg in rows:
            f.write("<figure><figcaption>%s: %s <small>%s</small></figcaption>" %
                    tuple(html.escape(x) for x in (name, gname, template)))
            f.write("<img src=\"%s\">" % png if png else svg)
            f.write("</figure>\n")
        f.write("</body></html>\n")
    print("%d figures, %d not drawn; index: %s" % (len(rows), len(undrawn), os.path.join(a.out, "index.html")))
    for name, gname, template in undrawn:
        print("  not drawn: %s %s (%s)" % (name, gname, template))


if __name__ == "__main__":
    main()
