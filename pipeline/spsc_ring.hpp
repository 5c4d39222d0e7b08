// A fixed-size single-producer single-consumer queue without locks or
// allocation after construction: how the audio thread hands records to a
// thread that may block (printing, logging).
#ifndef PIPELINE_SPSC_RING_HPP
#define PIPELINE_SPSC_RING_HPP

#include <atomic>
#include <cstddef>
#include <memory>

namespace pbpipe {

template <typename T>
class SpscRing {
  public:
    explicit SpscRing(std::size_t capacity) : size_(capacity + 1), slots_(new T[capacity + 1]) {}

    // Producer: the slot to fill, or null when the queue is full; push()
    // publishes it.
    T *slot()
    {
        std::size_t w = write_.load(std::memory_order_relaxed);
        std::size_t next = w + 1 == size_ ? 0 : w + 1;
        return next == read_.load(std::memory_order_acquire) ? nullptr : &slots_[w];
    }
    void push()
    {
        std::size_t w = write_.load(std::memory_order_relaxed);
        write_.store(w + 1 == size_ ? 0 : w + 1, std::memory_order_release);
    }

    // Consumer: the oldest record, or null when empty; pop() releases it.
    const T *front()
    {
        std::size_t r = read_.load(std::memory_order_relaxed);
        return r == write_.load(std::memory_order_acquire) ? nullptr : &slots_[r];
    }
    void pop()
    {
        std::size_t r = read_.load(std::memory_order_relaxed);
        read_.store(r + 1 == size_ ? 0 : r + 1, std::memory_order_release);
    }

  private:
    const std::size_t size_;
    std::unique_ptr<T[]> slots_;
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace pbpipe

#endif
