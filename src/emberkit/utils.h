// C++ entry points of emberkit.utils that the other modules call directly: the
// Spark column helpers every module needs, and the content hash of several frames.
#pragma once

#include "runtime/py.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emberkit::utils {

// `name` as an identifier inside Spark SQL text: in backticks, inner backticks doubled.
std::string quote_name(const std::string& name);

// The column called exactly `name`. A bare string is parsed by Spark (a dot means
// struct access, backticks quote), so "a.b" would fail or, beside a struct column
// "a", silently select the wrong data. Anything that is not a str (a Column) passes
// through unchanged.
rt::object column(py::handle name);
py::list columns(py::handle names);

// The content hash of each frame, as `hash_df` gives it for each: the wrapped
// signed 64-bit sum of the per-row xxhash64 over all columns in order, 0 without
// rows. All frames are hashed in one Spark job.
std::vector<rt::object> hash_frames(const std::vector<rt::object>& frames);

// Numbers read back from Spark (or handed in by a caller) before C++ uses them. A
// value of the wrong kind or out of range raises RuntimeError naming `what` and the
// value: Spark rows that contradict the query that produced them must fail loudly,
// never index past a vector or wrap around.
int64_t int_from(py::handle value, const char* what);
int64_t count_from(py::handle value, const char* what);                // >= 0
size_t index_from(py::handle value, size_t size, const char* what);    // 0 <= value < size
double double_from(py::handle value, const char* what);

// total += amount, or RuntimeError naming `what` when the sum leaves 64 bits.
void add_count(int64_t& total, int64_t amount, const char* what);

// The numeric Spark types: byte, short, int, long, float, double and decimal.
bool is_numeric_type(py::handle data_type);
// Whether values of this Spark type can be ordered (min, max, sort): no map or
// variant anywhere inside it.
bool is_orderable_type(py::handle data_type);

}  // namespace emberkit::utils
