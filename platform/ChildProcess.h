#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// A child process with three pipes of its own, launched without a shell, without arguments,
// inheriting the environment and the working directory.
//
// One reader thread per child hands over what the child writes: chunks of standard output in the
// order they were read, chunks of standard error, and finally the termination, which always comes
// after every chunk of standard output read before it. The handlers run on that thread, one at a
// time; they should only hand the data on.
//
// Destroying the object closes the child's standard input and forgets the child; the reader
// thread goes on until the child has exited, delivers its remaining output, reaps it and ends.
class ChildProcess
{
public:
    struct Shared;
    struct Handlers
    {
        std::function<void(QByteArray)> onOutput;
        std::function<void(QByteArray)> onError;
        std::function<void()> onTermination;
    };

    // The child, or null with `errorDescription` set (French, for the user).
    static std::shared_ptr<ChildProcess> launch(const QString& executable, Handlers handlers,
                                                QString* errorDescription);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    qint64 processId() const;
    // False once the child has exited, even before the reader thread has reaped it.
    bool isRunning() const;

    // Writes all of `bytes` to the child's standard input. A child that has gone, or has closed
    // its input, is an error (EPIPE; the broken-pipe signal is ignored process-wide), and so is a
    // child that leaves its input full for longer than `timeout`: a child that has stopped reading
    // must not hold the writer forever.
    bool write(const QByteArray& bytes, QString* errorDescription,
               std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Asks the child to end (SIGTERM) without waiting for it.
    void terminate();

private:
    ChildProcess(std::shared_ptr<Shared> shared, int inputFd, const QString& name);
    std::shared_ptr<Shared> shared_;
    int inputFd_ = -1;
    QString name_; // the executable's file name, for error texts
};
