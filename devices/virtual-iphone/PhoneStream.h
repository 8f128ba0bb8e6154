#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <memory>

// The phone's frames, out through shared memory (GStreamer shmsink): each frame is painted
// straight into a block of the shared area, stamped with the time it was drawn and handed to
// the readers without a copy.
class PhoneStream
{
public:
    // Listens on `socketPath`. `onReaderConnected` runs on a GStreamer thread.
    static std::unique_ptr<PhoneStream> create(const QString& socketPath, QSize size,
                                               std::function<void()> onReaderConnected,
                                               QString* error);
    ~PhoneStream();

    // Starts the stream over at `socketPath`: a new shared area, every reader disconnected.
    // After a failure of the sink (it stops accepting readers for good when one leaves before
    // being accepted). False, with the reason in `error`, when it cannot start again.
    bool reopen(const QString& socketPath, QString* error);

    PhoneStream(const PhoneStream&) = delete;
    PhoneStream& operator=(const PhoneStream&) = delete;

    // Paints one frame with `draw` and sends it. False when every block of the shared area is
    // still held by a reader: the frame is skipped, try again a little later.
    bool publish(const std::function<void(QImage&)>& draw);

    // The name of the shared-memory area (in /dev/shm, without a leading slash); empty when it
    // could not be found.
    QString segmentName() const;

    // The first error the pipeline reported, if any (main thread).
    QString takeError();

private:
    PhoneStream() = default;
    bool open(const QString& socketPath, QString* error);

    struct Pipeline;
    std::unique_ptr<Pipeline> pipeline_;
    QSize size_;
    std::function<void()> onReaderConnected_;
};
