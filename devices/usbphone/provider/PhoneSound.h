#pragma once
// The phone's sound, played beside its picture and never in its way: a source hands each
// session's sound and picture timings to a PhoneSoundSink; PhoneSoundOutput plays them through
// a GStreamer pipeline of its own, on a thread of its own, so no sound server, a failing sink
// or a silent phone leaves the picture as it is (logged once).
#include "devices/usbphone/protocol/AvSync.h"
#include "devices/usbphone/protocol/ScreenAudio.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace usbphone {

// Called on the session thread; must return at once.
class PhoneSoundSink
{
public:
    virtual ~PhoneSoundSink() = default;
    virtual void videoArrived(std::int64_t ptsNs, std::int64_t arrivalNs) = 0;
    virtual void audioArrived(ScreenAudio&& audio) = 0;
};

// Makes the sink of one session of the phone `udid`; may return null (no sound).
using PhoneSoundFactory = std::function<std::unique_ptr<PhoneSoundSink>(const std::string& udid)>;

struct PhoneSoundOptions
{
    // Empty: the desktop's own sound output (autoaudiosink); else the PulseAudio server at
    // this address, through pulsesink.
    std::string pulseServer;
    // The sink's buffer: small, for lip-sync; the segment is its unit of writing.
    std::int64_t bufferUs = 50'000;
    std::int64_t segmentUs = 20'000;
    AvSyncOptions sync;
    // Sees each chunk as it is written, with the time its first frame is heard and the time its
    // EAT! was read (benchmarks).
    std::function<void(std::span<const std::int16_t> frames, std::int64_t heardAtNs,
                       std::int64_t arrivalNs)>
        onWritten;
};

class PhoneSoundOutput : public PhoneSoundSink
{
public:
    struct Stats
    {
        std::uint64_t chunksPlayed = 0;
        std::uint64_t chunksLate = 0;      // dropped: too late for their picture
        std::uint64_t chunksQueueFull = 0; // dropped: the output stopped taking sound
        std::uint64_t underruns = 0;       // the output ran dry
        std::uint64_t restarts = 0;
        std::uint64_t silenceFrames = 0;     // written for gaps in the phone's times
        std::int64_t lastAddedLatencyNs = 0; // EAT! read → written to the sink
        bool isPlaying = false;
        bool hasFailed = false;
    };

    explicit PhoneSoundOutput(std::string name, PhoneSoundOptions options = {});
    ~PhoneSoundOutput() override;
    PhoneSoundOutput(const PhoneSoundOutput&) = delete;
    PhoneSoundOutput& operator=(const PhoneSoundOutput&) = delete;

    void videoArrived(std::int64_t ptsNs, std::int64_t arrivalNs) override;
    void audioArrived(ScreenAudio&& audio) override;
    Stats stats() const;

private:
    // What the worker touches, shared with it: a worker held up by a sound server that stopped
    // answering is left behind with all it uses, never waited for without end.
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread worker_;
};

} // namespace usbphone
