// Helpers of the LSMEANS tests: the tables of one effect, rows found by
// their level labels, and the differences held against lsm_diffs.csv.
#pragma once
#include <string>
#include <vector>

#include "means_support.h"

namespace lsmtest {

// The nth table named name inside the group of the effect.
const qor::host::OutputTable* effectTable(const std::string& name, const std::string& effect, int nth = 0);
// The row whose classification columns (prefix + variable) joined by blanks
// give label; -1 if none.
int rowOfLevel(const qor::host::OutputTable* t, const std::vector<std::string>& vars, const std::string& prefix,
               const std::string& label);
// The text of a catalog message of our catalog files.
std::string catalogNote(int catalog, int number);
// Every row of LSMeanDiffCL (and its adjusted p-value from the Diff matrix
// or the LS-means table) against the reference rows of one family.
void checkDiffs(const std::vector<meanstest::Row>& want, const std::string& effect,
                const std::vector<std::string>& vars, const std::string& family, double pTolerance,
                double limitTolerance, const std::string& context);
bool nearP(double got, double want, double tol);

}  // namespace lsmtest
