#include "render/pipeline.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "render/render_error.h"
#include "render/row_slices.h"
#include "render/timing.h"
#include "sim/yc_colour.h"

#if defined(QV_RENDER_THREADS)
#include <exception>
#include <mutex>
#include <thread>

#include "render/frame_queue.h"
#endif

namespace qvrender {
namespace {

// One frame on its way through the stages.
struct FrameSlot {
    std::vector<YcPixel> pixels;                 // height lines of `stride` pixels
    std::unique_ptr<FrameSource::Staged> staged; // a decoded frame in the source's form, if it has one
    std::vector<std::uint8_t> rgb;
    std::unique_ptr<FrameSink::Staged> encoder_frame; // a processed frame in the only sink's form
    long long index = 0;
    long long pts = 0;
    long long duration = 1;
};

} // namespace

// The frame loop. Four stages overlap, each on its own thread: decoding and converting frame
// n + 1, the plug-in on frame n, host pixels to RGB for frame n - 1, encoding frame n - 2. The
// plug-in is called from this thread only, one frame at a time, as the host does.
class Pipeline::Stages {
public:
    Stages(const PipelineFrames& r, FrameStep& host, Progress& progress, StageSeconds& timings,
           std::function<void()> check_stop)
        : r_(r)
        , host_(host)
        , progress_(progress)
        , timings_(timings)
        , check_stop_(std::move(check_stop))
    {
        const std::size_t pixels = static_cast<std::size_t>(r.stride) * static_cast<std::size_t>(r.height);
        const std::size_t rgb =
            r.need_rgb ? static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3 : 0;
        // Decoded frames are host pixels; processed ones hold what the sinks read: host pixels,
        // RGB, or both.
        slots_used_ = r.need_pixels ? kSlots : kSlotsWithoutPixels;
        // The host's spare buffer, from its first 64-byte boundary: its head is lent to the
        // source's conversion of each decoded frame (FinishStaged(), before Process()); its
        // tail may hold the encoder's frame (below).
        const auto spare_at = reinterpret_cast<std::uintptr_t>(host_.spare());
        const std::size_t skip = (64 - spare_at % 64) % 64;
        const std::size_t spare_bytes = (pixels + FrameStep::kSparePixels) * sizeof(YcPixel);
        lent_ = reinterpret_cast<std::uint8_t*>(host_.spare()) + skip;
        std::size_t lent_bytes = spare_bytes > skip ? spare_bytes - skip : 0;
        // The only sink may take the processed frames in its own form (an encoder's frame),
        // made on the plug-in's thread, where no sink reads their host pixels.
        FrameSink* only =
            !r.need_pixels && r.need_rgb && r.sinks->size() == 1 ? r.sinks->front().get() : nullptr;
        // With one output slot, that frame may lie in the spare buffer's tail, which nothing
        // else writes until the next Process(), and Process() waits for the encoder to have sent
        // the frame. Only where it takes at most 2 bytes a pixel (4:2:0, 4:2:2), so that the
        // head keeps room for a decoded frame's packed RGB.
        const std::size_t tail = only != nullptr ? only->StagedLentBytes() : 0;
        const std::size_t rgb_bytes =
            static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3;
        if (slots_used_ - kInputSlots == 1 && tail > 0 && tail <= pixels * 2 &&
            tail + rgb_bytes <= lent_bytes) {
            const std::size_t tail_at = (lent_bytes - tail) / 64 * 64;
            if (tail_at >= rgb_bytes) {
                encoder_lent_ = lent_ + tail_at;
                lent_bytes = tail_at;
            }
        }
        for (int i = 0; i < kInputSlots; ++i) {
            slots_[i].staged = r.source->NewStaged(lent_bytes);
            if (!slots_[i].staged) slots_[i].pixels.resize(pixels);
        }
        for (int i = kInputSlots; i < slots_used_ && only != nullptr; ++i) {
            slots_[i].encoder_frame = only->NewStaged(encoder_lent_);
            if (!slots_[i].encoder_frame) only = nullptr;
        }
        if (only == nullptr) encoder_lent_ = nullptr;
        staged_sink_ = only;
        for (int i = kInputSlots; i < slots_used_; ++i) {
            if (!staged_sink_) slots_[i].encoder_frame.reset();
            if (r.need_pixels) slots_[i].pixels.resize(pixels);
            if (!staged_sink_) slots_[i].rgb.resize(rgb);
        }
    }

    // Returns the number of frames rendered.
    long long Run()
    {
#if defined(QV_RENDER_THREADS)
        for (int i = 0; i < kInputSlots; ++i) free_in_.Push(i);
        for (int i = kInputSlots; i < slots_used_; ++i) free_out_.Push(i);
        std::thread reader([this] { Guard([this] { ReadAll(); }); });
        std::thread converter([this] { Guard([this] { ConvertAll(); }); });
        std::thread writer([this] { Guard([this] { WriteAll(); }); });
        Guard([this] { ProcessAll(); });
        // At a normal end every stage closes the queue after it and the later ones drain theirs.
        reader.join();
        converter.join();
        writer.join();
        if (failure_) std::rethrow_exception(failure_);
#else
        for (;;) {
            if (!ReadOne(0)) break;
            StoreOne(ProcessOne(TakeInput(0)), 1);
            ToRgb(1);
            WriteOne(1);
        }
#endif
        return rendered_;
    }

