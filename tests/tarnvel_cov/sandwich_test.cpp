// The sandwich correction and the matrix diagnostics against the reference
// values of tarnvel-cov/mbn.json and matstats.json.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "covariance/tvl_matstats.h"
#include "state/tvl_requests.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

using nlohmann::json;

json reference(const std::string& name) {
  return json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-cov/" + name)));
}

// Packs the lower triangle row by row, so element (i, j) with j <= i lands at i(i+1)/2 + j: (2, 1)
// goes to 3 + 1 = 4, and an order of 4 gives 10 values. Whatever stands above the diagonal in the
// reference is ignored.
std::vector<double> packed(const json& full) {
  std::vector<double> p;
  for (size_t i = 0; i < full.size(); i++)
    for (size_t j = 0; j <= i; j++) p.push_back(full[i][j].get<double>());
  return p;
}

// A reference number, or null for the missing value.
void expectValue(const json& want, double got, double tol, const std::string& what) {
  // Null has to be caught first, because get<double>() throws on a JSON null.
  if (want.is_null()) {
    EXPECT_TRUE(qorIsMissing(got)) << what << " = " << got;
    return;
  }
  // The tolerance is relative above 1 and absolute below it: at tol 1e-12 a reference of 200
  // allows 2e-10, one of 0.001 still allows 1e-12.
  const double w = want.get<double>();
  EXPECT_NEAR(got, w, tol * std::max(1.0, std::fabs(w))) << what;
}

// Counts must match exactly. The floating-point fields go through expectValue, so a null in the
// reference demands a missing value here.
void expectStats(const json& want, const TvlMatStats& got, const std::string& name) {
  EXPECT_EQ(got.order, want["order"].get<int>()) << name;
  EXPECT_EQ(got.nonzeroEigen, want["nonzeroEigen"].get<int>()) << name;
  EXPECT_EQ(got.zeroEigen, want["zeroEigen"].get<int>()) << name;
  EXPECT_EQ(got.positiveEigen, want["positiveEigen"].get<int>()) << name;
  EXPECT_EQ(got.negativeEigen, want["negativeEigen"].get<int>()) << name;
  EXPECT_EQ(got.nonzeroElements, want["nonzeroElements"].get<int64_t>()) << name;
  const struct {
    const char* field;
    double value;
  } doubles[] = {{"maxEigen", got.maxEigen}, {"minEigen", got.minEigen},         {"logDet", got.logDet},
                 {"logPseudoDet", got.logPseudoDet}, {"det", got.det},         {"pseudoDet", got.pseudoDet},
                 {"trace", got.trace},       {"rowSumNorm", got.rowSumNorm},   {"frobenius", got.frobenius}};
  // The field string is both the JSON key and the failure label, so it must be spelled as in the
  // reference; want is const and a lookup does not add an absent key.
  for (const auto& d : doubles) expectValue(want[d.field], d.value, 1e-12, name + "." + d.field);
}

}  // namespace

// Every matrix of matstats.json alone (tvlmdig) and as B against the
// model-based spd matrix (tvlmsim), and the two comparisons.
TEST(TvlMatStats, ReferenceMatrices) {
  const json ref = reference("matstats.json");
  const double tol = ref["tolerance"].get<double>();
  qortest::runInStep([&] {
    for (const auto& [name, want] : ref["stats"].items()) {
      const std::vector<double> M = packed(ref["matrices"][name]);
      TvlMatStats st;
      EXPECT_EQ(tvlmdig(M.data(), nullptr, &st, 4, tol), 0) << name;
      expectStats(want, st, "tvlmdig " + name);
      // The same record for B in tvlmsim; a negative eigenvalue of B leaves
      // only the distance.
      std::vector<double> work(10);
      TvlMatStats sa, sb;
      const std::vector<double> A = packed(ref["matrices"]["spd"]);
      EXPECT_EQ(tvlmsim(A.data(), M.data(), 4, work.data(), &sa, &sb, tol), 0) << name;
      expectStats(want, sb, "tvlmsim B " + name);
      // A is the same spd matrix on every pass, so its record must come out the same whatever B
      // is, negative eigenvalues included.
      expectStats(ref["stats"]["spd"], sa, "tvlmsim A");
      if (want["negativeEigen"].get<int>() > 0) {
        EXPECT_TRUE(qorIsMissing(sb.cmpTrace));
        EXPECT_TRUE(qorIsMissing(sb.cmpConcordance));
        EXPECT_FALSE(qorIsMissing(sb.cmpDistance));
      }
    }
    for (const auto& [name, want] : ref["compare"].items()) {
      // The comparison holds matrix names, not elements; each is looked up under "matrices".
      const std::vector<double> A = packed(ref["matrices"][want["A"].get<std::string>()]);
      const std::vector<double> B = packed(ref["matrices"][want["B"].get<std::string>()]);
      TvlMatStats sa, sb;
      // The work array is null here, while the loop above passes ten doubles, so both forms of the
      // call are exercised.
      EXPECT_EQ(tvlmsim(A.data(), B.data(), 4, nullptr, &sa, &sb, tol), 0) << name;
      expectValue(want["cmpTrace"], sb.cmpTrace, 1e-12, name + ".cmpTrace");
      expectValue(want["cmpDistance"], sb.cmpDistance, 1e-12, name + ".cmpDistance");
      expectValue(want["cmpConcordance"], sb.cmpConcordance, 1e-12, name + ".cmpConcordance");
    }
  });
}

