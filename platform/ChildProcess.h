#pragma once

#include "platform/FileDescriptor.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// A child process with three pipes of its own, launched without a shell and without arguments,
// in the working directory and the environment of the application, plus the variables given.
// The child gets its three standard streams and no other descriptor of ours.
//
// One reader thread per child hands over what the child writes: chunks of standard output in the
// order they were read, chunks of standard error, and finally the termination, which always comes
// after every chunk of standard output read before it. The handlers run on that thread, one at a
// time; they should only hand the data on. While `kMaximumPendingOutput` bytes of output chunks
// are still alive (not yet consumed or dropped), the reader reads no further output, so a chatty
// child waits in its pipe instead of filling the application's memory.
//
// Destroying the object closes the child's standard input and forgets the child; the reader
// thread goes on until the child has exited (killed, if `terminate` was called and the grace
// period has passed), delivers its remaining output, reaps it and ends.
class ChildProcess
{
public:
    struct Shared;
    struct OutputBudget;

    static constexpr qsizetype kMaximumPendingOutput = qsizetype{256} * 1024;
    static constexpr std::chrono::milliseconds kTerminationGrace{2000};

    // Bytes of standard output. Copies share one claim on the output budget, given back when
    // the last copy goes.
    struct OutputChunk
    {
        QByteArray bytes;
        std::shared_ptr<void> claim;
    };

    // How the child ended.
    struct ExitStatus
    {
        bool isSignal = false; // killed by signal `code`, else exited with `code`
        int code = 0;
    };

    struct Handlers
    {
        std::function<void(OutputChunk)> onOutput;
        std::function<void(QByteArray)> onError;
        std::function<void(ExitStatus)> onTermination;
    };

    // Variables set for the child, on top of (or instead of) those the application has.
    using Environment = std::vector<std::pair<QByteArray, QByteArray>>;

    // Starts `work` on a thread of its own that nobody joins. Throws when no thread can be
    // started (std::system_error); tests give one that throws to reach that path on purpose.
    using ThreadStarter = std::function<void(std::function<void()> work)>;
    static void startDetachedThread(std::function<void()> work);

    // The child, or null with `errorDescription` set (French, for the user). Can throw (thread
    // creation, allocation); the child is then ended and nothing is left behind.
    static std::shared_ptr<ChildProcess> launch(const QString& executable,
                                                const Environment& environment, Handlers handlers,
                                                QString* errorDescription,
                                                const ThreadStarter& startReader = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    qint64 processId() const;
    // False once the child has exited, even before the reader thread has reaped it.
    bool isRunning() const;

    // Writes all of `bytes` to the child's standard input. A child that has gone, or has closed
    // its input, is an error (EPIPE; the broken-pipe signal is ignored process-wide), and so is a
    // child that leaves its input full for longer than `timeout`: a child that has stopped reading
    // must not hold the writer forever. After an error the input is closed: nothing can follow
    // the part of `bytes` that did go through.
    bool write(const QByteArray& bytes, QString* errorDescription,
               std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Asks the child to end (SIGTERM) without waiting for it; a child still there after `grace`
    // is killed (SIGKILL).
    void terminate(std::chrono::milliseconds grace = kTerminationGrace);

    // The French texts of a failed launch or write: "Impossible de lancer « name » : …".
    static QString launchErrorText(const QString& name, int error);
    static QString launchErrorText(const QString& name, const std::exception& exception);
    static QString writeErrorText(const QString& name, int error);
    static QString writeErrorText(const QString& name, const std::exception& exception);

private:
    ChildProcess(std::shared_ptr<Shared> shared, FileDescriptor input, const QString& name);
    std::shared_ptr<Shared> shared_;
    FileDescriptor input_;
    QString name_; // the executable's file name, for error texts
};
