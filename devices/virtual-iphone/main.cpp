// virtual-iphone: a phone screen for machines without a phone. It announces itself in the phones
// folder (devices/virtualphone-registry/VirtualPhoneDirectory.h), sends its frames through shared
// memory and takes touches, text, keys and the Home button on its control socket. Starting it is
// plugging a phone in; quitting it is unplugging it.

#include "devices/virtual-iphone/ControlServer.h"
#include "devices/virtual-iphone/PhoneCommandHandler.h"
#include "devices/virtual-iphone/PhoneScene.h"
#include "devices/virtual-iphone/PhoneStream.h"
#include "devices/virtual-iphone/UsbPhoneMode.h"
#include "platform/MonotonicClock.h"

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "devices/virtualphone-registry/VirtualPhoneLog.h"
#include "platform/TerminationSignal.h"
#include "protocol/ControlProtocol.h"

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
#include <ctime>
#include <unistd.h>

namespace {

constexpr qint64 kFrameIntervalNs = 1'000'000'000 / 60;
constexpr int kRetryMs = 4; // when every shared block is taken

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
    // The phone never opens a window: it draws into memory only. Whatever platform the desktop
    // names: xcb would need a display, and takes "--name" as its own option.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Its lines on standard error name the program, as the phones' logs are read side by side.
    qSetMessagePattern(QStringLiteral("virtual-iphone: %{message}"));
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
        QStringLiteral(
            "Se déclare utilisé par une autre application : ZaderoviVA ne l’affiche pas."));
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
                       "passe par le protocole d’écran USB, en boucle (sans contrôle), avec son "
                       "son : un clic chaque seconde, au moment où l’écran s’éclaire en blanc."));
    parser.addOptions({helpOption, nameOption, busyOption, lockedOption, sizeOption, usbOption});
    parser.process(app);
    if (parser.isSet(helpOption))
        parser.showHelp(0);

    const QString name = parser.value(nameOption).trimmed();
    const std::optional<QSize> size = parseSize(parser.value(sizeOption));
    if (name.isEmpty() || !size) {
        qCWarning(lcVirtualPhone, "%s",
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
        qCWarning(lcVirtualPhone, "%s", qPrintable(error));
        return 1;
    }

    PhoneScene scene(*size, isLocked);
    std::unique_ptr<FramePacer> pacer;
    std::unique_ptr<PhoneStream> stream = PhoneStream::create(
        registration->folder() + u'/' + QLatin1String(kVideoSocketName), *size,
        // A new reader gets a frame at once instead of at the next change.
        [&app, &pacer] {
            QMetaObject::invokeMethod(&app, [&pacer] {
                if (pacer)
                    pacer->request();
            });
        },
        &error);
    if (!stream) {
        qCWarning(lcVirtualPhone, "%s", qPrintable(error));
        return 1;
    }
    pacer = std::make_unique<FramePacer>(scene, *stream);

    PhoneCommandHandler commands(scene, [&pacer] { pacer->request(); });
    if (!registration->recordSegment(stream->segmentName(), &error)) {
        qCWarning(lcVirtualPhone, "%s", qPrintable(error));
        return 1;
    }

    VirtualPhoneDescription description;
    description.name = name;
    description.width = size->width();
    description.height = size->height();
    description.isBusy = isBusy;
    description.isLocked = isLocked;
    description.pid = ::getpid();

    QJsonObject hello{{ControlProtocol::kId, id},
                      {ControlProtocol::kName, name},
                      {ControlProtocol::kLocked, isLocked},
                      {ControlProtocol::kWidth, size->width()},
                      {ControlProtocol::kHeight, size->height()}};
    ControlServer control(hello, [&commands](const QJsonObject& command, QString& refusal) {
        return commands.handle(command, refusal);
    });
    if (!control.listen(registration->folder() + u'/' + QLatin1String(kControlSocketName),
                        &error) ||
        !registration->publish(description, &error)) {
        qCWarning(lcVirtualPhone, "%s", qPrintable(error));
        return 1;
    }

    // Quit cleanly on the termination signals, so that the folder goes away with the phone.
    if (!TerminationSignal::install({SIGTERM, SIGINT, SIGHUP}))
        return 1;
    QSocketNotifier signals(TerminationSignal::fd(), QSocketNotifier::Read);
    // The pipe stays readable: one quit is enough.
    QObject::connect(&signals, &QSocketNotifier::activated, &app, [&signals] {
        signals.setEnabled(false);
        QCoreApplication::quit();
    });
    std::signal(SIGPIPE, SIG_IGN);

    qCInfo(lcVirtualPhone, "« %s » is running (%s, %dx%d%s%s)", qPrintable(name), qPrintable(id),
           size->width(), size->height(), isBusy ? ", busy" : "", isLocked ? ", locked" : "");
    pacer->request();

    // A failed sink serves nobody any more (it stops accepting readers when one leaves before
    // it was accepted): the stream starts over, and readers connect again.
    QTimer errors;
    QObject::connect(&errors, &QTimer::timeout, [&stream, &registration, &app] {
        const QString problem = stream->takeError();
        if (problem.isEmpty())
            return;
        qCWarning(lcVirtualPhone, "%s; the video stream starts over", qPrintable(problem));
        QString error;
        if (!stream->reopen(registration->folder() + u'/' + QLatin1String(kVideoSocketName),
                            &error) ||
            !registration->recordSegment(stream->segmentName(), &error)) {
            qCWarning(lcVirtualPhone, "%s", qPrintable(error));
            app.exit(1);
        }
    });
    errors.start(250);

    const int status = app.exec();
    pacer.reset();
    return status;
}