    bool reached_end() const { return reached_end_; }

private:
#if defined(QV_RENDER_THREADS)
    // Frames in flight: one decoded (read while the plug-in works on the frame before it, which
    // the plug-in's thread has made host pixels in the host's buffer and given back to the
    // decoder before Process()), three processed (one being written by the plug-in's thread
    // after Process(), one in conversion, one being encoded), or one where the plug-in's thread
    // converts (the conversion thread holds none, and the encoding of frame n - 1 overlaps
    // Process() of frame n, which needs no slot, or, where the encoder's frame lies in the
    // spare buffer, the conversion of decoded frame n; a second slot measured no faster with
    // libx264 at 1080p and 4K). More would only cost memory (a 4K frame is 50 MB of host
    // pixels); memory_budget.cpp counts these.
    static constexpr int kInputSlots = 1;
    static constexpr int kSlots = 4;
    static constexpr int kSlotsWithoutPixels = 2;
    static_assert(kSlots <= SlotQueue::kCapacity);

    template <class Fn>
    void Guard(Fn fn)
    {
        try {
            fn();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex_);
            if (!failure_) failure_ = std::current_exception();
            StopAll();
        }
    }

    void StopAll()
    {
        stop_.store(true);
        free_in_.Close();
        decoded_.Close();
        free_out_.Close();
        processed_.Close();
        converted_.Close();
    }
#else
    static constexpr int kInputSlots = 1;
    static constexpr int kSlots = 2;
    static constexpr int kSlotsWithoutPixels = 2;
#endif

    // Reads the next wanted frame into slot `s`; false at the end of what is wanted.
    bool ReadOne(int s)
    {
        for (; index_ < r_.first; ++index_) {
            if (!r_.source->Skip()) {
                reached_end_ = true;
                return false;
            }
        }
        if (r_.last >= 0 && index_ > r_.last) return false;
        FrameSlot& slot = slots_[s];
        if (slot.staged ? !r_.source->ReadStaged(*slot.staged)
                        : !r_.source->Read(slot.pixels.data(), r_.stride)) {
            reached_end_ = true;
            return false;
        }
        slot.index = index_;
        slot.pts = r_.source->timed() ? r_.source->pts() : index_ - r_.first;
        slot.duration = r_.source->timed() ? r_.source->duration() : 1;
        ++index_;
        return true;
    }

    // A frame the plug-in has processed, still in the host's buffer; or, before, its place.
    struct Processed {
        const YcPixel* pixels;
        long long index;
        long long pts;
        long long duration;
    };

    // Makes the decoded frame in slot `in` host pixels in the step's input and frees the slot.
    Processed TakeInput(int in)
    {
        check_stop_();
        FrameSlot& from = slots_[in];
        if (from.staged)
            r_.source->FinishStaged(*from.staged, host_.input(), r_.stride, lent_);
        else
            std::memcpy(host_.input(), from.pixels.data(), from.pixels.size() * sizeof(YcPixel));
        const Processed frame{nullptr, from.index, from.pts, from.duration};
#if defined(QV_RENDER_THREADS)
        free_in_.Push(in); // the decoder may fill it again while the plug-in works
#endif
        return frame;
    }

    Processed ProcessOne(Processed frame)
    {
        const auto t = Clock::now();
        frame.pixels = host_.Process(static_cast<int>(frame.index));
        timings_.plugin += Since(t);
        if (frame.pixels == nullptr)
            throw RenderError(kExitPlugin, "the plug-in left the frame pointing at no buffer of the host's");
        return frame;
    }

    // Takes the processed frame out of the host's buffer into slot `out`, before the next
    // Process() reuses the buffer.
    void StoreOne(const Processed& frame, int out)
    {
        FrameSlot& to = slots_[out];
        if (r_.need_pixels)
            std::memcpy(to.pixels.data(), frame.pixels, to.pixels.size() * sizeof(YcPixel));
        else if (to.encoder_frame)
            StageOne(frame, *to.encoder_frame);
        else if (r_.need_rgb)
            ToRgb(frame.pixels, to.rgb.data()); // straight from the host's buffer: no copy of it held
        to.index = frame.index;
        to.pts = frame.pts;
        to.duration = frame.duration;
        ++rendered_;
        progress_.Update(rendered_);
    }

