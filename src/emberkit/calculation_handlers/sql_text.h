// The SQL text the KS test hands to Spark: order keys and the cutting of values into
// ranges. Only doubles the driver computed go into it, written so that they parse
// back to the same bits; no name and no text from the data is ever spliced in.
#pragma once

#include "runtime/py.h"

#include <optional>
#include <string>
#include <vector>

namespace emberkit::calculation_handlers {

// SQL text of a double that orders like the value `x`, for cutting value ranges;
// none for a type without one. `x` names the value column (an identifier of ours).
std::optional<std::string> order_key(py::handle data_type, const std::string& x = "x");

// A double as SQL text that parses back to the same bits.
std::string double_sql(double v);

// array(...) of the doubles, as SQL text.
std::string double_array_sql(const std::vector<double>& values);

// The coarse part of a value's range over its key `k`: the number of cuts at or
// below it, found by a balanced search.
std::string coarse_sql(const std::vector<double>& cuts, const std::string& k = "k");

// The range of a value: its coarse part `c` times `fine` plus its equal-width part
// inside the coarse one.
std::string range_sql(const std::vector<double>& lo, const std::vector<double>& width, int fine,
                      const std::string& k = "k", const std::string& c = "c");

}  // namespace emberkit::calculation_handlers
