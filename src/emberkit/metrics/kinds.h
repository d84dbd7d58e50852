// The kinds of values that Spark compares without an implicit cast, shared by the
// metric functions and the fairness table.
#pragma once

#include "runtime/value.h"

namespace emberkit::metrics {

// Spark compares values of different kinds by casting one side, and what the cast
// gives depends on the ANSI mode: with it off "yes" == 1 is null and "1.5" == 1 is
// true, with it on "yes" == True is true. Rows chosen that way are the wrong rows,
// so such comparisons are refused before any job.
enum class Family { unchecked, numeric, string, boolean, datetime };

Family family_of(py::handle data_type);

// Whether values of the two Spark types compare without a cast of kind: same family,
// or either type left to Spark's own rules (null and nested types).
bool comparable(py::handle left_type, py::handle right_type);

}  // namespace emberkit::metrics
