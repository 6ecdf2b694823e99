// Posterior summaries of every column of a CSV file of draws, one request per
// column as the post-fit statements make it, printed as JSON. An empty cell is
// a missing draw. Messages go to stderr; a file that cannot be read, a cell
// that is not a number or a Gelman-Rubin column with missing draws end the
// run with status 2.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/status.h"

namespace {

using nlohmann::json;

// Defaults hold for any option not given. alpha sets both the equal-tail and the HPD interval in
// Summarize; the Gelman-Rubin request uses its own fixed level.
struct Options {
  std::string file;
  double alpha = 0.05;
  std::vector<double> percentiles{0.25, 0.5, 0.75};
  int32_t definition = 5;
  bool diagnostics = false;
  std::vector<std::string> gelman;
};

// JSON has no NaN, so a missing value becomes an explicit null.
json Number(double v) { return std::isnan(v) ? json(nullptr) : json(v); }

// v must hold 2 * count values, with pair i at 2i and 2i + 1: a count of 2 reads v[0] to v[3] and
// gives [[v0, v1], [v2, v3]].
json Pairs(const double* v, int32_t count) {
  json a = json::array();
  for (int32_t i = 0; i < count; i++) a.push_back(json::array({Number(v[2 * i]), Number(v[2 * i + 1])}));
  return a;
}

json List(const double* v, int64_t count) {
  json a = json::array();
  for (int64_t i = 0; i < count; i++) a.push_back(Number(v[i]));
  return a;
}

// Appends to *out without clearing it, so a repeated --gelman adds columns. Inner empty items are
// kept but a trailing one is not: "a,,b" gives three items, "a," gives one.
bool ParseList(const std::string& text, std::vector<std::string>* out) {
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out->push_back(item);
  return !out->empty();
}

// Accepts text only if strtod consumes all of it, so "1.5x" fails. *v may be overwritten even when
// the result is false. The text "nan" parses, and such a cell then counts as missing.
bool ParseNumber(const std::string& text, double* v) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  *v = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && errno == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qor_mcmc_summary FILE.csv [--alpha A] [--percentiles P,...] [--definition D] "
               "[--diagnostics] [--gelman C1,C2,...]\n");
  return 2;
}

// columns[j] holds the draws of names[j]. ReadTable adds one value to each column per data row, so
// all columns have equal length.
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;
};

bool ReadTable(const std::string& path, Table* t) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "ERROR: The file %s cannot be read.\n", path.c_str());
    return false;
  }
  std::string line;
  int64_t row = 0;
  while (std::getline(in, line)) {
    // Files with CRLF line ends leave a carriage return, which would otherwise spoil the last name
    // or number.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) {
      // Quotes are stripped after the split at commas, so a comma inside quotes still separates
      // cells.
      if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
      cells.push_back(c);
    }
    // getline yields no item after a final comma: "1,2," gives two cells, and this adds the empty
    // third one.
    if (!line.empty() && line.back() == ',') cells.push_back("");
    // After the increment, row is the 1-based number of the line just read. Blank lines count too,
    // so messages match the line in the file.
    if (row++ == 0) {
      t->names = cells;
      t->columns.resize(cells.size());
      continue;
    }
    // A blank line is no draw at all, not a missing one, even when the file has a single column.
    if (line.empty()) continue;
    if (cells.size() != t->names.size()) {
      std::fprintf(stderr, "ERROR: Line %lld of %s has %zu cells; the header has %zu.\n", (long long)row,
                   path.c_str(), cells.size(), t->names.size());
      return false;
    }
    for (size_t j = 0; j < cells.size(); j++) {
      double v = qorMissing();
      // An empty cell skips the parse and keeps the missing value set above.
      if (!cells[j].empty() && !ParseNumber(cells[j], &v)) {
        std::fprintf(stderr, "ERROR: The cell '%s' of column %s on line %lld is not a number.\n",
                     cells[j].c_str(), t->names[j].c_str(), (long long)row);
        return false;
      }
      t->columns[j].push_back(v);
    }
  }
  // The names test comes first because columns[0] exists only if the header had a cell.
  if (t->names.empty() || t->columns[0].empty()) {
    std::fprintf(stderr, "ERROR: The file %s holds no draws.\n", path.c_str());
    return false;
  }
  return true;
}