    // The sink's frame of a processed frame, through its RGB, made in input() where the frame
    // is in the other buffer: input() is free until the next frame is written into it, on this
    // thread. A frame left in input() (the plug-in without a field) is converted into memory of
    // our own, as rare as that is. The sink's frame may lie in the spare buffer's tail.
    void StageOne(const Processed& frame, FrameSink::Staged& staged)
    {
        std::uint8_t* rgb = nullptr;
        if (frame.pixels != host_.input()) {
            rgb = reinterpret_cast<std::uint8_t*>(host_.input());
        } else {
            if (spare_rgb_.empty())
                spare_rgb_.resize(static_cast<std::size_t>(r_.width) * static_cast<std::size_t>(r_.height) *
                                  3);
            rgb = spare_rgb_.data();
        }
        ToRgb(frame.pixels, rgb);
        const auto t = Clock::now();
        staged_sink_->Stage(rgb, staged);
        timings_.to_rgb += Since(t);
    }

    // The RGB of the processed frame in slot `s`, for the outputs that take it, where the slot
    // holds its host pixels too (otherwise the plug-in's thread converted it).
    void ToRgb(int s)
    {
        FrameSlot& slot = slots_[s];
        if (r_.need_rgb && r_.need_pixels) ToRgb(slot.pixels.data(), slot.rgb.data());
    }

    void ToRgb(const YcPixel* pixels, std::uint8_t* rgb)
    {
        const auto t = Clock::now();
        const int stride = r_.stride;
        const int width = r_.width;
        ForRowSlices(r_.height, [pixels, rgb, stride, width](int first_row, int end_row) {
            for (int y = first_row; y < end_row; ++y)
                qvsim::YcRowToRgb(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                                  rgb + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3,
                                  static_cast<std::size_t>(width));
        });
        timings_.to_rgb += Since(t);
    }

    void WriteOne(int s)
    {
        const FrameSlot& slot = slots_[s];
        const FrameView view{r_.need_pixels ? slot.pixels.data() : nullptr,
                             r_.stride,
                             r_.need_rgb && !slot.encoder_frame ? slot.rgb.data() : nullptr,
                             static_cast<int>(slot.index),
                             slot.pts,
                             slot.duration};
        if (slot.encoder_frame) {
            staged_sink_->WriteStaged(view, *slot.encoder_frame);
            return;
        }
        for (const auto& sink : *r_.sinks) sink->Write(view);
    }

#if defined(QV_RENDER_THREADS)
    void ReadAll()
    {
        for (;;) {
            const int s = free_in_.Pop();
            if (s < 0 || stop_.load()) return;
            if (!ReadOne(s)) break;
            decoded_.Push(s);
        }
        decoded_.Close();
    }

    void ProcessAll()
    {
        for (;;) {
            const auto t = Clock::now();
            const int in = decoded_.Pop();
            timings_.input_wait += Since(t);
            if (in < 0) break;
            const Processed input = TakeInput(in);
            // A slot is needed only now: Process() overlaps the encoding of the frames before.
            // Where the encoder's frame lies in the spare buffer, which Process() writes, the
            // encoder must have sent the one before first (the only output slot is free then):
            // its conversion of the next decoded frame overlapped that.
            auto waited = Clock::now();
            int out = -1;
            if (encoder_lent_ != nullptr && (out = free_out_.Pop()) < 0) break;
            timings_.output_wait += Since(waited);
            const Processed frame = ProcessOne(input);
            waited = Clock::now();
            if (out < 0 && (out = free_out_.Pop()) < 0) break;
            timings_.output_wait += Since(waited);
            StoreOne(frame, out);
            processed_.Push(out);
        }
        processed_.Close();
    }

    void ConvertAll()
    {
        for (;;) {
            const int s = processed_.Pop();
            if (s < 0) break;
            ToRgb(s);
            converted_.Push(s);
        }
        converted_.Close();
    }

    void WriteAll()
    {
        for (;;) {
            const int s = converted_.Pop();
            if (s < 0) return;
            WriteOne(s);
            free_out_.Push(s);
        }
    }

    SlotQueue free_in_;
    SlotQueue decoded_;
    SlotQueue free_out_;
    SlotQueue processed_;
    SlotQueue converted_;
    std::atomic<bool> stop_{false};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
#endif

    const PipelineFrames& r_;
    FrameStep& host_;
    Progress& progress_;
    StageSeconds& timings_;
    std::function<void()> check_stop_;
    FrameSlot slots_[kSlots];
    std::uint8_t* lent_ = nullptr;         // the host's spare buffer's head, lent to FinishStaged()
    std::uint8_t* encoder_lent_ = nullptr; // its tail, where the encoder's frame lies, if there
    FrameSink* staged_sink_ = nullptr;     // the only sink, taking frames in its own form
    std::vector<std::uint8_t> spare_rgb_;  // StageOne()'s RGB of a frame left in input()
    int slots_used_ = kSlots;
    long long index_ = 0;
    long long rendered_ = 0;
    bool reached_end_ = false;
};

Pipeline::Pipeline(const PipelineFrames& frames, FrameStep& step, Progress& progress, StageSeconds& seconds,
                   std::function<void()> check_stop)
    : stages_(std::make_unique<Stages>(frames, step, progress, seconds, std::move(check_stop)))
{}

Pipeline::~Pipeline() = default;

long long Pipeline::Run() { return stages_->Run(); }

bool Pipeline::reached_end() const { return stages_->reached_end(); }

} // namespace qvrender
