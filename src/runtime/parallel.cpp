/*
 * Runs the indexes of a loop from helper threads and the caller together, handing out indexes
 * through a shared atomic counter with the interpreter lock released, and rethrows the first
 * exception once all threads have joined.
 */
#include "runtime/parallel.h"

#include "runtime/py.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rt {

void side_by_side(size_t count, size_t threads, const std::function<void(size_t)>& body) {
    if (count == 0) return;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_failure;
    std::mutex failure_lock;
    auto work = [&] {
        // next++ is an atomic fetch-and-add, so each index runs once; failed stops every thread
        // after its current index.
        for (size_t i = next++; i < count && !failed; i = next++) {
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_lock);
                if (!first_failure) first_failure = std::current_exception();
                failed = true;
            }
        }
    };
    {
        py::gil_scoped_release unlocked;
        std::vector<std::thread> helpers;
        // For count 3 and threads 8, clamp gives 3 and two helpers start; threads 0 clamps to 1,
        // so the caller works alone.
        size_t extra = std::clamp<size_t>(threads, 1, count) - 1;
        for (size_t t = 0; t < extra; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no thread to spare: those started and this one do the work
            }
        }
        work();
        for (std::thread& helper : helpers) helper.join();
    }
    // The lock is reacquired on leaving the block above, so the exception is rethrown while
    // holding it.
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace rt
