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
//   api<PyObject_SetAttr>(o, name, v)   every call of the C API but the few
//                                       that can neither allocate, raise nor
//                                       run Python code (a reference count,
//                                       a type check: the list is in
//                                       tests/test_parked_calls.py, which
//                                       reads the sources for raw calls).
//                                       Any other call may take the GIL back:
//                                       one that runs Python code hands the
//                                       GIL to other threads and takes it
//                                       back, and on CPython 3.11 making a
//                                       tuple, an exception or any object
//                                       the garbage collector tracks may
//                                       start a collection there and then,
//                                       which runs finalisers;
//   parked_on_exit(work)                any other such stretch of C code (a
//                                       release of a reference: Py_DECREF,
//                                       Py_CLEAR);
//   without_gil(work)                   work run with the GIL released.
//
// Parking happens in a destructor, never in a catch: catching the forced
// unwind (catch (abi::__forced_unwind&) or catch (...)) calls
// __cxa_begin_catch, which in libstdc++ calls std::terminate for a foreign
// exception such as this one while another exception is being handled on
// the thread.  That is the case whenever the unwind starts below a C++
// handler: a Python error raised from a catch block (making the exception
// may start a collection whose finaliser calls the modules again), or
// Python code run inside another extension's handler.  A destructor runs in
// the cleanup phase of the unwind, which needs no handler, so it parks
// safely anywhere.
//
// A catch (...) elsewhere lets a forced unwind pass (rethrows it); with
// every call that may end the thread parked, none ever sees one.  Include
// <Python.h> (with Py_LIMITED_API set) before this header.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <type_traits>
#include <utility>

namespace pyexit {

// Blocks the calling thread for good, holding no lock and no GIL; the
// process ends around it.
[[noreturn]] inline void park() noexcept {
    for (;;) {
        pause();  // returns only after a signal handler ran
    }
}

// Parks the thread when it is destroyed by a forced unwind, that is
// destroyed before finish() while no C++ exception leaves the work.
//
// For CPython's C code (a call of the C API, a release) that is every
// unwind: no C++ exception comes out of C, so the guard needs no count
// (kCounts false).  For work that may throw, it compares
// std::uncaught_exceptions() with its value when the guard was made: a C++
// exception leaving the work is counted (and passes), glibc's forced unwind
// is not thrown by the C++ runtime and is not counted.  The count costs a
// call into libstdc++ and a thread-local read, some 4 ns: measured side by
// side, a bass_reflex() for one frequency, with about 140 parked calls,
// took 1.5x the time with it on every call and the same time without.
template <bool kCounts>
class ParkIfEnded {
public:
    ParkIfEnded() noexcept {
        if constexpr (kCounts) {
            in_flight_ = std::uncaught_exceptions();
        }
    }
    ParkIfEnded(const ParkIfEnded&) = delete;
    ParkIfEnded& operator=(const ParkIfEnded&) = delete;
    ~ParkIfEnded() {
        if (finished_) {
            return;
        }
        if constexpr (kCounts) {
            if (std::uncaught_exceptions() != in_flight_) {
                return;  // a C++ exception: it goes on
            }
        }
        park();
    }
    void finish() noexcept { finished_ = true; }

private:
    int in_flight_ = 0;
    bool finished_ = false;
};

// work() under a ParkIfEnded<kCounts>.
//
// Never inlined: the guard's cleanup must stay in a frame of its own.  A
// compiler may drop the cleanups of code inlined into a noexcept function
// (a destructor, a slot of the garbage collector), since an exception can
// only end in std::terminate there; the forced unwind would then reach the
// noexcept frame and terminate instead of parking.
template <bool kCounts, class Work>
[[gnu::noinline]] decltype(auto) run_parked(Work&& work) {
    ParkIfEnded<kCounts> guard;
    if constexpr (std::is_void_v<std::invoke_result_t<Work&&>>) {
        std::forward<Work>(work)();
        guard.finish();
    } else {
        decltype(auto) result = std::forward<Work>(work)();
        guard.finish();
        return result;
    }
}

// work(), a stretch of CPython's C code (a release, Py_DECREF or
// Py_CLEAR), except that a forced unwind out of it parks the thread.  The
// work must not throw a C++ exception: that would park the thread too.
template <class Work>
decltype(auto) parked_on_exit(Work&& work) {
    return run_parked<false>(std::forward<Work>(work));
}

// work(), which may throw a C++ exception (it passes), except that a
// forced unwind out of it parks the thread.
template <class Work>
decltype(auto) parked_on_exit_or_thrown(Work&& work) {
    return run_parked<true>(std::forward<Work>(work));
}

// function(args...), a function of the C API, called so that a forced
// unwind out of it parks the thread.
template <auto function, class... Args>
auto api(Args... args) {
    return parked_on_exit([&] { return function(args...); });
}

// Runs `work` with the GIL released, and takes the GIL back after it,
// whether the work returns or throws (the exception then goes on, with the
// GIL held).  A forced unwind from either parks the thread: the frames it
// would leave hold Python objects.
template <class Work>
void without_gil(Work&& work) {
    class Retake {
    public:
        // Releasing the GIL never ends the thread (taking it back may).
        Retake() noexcept : thread_(PyEval_SaveThread()) {}
        Retake(const Retake&) = delete;
        Retake& operator=(const Retake&) = delete;
        ~Retake() {
            parked_on_exit([this] { PyEval_RestoreThread(thread_); });
        }

    private:
        PyThreadState* thread_;
    };
    const Retake retake;
    parked_on_exit_or_thrown(std::forward<Work>(work));
}

}  // namespace pyexit
