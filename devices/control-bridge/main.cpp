// control-bridge (development): drives the virtual phone that the application mirrors.
//
// Standard input: the application's commands, one JSON object per line ("touch", "text", "key",
// "button", "quit"). Standard output: events, one JSON object per line ("connecting", "ready",
// "failed", "commandError", "touchAck"). Standard error: free-form diagnostics.
//
// The phone is the one the application picks: the free virtual phone whose name orders first.
// Commands go to its control socket unchanged; each gets one reply, and a refused command is
// reported as "commandError". Every "move" is acknowledged once the phone has taken it. When no
// phone answers, or the phone is locked, the bridge says so and keeps trying every second, so
// that plugging in (starting) a phone later makes control ready without a restart.

#include "devices/virtualphone/VirtualPhoneDirectory.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryInterval = std::chrono::milliseconds(1000);
constexpr int kGreetingTimeoutMs = 3000;
constexpr qsizetype kMaximumLineLength = 1024 * 1024;

const QString kNoPhone = QStringLiteral("Aucun iPhone virtuel ne répond.");
const QString kPhoneGone = QStringLiteral("L’iPhone virtuel ne répond plus.");
const QString kNotConnected = QStringLiteral("L’iPhone virtuel n’est pas connecté.");

int terminationPipe[2] = {-1, -1};

void onTermination(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

void logLine(const QString& text)
{
    std::fprintf(stderr, "control-bridge: %s\n", text.toUtf8().constData());
}

// Whole lines out of a byte stream; an over-long line is dropped, not kept growing.
class LineSplitter
{
public:
    void append(const char* data, qsizetype size)
    {
        buffer_.append(data, size);
        if (!discarding_ && buffer_.size() > kMaximumLineLength && !buffer_.contains('\n')) {
            buffer_.clear();
            discarding_ = true;
        }
    }

    std::optional<QByteArray> next()
    {
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n');
            if (end < 0) {
                if (discarding_)
                    buffer_.clear();
                return std::nullopt;
            }
            QByteArray line = buffer_.left(end);
            buffer_.remove(0, end + 1);
            if (discarding_) {
                discarding_ = false; // the tail of the over-long line
                continue;
            }
            return line;
        }
    }

private:
    QByteArray buffer_;
    bool discarding_ = false;
};

class Bridge
{
public:
    int run()
    {
        post({{QStringLiteral("event"), QStringLiteral("connecting")}});
        connectToPhone();
        for (;;) {
            pollfd fds[3] = {
                {STDIN_FILENO, POLLIN, 0}, {terminationPipe[0], POLLIN, 0}, {phoneFd_, POLLIN, 0}};
            const nfds_t count = phoneFd_ >= 0 ? 3 : 2;
            int timeoutMs = -1;
            if (phoneFd_ < 0) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    nextAttempt_ - Clock::now());
                timeoutMs = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
            }
            const int ready = ::poll(fds, count, timeoutMs);
            if (ready < 0 && errno != EINTR)
                return 1;
            if (fds[1].revents & POLLIN)
                return 0;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!readCommands())
                    return 0;
            }
            if (phoneFd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
                readReplies();
            if (phoneFd_ < 0 && Clock::now() >= nextAttempt_)
                connectToPhone();
        }
    }

