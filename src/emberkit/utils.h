// C++ entry points of emberkit.utils that the other modules call directly: the
// content hash of several frames.
#pragma once

#include "runtime/py.h"

#include <vector>

namespace emberkit::utils {

// The content hash of each frame, as `hash_df` gives it for each: the wrapped
// signed 64-bit sum of the per-row xxhash64 over all columns in order, 0 without
// rows. All frames are hashed in one Spark job.
std::vector<rt::object> hash_frames(const std::vector<rt::object>& frames);

}  // namespace emberkit::utils
