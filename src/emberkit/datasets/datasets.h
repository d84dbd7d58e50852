// C++ entry points that the dataset modules share.
#pragma once

#include "runtime/modules.h"

#include <array>
#include <vector>

namespace emberkit {

// `self` and the twelve constructor parameters of the dataset mixin, annotated with
// the typing names and DataFrame class bound in `m`; the concrete dataset classes
// repeat this signature.
std::vector<rt::Param> dataset_init_params(const rt::Module& m);

// Sets _checksum and _overall_checksum of a constructed dataset from its three
// splits; `given[i]` is false for a split the constructor created empty.
void set_dataset_checksums(py::handle self, std::array<bool, 3> given);

}  // namespace emberkit
