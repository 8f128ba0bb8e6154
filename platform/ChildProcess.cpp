#include "platform/ChildProcess.h"

#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

QString describeErrno(int error)
{
    switch (error) {
    case EPIPE:
        return QStringLiteral("le programme s’est arrêté ou ne lit plus ses commandes");
    case ETIMEDOUT:
        return QStringLiteral("le programme ne lit plus ses commandes");
    case ENOENT:
        return QStringLiteral("fichier ou dossier introuvable");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission refusée");
    case ENOEXEC:
        return QStringLiteral("format d’exécutable non reconnu");
    case ETXTBSY:
        return QStringLiteral("le fichier exécutable est occupé");
    case ENOMEM:
        return QStringLiteral("mémoire insuffisante");
    case EAGAIN:
        return QStringLiteral("ressource temporairement indisponible");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("trop de fichiers ouverts");
    case EIO:
        return QStringLiteral("erreur d’entrée-sortie");
    case ELOOP:
        return QStringLiteral("trop de niveaux de liens symboliques");
    case ENOTDIR:
        return QStringLiteral("un élément du chemin n’est pas un dossier");
    case EISDIR:
        return QStringLiteral("le chemin désigne un dossier");
    default:
        return QStringLiteral("erreur système n° %1").arg(error);
    }
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Pipe ends kept above the three standard descriptors, so that dup2 in the child always makes a
// fresh descriptor (one without close-on-exec), and closed on exec everywhere else.
bool makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2)
            continue;
        const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        ::close(fds[i]);
        fds[i] = moved;
    }
    if (fds[0] < 0 || fds[1] < 0) {
        closeFd(fds[0]);
        closeFd(fds[1]);
        return false;
    }
    return true;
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

} // namespace

struct ChildProcess::Shared
{
    pid_t pid = -1;
    int pidFd = -1; // -1 where the kernel has no process descriptors: then the pid is used
    std::atomic<bool> isReaped{false};

    ~Shared() { closeFd(pidFd); }

    // Whether the child has exited, without reaping it.
    bool hasExited() const
    {
        if (isReaped.load())
            return true;
        siginfo_t info{};
        const int result = pidFd >= 0
                               ? ::waitid(P_PIDFD, id_t(pidFd), &info, WEXITED | WNOHANG | WNOWAIT)
                               : ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        return result != 0 || info.si_pid != 0;
    }

    void reap()
    {
        siginfo_t info{};
        int result;
        do {
            result = pidFd >= 0 ? ::waitid(P_PIDFD, id_t(pidFd), &info, WEXITED)
                                : ::waitid(P_PID, id_t(pid), &info, WEXITED);
        } while (result != 0 && errno == EINTR);
        isReaped.store(true);
    }
};

namespace {

// Reads once from `fd`. Gives false at end of file or on a hard error.
bool readOnce(int fd, const std::function<void(QByteArray)>& handler)
{
    char buffer[64 * 1024];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
        if (handler)
            handler(QByteArray(buffer, count));
        return true;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    return false;
}

// Reads what is left in a non-blocking pipe.
void drain(int& fd, const std::function<void(QByteArray)>& handler)
{
    while (fd >= 0) {
        // Stop when nothing is waiting: a grandchild may hold the pipe open.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0)
            return;
        if ((entry.revents & POLLIN) == 0) {
            closeFd(fd);
            return;
        }
        if (!readOnce(fd, handler))
            closeFd(fd);
    }
}

void readUntilExit(std::shared_ptr<ChildProcess::Shared> shared, int outputFd, int errorFd,
                   ChildProcess::Handlers handlers)
{
    for (;;) {
        pollfd fds[3] = {{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}, {shared->pidFd, POLLIN, 0}};
        // Without a process descriptor, exits are noticed by looking every 20 ms.
        const int timeout = shared->pidFd >= 0 ? -1 : 20;
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            if (fds[0].revents != 0 && !readOnce(outputFd, handlers.onOutput))
                closeFd(outputFd);
            if (fds[1].revents != 0 && !readOnce(errorFd, handlers.onError))
                closeFd(errorFd);
        }
        const bool hasExited =
            shared->pidFd >= 0 ? ready > 0 && fds[2].revents != 0 : shared->hasExited();
        if (hasExited)
            break;
    }
    // Whatever the child wrote before it exited is in the pipes now: hand it over first.
    drain(outputFd, handlers.onOutput);
    drain(errorFd, handlers.onError);
    closeFd(outputFd);
    closeFd(errorFd);
    shared->reap();
    if (handlers.onTermination)
        handlers.onTermination();
}

} // namespace

std::shared_ptr<ChildProcess> ChildProcess::launch(const QString& executable, Handlers handlers,
                                                   QString* errorDescription)
{
    ignoreBrokenPipeSignal();
    const QString name = QFileInfo(executable).fileName();
    auto fail = [&](int error) {
        if (errorDescription)
            *errorDescription =
                QStringLiteral("Impossible de lancer « %1 » : %2.").arg(name, describeErrno(error));
        return std::shared_ptr<ChildProcess>();
    };

    int input[2] = {-1, -1}, output[2] = {-1, -1}, error[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* pipe : {input, output, error}) {
            closeFd(pipe[0]);
            closeFd(pipe[1]);
        }
    };
    if (!makePipe(input) || !makePipe(output) || !makePipe(error)) {
        const int failure = errno;
        closeAll();
        return fail(failure);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);

    // The child starts with no blocked signals and the broken-pipe signal back to its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray path = QFile::encodeName(executable);
    char* const arguments[] = {const_cast<char*>(path.constData()), nullptr};
    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, path.constData(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        closeAll();
        return fail(spawnError);
    }

    closeFd(input[0]);
    closeFd(output[1]);
    closeFd(error[1]);
    // Non-blocking on our side only: writes wait with a time limit, reads never wait.
    ::fcntl(input[1], F_SETFL, ::fcntl(input[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(error[0], F_SETFL, ::fcntl(error[0], F_GETFL) | O_NONBLOCK);

    auto shared = std::make_shared<Shared>();
    shared->pid = pid;
    shared->pidFd = openProcessDescriptor(pid);
    if (shared->pidFd >= 0)
        ::fcntl(shared->pidFd, F_SETFD, FD_CLOEXEC);

    std::thread(readUntilExit, shared, output[0], error[0], std::move(handlers)).detach();
    return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(shared), input[1], name));
}

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared, int inputFd, const QString& name)
    : shared_(std::move(shared)), inputFd_(inputFd), name_(name)
{
}

ChildProcess::~ChildProcess()
{
    closeFd(inputFd_);
}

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
    int error = 0;
    while (remaining > 0 && error == 0) {
        const ssize_t count = ::write(inputFd_, data, size_t(remaining));
        if (count >= 0) {
            data += count;
            remaining -= count;
        } else if (errno == EAGAIN) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd output{inputFd_, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&output, 1, int(left.count())) == 0)
                error = ETIMEDOUT;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error != 0 && errorDescription)
        *errorDescription = QStringLiteral("Impossible d’envoyer une commande à « %1 » : %2.")
                                .arg(name_, describeErrno(error));
    return error == 0;
}

void ChildProcess::terminate()
{
    if (shared_->pidFd >= 0)
        signalProcessDescriptor(shared_->pidFd, SIGTERM);
    else if (!shared_->isReaped.load())
        ::kill(shared_->pid, SIGTERM);
}
