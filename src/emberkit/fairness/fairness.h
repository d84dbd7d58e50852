// The private parts of emberkit.fairness: reading and checking the inputs (no Spark
// job), the one grouped aggregation of the confusion counts, and the table of rates
// derived from it on the driver.
#pragma once

#include "runtime/function.h"
#include "runtime/modules.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emberkit::fairness {

using rt::Value;

// Which counts a metric divides.
enum class Rate { accuracy, true_pos, true_neg, predicted_pos };

struct Metric {
    const char* name;
    Rate rate;
};

// Every metric, in the order of the package's metric functions.
extern const std::array<Metric, 7> kMetrics;

// The checked inputs.
struct Inputs {
    Value frame;  // the rows measured, with the prediction column
    std::vector<py::str> protected_names;
    py::str label, prediction;
    Value positive;
    std::vector<const Metric*> metrics;                // in output order
    std::optional<std::vector<py::tuple>> privileged;  // one tuple of protected values per privileged group
    double confidence = 0.95;
    int64_t min_rows = 30;
};

// inputs.cpp: everything that can be checked without a Spark job; a model's
// predictions are added to the frame as a lazy column.
Inputs read_inputs(const rt::Call& c);

// The confusion counts of one group.
struct Counts {
    int64_t rows = 0, correct = 0, label_pos = 0, label_neg = 0, true_pos = 0, true_neg = 0, predicted_pos = 0;

    void add(const Counts& other, const char* what);  // RuntimeError naming `what` past 64 bits
    // numerator and denominator of a rate
    std::pair<int64_t, int64_t> of(Rate rate) const;
};

struct Group {
    py::tuple key;  // protected values, in the order of the protected columns
    Counts counts;
};

// Whether two groups' protected values are equal as Spark groups them (NaN equals NaN).
bool same_key(const py::tuple& a, const py::tuple& b);

// counts.cpp: one grouped aggregation (the checks that need data ride along in it);
// the groups sorted by their protected values.
std::vector<Group> count_groups(const Inputs& in);

// table.cpp: the pandas DataFrame of the result.
Value group_table(const Inputs& in, const std::vector<Group>& groups);

}  // namespace emberkit::fairness