// A matrix whose decomposition fails (a missing element) marks the counts
// -1 in tvlmdig and returns 30 from tvlmsim with the comparisons missing.
TEST(TvlMatStats, FailedDecomposition) {
  qortest::runInStep([] {
    // Packed order 2: the missing value is the off-diagonal element, and the diagonal 1, 2 is
    // intact.
    const double bad[3] = {1, qorMissing(), 2}, good[3] = {2, 0.5, 1};
    TvlMatStats st;
    EXPECT_EQ(tvlmdig(bad, nullptr, &st, 2, 1e-10), 30);
    EXPECT_EQ(st.nonzeroEigen, -1);
    EXPECT_EQ(st.zeroEigen, -1);
    EXPECT_EQ(st.positiveEigen, -1);
    EXPECT_EQ(st.negativeEigen, -1);
    // The trace needs just the diagonal, so it survives the failed decomposition.
    EXPECT_EQ(st.trace, 1 + 2);
    EXPECT_TRUE(qorIsMissing(st.det));
    TvlMatStats sa, sb;
    EXPECT_EQ(tvlmsim(bad, good, 2, nullptr, &sa, &sb, 1e-10), 30);
    EXPECT_TRUE(qorIsMissing(sb.cmpTrace));
    EXPECT_TRUE(qorIsMissing(sb.cmpConcordance));
    // The good matrix has determinant 2 * 1 - 0.25 = 1.75 and trace 3, hence two positive
    // eigenvalues.
    EXPECT_EQ(sb.positiveEigen, 2);  // B's own statistics stand
  });
}

// Every case of mbn.json and the plain sandwich without a request, with
// k the rank of the fixed effects (pseudo-likelihood) or the order (Laplace).
TEST(TvlMbn, ReferenceCases) {
  const json ref = reference("mbn.json");
  const std::vector<double> A = packed(ref["A"]);
  qortest::runInStep([&] {
    TvlProcState s{};
    s.singular = 1.110223024625157e-12;
    s.method = TVL_METHOD_PL;
    s.rank = 4;
    std::vector<double> B = packed(ref["B"]);
    // The state was zero-initialised, so mbnSettings is still null and this call must come before
    // the loop sets it. The result replaces B in place.
    EXPECT_EQ(tvlmbn(&s, A.data(), B.data(), 4, nullptr, 50, 50), 0);
    const std::vector<double> plain = packed(ref["no_request"]);
    for (size_t i = 0; i < B.size(); i++) EXPECT_NEAR(B[i], plain[i], 1e-14) << "no_request " << i;

    for (const auto& [name, c] : ref["cases"].items()) {
      for (int32_t method : {TVL_METHOD_PL, TVL_METHOD_LAPLACE}) {
        TvlMbnRequest mbn{};
        mbn.deltaBound = c["deltaBound"].get<double>();
        mbn.phiFloor = c["phiFloor"].get<double>();
        mbn.sampleFactor = c["sampleFactor"].get<bool>() ? 1 : 0;
        s.mbnSettings = &mbn;
        s.method = method;
        // Both methods are held to the same result, so a Laplace path that used this rank of 1
        // would show up in cases where k matters.
        s.rank = method == TVL_METHOD_LAPLACE ? 1 : c["k"].get<int>();  // Laplace takes the order, 4
        // A fresh copy for each method, since the call overwrites it; a case may bring its own B
        // instead of the shared one.
        std::vector<double> b = packed(c.contains("B") ? c["B"] : ref["B"]);
        std::vector<double> work(16);
        // The method whose constant is zero gets no work array, the other gets 16 doubles, 4 x 4.
        // A failed ASSERT leaves the lambda and skips the remaining cases.
        ASSERT_EQ(tvlmbn(&s, A.data(), b.data(), 4, method ? work.data() : nullptr, c["nObs"].get<double>(),
                         c["nSub"].get<double>()),
                  0);
        const std::vector<double> want = packed(c["result"]);
        for (size_t i = 0; i < b.size(); i++) {
          const double scale = std::max(1.0, std::fabs(want[i]));
          EXPECT_NEAR(b[i], want[i], 1e-14 * scale) << name << " method " << method << " element " << i;
        }
      }
    }
    // The request was local to the loop body, so the pointer is cleared rather than left dangling.
    s.mbnSettings = nullptr;
  });
}
