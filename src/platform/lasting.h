#pragma once
// An object built on first use and never destroyed, so that it outlives every static destructor
// (a host may still use a tool from one). It lives in the library's own static storage, not on
// the heap: a library that is unloaded takes it away with its mapping and leaves nothing behind.

#include <new>

namespace plat {

template <typename T> T& Lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = new (storage) T;
    return *object;
}

} // namespace plat
