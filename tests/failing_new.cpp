// A preloadable replacement of the global operator new whose k-th call from
// chosen shared objects throws std::bad_alloc: the allocation failures a
// process under an address-space limit sees, made to order.
//
//   g++ -shared -fPIC -O1 -o libfailing_new.so failing_new.cpp -ldl
//   LD_PRELOAD=./libfailing_new.so python ...
//
// Only calls made from an object whose path contains the text given to
// failing_new_arm() count and can fail, so that the interpreter and the
// libraries around the code under test allocate as usual.  Driven from
// Python through ctypes:
//   failing_new_arm(scope, k)   the k-th counted call from now on throws
//   failing_new_disarm()        stop counting; returns the calls counted
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char* scope = nullptr;  // part of the path of the objects whose calls count
long remaining = 0;           // counted calls left until the failing one
long counted = 0;

bool counts(const void* caller) {
    if (scope == nullptr) return false;
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, scope) != nullptr;
}

void* allocate(std::size_t size, const void* caller) {
    if (counts(caller)) {
        ++counted;
        if (--remaining == 0) throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void failing_new_arm(const char* path_part, long k) {
    scope = path_part;
    remaining = k;
    counted = 0;
}

__attribute__((visibility("default"))) long failing_new_disarm() {
    scope = nullptr;
    return counted;
}
}

void* operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
