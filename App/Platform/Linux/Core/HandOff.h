#pragma once
// Marks a hand-over of memory from one thread to another through a GLib source. GLib's locks
// are futexes that ThreadSanitizer cannot see, so without these marks everything handed to a
// main loop looks like a race to it. They compile to nothing in other builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace qm {

// Before the source that carries `data` is attached.
inline void handOff([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(data);
#endif
}

// Where the source runs or frees `data`.
inline void takeOver([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(data);
#endif
}

} // namespace qm
