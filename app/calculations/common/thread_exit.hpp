// A host thread that the interpreter ends in the middle of one of our calls.
//
// While the interpreter finalises, CPython 3.11 to 3.13 end a daemon thread
// that tries to take the GIL back with pthread_exit, and glibc carries that
// out as a forced unwind (abi::__forced_unwind) through every frame of the
// thread.  In our frames it would run the destructors of pyref::Ref and of
// the buffer views, which release Python objects without the GIL, and a
// catch (...) that ended without rethrowing it aborts the process ("FATAL:
// exception not rethrown").  CPython 3.14 parks such a thread instead: it
// never returns from the attempt.  So do we, at the call where the unwind
// first reaches our code, before any frame that owns a Python object
// unwinds:
//
//   api<PyObject_SetAttr>(o, name, v)   a call of the C API that may take the
//                                       GIL back: one that runs Python code
//                                       (which hands the GIL to other threads
//                                       and takes it back) or releases it.
//                                       On CPython 3.11 that includes making
//                                       a tuple, dict or other object the
//                                       garbage collector tracks: the new
//                                       object may start a collection there
//                                       and then, which runs finalisers;
//   parked_on_exit(work)                any other such stretch of code;
//   without_gil(work)                   work run with the GIL released.
//
// A catch (...) elsewhere lets a forced unwind pass (rethrows it).  Include
// <Python.h> (with Py_LIMITED_API set) before this header.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

#include <utility>

namespace pyexit {

// Blocks the calling thread for good, holding no lock and no GIL; the
// process ends around it.
[[noreturn]] inline void park() noexcept {
    for (;;) {
        pause();  // returns only after a signal handler ran
    }
}

// work(), except that a forced unwind out of it parks the thread.
template <class Work>
decltype(auto) parked_on_exit(Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (abi::__forced_unwind&) {
        park();
    }
}

// function(args...), a function of the C API, called so that a forced
// unwind out of it parks the thread.
template <auto function, class... Args>
auto api(Args... args) {
    return parked_on_exit([&] { return function(args...); });
}

// Runs `work`, which catches its own errors, with the GIL released, and
// takes the GIL back after it.  A forced unwind from either parks the
// thread: the frames it would leave hold Python objects.
template <class Work>
void without_gil(Work&& work) {
    PyThreadState* const thread = PyEval_SaveThread();
    parked_on_exit(std::forward<Work>(work));
    parked_on_exit([thread] { PyEval_RestoreThread(thread); });
}

}  // namespace pyexit
