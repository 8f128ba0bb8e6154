#include "platform/ChildProcess.h"

#include "platform/ErrorText.h"

#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The error number behind an exception thrown while launching or writing.
int errorNumberOf(const std::exception& exception)
{
    if (const auto* system = dynamic_cast<const std::system_error*>(&exception))
        return system->code().value();
    if (dynamic_cast<const std::bad_alloc*>(&exception))
        return ENOMEM;
    return 0;
}

struct Pipe
{
    FileDescriptor read;
    FileDescriptor write;
};

// Pipe ends kept above the three standard descriptors, so that dup2 in the child always makes a
// fresh descriptor (one without close-on-exec), and closed on exec everywhere else.
bool makePipe(Pipe& pipe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    FileDescriptor ends[2] = {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
    for (FileDescriptor& end : ends) {
        if (end.get() > 2)
            continue;
        end.reset(::fcntl(end.get(), F_DUPFD_CLOEXEC, 3));
        if (!end.isValid())
            return false;
    }
    pipe.read = std::move(ends[0]);
    pipe.write = std::move(ends[1]);
    return true;
}

void setNonBlocking(const FileDescriptor& fd)
{
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Called through syscall(): the C library's header for these lacks C linkage.
int openProcessDescriptor(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

void signalProcessDescriptor(int pidFd, int signal)
{
    ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0);
}

void ignoreBrokenPipeSignal()
{
    // A write to a child that has gone must come back as EPIPE, not end the application.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The environment of the application with `overrides` set: "NAME=value" entries.
std::vector<QByteArray> childEnvironment(const ChildProcess::Environment& overrides)
{
    std::vector<QByteArray> entries;
    for (char** entry = environ; *entry; ++entry) {
        const QByteArrayView text(*entry);
        const QByteArrayView name = text.first(std::max<qsizetype>(text.indexOf('='), 0));
        const bool isOverridden =
            std::any_of(overrides.begin(), overrides.end(),
                        [&](const auto& variable) { return variable.first == name; });
        if (!isOverridden)
            entries.emplace_back(text.toByteArray());
    }
    for (const auto& [name, value] : overrides)
        entries.push_back(name + '=' + value);
    return entries;
}

// The spawn settings, released whatever happens.
struct SpawnSettings
{
    SpawnSettings()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// A child spawned but not yet handed to its reader thread: if the launch goes no further, it is
// killed and reaped here.
class SpawnedChild
{
public:
    explicit SpawnedChild(pid_t pid) : pid_(pid) {}
    ~SpawnedChild()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;
    void release() { pid_ = -1; }

private:
    pid_t pid_;
};

} // namespace

// How much of the child's output is read and not yet consumed; and the reader's wake-up call.
struct ChildProcess::OutputBudget
{
    std::mutex mutex;
    qsizetype pending = 0;
    FileDescriptor wakeup{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    bool isSpent()
    {
        std::lock_guard lock(mutex);
        return pending >= kMaximumPendingOutput;
    }
    void claim(qsizetype bytes)
    {
        std::lock_guard lock(mutex);
        pending += bytes;
    }
    void giveBack(qsizetype bytes)
    {
        bool isReadingAgain;
        {
            std::lock_guard lock(mutex);
            isReadingAgain =
                pending >= kMaximumPendingOutput && pending - bytes < kMaximumPendingOutput;
            pending -= bytes;
        }
        if (isReadingAgain)
            wake();
    }
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeup.get(), &one, sizeof one);
    }
    void clearWakeUp()
    {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t ignored = ::read(wakeup.get(), &count, sizeof count);
    }
};

namespace {

// Gives bytes back to the budget when the last copy of their chunk goes.
class OutputClaim
{
public:
    OutputClaim(std::shared_ptr<ChildProcess::OutputBudget> budget, qsizetype bytes)
        : budget_(std::move(budget)), bytes_(bytes)
    {
        budget_->claim(bytes_);
    }
    ~OutputClaim() { budget_->giveBack(bytes_); }
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;

private:
    std::shared_ptr<ChildProcess::OutputBudget> budget_;
    qsizetype bytes_;
};

} // namespace

struct ChildProcess::Shared
{
    pid_t pid = -1;
    FileDescriptor
        pidFd; // invalid where the kernel has no process descriptors: then the pid is used
    std::atomic<bool> isReaped{false};
    std::shared_ptr<OutputBudget> budget = std::make_shared<OutputBudget>();

    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> killAt; // once asked to end

    // Whether the child has exited, without reaping it.
    bool hasExited() const
    {
        if (isReaped.load())
            return true;
        siginfo_t info{};
        const int result =
            pidFd.isValid()
                ? ::waitid(P_PIDFD, id_t(pidFd.get()), &info, WEXITED | WNOHANG | WNOWAIT)
                : ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        return result != 0 || info.si_pid != 0;
    }

    ExitStatus reap()
    {
        siginfo_t info{};
        int result;
        do {
            result = pidFd.isValid() ? ::waitid(P_PIDFD, id_t(pidFd.get()), &info, WEXITED)
                                     : ::waitid(P_PID, id_t(pid), &info, WEXITED);
        } while (result != 0 && errno == EINTR);
        isReaped.store(true);
        return {info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED, info.si_status};
    }

    void signal(int number)
    {
        if (pidFd.isValid())
            signalProcessDescriptor(pidFd.get(), number);
        else if (!isReaped.load())
            ::kill(pid, number);
    }

    void askToEnd(std::chrono::milliseconds grace)
    {
        signal(SIGTERM);
        {
            std::lock_guard lock(mutex);
            const auto deadline = std::chrono::steady_clock::now() + grace;
            if (!killAt || deadline < *killAt)
                killAt = deadline;
        }
        budget->wake(); // the reader now waits with a time limit
    }

    // Reader thread: how long it may wait for the child before it must kill it.
    std::optional<std::chrono::milliseconds> timeUntilKill()
    {
        std::lock_guard lock(mutex);
        if (!killAt)
            return std::nullopt;
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(
                            *killAt - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    }

    // Reader thread, before the child is reaped, so the pid cannot have been reused.
    void killIfOverdue()
    {
        const std::optional<std::chrono::milliseconds> left = timeUntilKill();
        if (left && left->count() == 0)
            signal(SIGKILL);
    }
};

namespace {

// Reads once from `fd`. Gives the number of bytes handed over; 0 at end of file or on a hard
// error; -1 when nothing is there now.
ssize_t readOnce(int fd, const std::function<void(QByteArray)>& deliver)
{
    char buffer[64 * 1024];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
        deliver(QByteArray(buffer, count));
        return count;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return -1;
    return 0;
}

// Reads what is left in a non-blocking pipe, at most what the pipe holds: a grandchild that keeps
// the pipe open and writing cannot hold the reader.
void drain(FileDescriptor& fd, const std::function<void(QByteArray)>& deliver)
{
    if (!fd.isValid())
        return;
    qsizetype left = std::max(::fcntl(fd.get(), F_GETPIPE_SZ), 64 * 1024);
    while (fd.isValid() && left > 0) {
        pollfd entry{fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0)
            return;
        const ssize_t count = readOnce(fd.get(), deliver);
        if (count == 0)
            fd.reset();
        left -= std::max<ssize_t>(count, 0);
        if (count < 0)
            return;
    }
}

void readUntilExit(const std::shared_ptr<ChildProcess::Shared>& shared, FileDescriptor output,
                   FileDescriptor error, ChildProcess::Handlers handlers)
{
    const std::shared_ptr<ChildProcess::OutputBudget> budget = shared->budget;
    const auto deliverOutput = [&](QByteArray bytes) {
        auto claim = std::make_shared<OutputClaim>(budget, bytes.size());
        ChildProcess::OutputChunk chunk{std::move(bytes), std::move(claim)};
        if (handlers.onOutput)
            handlers.onOutput(std::move(chunk));
    };
    const auto deliverError = [&](QByteArray bytes) {
        if (handlers.onError)
            handlers.onError(std::move(bytes));
    };

    for (;;) {
        // While the budget is spent, output waits in the pipe, and the child with it.
        const bool mayReadOutput = output.isValid() && !budget->isSpent();
        pollfd fds[4] = {{mayReadOutput ? output.get() : -1, POLLIN, 0},
                         {error.get(), POLLIN, 0},
                         {shared->pidFd.get(), POLLIN, 0},
                         {budget->wakeup.get(), POLLIN, 0}};
        // Without a process descriptor, exits are noticed by looking every 20 ms.
        int timeout = shared->pidFd.isValid() ? -1 : 20;
        if (const auto left = shared->timeUntilKill())
            timeout = timeout < 0 ? int(left->count()) : std::min(timeout, int(left->count()));
        const int ready = ::poll(fds, 4, timeout);
        if (ready < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (fds[3].revents != 0)
            budget->clearWakeUp();
        if (fds[0].revents != 0 && readOnce(output.get(), deliverOutput) == 0)
            output.reset();
        if (fds[1].revents != 0 && readOnce(error.get(), deliverError) == 0)
            error.reset();
        shared->killIfOverdue();
        const bool hasExited = shared->pidFd.isValid() ? fds[2].revents != 0 : shared->hasExited();
        if (hasExited)
            break;
    }
    // Whatever the child wrote before it exited is in the pipes now: hand it over first.
    drain(output, deliverOutput);
    drain(error, deliverError);
    output.reset();
    error.reset();
    const ChildProcess::ExitStatus status = shared->reap();
    if (handlers.onTermination)
        handlers.onTermination(status);
}

} // namespace

std::shared_ptr<ChildProcess> ChildProcess::launch(const QString& executable,
                                                   const Environment& environment,
                                                   Handlers handlers, QString* errorDescription,
                                                   const ThreadStarter& startReader)
{
    ignoreBrokenPipeSignal();
    const QString name = QFileInfo(executable).fileName();
    auto fail = [&](int error) {
        if (errorDescription)
            *errorDescription = launchErrorText(name, error);
        return std::shared_ptr<ChildProcess>();
    };

    Pipe input, output, error;
    if (!makePipe(input) || !makePipe(output) || !makePipe(error))
        return fail(errno);
    auto shared = std::make_shared<Shared>();
    if (!shared->budget->wakeup.isValid())
        return fail(errno);

    SpawnSettings settings;
    posix_spawn_file_actions_adddup2(&settings.actions, input.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, output.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, error.write.get(), STDERR_FILENO);
    // Descriptors opened elsewhere without close-on-exec (a capture device, a library's socket)
    // are the application's business, not the child's.
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);

    // The child starts with no blocked signals and the broken-pipe signal back to its default.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&settings.attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&settings.attributes, &signals);
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<QByteArray> variables = childEnvironment(environment);
    std::vector<char*> environmentPointers;
    environmentPointers.reserve(variables.size() + 1);
    for (QByteArray& variable : variables)
        environmentPointers.push_back(variable.data());
    environmentPointers.push_back(nullptr);

    const QByteArray path = QFile::encodeName(executable);
    char* const arguments[] = {const_cast<char*>(path.constData()), nullptr};
    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, path.constData(), &settings.actions, &settings.attributes, arguments,
                      environmentPointers.data());
    if (spawnError != 0)
        return fail(spawnError);
    SpawnedChild spawned(pid);

    input.read.reset();
    output.write.reset();
    error.write.reset();
    // Non-blocking on our side only: writes wait with a time limit, reads never wait.
    setNonBlocking(input.write);
    setNonBlocking(output.read);
    setNonBlocking(error.read);

    shared->pid = pid;
    shared->pidFd.reset(openProcessDescriptor(pid));
    if (shared->pidFd.isValid())
        ::fcntl(shared->pidFd.get(), F_SETFD, FD_CLOEXEC);

    std::shared_ptr<ChildProcess> child(new ChildProcess(shared, std::move(input.write), name));
    auto reader = [shared = std::move(shared), output = std::move(output.read),
                   error = std::move(error.read), handlers = std::move(handlers)]() mutable {
        readUntilExit(shared, std::move(output), std::move(error), std::move(handlers));
    };
    // std::function needs a copyable target; the reader's descriptors move in once.
    auto held = std::make_shared<decltype(reader)>(std::move(reader));
    (startReader ? startReader : startDetachedThread)([held] { (*held)(); });
    spawned.release(); // the reader thread reaps it from now on
    return child;
}

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared, FileDescriptor input,
                           const QString& name)
    : shared_(std::move(shared)), input_(std::move(input)), name_(name)
{
}

ChildProcess::~ChildProcess() = default;

qint64 ChildProcess::processId() const
{
    return shared_->pid;
}

bool ChildProcess::isRunning() const
{
    return !shared_->hasExited();
}

bool ChildProcess::write(const QByteArray& bytes, QString* errorDescription,
                         std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    const char* data = bytes.constData();
    qsizetype remaining = bytes.size();
    int error = input_.isValid() ? 0 : EPIPE;
    while (remaining > 0 && error == 0) {
        const ssize_t count = ::write(input_.get(), data, size_t(remaining));
        if (count >= 0) {
            data += count;
            remaining -= count;
        } else if (errno == EAGAIN) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd output{input_.get(), POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&output, 1, int(left.count())) == 0)
                error = ETIMEDOUT;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error == 0)
        return true;
    // Part of `bytes` may be in the pipe: anything written after it would be read as its end.
    input_.reset();
    if (errorDescription)
        *errorDescription = writeErrorText(name_, error);
    return false;
}

void ChildProcess::terminate(std::chrono::milliseconds grace)
{
    shared_->askToEnd(grace);
}

void ChildProcess::startDetachedThread(std::function<void()> work)
{
    std::thread(std::move(work)).detach();
}

QString ChildProcess::launchErrorText(const QString& name, int error)
{
    return QStringLiteral("Impossible de lancer « %1 » : %2.").arg(name, userErrorText(error));
}

QString ChildProcess::launchErrorText(const QString& name, const std::exception& exception)
{
    return launchErrorText(name, errorNumberOf(exception));
}

QString ChildProcess::writeErrorText(const QString& name, int error)
{
    return QStringLiteral("Impossible d’envoyer une commande à « %1 » : %2.")
        .arg(name, userErrorText(error));
}

QString ChildProcess::writeErrorText(const QString& name, const std::exception& exception)
{
    return writeErrorText(name, errorNumberOf(exception));
}
