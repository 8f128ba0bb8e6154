// The whole loop, as a user sees it: the real application, a virtual phone and the development
// control-bridge as separate processes on an X server (Xvfb).
//
// Input reaches the application as real X11 events (xdotool). What the application shows is read
// through the accessibility bus (AT-SPI), as a screen reader would read it; the same bus gives
// the toolbar buttons' places on the screen. The phone's screen is checked in PNG files the
// application writes through its own camera button.

#include "devices/virtual-iphone/PhoneScene.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRect>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

namespace {

constexpr int kPhotos = 1; // the second icon of the first page
constexpr int kLongMs = 30000;
// How far a colour may drift through the USB phone's H.264.
constexpr int kCodecTolerance = 16;

struct Node
{
    QString role;
    QString name;
    QString description;
    bool isShowing = false;
    QRect extents;
};

QByteArray runTool(const QString& program, const QStringList& arguments, int timeoutMs = 20000)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.readAllStandardOutput();
}

bool isNear(QRgb pixel, QColor colour, int tolerance = 3)
{
    return qAbs(qRed(pixel) - colour.red()) <= tolerance &&
           qAbs(qGreen(pixel) - colour.green()) <= tolerance &&
           qAbs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// The pixels of `colour` inside `area`: how many, and their centre.
struct ColourPatch
{
    qint64 count = 0;
    QPoint centre;
};

// `tolerance` per channel: a picture that came through a video codec drifts by a few levels.
ColourPatch findColour(const QImage& image, QColor colour, QRect area, int tolerance = 3)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    area = area.intersected(rgb.rect());
    ColourPatch patch;
    qint64 sumX = 0;
    qint64 sumY = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            if (isNear(line[x], colour, tolerance)) {
                ++patch.count;
                sumX += x;
                sumY += y;
            }
        }
    }
    if (patch.count > 0)
        patch.centre = QPoint(int(sumX / patch.count), int(sumY / patch.count));
    return patch;
}

// How many pixels of `area` differ clearly between the two pictures; -1 when the area does not
// fit in both. Anti-aliasing is identical (the same code draws both), so a single different
// letter shows as hundreds of pixels.
qint64 differingPixels(const QImage& left, const QImage& right, QRect area)
{
    if (!left.rect().contains(area) || !right.rect().contains(area))
        return -1;
    const QImage a = left.convertToFormat(QImage::Format_RGB32);
    const QImage b = right.convertToFormat(QImage::Format_RGB32);
    qint64 count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* la = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            if (!isNear(la[x], QColor(lb[x]), 40))
                ++count;
        }
    }
    return count;
}

} // namespace

class SystemVirtualPhoneTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") ||
            qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QFAIL("needs an X server and a D-Bus session: run under xvfb-run -a dbus-run-session");
        QVERIFY(root_.isValid());
        for (const char* folder :
             {"home/Downloads", "runtime", "work/.build/control-dist/control-bridge"})
            QVERIFY(QDir(root_.path()).mkpath(QString::fromLatin1(folder)));
        QVERIFY(QFile::setPermissions(root_.filePath(QStringLiteral("runtime")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The application finds the development bridge relative to its working directory.
        QVERIFY(QFile::link(QStringLiteral(ZV_CONTROL_BRIDGE_PATH),
                            root_.filePath(QStringLiteral(
                                "work/.build/control-dist/control-bridge/control-bridge"))));

        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("HOME"), root_.filePath(QStringLiteral("home")));
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"),
                            root_.filePath(QStringLiteral("home/.config")));
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                            root_.filePath(QStringLiteral("runtime")));
        environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Where control-bridge finds usbmuxd: a fake one, started by the USB test.
        environment_.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"),
                            QStringLiteral("UNIX:") +
                                root_.filePath(QStringLiteral("usbmuxd.sock")));
        environment_.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"),
                            QStringLiteral("1"));
        environment_.remove(QStringLiteral("XDG_DOWNLOAD_DIR"));

        // The accessibility bus, before the application, so that it registers there.
        accessibilityBus_.setProcessEnvironment(environment_);
        accessibilityBus_.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                                {QStringLiteral("--launch-immediately")});
        QVERIFY(accessibilityBus_.waitForStarted());

        application_.setProcessEnvironment(environment_);
        application_.setWorkingDirectory(root_.filePath(QStringLiteral("work")));
        application_.setProcessChannelMode(QProcess::ForwardedChannels);
        application_.start(QStringLiteral(ZV_APPLICATION_PATH), {});
        QVERIFY(application_.waitForStarted());
    }

    void cleanupTestCase()
    {
        for (QProcess* process : {&application_, phone_.get(), &accessibilityBus_}) {
            if (process && process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(10000))
                    process->kill();
            }
        }
    }

    void closingTheTutorialStartsTheSearch()
    {
        // The tutorial opens over the window after every launch; Return presses its button.
        QByteArray window;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(window = runTool(QStringLiteral("xdotool"),
                               {QStringLiteral("search"), QStringLiteral("--name"),
                                QStringLiteral("^Bienvenue")})
                           .trimmed())
                 .isEmpty(),
            kLongMs);
        const QByteArray id = window.split('\n').first();
        QTRY_VERIFY_WITH_TIMEOUT(showing(QStringLiteral("Afficher mon iPhone")).has_value() ||
                                     showing(QStringLiteral("Connectez votre iPhone")).has_value(),
                                 kLongMs);
        if (const std::optional<Node> button = showing(QStringLiteral("Afficher mon iPhone")))
            click(button->extents.center());
        else
            runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"),
                                                QString::fromLatin1(id), QStringLiteral("Return")});
        QTRY_VERIFY_WITH_TIMEOUT(showing(QStringLiteral("Connectez votre iPhone")).has_value(),
                                 kLongMs);
        QTRY_VERIFY_WITH_TIMEOUT(!showing(QStringLiteral("Afficher mon iPhone")).has_value(),
                                 kLongMs);
    }

    // Starting the phone is plugging it in: the window mirrors it and takes control by itself.
    void startedPhoneIsMirroredAndControlled()
    {
        startPhone();
        QTRY_VERIFY_WITH_TIMEOUT(isMirroringWithControl(), kLongMs);
        QTRY_VERIFY_WITH_TIMEOUT(findColour(screen(), photosColour(), windowArea()).count > 200,
                                 kLongMs);
    }

    void clickOnIconOpensTheAppOnThePhone()
    {
        const ColourPatch icon = findColour(screen(), photosColour(), windowArea());
        QVERIFY(icon.count > 200);
        click(icon.centre);
        // The app screen is the app's colour almost everywhere.
        QTRY_VERIFY_WITH_TIMEOUT(
            findColour(screen(), photosColour(), windowArea()).count > icon.count * 20, kLongMs);

        const QImage shot = screenshotThroughCameraButton();
        QVERIFY(!shot.isNull());
        QCOMPARE(shot.size(), QSize(1170, 2532));
        const qint64 coloured = findColour(shot, photosColour(), shot.rect()).count;
        QVERIFY2(coloured > qint64(shot.width()) * shot.height() / 2,
                 qPrintable(QStringLiteral("%1 pixels of the app's colour").arg(coloured)));
    }

    void typedWordIsReflectedOnThePhone()
    {
        runTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                            QStringLiteral("40"), QStringLiteral("bonjourx")});
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("BackSpace")});

        // What the phone draws for that app with "bonjour" typed, in its text field.
        PhoneScene expected(QSize(1170, 2532));
        const QPoint icon = expected.normalizedIconCenter(kPhotos);
        for (const TouchPhase phase : {TouchPhase::Down, TouchPhase::Move, TouchPhase::Up})
            QVERIFY(!expected.touch(phase, icon.x(), icon.y(), 0));
        QVERIFY(!expected.type(QStringLiteral("bonjour")));
        const QImage reference = expected.render(QDateTime::currentDateTime());
        const QRectF field = expected.textFieldRect();
        const QRect fieldPixels(qRound(field.x() * 3), qRound(field.y() * 3),
                                qRound(field.width() * 3), qRound(field.height() * 3));

        // The phone may still be drawing the last letters: look again until it settles.
        qint64 differing = -1;
        QElapsedTimer clock;
        clock.start();
        do {
            differing = differingPixels(screenshotThroughCameraButton(), reference, fieldPixels);
        } while ((differing < 0 || differing > 12) && clock.elapsed() < kLongMs);
        QVERIFY2(differing >= 0 && differing <= 12,
                 qPrintable(QStringLiteral("%1 pixels of the text field differ").arg(differing)));
    }

    // A French keyboard: ê comes from a dead circumflex and e (through the compose input
    // method), @ from AltGr and the à key. The phone's own account of its text field tells.
    void deadKeysAndAltGraphTypeOnTheFrenchLayout()
    {
        const QString before = phoneText();
        QVERIFY(before.endsWith(QStringLiteral("bonjour")));
        runTool(QStringLiteral("setxkbmap"), {QStringLiteral("fr")});
        const auto restoreLayout =
            qScopeGuard([] { runTool(QStringLiteral("setxkbmap"), {QStringLiteral("us")}); });
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80"),
                 QStringLiteral("dead_circumflex"), QStringLiteral("e")});
        QTRY_COMPARE_WITH_TIMEOUT(phoneText(), before + QStringLiteral("ê"), kLongMs);
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80"),
                 QStringLiteral("ISO_Level3_Shift+agrave")});
        QTRY_COMPARE_WITH_TIMEOUT(phoneText(), before + QStringLiteral("ê@"), kLongMs);
    }

    void quittingThePhoneAsksToConnectOne()
    {
        phone_->terminate();
        QVERIFY(phone_->waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(showing(QStringLiteral("Connectez votre iPhone")).has_value(),
                                 kLongMs);
        QVERIFY(!isMirroringWithControl());
    }

    void restartedPhoneIsMirroredAgain()
    {
        startPhone();
        QTRY_VERIFY_WITH_TIMEOUT(isMirroringWithControl(), kLongMs);
        QVERIFY(!showing(QStringLiteral("Connectez votre iPhone")).has_value());
        // A new phone starts on its home screen.
        QTRY_VERIFY_WITH_TIMEOUT(findColour(screen(), photosColour(), windowArea()).count > 200,
                                 kLongMs);
    }

    // A phone on USB: its screen comes encoded over the USB screen protocol (served by the
    // virtual phone's simulated iPhone) and is decoded by the application.
    void usbPhoneIsMirroredThroughTheUsbPath()
    {
        phone_->terminate();
        QVERIFY(phone_->waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(showing(QStringLiteral("Connectez votre iPhone")).has_value(),
                                 kLongMs);
        startPhone({QStringLiteral("--usb"), QStringLiteral("--name"), QStringLiteral("iPhone USB"),
                    QStringLiteral("--size"), QStringLiteral("390x844")});
        const auto isMirroringUsbPhone = [this] {
            for (const Node& node : accessibleNodes()) {
                if (node.isShowing && node.role == QLatin1String("label") &&
                    node.name.contains(QStringLiteral("iPhone USB · ")))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(isMirroringUsbPhone(), kLongMs);
        // The USB phone flashes white once a second (for its sound's click): the icon is looked
        // for until one look finds it, and that look is kept (QTRY looks once more at the end,
        // which may fall on a flash).
        ColourPatch icon;
        bool iconFound = false;
        const auto findIcon = [&] {
            if (!iconFound) {
                icon = findColour(screen(), photosColour(), windowArea(), kCodecTolerance);
                iconFound = icon.count > 200;
            }
            return iconFound;
        };
        QTRY_VERIFY_WITH_TIMEOUT(findIcon(), kLongMs);

        // Control goes through WebDriverAgent on the phone, reached through usbmuxd by the
        // phone's UDID (which the USB phone prints): both faked here.
        QTRY_VERIFY_WITH_TIMEOUT(phone_->canReadLine(), kLongMs);
        const QString udid = QString::fromUtf8(phone_->readLine()).trimmed();
        QVERIFY(!udid.isEmpty());
        QProcess wda;
        wda.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        wda.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(ZV_FAKE_WDA_PHONE), QStringLiteral("--usbmuxd"),
                   root_.filePath(QStringLiteral("usbmuxd.sock")), QStringLiteral("--udid"), udid});
        QVERIFY(wda.waitForStarted());
        const auto isControllingUsbPhone = [this] {
            for (const Node& node : accessibleNodes()) {
                if (node.isShowing && node.role == QLatin1String("label") &&
                    node.name.contains(QStringLiteral("iPhone USB · Contrôle actif")))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(isControllingUsbPhone(), kLongMs);

        // A click on the Photos icon is a tap there, in the phone's points (390 × 844), looked
        // for again now that the window shows control.
        iconFound = false;
        QTRY_VERIFY_WITH_TIMEOUT(findIcon(), kLongMs);
        click(icon.centre);
        const QPoint expected = PhoneScene(QSize(390, 844)).normalizedIconCenter(kPhotos);
        const QPointF expectedPoints(expected.x() * 390.0 / 65535, expected.y() * 844.0 / 65535);
        std::optional<QPointF> tapped;
        QElapsedTimer clock;
        clock.start();
        QByteArray pending;
        while (!tapped && clock.elapsed() < kLongMs) {
            wda.waitForReadyRead(500);
            pending += wda.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QJsonObject event = QJsonDocument::fromJson(pending.left(end)).object();
                pending.remove(0, end + 1);
                if (!event.value(QStringLiteral("path"))
                         .toString()
                         .endsWith(QStringLiteral("/actions")))
                    continue;
                const QJsonValue bodyValue = event.value(QStringLiteral("body"));
                const QJsonObject body =
                    bodyValue.isObject()
                        ? bodyValue.toObject()
                        : QJsonDocument::fromJson(bodyValue.toString().toUtf8()).object();
                const QJsonArray steps = body.value(QStringLiteral("actions"))
                                             .toArray()
                                             .at(0)
                                             .toObject()
                                             .value(QStringLiteral("actions"))
                                             .toArray();
                for (const QJsonValue step : steps) {
                    const QJsonObject move = step.toObject();
                    if (move.value(QStringLiteral("type")).toString() ==
                        QLatin1String("pointerMove")) {
                        tapped = QPointF(move.value(QStringLiteral("x")).toDouble(),
                                         move.value(QStringLiteral("y")).toDouble());
                        break;
                    }
                }
            }
        }
        wda.terminate();
        wda.waitForFinished(5000);
        QVERIFY2(tapped, "no tap reached WebDriverAgent");
        QVERIFY2(std::abs(tapped->x() - expectedPoints.x()) < 12 &&
                     std::abs(tapped->y() - expectedPoints.y()) < 12,
                 qPrintable(QStringLiteral("tap at %1,%2, icon at %3,%4")
                                .arg(tapped->x())
                                .arg(tapped->y())
                                .arg(expectedPoints.x())
                                .arg(expectedPoints.y())));

        phone_->terminate();
        QVERIFY(phone_->waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(showing(QStringLiteral("Connectez votre iPhone")).has_value(),
                                 kLongMs);
    }

    // Last: a logout or `kill` ends the application as its Quit item does, not as a crash.
    void terminationSignalEndsTheApplicationCleanly()
    {
        application_.terminate();
        QVERIFY(application_.waitForFinished(20000));
        QCOMPARE(application_.exitStatus(), QProcess::NormalExit);
        QCOMPARE(application_.exitCode(), 0);
    }

private:
    static QColor photosColour() { return PhoneScene::apps().at(kPhotos).color; }

    void startPhone(const QStringList& arguments = {})
    {
        phone_ = std::make_unique<QProcess>();
        phone_->setProcessEnvironment(environment_);
        // Standard output is read: a phone on USB prints its UDID there.
        phone_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        phone_->start(QStringLiteral(ZV_VIRTUAL_IPHONE_PATH), arguments);
        QVERIFY(phone_->waitForStarted());
    }

    // The text in the phone's text field, as the phone itself reports it on its control socket.
    QString phoneText() const
    {
        const QDir phones(root_.filePath(QStringLiteral("runtime/zaderoviva/phones")));
        for (const QString& id : phones.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QLocalSocket socket;
            socket.connectToServer(phones.filePath(id + QStringLiteral("/control.sock")));
            if (!socket.waitForConnected(5000))
                continue;
            const auto readLine = [&] {
                while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
                }
                return socket.readLine();
            };
            readLine(); // hello
            socket.write("{\"command\":\"describe\"}\n");
            return QJsonDocument::fromJson(readLine())
                .object()
                .value(QStringLiteral("text"))
                .toString();
        }
        return {};
    }

    QList<Node> accessibleNodes() const
    {
        QProcess helper;
        helper.setProcessEnvironment(environment_);
        helper.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(ZV_ACCESSIBILITY_TREE), QStringLiteral("ZaderoviVA")});
        QList<Node> nodes;
        if (!helper.waitForFinished(20000)) {
            helper.kill();
            helper.waitForFinished();
            return nodes;
        }
        const QJsonArray array = QJsonDocument::fromJson(helper.readAllStandardOutput()).array();
        for (const QJsonValue value : array) {
            const QJsonObject object = value.toObject();
            const QJsonArray e = object.value(QStringLiteral("extents")).toArray();
            nodes.append(
                {object.value(QStringLiteral("role")).toString(),
                 object.value(QStringLiteral("name")).toString(),
                 object.value(QStringLiteral("description")).toString(),
                 object.value(QStringLiteral("showing")).toBool(),
                 QRect(e.at(0).toInt(), e.at(1).toInt(), e.at(2).toInt(), e.at(3).toInt())});
        }
        return nodes;
    }

    std::optional<Node> showing(const QString& name) const
    {
        for (const Node& node : accessibleNodes()) {
            if (node.isShowing && node.name == name)
                return node;
        }
        return std::nullopt;
    }

    bool isMirroringWithControl() const
    {
        for (const Node& node : accessibleNodes()) {
            if (node.isShowing && node.role == QLatin1String("label") &&
                node.name.contains(QStringLiteral("iPhone virtuel")) &&
                node.name.endsWith(QStringLiteral(" · Contrôle actif")))
                return true;
        }
        return false;
    }

    QRect windowArea() const
    {
        for (const Node& node : accessibleNodes()) {
            if (node.role == QLatin1String("frame") && node.name == QLatin1String("ZaderoviVA"))
                return node.extents;
        }
        return {};
    }

    QImage screen() const
    {
        return QImage::fromData(
            runTool(QStringLiteral("import"),
                    {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")}),
            "PNG");
    }

    void click(QPoint at) const
    {
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                 QStringLiteral("click"), QStringLiteral("1")});
    }

    // Presses the camera button and reads the PNG it writes into the Downloads folder.
    QImage screenshotThroughCameraButton()
    {
        const QDir downloads(root_.filePath(QStringLiteral("home/Downloads")));
        const QStringList before = downloads.entryList({QStringLiteral("*.png")}, QDir::Files);
        std::optional<Node> camera;
        for (const Node& node : accessibleNodes()) {
            if (node.isShowing && node.role == QLatin1String("push button") &&
                node.name == QLatin1String("Faire une capture"))
                camera = node;
        }
        if (!camera)
            return {};
        const QPoint pointer = pointerPosition();
        click(camera->extents.center());
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QString::number(pointer.x()),
                 QString::number(pointer.y())});
        QString written;
        for (int i = 0; i < 100 && written.isEmpty(); ++i) {
            QTest::qWait(100);
            for (const QString& name :
                 downloads.entryList({QStringLiteral("*.png")}, QDir::Files)) {
                if (!before.contains(name))
                    written = downloads.filePath(name);
            }
        }
        if (written.isEmpty())
            return {};
        QImage image;
        for (int i = 0; i < 20 && image.isNull(); ++i) {
            image.load(written);
            if (image.isNull())
                QTest::qWait(100);
        }
        // Screenshots within one second share a name: make room for the next one.
        QFile::remove(written);
        return image;
    }

    // Where the pointer is now, so that pressing a toolbar button leaves it over the picture
    // (the keyboard follows the pointer on a bare X server).
    QPoint pointerPosition() const
    {
        const QByteArray out =
            runTool(QStringLiteral("xdotool"),
                    {QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
        QPoint at;
        for (const QByteArray& line : out.split('\n')) {
            if (line.startsWith("X="))
                at.setX(line.mid(2).toInt());
            else if (line.startsWith("Y="))
                at.setY(line.mid(2).toInt());
        }
        return at;
    }

    QTemporaryDir root_;
    QProcessEnvironment environment_;
    QProcess accessibilityBus_;
    QProcess application_;
    std::unique_ptr<QProcess> phone_;
};

QTEST_MAIN(SystemVirtualPhoneTest)
#include "tst_system_virtualphone.moc"
