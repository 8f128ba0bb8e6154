// virtual-iphone: a phone screen for machines without a phone. It announces itself in the phones
// folder (platform/VirtualPhoneDirectory.h), sends its frames through shared memory and takes
// touches, text, keys and the Home button on its control socket. Starting it is plugging a
// phone in; quitting it is unplugging it.

#include "devices/virtual-iphone/ControlServer.h"
#include "devices/virtual-iphone/PhoneScene.h"
#include "devices/virtual-iphone/PhoneStream.h"
#include "devices/virtual-iphone/UsbPhoneMode.h"

#include "devices/virtualphone/VirtualPhoneDirectory.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 kFrameIntervalNs = 1'000'000'000 / 60;
constexpr int kRetryMs = 4; // when every shared block is taken

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

qint64 monotonicNowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QString screenName(PhoneScene::Screen screen)
{
    switch (screen) {
    case PhoneScene::Screen::Home:
        return QStringLiteral("home");
    case PhoneScene::Screen::App:
        return QStringLiteral("app");
    case PhoneScene::Screen::Locked:
        return QStringLiteral("locked");
    }
    return {};
}

// Draws the scene when it changed, at most 60 times a second, and once a second for the clock.
class FramePacer : public QObject
{
public:
    FramePacer(PhoneScene& scene, PhoneStream& stream) : scene_(scene), stream_(stream)
    {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, &FramePacer::render);
        clock_.setInterval(1000);
        connect(&clock_, &QTimer::timeout, this, &FramePacer::request);
        clock_.start();
    }

    void request()
    {
        if (timer_.isActive())
            return;
        const qint64 wait = lastFrameNs_ + kFrameIntervalNs - monotonicNowNs();
        timer_.start(wait > 0 ? static_cast<int>((wait + 999'999) / 1'000'000) : 0);
    }

private:
    void render()
    {
        // Paced from the start of each frame, so that drawing time does not lower the rate.
        const qint64 startNs = monotonicNowNs();
        scene_.advance(QDateTime::currentMSecsSinceEpoch());
        const QDateTime now = QDateTime::currentDateTime();
        const bool sent = stream_.publish([&](QImage& image) {
            QPainter painter(&image);
            scene_.paint(painter, now);
        });
        if (!sent) {
            timer_.start(kRetryMs);
            return;
        }
        lastFrameNs_ = startNs;
        if (scene_.isAnimating())
            request();
    }

    PhoneScene& scene_;
    PhoneStream& stream_;
    QTimer timer_;
    QTimer clock_;
    qint64 lastFrameNs_ = 0;
};

std::optional<QSize> parseSize(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{2,5})[x×](\\d{2,5})$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const QSize size(match.captured(1).toInt(), match.captured(2).toInt());
    if (size.width() < 120 || size.height() < 240 || size.width() > 4096 || size.height() > 8192)
        return std::nullopt;
    return size;
}

} // namespace

