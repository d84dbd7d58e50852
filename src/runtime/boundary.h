// The one boundary between C++ and the interpreter. Every entry point that Python
// calls (function calls, getters, setters, the module's exec slot) runs its C++ code
// through `guard`, so that no C++ exception ever unwinds into the interpreter.
#pragma once

#include "runtime/py.h"

#include <utility>

namespace rt {

// Inside a catch handler: turn the exception being handled into the pending Python
// error. Python errors travel on unchanged; failed conversions become TypeError,
// exhausted memory MemoryError, anything else SystemError.
void set_error_from_current_exception() noexcept;

// f() or, when it throws, `failure` with the Python error set.
template <class F, class R = decltype(std::declval<F&>()())>
R guard(F&& f, R failure) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return failure;
    }
}

// f() for entry points that return a new reference (nullptr on error).
template <class F>
PyObject* guard(F&& f) noexcept {
    return guard(std::forward<F>(f), static_cast<PyObject*>(nullptr));
}

}  // namespace rt
