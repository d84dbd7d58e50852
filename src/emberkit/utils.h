// C++ entry points of emberkit.utils that the other modules call directly: the
// Spark column helpers every module needs, and the content hash of several frames.
#pragma once

#include "runtime/py.h"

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

}  // namespace emberkit::utils