private:
    struct Pending
    {
        bool isMove;
    };

    void post(const QJsonObject& event)
    {
        const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
        const char* data = line.constData();
        qsizetype left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(STDOUT_FILENO, data, static_cast<size_t>(left));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                std::_Exit(0); // the application is gone
            data += written;
            left -= written;
        }
    }

    void touchAck() { post({{QStringLiteral("event"), QStringLiteral("touchAck")}}); }

    void commandError(const QString& message)
    {
        post({{QStringLiteral("event"), QStringLiteral("commandError")},
              {QStringLiteral("message"), message}});
    }

    // Reports a failure once, however many attempts fail the same way.
    void fail(const QString& message)
    {
        nextAttempt_ = Clock::now() + kRetryInterval;
        if (reported_ == message)
            return;
        reported_ = message;
        post({{QStringLiteral("event"), QStringLiteral("failed")},
              {QStringLiteral("message"), message}});
    }

    void connectToPhone()
    {
        QList<VirtualPhoneDescription> phones = VirtualPhoneDirectory::runningPhones();
        phones.removeIf([](const VirtualPhoneDescription& phone) { return phone.isBusy; });
        VirtualPhoneDirectory::sortForMirroring(phones);
        if (phones.isEmpty()) {
            fail(kNoPhone);
            return;
        }
        const VirtualPhoneDescription& phone = phones.first();
        const int fd = openSocket(phone.controlSocketPath());
        std::optional<QJsonObject> hello;
        if (fd >= 0)
            hello = readGreeting(fd);
        if (!hello) {
            if (fd >= 0)
                ::close(fd);
            logLine(QStringLiteral("no answer from « %1 » (%2)").arg(phone.name, phone.id));
            fail(kNoPhone);
            return;
        }
        if (hello->value(QStringLiteral("locked")).toBool()) {
            ::close(fd);
            fail(QStringLiteral("« %1 » est verrouillé. Déverrouillez-le pour le contrôler.")
                     .arg(phone.name));
            return;
        }
        phoneFd_ = fd;
        logLine(QStringLiteral("driving « %1 » (%2)").arg(phone.name, phone.id));
        reported_ = QStringLiteral("ready");
        post({{QStringLiteral("event"), QStringLiteral("ready")}});
    }

    static int openSocket(const QString& path)
    {
        const QByteArray native = path.toLocal8Bit();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (native.size() >= static_cast<qsizetype>(sizeof address.sun_path))
            return -1;
        std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The phone speaks first: {"event":"hello", …}.
    std::optional<QJsonObject> readGreeting(int fd)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kGreetingTimeoutMs);
        phoneLines_ = LineSplitter();
        for (;;) {
            if (std::optional<QByteArray> line = phoneLines_.next()) {
                const QJsonObject hello = QJsonDocument::fromJson(*line).object();
                if (hello.value(QStringLiteral("event")).toString() == QLatin1String("hello"))
                    return hello;
                return std::nullopt;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fds[2] = {{fd, POLLIN, 0}, {terminationPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0)
                continue;
            if (fds[1].revents & POLLIN)
                std::exit(0); // asked to end while the phone takes its time
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            phoneLines_.append(chunk, got);
        }
    }

    void disconnect()
    {
        ::close(phoneFd_);
        phoneFd_ = -1;
        // Whatever happened to them, the application waits for these acknowledgements.
        for (const Pending& pending : pending_) {
            if (pending.isMove)
                touchAck();
        }
        pending_.clear();
        logLine(QStringLiteral("the phone went away"));
        fail(kPhoneGone);
    }

    // False at the end of the input (the application has gone).
    bool readCommands()
    {
        char chunk[16384];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        if (got == 0)
            return false;
        commands_.append(chunk, got);
        while (std::optional<QByteArray> line = commands_.next()) {
            const QJsonDocument document = QJsonDocument::fromJson(*line);
            const QJsonValue command = document.object().value(QStringLiteral("command"));
            if (!document.isObject() || !command.isString())
                continue; // not a command: skipped
            if (command.toString() == QLatin1String("quit"))
                std::exit(0);
            forward(document.object());
        }
        return true;
    }

    void forward(const QJsonObject& command)
    {
        const bool isMove =
            command.value(QStringLiteral("command")).toString() == QLatin1String("touch") &&
            command.value(QStringLiteral("phase")).toString() == QLatin1String("move");
        if (phoneFd_ < 0) {
            commandError(kNotConnected);
            if (isMove)
                touchAck();
            return;
        }
        const QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
        pending_.push_back({isMove});
        const char* data = line.constData();
        qsizetype left = line.size();
        while (left > 0) {
            const ssize_t sent = ::send(phoneFd_, data, static_cast<size_t>(left), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0) {
                disconnect();
                return;
            }
            data += sent;
            left -= sent;
        }
    }

    void readReplies()
    {
        char chunk[16384];
        const ssize_t got = ::read(phoneFd_, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got <= 0) {
            disconnect();
            return;
        }
        phoneLines_.append(chunk, got);
        while (std::optional<QByteArray> line = phoneLines_.next()) {
            const QJsonObject reply = QJsonDocument::fromJson(*line).object();
            const QString kind = reply.value(QStringLiteral("reply")).toString();
            if (kind.isEmpty() || pending_.empty())
                continue;
            const Pending pending = pending_.front();
            pending_.pop_front();
            if (kind != QLatin1String("ok"))
                commandError(reply.value(QStringLiteral("message"))
                                 .toString(QStringLiteral("Commande refusée.")));
            if (pending.isMove)
                touchAck();
        }
    }

    int phoneFd_ = -1;
    LineSplitter commands_;
    LineSplitter phoneLines_;
    std::deque<Pending> pending_;
    Clock::time_point nextAttempt_ = Clock::now();
    QString reported_;
};

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(terminationPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action
    {
    };
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return Bridge().run();
}