// Works in three steps: zmcmssc builds the request, zmcmsum computes into it, and zmcmfre releases
// it once the results have been copied to JSON. Both return paths release r.
json Summarize(const Options& o, const std::string& name, const std::vector<double>& draws) {
  McmcSummary* r = nullptr;
  std::vector<double> perc = o.percentiles;
  double eqt = o.alpha, hpd = o.alpha;
  const double nan = qorMissing();
  // One flag requests the diagnostics in the call below; the same option guards the reads of their
  // result blocks further down.
  const int32_t d = o.diagnostics ? 1 : 0;
  int32_t rc = zmcmssc(&r, draws.data(), (int64_t)draws.size(), 1, d, d, nan, nan, nan, nan, nan, nan, nan, nan,
                       0, nullptr, 0, 1, perc.data(), (int32_t)perc.size(), &eqt, 1, o.definition, 1, &hpd, 1, d,
                       0, d, d, d, nan, nan, 0);
  json c;
  if (rc != 0) {
    c["status"] = rc;
    zmcmfre(r);
    return c;
  }
  // The text has no terminating zero, so its length is passed separately. r->label points into
  // this local buffer, which outlives the zmcmfre call.
  std::vector<char> label(name.begin(), name.end());
  r->label->text = label.data();
  r->label->length = (int32_t)label.size();
  rc = zmcmsum(r);
  // A nonzero status does not stop the output here; the fields below are still written, so readers
  // should look at status first.
  c["status"] = rc;
  c["draws_used"] = r->drawsUsed;
  c["dropped"] = r->drawsGiven - r->drawsUsed;
  c["mean"] = Number(r->stats->mean);
  c["variance"] = Number(r->stats->variance);
  c["stddev"] = Number(r->stats->stddev);
  const McmcPercentiles* p = r->percentiles;
  c["percentile_probabilities"] = List(p->percentiles, p->percentileCount);
  c["percentiles"] = List(p->results, p->percentileCount);
  c["eqtail_levels"] = List(p->levels, p->levelCount);
  c["eqtail"] = Pairs(p->limits, p->levelCount);
  c["hpd_levels"] = List(r->hpd->levels, r->hpd->levelCount);
  c["hpd"] = Pairs(r->hpd->limits, r->hpd->levelCount);
  if (o.diagnostics) {
    const McmcAutocorr* a = r->autocorr;
    json lags = json::array(), se = json::array();
    for (int32_t i = 0; i < a->lagCount; i++) {
      lags.push_back(a->lags[i]);
      // stderrs is indexed by the lag itself, not by i. With maxLag 10, lag 5 reads stderrs[5] and
      // lag 50 gives null.
      se.push_back(a->lags[i] <= a->maxLag ? Number(a->stderrs[a->lags[i]]) : json(nullptr));
    }
    c["acf"] = {{"lags", lags}, {"values", List(a->results, a->lagCount)}, {"bartlett_se", se}};
    const McmcEss* e = r->ess;
    c["ess"] = {{"ess", Number(e->ess)},
                {"autocorrelation_time", Number(e->time)},
                {"efficiency", Number(e->efficiency)},
                {"meets_minimum", e->meetsMinimum}};
    const McmcMcse* m = r->mcse;
    c["mcse"] = {{"mcse", Number(m->mcse)}, {"stddev", Number(m->stddev)}, {"ratio", Number(m->ratio)}};
    const McmcGeweke* g = r->geweke;
    // In these brace lists, pairs that start with a string form an object, while the two window
    // bounds, being numbers, form an array.
    c["geweke"] = {{"z", Number(g->z)},
                   {"pvalue", Number(g->pvalue)},
                   {"pass", g->pass},
                   {"window_starts", {g->windowStarts[0], g->windowStarts[1]}},
                   {"window_ends", {g->windowEnds[0], g->windowEnds[1]}},
                   {"window_means", List(g->windowMeans, 2)},
                   {"mean_variances", List(g->meanVariances, 2)}};
    const McmcHeidel* h = r->heidel;
    c["heidel"] = {{"stationarity", h->stationarity},
                   {"discarded", Number(h->discarded)},
                   {"statistic", Number(h->statistic)},
                   {"probability", Number(h->probability)},
                   {"pvalue", Number(h->pvalue)},
                   {"halfwidth_result", h->halfwidthResult},
                   {"relative_halfwidth", Number(h->relativeHalfwidth)},
                   {"halfwidth", Number(h->halfwidth)},
                   {"mean", Number(h->mean)}};
    const McmcRaftery* f = r->raftery;
    c["raftery"] = {{"status", Number(f->status)},
                    {"burnin", Number(f->burnin)},
                    {"total", Number(f->total)},
                    {"nmin", Number(f->nmin)},
                    {"dependence", Number(f->dependence)},
                    {"enough_draws", f->enoughDraws}};
  }
  zmcmfre(r);
  return c;
}

