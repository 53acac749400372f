#pragma once
// A bounded lock-free queue for exactly one producer thread and one consumer thread at a
// time. Either role may move to another thread only across a happens-before edge (a join,
// a mutex, a release/acquire pair). Holds trivially copyable values only, so neither side
// ever allocates or frees while pushing or popping.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace qm {

template <typename T> class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // Holds at least `capacity` values (rounded up to a power of two).
    explicit SpscRing(size_t capacity) : mask_(std::bit_ceil(std::max<size_t>(capacity, 1)) - 1) {
        slots_ = std::make_unique<T[]>(mask_ + 1);
    }
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    size_t capacity() const { return mask_ + 1; }

    // Producer. False when full.
    bool push(const T& value) { return write(&value, 1) == 1; }

    // Producer. Copies as many of `count` values as fit; returns how many.
    size_t write(const T* values, size_t count) {
        size_t head = head_.load(std::memory_order_relaxed);
        size_t free = capacity() - (head - tail_.load(std::memory_order_acquire));
        size_t n = std::min(count, free);
        for (size_t i = 0; i < n; ++i)
            slots_[(head + i) & mask_] = values[i];
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Consumer. False when empty.
    bool pop(T& value) { return read(&value, 1) == 1; }

    // Consumer. Moves up to `count` values out; returns how many.
    size_t read(T* values, size_t count) {
        size_t tail = tail_.load(std::memory_order_relaxed);
        size_t used = head_.load(std::memory_order_acquire) - tail;
        size_t n = std::min(count, used);
        for (size_t i = 0; i < n; ++i)
            values[i] = slots_[(tail + i) & mask_];
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

    // Consumer. The oldest value, left in place; null when empty.
    const T* front() const {
        size_t tail = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == tail)
            return nullptr;
        return &slots_[tail & mask_];
    }

    // Either side; exact only when the other side is idle.
    size_t size() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }

private:
    size_t mask_;
    std::unique_ptr<T[]> slots_;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

} // namespace qm
