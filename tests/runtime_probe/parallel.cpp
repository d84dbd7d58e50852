// Native work side by side: every index once, on the threads asked for, with the
// interpreter lock released, and a body's exception brought back to the caller.
#include "runtime/parallel.h"
#include "probe.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace probe {

using namespace rt;

void parallel_body(Module& m) {
    // side_by_side(count, threads, fail_at, failure, pause): how many times each
    // index ran and on how many threads; the body at fail_at throws `failure`
    // ("runtime_error" or "bad_alloc"), and every body sleeps `pause` seconds.
    m.def({.name = "side_by_side",
           .params = {param("count", builtin("int")), param("threads", builtin("int")),
                      kwonly("fail_at", {}, py::int_(-1)), kwonly("failure", builtin("str"), py::str("runtime_error")),
                      kwonly("pause", builtin("float"), py::float_(0.0))},
           .body = [](const Call& c) -> object {
               auto count = c["count"].cast<size_t>();
               auto threads = c["threads"].cast<size_t>();
               auto fail_at = c["fail_at"].cast<int64_t>();
               std::string failure = c["failure"].cast<std::string>();
               std::chrono::duration<double> pause(c["pause"].cast<double>());
               std::vector<std::atomic<int>> runs(count);
               std::mutex lock;
               std::map<std::thread::id, int> used;
               rt::side_by_side(count, threads, [&](size_t i) {
                   {
                       std::lock_guard<std::mutex> hold(lock);
                       ++used[std::this_thread::get_id()];
                   }
                   std::this_thread::sleep_for(pause);
                   ++runs[i];
                   if (int64_t(i) != fail_at) return;
                   if (failure == "bad_alloc") throw std::bad_alloc();
                   throw std::runtime_error("probe body failed at " + std::to_string(i));
               });
               py::list counted;
               for (const std::atomic<int>& n : runs) counted.append(n.load());
               return py::make_tuple(counted, used.size());
           }});
}

}  // namespace probe
