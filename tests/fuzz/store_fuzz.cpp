// Item stores from the fuzzer's bytes: each input is taken as a store file,
// its body length and checksum are put right (so that the reader behind the
// file check sees every change), and the Dru procedure restores it and runs
// the post-fit statements of every procedure's stores on it. The seeds are
// valid stores of a KTL, a Norva and a Tarnvel fit (scripts/fuzz writes
// them). Whatever the bytes, the step ends with its messages and a return
// code: never a crash, a sanitizer report, a hang or memory out of proportion
// to the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/program.h"
#include "qor_test.h"
#include "store/item_tree.h"

namespace {

// The store's directory, with a data set whose variables are those of the
// seeds' models, for SCORE.
std::string storeDirectory() {
  static std::string dir;
  if (!dir.empty()) return dir;
  char pattern[] = "/tmp/qor-fuzz-store-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return dir = "/tmp";
  dir = made;
  std::FILE* f = std::fopen((dir + "/d.csv").c_str(), "w");
  if (!f) return dir;
  std::fputs("wool,tension,breaks,herd,period,incidence,size\n", f);
  for (int i = 0; i < 12; i++)
    std::fprintf(f, "%s,%s,%d,%d,%d,%d,%d\n", i % 2 ? "A" : "B", i % 3 == 0 ? "L" : i % 3 == 1 ? "M" : "H", 20 + i,
                 i % 4 + 1, i % 4 + 1, i % 5, 10 + i);
  std::fclose(f);
  return dir;
}

const char kStatements[] =
    "  show all;\n"
    "  show program;\n"
    "  test wool tension wool*tension period / htype=1,2,3;\n"
    "  lsmeans tension period / diff cl;\n"
    "  slice wool*tension / sliceby=wool;\n"
    "  lsmestimate tension 'a' 1 -1 0;\n"
    "  estimate 'b' intercept 1 / cl;\n"
    "  score data=fz.d out=fzscore predicted lclm uclm lcl ucl stderr;\n"
    "  effectplot fit / clm;\n"
    "  code;\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::host::Session& session = qortest::session();
  const std::string dir = storeDirectory();
  std::vector<uint8_t> image(data, data + size);
  qor::host::sealItemStore(&image);
  std::FILE* f = std::fopen((dir + "/fz.qis").c_str(), "wb");
  if (!f) return 0;
  const bool written = image.empty() || std::fwrite(image.data(), 1, image.size(), f) == image.size();
  std::fclose(f);
  if (!written) return 0;
  const std::string program =
      "libname fz '" + dir + "';\nproc dru restore=fz.fz;\n" + kStatements + "run;\n";
  qor::host::runProgram(session, program, "fuzz_store.qor");
  session.clearLog();
  return 0;
}
