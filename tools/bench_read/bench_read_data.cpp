// Writes the benchmark's CSV files (fixed seed):
//   bench_read_data wide <path> [rows]  y, x1-x50, f1 (10 levels), f2 (100 levels); 10^6 rows
//   bench_read_data long <path> [rows]  y, x1-x8, f1 (10 levels); 10^7 rows
// y depends on every x and on the factors, so that every fit has work to do.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "wide") != 0 && std::strcmp(argv[1], "long") != 0)) {
    std::fprintf(stderr, "usage: bench_read_data wide|long <path> [rows]\n");
    return 2;
  }
  bool wide = std::strcmp(argv[1], "wide") == 0;
  long rows = argc > 3 ? std::atol(argv[3]) : wide ? 1000000 : 10000000;
  int nx = wide ? 50 : 8;
  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f) {
    std::perror(argv[2]);
    return 1;
  }
  std::string out = "y";
  for (int j = 1; j <= nx; j++) out += ",x" + std::to_string(j);
  out += wide ? ",f1,f2\n" : ",f1\n";
  std::mt19937_64 rng(91);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> x((size_t)nx);
  char buf[32];
  auto put = [&](double v) {
    // Four decimals, as measured data are written.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    out.append(buf, r.ptr);
  };
  for (long i = 0; i < rows; i++) {
    double y = 0;
    for (int j = 0; j < nx; j++) {
      x[(size_t)j] = normal(rng);
      y += 0.1 * (j % 5 + 1) * x[(size_t)j];
    }
    long f1 = (long)(rng() % 10), f2 = (long)(rng() % 100);
    y += 0.3 * (double)f1 + (wide ? 0.01 * (double)f2 : 0) + normal(rng);
    put(y);
    for (int j = 0; j < nx; j++) {
      out.push_back(',');
      put(x[(size_t)j]);
    }
    out += "," + std::to_string(f1 + 1);
    if (wide) out += "," + std::to_string(f2 + 1);
    out.push_back('\n');
    if (out.size() > (1 << 22)) {
      std::fwrite(out.data(), 1, out.size(), f);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
