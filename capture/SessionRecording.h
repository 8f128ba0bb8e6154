#pragma once

#include <gst/gst.h>

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Recorder;

// What the picture shows of the recording: nothing, « REC », or « REC ✕ » after a failure.
enum class RecordingIndicator
{
    off,
    recording,
    failed,
};

// A session's recording, decided from what happens to it.
enum class RecordingPhase
{
    waiting,   // no picture yet: no file
    recording, // a file is open and takes every picture
    failed,    // it ended on an error; the file so far stays, nothing more is written
    ended,     // the session ended
};

enum class RecordingEvent
{
    picture,      // a picture came
    opened,       // the file opened and the recorder started
    openFailed,   // the folder or the recorder refused
    writeFailed,  // the recorder failed while writing (full disk, muxer error)
    sessionEnded, // the phone left, another was chosen, or the application quits
};

struct RecordingStep
{
    RecordingPhase phase = RecordingPhase::waiting;
    bool opens = false;    // open the file now, named after this picture's time
    bool pushes = false;   // hand this picture to the recorder
    bool finishes = false; // let the recorder write its final index and stop
    std::optional<RecordingIndicator> indicator = {}; // what the picture shows from now on
    friend bool operator==(const RecordingStep&, const RecordingStep&) = default;
};

// Pure: what follows `event` in `phase`.
RecordingStep nextRecordingStep(RecordingPhase phase, RecordingEvent event);

// One mirroring session's recording into `folder`: a new file at its first picture, closed when
// the session ends. A failure ends it alone: the session goes on.
class SessionRecording
{
public:
    // Called on any thread, in order, with the file's path once one is open.
    using OnIndicator = std::function<void(RecordingIndicator indicator, const QString& path)>;

    SessionRecording(QString folder, OnIndicator onIndicator,
                     std::function<QDateTime()> now = &QDateTime::currentDateTime);
    ~SessionRecording();

    SessionRecording(const SessionRecording&) = delete;
    SessionRecording& operator=(const SessionRecording&) = delete;

    // The session's streaming thread: one sample at a time; never waits on the file.
    void take(GstSample* sample, bool isCompressed);
    // The device's sound, on its own streaming thread; never waits on the file. A device that
    // sends its compressed video (a USB phone) may have sound: its first file waits a moment
    // for it (Recorder::Sound::expected).
    void takeSound(GstSample* sample);
    // Once the session's pipeline has stopped; bounded (the recorder's finish).
    void end();

    RecordingPhase phase() const;
    QString path() const;

private:
    RecordingStep apply(RecordingEvent event, const QString& message = {});
    void open(bool isCompressed);

    const QString folder_;
    const OnIndicator onIndicator_;
    const std::function<QDateTime()> now_;
    mutable std::mutex mutex_;
    RecordingPhase phase_ = RecordingPhase::waiting; // under mutex_
    QString path_;                                   // under mutex_
    // Set on the video's streaming thread, read on the sound's (under mutex_), ended after both
    // stopped.
    std::shared_ptr<Recorder> recorder_;
    std::atomic<bool> soundHeard_{false};
};
