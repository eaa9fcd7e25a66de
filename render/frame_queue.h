// Hands frames between the renderer's stages (decoding, the plug-in, encoding), each on its
// own thread: a queue of slot numbers that blocks while empty, and that any stage can close
// so that the others stop waiting (at the end, or when one of them failed). It holds its slots
// in a ring of fixed size, so handing a frame on allocates nothing.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace qvrender {

class SlotQueue {
public:
    // More slots than a renderer ever has in flight; each slot is in one queue at a time.
    static constexpr int kCapacity = 16;

    void Push(int slot)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (count_ == kCapacity) throw std::logic_error("more frame slots in flight than a queue holds");
            slots_[static_cast<std::size_t>((first_ + count_) % kCapacity)] = slot;
            ++count_;
        }
        ready_.notify_one();
    }

    // The next slot, or -1 once the queue is closed and empty.
    int Pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return count_ > 0 || closed_; });
        if (count_ == 0) return -1;
        const int slot = slots_[static_cast<std::size_t>(first_)];
        first_ = (first_ + 1) % kCapacity;
        --count_;
        return slot;
    }

    void Close()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::array<int, kCapacity> slots_{};
    int first_ = 0; // the oldest slot's place in the ring
    int count_ = 0;
    bool closed_ = false;
};

} // namespace qvrender
