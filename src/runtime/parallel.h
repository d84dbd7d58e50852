// Native work side by side, outside the interpreter lock.
#pragma once

#include <cstddef>
#include <functional>

namespace rt {

// body(i) for every i in [0, count), on at most `threads` threads (the calling one
// among them), with the interpreter lock released meanwhile: body must not touch
// Python objects. Threads take the next index as they finish one, so uneven work
// spreads. The first exception a body throws is rethrown here, after every thread
// has stopped; the indexes not yet taken then do not run.
void side_by_side(size_t count, size_t threads, const std::function<void(size_t)>& body);

}  // namespace rt
