#!/usr/bin/env bash
# Data in at the disk's pace: times, on two generated files (fixed seed), the
# read alone, the Ktl fit, LS-means with Tukey's adjustment and MEANS / TUKEY,
# at 1 and 8 threads, and (when Rscript is on the machine) data.table's fread,
# lm with car::Anova, emmeans and TukeyHSD on the same files in the same run.
# Medians of 3 wall times. Not a test: run it by hand on a quiet machine.
#
#   tools/bench_read/bench_read.sh [DIR]   (DIR keeps the files, default /tmp/qor_bench_read)
#
# wide.csv: 10^6 rows of y, x1-x50, f1 (10 levels), f2 (100 levels), some 390 MB;
# long.csv: 10^7 rows of y, x1-x8, f1, some 690 MB. The steps other than the
# read run with --no-graphics: their figures are those of the listing alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-/tmp/qor_bench_read}"
build="${BUILD_DIR:-$root/build}"
mkdir -p "$dir"
BUILD_DIR="$build" QOR_BUILD_TARGET="qor qor_modules bench_read_data bench_csv" "$root/scripts/build" >&2
qor="$build/bin/qor"
[ -f "$dir/wide.csv" ] || "$build/bin/bench_read_data" wide "$dir/wide.csv"
[ -f "$dir/long.csv" ] || "$build/bin/bench_read_data" long "$dir/long.csv"

median3() { sort -g | sed -n 2p; }
mb() { echo "$(stat -c %s "$1") / 1000000" | bc -l; }

# The wall time of a qor program (median of 3); the program's text on stdin.
time_qor() {
  local prog="$dir/step.qor" t
  cat >"$prog"
  for i in 1 2 3; do
    local s e
    s=$(date +%s.%N)
    "$qor" "$prog" --data "$dir" --no-graphics >/dev/null 2>"$dir/step.log" || { cat "$dir/step.log" >&2; return 1; }
    e=$(date +%s.%N)
    echo "$e - $s" | bc -l
  done | median3
}

# The reader alone, in process (no step around it).
time_reader() {
  for i in 1 2 3; do "$build/bin/bench_csv" 0 "$1" "$2" | sed 's/.* in \([0-9.]*\) s.*/\1/'; done | median3
}

report() { printf '%-58s %8.2f s%s\n' "$1" "$2" "${3:-}"; }

for threads in 1 8; do
  echo "== qor at $threads thread(s)"
  for f in wide long; do
    t=$(time_reader "$dir/$f.csv" "$threads")
    report "read alone, $f.csv (the reader in process)" "$t" "$(printf ' = %.0f MB/s' "$(echo "$(mb "$dir/$f.csv") / $t" | bc -l)")"
    t=$(time_qor <<EOF
options cpucount=$threads;
proc ktl data=$f; model y = x1; run;
EOF
)
    report "read alone, $f.csv (a one-regressor Ktl step)" "$t"
  done
  t=$(time_qor <<EOF
options cpucount=$threads;
proc ktl data=wide; class f1 f2; model y = x1-x50 f1 f2 / ss1 ss3; performance cpucount=$threads; run;
EOF
)
  report "model y = x1-x50 f1 f2, Type I and III (wide)" "$t"
  t=$(time_qor <<EOF
options cpucount=$threads;
proc ktl data=long; class f1; model y = x1-x8 f1 / ss1 ss3; performance cpucount=$threads; run;
EOF
)
  report "model y = x1-x8 f1, Type I and III (long)" "$t"
  t=$(time_qor <<EOF
options cpucount=$threads;
proc ktl data=wide; class f2; model y = f2; lsmeans f2 / pdiff adjust=tukey; performance cpucount=$threads; run;
EOF
)
  report "LS-means of f2 (100 levels) with Tukey (wide)" "$t"
  t=$(time_qor <<EOF
options cpucount=$threads;
proc ktl data=wide; class f2; model y = f2; means f2 / tukey; performance cpucount=$threads; run;
EOF
)
  report "MEANS f2 / TUKEY (wide)" "$t"
done

if command -v Rscript >/dev/null 2>&1; then
  echo "== R (fread at 1 and 8 threads; lm, car::Anova, emmeans and TukeyHSD run on one thread, so once)"
  Rscript - "$dir" <<'EOF'
suppressMessages({library(data.table); library(car); library(emmeans)})
dir <- commandArgs(TRUE)[1]
options(contrasts = c("contr.sum", "contr.poly"))
med <- function(f) median(replicate(3, system.time(f())[["elapsed"]]))
say <- function(what, t, extra = "") cat(sprintf("%-58s %8.2f s%s\n", what, t, extra))
for (threads in c(1, 8)) {
  setDTthreads(threads)
  for (f in c("wide", "long")) {
    path <- file.path(dir, paste0(f, ".csv"))
    t <- med(function() fread(path))
    say(sprintf("fread, %s.csv, %d thread(s)", f, threads), t, sprintf(" = %.0f MB/s", file.size(path) / 1e6 / t))
  }
}
d <- fread(file.path(dir, "wide.csv")); d$f1 <- factor(d$f1); d$f2 <- factor(d$f2)
say("lm + anova + car::Anova(type 3), y ~ x1-x50 f1 f2 (wide)",
    med(function() { m <- lm(y ~ ., data = d); anova(m); Anova(m, type = 3) }))
say("emmeans of f2 with Tukey pairs (wide)",
    med(function() { m <- lm(y ~ f2, data = d); summary(pairs(emmeans(m, ~ f2), adjust = "tukey")) }))
say("aov + TukeyHSD of f2 (wide)", med(function() TukeyHSD(aov(y ~ f2, data = d))))
rm(d)
d <- fread(file.path(dir, "long.csv")); d$f1 <- factor(d$f1)
say("lm + anova + car::Anova(type 3), y ~ x1-x8 f1 (long)",
    med(function() { m <- lm(y ~ ., data = d); anova(m); Anova(m, type = 3) }))
EOF
else
  echo "(Rscript is not on this machine: R's figures left out)"
fi
