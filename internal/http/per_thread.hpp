// Per-thread scratch objects, reused so that a warm thread allocates nothing. MinGW frees a
// thread's storage before running its thread_local destructors, so on Windows the object is
// made once per thread and never destroyed (threads end only with the server).
#pragma once

namespace http {

template <class T, class Tag = void> T& perThread() {
#ifdef _WIN32
    thread_local T* object = new T();
    return *object;
#else
    thread_local T object;
    return object;
#endif
}

} // namespace http
