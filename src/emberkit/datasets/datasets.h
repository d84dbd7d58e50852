// C++ entry points that the dataset modules share.
#pragma once

#include "runtime/modules.h"

#include <vector>

namespace emberkit {

// `item in container`
inline bool in(py::handle item, py::handle container) { return rt::contains(container, item); }

// `self` and the twelve constructor parameters of the dataset mixin, annotated with
// the typing names and DataFrame class bound in `m`; the concrete dataset classes
// repeat this signature.
std::vector<rt::Param> dataset_init_params(const rt::Module& m);

// super(cls, self).__init__ with the twelve core arguments of `c`, by keyword.
void init_core(py::handle cls, const rt::Call& c);

// Sets _checksum and _overall_checksum of a constructed dataset from the three split
// fields as they stand after construction (a subclass or mixin may have filled a
// split the caller left out), all hashed in one Spark job.
void set_dataset_checksums(py::handle self);

}  // namespace emberkit
