// C++ entry points that the builder modules share.
#pragma once

#include "runtime/modules.h"

namespace emberkit {

// The first steps of every builder's build: the seeded random split of the builder's
// single frame (when it has splits), then DatasetError when no split has a row.
// `m` is a module that binds DatasetError.
void split_and_require_rows(const rt::Module& m, py::handle self);

}  // namespace emberkit
