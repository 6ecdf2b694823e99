// Opening the data sets a statement names (DATA=, OUT=, ...) and closing them
// at the end of the step. The handle returned is what the statement's slot holds
// and what the modules pass to the data-set services.
#pragma once
#include <string>
#include <vector>

#include "qor/dataset.h"

namespace qor::host {

// A data-set error as the caller should log it: catalog message number and
// the final text (without the "ERROR: " prefix).
struct DataSetError {
  int32_t catalog = 0;
  int32_t number = 0;
  std::string text;
};

// ref is the reference as written: a one-level name (pigs), a two-level name
// (lib.member) or a quoted physical name ('dir/pigs.csv' or "..."); options is
// the text of the data-set options as written, with or without the enclosing
// parentheses, or empty. Input: FIRSTOBS=n, OBS=n, WHERE=(clause) (the clause
// of data/where_clause.h). Output: LABEL='text', FORMATTED=YES|NO (numbers with a
// format written formatted instead of exactly).
// Input: the file is read completely; null with *error set when it cannot be.
QorDataSet* openInputDataSet(const std::string& ref, const std::string& options,
                             DataSetError* error);
// Output: the handle names the data set; nothing is written until the module
// opens it with xoopen, and the file appears only when it is closed.
QorDataSet* openOutputDataSet(const std::string& ref, const std::string& options,
                              DataSetError* error);
// The most recently closed output data set of the session (the default input
// when a procedure has no DATA=); null with *error set when there is none.
QorDataSet* openLastDataSet(DataSetError* error);

// The WHERE statement of a step on the step's input data set: the clause (as
// written) restricts the observations the step reads, after the data set's own
// options (WHERE= included: both must hold). The statement replaces an earlier
// one of the step (replaces: say so). Logs the clause in effect, or the error
// (the data set is then left as it was); 0 or the error's number.
int setWhereStatement(QorDataSet* input, const std::string& clause, bool replaces);

// The BY statement of a step: variables in order, each ascending or descending.
struct ByVariable {
  std::string name;
  bool descending = false;
};
// Attaches the BY statement to the step's input data set. 0 = ok; non-zero with
// *error set when a variable is absent.
int setByVariables(QorDataSet* input, const std::vector<ByVariable>& variables,
                   bool notSorted, DataSetError* error);

// Called by the step runner when a step ends: output data sets still open are
// closed (renamed into place) unless the step failed, in which case they are
// discarded and no file is left. Every handle of the step is released.
bool dataStepEnd(bool failed);

}  // namespace qor::host
