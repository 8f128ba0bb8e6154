#pragma once
// A PulseAudio server of the test's own: a private socket, one null sink, no shared memory,
// never the desktop's; and parec recording that sink's monitor. Both end with the object.
// (Benchmarks use it too.)
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/prctl.h>

namespace test {

class PulseServer
{
public:
    static bool isInstalled()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() &&
               !QStandardPaths::findExecutable(QStringLiteral("parec")).isEmpty();
    }

    PulseServer()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), dir_.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path());
        environment.remove(QStringLiteral("PULSE_SERVER"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        server_.setProcessEnvironment(environment);
        recorder_.setProcessEnvironment(environment);
        // A test killed by its timeout takes its server and recorder with it.
        for (QProcess* process : {&server_, &recorder_})
            process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start(
            QStringLiteral("pulseaudio"),
            {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
             QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
             QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--log-level=error"),
             QStringLiteral("-L"),
             QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socketPath(),
             QStringLiteral("-L"),
             QStringLiteral("module-null-sink sink_name=zvtest rate=48000 channels=2")});
    }

    ~PulseServer()
    {
        thaw();
        for (QProcess* process : {&recorder_, &server_}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QString socketPath() const { return dir_.filePath(QStringLiteral("pulse.sock")); }
    QString address() const { return QStringLiteral("unix:") + socketPath(); }
    bool isReady() const { return QFileInfo::exists(socketPath()); }

    // Records the null sink's monitor as S16LE stereo at 48 kHz.
    void startRecording()
    {
        recorder_.start(QStringLiteral("parec"),
                        {QStringLiteral("--server=") + address(), QStringLiteral("-d"),
                         QStringLiteral("zvtest.monitor"), QStringLiteral("--raw"),
                         QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                         QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=10")});
    }
    // `pactl list sink-inputs`: the streams playing, with their properties.
    QString sinkInputs() const
    {
        QProcess pactl;
        pactl.setProcessEnvironment(server_.processEnvironment());
        pactl.start(QStringLiteral("pactl"),
                    {QStringLiteral("--server=") + address(), QStringLiteral("list"),
                     QStringLiteral("sink-inputs")});
        if (!pactl.waitForFinished(5000)) {
            pactl.kill();
            pactl.waitForFinished(5000);
        }
        return QString::fromUtf8(pactl.readAllStandardOutput());
    }

    // The server stops answering, as a hung one does, and answers again.
    void freeze() { signalServer(SIGSTOP); }
    void thaw() { signalServer(SIGCONT); }

    // What was recorded so far (left channel), read from parec's output.
    const std::vector<std::int16_t>& recorded()
    {
        raw_.append(recorder_.readAllStandardOutput());
        const auto frames = std::size_t(raw_.size()) / 4;
        for (std::size_t i = left_.size(); i < frames; ++i) {
            std::int16_t value = 0;
            std::memcpy(&value, raw_.constData() + i * 4, 2);
            left_.push_back(value);
        }
        return left_;
    }

private:
    void signalServer(int signal)
    {
        if (server_.processId() > 0)
            ::kill(pid_t(server_.processId()), signal);
    }

    QTemporaryDir dir_;
    QProcess server_;
    QProcess recorder_;
    QByteArray raw_;
    std::vector<std::int16_t> left_;
};

} // namespace test
