// The bodies of the runtime probe's modules, one source file each, as the
// package's own modules are.
#pragma once

#include "runtime/modules.h"

namespace probe {

void shapes_body(rt::Module& m);
void classes_body(rt::Module& m);
void closures_body(rt::Module& m);
void calls_body(rt::Module& m);
void errors_body(rt::Module& m);
void ownership_body(rt::Module& m);
void values_body(rt::Module& m);
void parallel_body(rt::Module& m);

}  // namespace probe
