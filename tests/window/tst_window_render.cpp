// Renders the main window in each of its states to PNG files under the build folder, to be
// looked at; checks that the state card and the toolbar sit where they should.
#include "app/AppDelegate.h"
#include "capture/CaptureCoordinator.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/FrameFeed.h"
#include "tests/window/WindowTestSupport.h"
#include "window/MirrorWindowController.h"
#include "window/PreviewView.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPainter>
#include <QTest>

namespace {

// Paints the widget into a picture and writes it as « name ».png, replacing an earlier one. A
// failed QVERIFY leaves this helper only, so the calling test goes on with the failure recorded.
void save(QWidget* window, const QString& name)
{
    // The macro must be a string literal set by the build, since QStringLiteral takes nothing
    // else.
    const QString folder = QStringLiteral(ZV_RENDER_DIR);
    // Also succeeds when the folder is already there.
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    QVERIFY(window->grab().save(path));
    qInfo("wrote %s", qPrintable(path));
}

// A phone-shaped test picture: colour bars over a gradient, with a clock-like header.
QImage phonePicture()
{
    QImage image(390, 844, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 844);
    sky.setColorAt(0, QColor(38, 84, 180));
    sky.setColorAt(1, QColor(190, 70, 140));
    p.fillRect(image.rect(), sky);
    const QColor bars[] = {Qt::white,   Qt::yellow, Qt::cyan, Qt::green,
                           Qt::magenta, Qt::red,    Qt::blue};
    // Seven bars of 50 pixels make 350, from x = 20 to 370, which leaves 20 on each side of the
    // 390.
    for (int i = 0; i < 7; ++i)
        p.fillRect(20 + i * 50, 300, 50, 200, bars[i]);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(64);
    p.setFont(font);
    p.drawText(QRect(0, 80, 390, 100), Qt::AlignCenter, QStringLiteral("9:41"));
    return image;
}

} // namespace

// Each test gets a new window, and states are applied to it by hand, so no phone is needed. What
// is checked is mainly position and visibility; the look is left to whoever opens the files.
class TestWindowRender : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<MirrorWindowController> window_;
    // Finds a part by its object name, so renaming one in the window breaks these tests at run
    // time, not when they are built.
    QWidget* part(const char* name) const
    {
        return WindowTestSupport::child<QWidget>(window_.get(), name);
    }

private Q_SLOTS:
    void initTestCase() { configureApplication(); } // French, as the application is

    void init()
    {
        window_ = std::make_unique<MirrorWindowController>();
        window_->showWindow();
        // The layout has its real sizes once the window is on screen, and the pictures and
        // geometry checks depend on them.
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    void cleanup() { window_.reset(); }

    // `name` is also the end of the file name, so two rows with the same one would overwrite each
    // other's picture.
    void cards_data()
    {
        QTest::addColumn<MirrorState>("state");
        QTest::addColumn<QString>("name");
        QTest::newRow("initial") << MirrorState() << "initial";
        QTest::newRow("searching") << MirrorState::searching() << "searching";
        QTest::newRow("connecting")
            << MirrorState::connecting(QStringLiteral("iPhone de Léa")) << "connecting";
        QTest::newRow("busy") << MirrorState::deviceBusy(QStringLiteral("iPhone de Léa")) << "busy";
        QTest::newRow("permission") << MirrorState::permissionDenied() << "permission";
        QTest::newRow("failed") << MirrorState::failed(QStringLiteral(
                                       "Le flux vidéo de l’iPhone s’est interrompu."))
                                << "failed";
    }
    void cards()
    {
        QFETCH(MirrorState, state);
        QFETCH(QString, name);
        // The initial row applies nothing, so the picture shows the window just as it opens.
        if (name != QLatin1String("initial"))
            window_->apply(state);
        save(window_.get(), QStringLiteral("window-") + name);
        // geometry() is relative to the parent widget, so the overlap check below takes the card
        // and the toolbar to share one.
        const QRect card = part("stateCard")->geometry();
        const QRect toolbar = part("toolbar")->geometry();
        QVERIFY(card.left() >= 20 && !card.intersects(toolbar));
    }

    void mirroringAndFullScreen()
    {
        // Goes straight into the feed the window's preview listens to, in place of a running
        // capture.
        window_->coordinator()->session()->previewFeed()->push(
            VideoFrame::fromImage(phonePicture()));
        window_->apply(MirrorState::mirroring(QStringLiteral("iPhone de Léa")));
        window_->applyControl(ControlBridgeState::ready());
        // The frame is delivered through the event loop; saving before it arrived would give an
        // empty preview.
        QTRY_VERIFY(!window_->findChild<PreviewView*>()->pictureRect().isEmpty());
        // No child here: the bridge may have reported a failure meanwhile.
        window_->applyControl(ControlBridgeState::ready());
        save(window_.get(), QStringLiteral("window-mirroring"));

        window_->applyControl(
            ControlBridgeState::failed(QStringLiteral("Le canal de contrôle s’est arrêté.")));
        save(window_.get(), QStringLiteral("window-control-failed"));

        window_->setWindowState(Qt::WindowFullScreen);
        // The change to full screen takes effect later, and the hidden banner is the sign that the
        // window has adapted to it.
        QTRY_VERIFY(part("sponsorBanner")->isHidden());
        save(window_.get(), QStringLiteral("window-fullscreen"));
    }

    void folderPanel()
    {
        // The folder has to exist for the panel to open on it.
        QDir().mkpath(window_->screenshotDirectory());
        // The button is looked up as a plain QWidget, which has no click(), so the slot is called
        // by name.
        QMetaObject::invokeMethod(
            WindowTestSupport::child<QWidget>(window_.get(), "screenshotFolderButton"), "click");
        // Looked for right after the click, without waiting: the panel must exist by then as a
        // child of the window. Becoming visible may take longer.
        auto* panel = window_->findChild<QFileDialog*>();
        QVERIFY(panel);
        QTRY_VERIFY(panel->isVisible());
        save(panel, QStringLiteral("folder-panel"));
        panel->close();
    }

    void narrow()
    {
        window_->apply(MirrorState::deviceBusy(QStringLiteral("iPhone de Léa")));
        window_->resize(320, 500);
        // Waits for the resize to reach the content. It would time out if some part's minimum
        // width kept the window wider than 320.
        QTRY_COMPARE(window_->centralWidget()->width(), 320);
        save(window_.get(), QStringLiteral("window-narrow-busy"));
        // A long device name together with a control failure puts the toolbar under the most
        // strain at this width.
        window_->apply(MirrorState::mirroring(QStringLiteral("iPhone de Jean-Christophe")));
        window_->applyControl(ControlBridgeState::failed(QStringLiteral("x")));
        save(window_.get(), QStringLiteral("window-narrow-toolbar"));
    }
};

ZV_TEST_MAIN_ISOLATED(TestWindowRender)
#include "tst_window_render.moc"
