// Reads a generated CSV of rows x 20 columns (18 numeric, 2 character) and
// reports rows per second.  bench_csv [rows] [file] [threads|lines] [check]
// An existing file is read as it is; a generated temporary file is removed.
// threads (default 1) is the chunked reader's; "lines" times the line reader.
// "check" reads the file with the line reader too and says whether the tables
// are the same to the bit.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "data/csv_line_reader.h"
#include "data/csv_reader.h"
#include "qor/status.h"

// Gets a CSV file ready, times one of two readers over it and prints the rates, then compares the
// resulting table with the line reader's if asked. The file's size in bytes, taken while writing
// or by seeking to the end, serves both the MB/s figure and the buffers for the line reader. The
// exit code is 0 only if the read succeeded, a requested comparison found no difference and a
// generated file gave back the requested number of rows.
int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string path = argc > 2 ? argv[2] : "/tmp/qor_bench_csv_" + std::to_string(getpid()) + ".csv";
  const int numeric = 18, character = 2;

  long bytes = 0;
  // A named file that can be read is used as it stands, and the rows argument then has no effect.
  bool generate = argc <= 2 || access(path.c_str(), R_OK) != 0;
  if (generate) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return 1;
  }
  std::string line;
  for (int c = 0; c < numeric + character; c++) line += (c ? ",v" : "v") + std::to_string(c);
  line += "\n";
  // The fixed seed gives the same values in each run, so times can be compared between runs.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal(0, 100);
  for (long r = 0; r < rows; r++) {
    for (int c = 0; c < numeric; c++) {
      char buf[32];
      // Columns 0, 3, 6 and so on to 15 hold whole numbers from 0 to 999, the other twelve normal
      // values written with many digits, so short and long numbers are both parsed.
      double v = c % 3 == 0 ? (double)(rng() % 1000) : normal(rng);
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      if (c) line.push_back(',');
      if (rng() % 100 == 0)
        line.push_back('.');  // some missing values
      else
        line.append(buf, res.ptr);
    }
    // The second text holds a comma inside quotes, so a reader that split at each comma would find
    // too many fields.
    line += ",level" + std::to_string(rng() % 50) + ",\"text, with comma " + std::to_string(r % 997) + "\"\n";
    if (line.size() > (1 << 20)) {
      std::fwrite(line.data(), 1, line.size(), f);
      line.clear();
    }
  }
  std::fwrite(line.data(), 1, line.size(), f);
  bytes = std::ftell(f);
  std::fclose(f);
  } else {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    bytes = std::ftell(f);
    std::fclose(f);
  }

  auto t0 = std::chrono::steady_clock::now();
  qor::host::Table table;
  qor::host::CsvError error;
  bool ok;
  if (argc > 3 && std::string(argv[3]) == "lines") {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string text((size_t)bytes, '\0');
    ok = f && std::fread(&text[0], 1, text.size(), f) == text.size();
    if (f) std::fclose(f);
    // The clock starts again once the text is in memory: this branch times parsing alone, while
    // the chunked reader's time includes reading the file.
    t0 = std::chrono::steady_clock::now();
    ok = ok && qor::host::readCsvTextByLines(text.data(), text.size(), path, &table, &error, nullptr);
  } else {
    qor::host::CsvReadOptions options;
    options.threads = argc > 3 ? std::atoi(argv[3]) : 1;
    ok = qor::host::readCsvFile(path, &table, &error, nullptr, &options);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Only the temporary file goes. A file generated under a given name stays, and the check below
  // can open it again because it needs more arguments than this.
  if (argc <= 2) unlink(path.c_str());
  if (!ok) {
    std::fprintf(stderr, "read failed: %s\n", error.text.c_str());
    return 1;
  }
  std::printf("rows %lld, columns %zu, %.1f MB in %.3f s: %.0f rows/s, %.1f MB/s\n",
              (long long)table.rows, table.columns.size(), bytes / 1e6, secs, table.rows / secs,
              bytes / 1e6 / secs);
  if (argc > 4 && std::string(argv[4]) == "check") {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string text((size_t)bytes, '\0');
    bool read = f && std::fread(&text[0], 1, text.size(), f) == text.size();
    if (f) std::fclose(f);
    qor::host::Table ref;
    bool same = read && qor::host::readCsvTextByLines(text.data(), text.size(), path, &ref, &error, nullptr) &&
                ref.rows == table.rows && ref.columns.size() == table.columns.size();
    for (size_t k = 0; same && k < ref.columns.size(); k++) {
      const qor::host::Column& a = ref.columns[k];
      const qor::host::Column& b = table.columns[k];
      // Text is compared by arena, offsets and lengths, which asks for the same layout in memory
      // and not just equal strings.
      same = a.name == b.name && a.type == b.type && a.length == b.length && a.numbers.size() == b.numbers.size() &&
             a.arena == b.arena && a.textOffset == b.textOffset && a.textLength == b.textLength;
      // Comparing bits lets a NaN match an identical NaN and tells 0.0 from -0.0, neither of which
      // == would do.
      for (size_t r = 0; same && r < a.numbers.size(); r++)
        same = qorDoubleBits(a.numbers[r]) == qorDoubleBits(b.numbers[r]);
    }
    std::printf("the line reader's table: %s\n", same ? "the same to the bit" : "DIFFERENT");
    if (!same) return 1;
  }
  return !generate || table.rows == rows ? 0 : 1;
}
