// Hands frames between the renderer's stages (decoding, the plug-in, encoding), each on its
// own thread: a queue of slot numbers that blocks while empty, and that any stage can close
// so that the others stop waiting (at the end, or when one of them failed).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qvrender {

class SlotQueue {
public:
    void Push(int slot)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            slots_.push_back(slot);
        }
        ready_.notify_one();
    }

    // The next slot, or -1 once the queue is closed and empty.
    int Pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !slots_.empty() || closed_; });
        if (slots_.empty()) return -1;
        const int slot = slots_.front();
        slots_.pop_front();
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
    std::deque<int> slots_;
    bool closed_ = false;
};

} // namespace qvrender
