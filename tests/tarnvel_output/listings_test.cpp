// The matrix listings as the print stream shows them, and the print
// destination after a bordered listing.
#include <cstdio>
#include <functional>
#include <string>

#include "tables/tvl_listings.h"
#include "qor/services.h"
#include "qor/sparse/zsm.h"
#include "qor_test.h"

namespace {

// The listing lines that body prints (the step starts on the listing).
std::string Listing(const std::function<void()>& body) {
  std::FILE* f = std::tmpfile();
  std::FILE* old = qortest::session().listingStream();
  qortest::session().setListingStream(f);
  qortest::runInStep([&] {
    xpselec(nullptr, -1);
    body();
  });
  qortest::session().setListingStream(old);
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

const std::string kRule = " -------------------------------------------------------------------- \n";

}  // namespace

TEST(TvlListings, NamedListings) {
  const double packed[3] = {1, 2, 3};  // rows (1, 2) and (2, 3)
  EXPECT_EQ(Listing([&] { tvlpsym("G", packed, 2); }),
            "G =\n        1.000000    2.000000 \n        2.000000    3.000000 \n");
  const double a[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Listing([&] { tvlprec("R", a, 2, 3); }),
            "R =\n        1.000000    2.000000    3.000000 \n        4.000000    5.000000    6.000000 \n");
  EXPECT_EQ(Listing([&] { tvlpvd("L'(b u)", a, 2); }), "L'(b u) =   1.000000    2.000000 \n");
  // Counts of zero print only the header.
  EXPECT_EQ(Listing([&] { tvlpsym("E", packed, 0); }), "E =\n     \n");
  EXPECT_EQ(Listing([&] { tvlprec("E", a, 2, 0); }), "E =\n     \n");
  EXPECT_EQ(Listing([&] { tvlpvd("v", a, 0); }), "v =\n");
}

TEST(TvlListings, BorderedListings) {
  const double a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(Listing([&] { tvlshsq("%-6g ", a, 2); }), kRule + " 1      2      \n 3      4      \n" + kRule);
  EXPECT_EQ(Listing([&] { tvlshnp("%-6g ", a, 3, 1); }), kRule + " 1      \n 2      \n 3      \n" + kRule);
  const std::string tri = kRule + " 1      \n 2      3      \n 4      5      6      \n" + kRule;
  EXPECT_EQ(Listing([&] { tvlshsym("%-6g ", a, 6); }), tri);
  EXPECT_EQ(Listing([&] { tvlshsym("%-6g ", a, 7); }), tri);
  EXPECT_EQ(Listing([&] { tvlshnp("%-6g ", a, 0, 3); }), kRule + kRule);
  EXPECT_EQ(Listing([&] { tvlshnp("%-6g ", a, 2, 0); }), kRule + kRule);
  // The packed dense listing of the sparse package is the same bordered form:
  // a 2 x 2 symmetric array prints a zero below the diagonal.
  const double s[3] = {1, 2, 3};
  EXPECT_EQ(Listing([&] { zsmprtdense(s, 2, 2, ZSM_SYMMETRIC, ZSM_BY_ROWS, "%-6g "); }),
            kRule + " 1      2      \n 0      3      \n" + kRule);
}

TEST(TvlListings, DestinationIsRestoredAfterABorderedListing) {
  // After the listing the destination is the one selector 0 chooses: a line
  // printed next goes there, not to the listing.
  const double a[1] = {5};
  for (int which = 0; which < 3; which++) {
    qortest::clearLog();
    const std::string text = Listing([&] {
      if (which == 0) tvlshsq("%-6g ", a, 1);
      if (which == 1) tvlshsym("%-6g ", a, 1);
      if (which == 2) zsmprtdense(a, 1, 1, ZSM_DIAGONAL, ZSM_BY_ROWS, nullptr);
      xps("after the listing%n");
    });
    EXPECT_EQ(text.find("after the listing"), std::string::npos) << which;
    bool found = false;
    for (const auto& e : qortest::logEntries()) found = found || e.text.find("after the listing") != std::string::npos;
    EXPECT_TRUE(found) << which;
  }
}