int main(int argc, char** argv)
{
    // The phone never opens a window: it draws into memory only.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("virtual-iphone"));

    // Its help is French, as the application is: the toolkit's own words ("Usage", "Options")
    // included.
    QTranslator toolkitTexts;
    if (toolkitTexts.load(QLocale(QLocale::French, QLocale::France), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&toolkitTexts);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Un iPhone virtuel pour ZaderoviVA, à démarrer quand aucun iPhone n’est branché.\n"
        "Le démarrer revient à brancher un iPhone : ZaderoviVA le trouve, affiche son écran "
        "(applications, clavier, écran verrouillé) et le pilote comme un vrai.\n"
        "Il n’ouvre aucune fenêtre et tourne jusqu’à Ctrl+C ou SIGTERM, qui le débranchent.\n"
        "Il s’annonce dans $XDG_RUNTIME_DIR/zaderoviva/phones/ (/tmp/zaderoviva-<uid>/phones/ "
        "sans XDG_RUNTIME_DIR). Plusieurs peuvent tourner à la fois, sous des noms différents."));
    // The toolkit's help option is described in English whatever the translation.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Affiche cette aide et quitte."));
    const QCommandLineOption nameOption(
        QStringLiteral("name"), QStringLiteral("Le nom de l’iPhone (défaut : iPhone virtuel)."),
        QStringLiteral("nom"), QStringLiteral("iPhone virtuel"));
    const QCommandLineOption busyOption(
        QStringLiteral("busy"),
        QStringLiteral("Se déclare utilisé par une autre application : ZaderoviVA ne l’affiche pas."));
    const QCommandLineOption lockedOption(
        QStringLiteral("locked"),
        QStringLiteral("Se montre verrouillé et refuse le contrôle, comme un iPhone verrouillé."));
    const QCommandLineOption sizeOption(
        QStringLiteral("size"),
        QStringLiteral("La taille de l’écran en pixels (défaut : 1170x2532)."),
        QStringLiteral("LxH"), QStringLiteral("1170x2532"));
    const QCommandLineOption usbOption(
        QStringLiteral("usb"),
        QStringLiteral("Se présente comme un iPhone branché en USB : son écran, encodé en H.264, "
                       "passe par le protocole d’écran USB, en boucle (sans contrôle)."));
    parser.addOptions({helpOption, nameOption, busyOption, lockedOption, sizeOption, usbOption});
    parser.process(app);
    if (parser.isSet(helpOption))
        parser.showHelp(0);

    const QString name = parser.value(nameOption).trimmed();
    const std::optional<QSize> size = parseSize(parser.value(sizeOption));
    if (name.isEmpty() || !size) {
        std::fprintf(stderr, "virtual-iphone: %s\n",
                     name.isEmpty() ? "the name must not be empty"
                                    : "--size takes WxH, e.g. 1170x2532");
        return 2;
    }
    const bool isBusy = parser.isSet(busyOption);
    const bool isLocked = parser.isSet(lockedOption);

    const QString id = QStringLiteral("vphone-%1").arg(::getpid());
    if (parser.isSet(usbOption))
        return runUsbPhoneMode(id, name, *size);

    QString error;
    std::unique_ptr<VirtualPhoneRegistration> registration =
        VirtualPhoneRegistration::create(id, &error);
    if (!registration) {
        std::fprintf(stderr, "virtual-iphone: %s\n", qPrintable(error));
        return 1;
    }

    PhoneScene scene(*size, isLocked);
    std::unique_ptr<FramePacer> pacer;
    std::unique_ptr<PhoneStream> stream = PhoneStream::create(
        registration->folder() + QStringLiteral("/video.sock"), *size,
        // A new reader gets a frame at once instead of at the next change.
        [&app, &pacer] {
            QMetaObject::invokeMethod(&app, [&pacer] {
                if (pacer)
                    pacer->request();
            });
        },
        &error);
    if (!stream) {
        std::fprintf(stderr, "virtual-iphone: %s\n", qPrintable(error));
        return 1;
    }
    pacer = std::make_unique<FramePacer>(scene, *stream);

    qint64 touchCount = 0;
    qint64 lastTouchNs = 0;
    const auto handle = [&](const QJsonObject& command,
                            QString& refusal) -> std::optional<QJsonObject> {
        const QString kind = command.value(QStringLiteral("command")).toString();
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        PhoneScene::Refusal result;
        if (kind == QLatin1String("touch")) {
            lastTouchNs = monotonicNowNs();
            ++touchCount;
            const QJsonValue x = command.value(QStringLiteral("x"));
            const QJsonValue y = command.value(QStringLiteral("y"));
            if (!x.isDouble() || !y.isDouble() || x.toDouble() < 0 || x.toDouble() > 65535 ||
                y.toDouble() < 0 || y.toDouble() > 65535)
                result = QStringLiteral("Position de contact invalide.");
            else
                result = scene.touch(command.value(QStringLiteral("phase")).toString(), x.toInt(),
                                     y.toInt(), nowMs);
        } else if (kind == QLatin1String("text")) {
            result = scene.type(command.value(QStringLiteral("text")).toString());
        } else if (kind == QLatin1String("key")) {
            const QJsonValue usage = command.value(QStringLiteral("usage"));
            result = usage.isDouble() ? scene.pressKey(usage.toInt())
                                      : PhoneScene::Refusal(QStringLiteral("Touche invalide."));
        } else if (kind == QLatin1String("button")) {
            result = scene.pressButton(command.value(QStringLiteral("name")).toString());
        } else if (kind == QLatin1String("describe")) {
            QJsonObject state{
                {QStringLiteral("screen"), screenName(scene.screen())},
                {QStringLiteral("page"), scene.page()},
                {QStringLiteral("text"), scene.typedText()},
                {QStringLiteral("touches"), touchCount},
                {QStringLiteral("lastTouchNs"), lastTouchNs},
            };
            if (scene.openApp())
                state.insert(QStringLiteral("app"), PhoneScene::apps().at(*scene.openApp()).name);
            return state;
        } else {
            result = QStringLiteral("Commande inconnue : « %1 ».").arg(kind);
        }
        pacer->request(); // touch circles show even for refused gestures' ends
        if (result) {
            refusal = *result;
            return std::nullopt;
        }
        return QJsonObject();
    };

    VirtualPhoneDescription description;
    description.name = name;
    description.width = size->width();
    description.height = size->height();
    description.isBusy = isBusy;
    description.isLocked = isLocked;
    description.pid = ::getpid();

    QJsonObject hello{{QStringLiteral("id"), id},
                      {QStringLiteral("name"), name},
                      {QStringLiteral("locked"), isLocked},
                      {QStringLiteral("width"), size->width()},
                      {QStringLiteral("height"), size->height()}};
    ControlServer control(hello, handle);
    if (!control.listen(registration->folder() + QStringLiteral("/control.sock"), &error) ||
        !registration->publish(description, &error)) {
        std::fprintf(stderr, "virtual-iphone: %s\n", qPrintable(error));
        return 1;
    }

    // Quit cleanly on the termination signals, so that the folder goes away with the phone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier signals(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signals, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "virtual-iphone: « %s » is running (%s, %dx%d%s%s)\n", qPrintable(name),
                 qPrintable(id), size->width(), size->height(), isBusy ? ", busy" : "",
                 isLocked ? ", locked" : "");
    pacer->request();

    QTimer errors;
    QObject::connect(&errors, &QTimer::timeout, [&stream] {
        const QString problem = stream->takeError();
        if (!problem.isEmpty())
            std::fprintf(stderr, "virtual-iphone: %s\n", qPrintable(problem));
    });
    errors.start(1000);

    const int status = app.exec();
    pacer.reset();
    return status;
}