// The Gelman-Rubin diagnostic over the named columns; false after a message.
bool Gelman(const Options& o, const Table& t, json* out) {
  // One entry per chain, in the order of the names given. Draws 1, 2, 3 add a sum of 6 and a sum
  // of squares of 14.
  std::vector<double> sums, squares;
  std::string key;
  int64_t n = 0;
  for (const std::string& name : o.gelman) {
    size_t j = 0;
    while (j < t.names.size() && t.names[j] != name) j++;
    if (j == t.names.size()) {
      std::fprintf(stderr, "ERROR: The Gelman-Rubin column %s is not in the file.\n", name.c_str());
      return false;
    }
    double s = 0, q = 0;
    for (double v : t.columns[j]) {
      // A single NaN would turn both sums into NaN, so the column is refused instead.
      if (std::isnan(v)) {
        std::fprintf(stderr, "ERROR: The Gelman-Rubin column %s has missing draws.\n", name.c_str());
        return false;
      }
      s += v;
      q += v * v;
    }
    sums.push_back(s);
    squares.push_back(q);
    // The last column's length serves for all chains, which holds because ReadTable keeps the
    // columns equally long.
    n = (int64_t)t.columns[j].size();
  }
  // Only the first and last names form the key: "a,b,c" gives "a_c", and a single "a" gives "a_a".
  // The list must not be empty, which main checks before the call.
  key = o.gelman.front() + "_" + o.gelman.back();
  const double nan = qorMissing();
  McmcSummary* r = nullptr;
  // No draws are passed, only their count n; the chains enter through the sums set below.
  int32_t rc = zmcmssc(&r, nullptr, n, 0, 0, 0, nan, nan, nan, nan, nan, nan, nan, nan, 0, nullptr, 0, 0, nullptr,
                       0, nullptr, 0, 5, 0, nullptr, 0, 0, 0, 0, 0, 0, nan, nan, 1);
  json g;
  if (rc == 0) {
    McmcGelman* b = r->gelman;
    b->drawsPerChain = n;
    b->chainCount = (int64_t)sums.size();
    // The request points at the local vectors, and after zmcmsum the same arrays are written out
    // as chain means and variances. This relies on the call replacing the sums in place.
    b->sums = sums.data();
    b->sumsOfSquares = squares.data();
    b->alpha = 0.05;
    for (int64_t i = 0; i < n; i++) r->draws[i] = 0;
    rc = zmcmsum(r);
    g = {{"status", rc},
         {"draws_per_chain", n},
         {"chains", b->chainCount},
         {"chain_means", List(sums.data(), b->chainCount)},
         {"chain_variances", List(squares.data(), b->chainCount)},
         {"factor", Number(b->factor)},
         {"corrected", Number(b->corrected)},
         {"upper", Number(b->upper)}};
  } else {
    g = {{"status", rc}};
  }
  zmcmfre(r);
  (*out)[key] = g;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches no branch below, since its "--" also
    // bars it as a file name, and ends in Usage.
    const bool more = i + 1 < argc;
    if (a == "--alpha" && more) {
      if (!ParseNumber(argv[++i], &o.alpha)) return Usage();
    } else if (a == "--percentiles" && more) {
      std::vector<std::string> items;
      ParseList(argv[++i], &items);
      // Given values replace the default quartiles rather than adding to them.
      o.percentiles.clear();
      for (const auto& s : items) {
        double v;
        if (!ParseNumber(s, &v)) return Usage();
        o.percentiles.push_back(v);
      }
      if (o.percentiles.empty()) return Usage();
    } else if (a == "--definition" && more) {
      double v;
      if (!ParseNumber(argv[++i], &v)) return Usage();
      o.definition = (int32_t)v;
    } else if (a == "--diagnostics") {
      o.diagnostics = true;
    } else if (a == "--gelman" && more) {
      if (!ParseList(argv[++i], &o.gelman)) return Usage();
    } else if (o.file.empty() && a.rfind("--", 0) != 0) {
      o.file = a;
    } else {
      return Usage();
    }
  }
  if (o.file.empty()) return Usage();
  Table t;
  if (!ReadTable(o.file, &t)) return 2;

  qor::host::SessionOptions so;
  so.moduleDir = "";
  qor::host::Session session(so);
  // Log and listing go to stderr so that stdout carries nothing but the JSON.
  session.setLogStream(stderr);
  session.setListingStream(stderr);
  json out;
  out["columns"] = json::object();
  bool ok = true;
  // The returned code decides the exit status at the end: 0 gives 0, 999 gives 1 and 1000 gives 2.
  const int64_t rc = session.runStep("MCMCSUM", [&] {
    // Results are keyed by column name, so of two columns with the same name the later one
    // remains.
    for (size_t j = 0; j < t.names.size(); j++) out["columns"][t.names[j]] = Summarize(o, t.names[j], t.columns[j]);
    if (!o.gelman.empty()) {
      json g = json::object();
      ok = Gelman(o, t, &g);
      out["gelman"] = g;
    }
  });
  // A refused Gelman-Rubin request suppresses the whole JSON output, including the column
  // summaries already made.
  if (!ok) return 2;
  std::printf("%s\n", out.dump(1).c_str());
  // As qor's own exit status: 1 when the step logged a warning, 2 for an error.
  return rc == 0 ? 0 : rc < 1000 ? 1 : 2;
}
