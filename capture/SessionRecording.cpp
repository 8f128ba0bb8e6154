/*
 * Records one session's pictures and sound to a file, driven by a small state machine. A pure
 * function maps phase and event to a step; apply() runs it under the mutex, stores the new phase
 * and reports any indicator change, and the callers carry out the rest. The first picture opens
 * the file and starts the recorder, which later pictures and sound are pushed to. end() must come
 * after both streaming threads have stopped, since it takes the recorder away.
 */
#include "capture/SessionRecording.h"

#include "capture/CaptureLog.h"
#include "capture/ScreenshotFile.h"
#include "platform/gstreamer/Recorder.h"

Q_LOGGING_CATEGORY(lcRecording, "zaderoviva.recording", QtInfoMsg)

RecordingStep nextRecordingStep(RecordingPhase phase, RecordingEvent event)
{
    using P = RecordingPhase;
    using E = RecordingEvent;
    using I = RecordingIndicator;
    // Final phase: a second sessionEnded, such as the destructor's after an explicit end(),
    // changes no indicator.
    if (phase == P::ended)
        return {P::ended};
    if (event == E::sessionEnded)
        // A failure's mark stays its few seconds; anything else goes with the session.
        return {P::ended, false, false, phase != P::waiting,
                phase == P::failed ? std::nullopt : std::optional(I::off)};
    switch (phase) {
    case P::waiting:
        // Asks only for opening; the picture is pushed by a second decision in take(), once the
        // outcome is known.
        if (event == E::picture)
            return {P::waiting, true};
        if (event == E::opened)
            return {P::recording, false, true, false, I::recording};
        if (event == E::openFailed)
            return {P::failed, false, false, false, I::failed};
        return {P::waiting};
    case P::recording:
        if (event == E::picture)
            return {P::recording, false, true};
        if (event == E::writeFailed)
            return {P::failed, false, false, false, I::failed};
        return {P::recording};
    // After a failure, pictures are dropped and no new file is opened for this session.
    case P::failed:
    case P::ended:
        break;
    }
    return {phase};
}

SessionRecording::SessionRecording(QString folder, OnIndicator onIndicator,
                                   std::function<QDateTime()> now)
    : folder_(std::move(folder)), onIndicator_(std::move(onIndicator)), now_(std::move(now))
{
}

SessionRecording::~SessionRecording()
{
    end();
}

RecordingPhase SessionRecording::phase() const
{
    std::lock_guard lock(mutex_);
    return phase_;
}

QString SessionRecording::path() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

RecordingStep SessionRecording::apply(RecordingEvent event, const QString& message)
{
    RecordingStep step;
    QString path;
    {
        // Reading and replacing the phase under one lock lets a single event win: a second
        // writeFailed finds the phase failed, gets no indicator, and is neither logged nor
        // reported again.
        std::lock_guard lock(mutex_);
        step = nextRecordingStep(phase_, event);
        phase_ = step.phase;
        path = path_;
    }
    if (event == RecordingEvent::openFailed && step.indicator)
        qCWarning(lcRecording).noquote()
            << "recording could not start in" << folder_ << ":" << message;
    if (event == RecordingEvent::writeFailed && step.indicator)
        qCWarning(lcRecording).noquote()
            << "recording stopped:" << message << "; kept so far:" << path;
    // Called with the mutex released, so the listener may call phase() or path() without deadlock.
    if (step.indicator && onIndicator_)
        onIndicator_(*step.indicator, path);
    return step;
}

void SessionRecording::take(GstSample* sample, bool isCompressed)
{
    RecordingStep step = apply(RecordingEvent::picture);
    if (step.opens) {
        open(isCompressed);
        // Decided again after opening: if the phase is now recording, this same picture becomes
        // the file's first; if failed, nothing is pushed.
        step = nextRecordingStep(phase(), RecordingEvent::picture);
    }
    if (step.pushes && recorder_)
        recorder_->push(sample);
}

void SessionRecording::takeSound(GstSample* sample)
{
    // Noted even before a file exists, because open() chooses its sound setting from it.
    soundHeard_ = true;
    // The copy keeps the recorder alive while pushSound() runs outside the lock.
    std::shared_ptr<Recorder> recorder;
    {
        std::lock_guard lock(mutex_);
        recorder = recorder_;
    }
    if (recorder)
        recorder->pushSound(sample);
}

void SessionRecording::open(bool isCompressed)
{
    const ScreenshotResult file = createNewRecordingFile(folder_, now_());
    if (!file.succeeded()) {
        apply(RecordingEvent::openFailed, file.errorDescription);
        return;
    }
    Recorder::Settings settings;
    settings.input = isCompressed ? Recorder::Input::compressed : Recorder::Input::rawVideo;
    settings.path = file.filePath;
    settings.sound = soundHeard_    ? Recorder::Sound::heard
                     : isCompressed ? Recorder::Sound::expected
                                    : Recorder::Sound::none;
    settings.nextPath = [folder = folder_, now = now_] {
        const ScreenshotResult next = createNewRecordingFile(folder, now());
        if (next.succeeded())
            qCInfo(lcRecording).noquote() << "recording goes on in" << next.filePath;
        return next.filePath;
    };
    settings.onFailure = [this](const QString& message) {
        apply(RecordingEvent::writeFailed, message);
    };
    QString error;
    std::shared_ptr<Recorder> recorder = Recorder::start(std::move(settings), &error);
    if (!recorder) {
        apply(RecordingEvent::openFailed, error);
        return;
    }
    {
        // Stored before the opened event, so the recording indicator is reported with the file's
        // path.
        std::lock_guard lock(mutex_);
        path_ = file.filePath;
        recorder_ = std::move(recorder);
    }
    qCInfo(lcRecording).noquote() << "recording into" << file.filePath
                                  << (isCompressed ? "(the phone's H.264, not re-encoded)"
                                                   : "(encoded with x264)");
    apply(RecordingEvent::opened);
}

void SessionRecording::end()
{
    const RecordingStep step = apply(RecordingEvent::sessionEnded);
    std::shared_ptr<Recorder> recorder;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock but finished outside it, since the recorder's failure callback
        // takes the same mutex through apply().
        recorder = std::move(recorder_);
    }
    if (recorder) {
        recorder->finish();
        recorder.reset();
        if (step.finishes)
            qCInfo(lcRecording).noquote() << "recording ended:" << path();
    }
}
