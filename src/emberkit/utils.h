// C++ entry points of emberkit.utils that the other modules call directly: the
// content hash of several frames and the checks of numbers read back from Spark.
#pragma once

#include "runtime/py.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emberkit::utils {

// The content hash of each frame, as `hash_df` gives it for each: the wrapped
// signed 64-bit sum of the per-row xxhash64 over all columns in order, 0 without
// rows. All frames are hashed in one Spark job.
std::vector<rt::object> hash_frames(const std::vector<rt::object>& frames);

// Numbers read back from Spark (or handed in by a caller) before C++ uses them. A
// value of the wrong kind or out of range raises RuntimeError naming `what` and the
// value: Spark rows that contradict the query that produced them must fail loudly,
// never index past a vector or wrap around.
int64_t int_from(py::handle value, const char* what);
int64_t count_from(py::handle value, const char* what);              // >= 0
size_t index_from(py::handle value, size_t size, const char* what);  // 0 <= value < size
double double_from(py::handle value, const char* what);

// total += amount, or RuntimeError naming `what` when the sum leaves 64 bits.
void add_count(int64_t& total, int64_t amount, const char* what);

// Whether values of this Spark type can be ordered (min, max, sort): no map or
// variant anywhere inside it.
bool is_orderable_type(py::handle data_type);

}  // namespace emberkit::utils
