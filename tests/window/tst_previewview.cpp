// The preview view with a real capture session's preview feed and a real control bridge
// talking to a test child: what the child receives is what the phone would get.
#include "control/ControlBridge.h"
#include "platform/MonotonicClock.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/FrameFeed.h"
#include "tests/support/BridgeChild.h"
#include "tests/support/YuvFrames.h"
#include "window/PreviewView.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

namespace {

// A picture 1:2 (tall), left half red, right half blue.
VideoFramePtr testFrame()
{
    // In the 200 × 100 view that init() makes, this picture is scaled by min(200/100, 100/200) =
    // 0.5 to 50 × 100 and centred at x = (200 - 50) / 2 = 75. The pixel positions in the tests
    // below rest on that.
    QImage image(100, 200, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 50, 200, Qt::red);
    painter.fillRect(50, 0, 50, 200, Qt::blue);
    // Ended before the image is handed on, so that no painter is still active on it.
    painter.end();
    return VideoFrame::fromImage(image);
}

// The line the child reports once « sync » has been typed. It ends a reading in receivedSoFar()
// and is stripped from the results, so no test may type that word itself.
QString syncText()
{
    return QStringLiteral("text sync");
}

} // namespace

// One child and one bridge serve the whole run, while the session and the view are new for each
// test. The child's list of lines therefore grows from test to test, and consumed_ marks where the
// current one starts.
class TestPreviewView : public QObject
{
    Q_OBJECT
private:
    // Made before the bridge starts and released after it.
    std::unique_ptr<BridgeChild> child_;
    std::shared_ptr<ControlBridge> bridge_;
    std::shared_ptr<CaptureSession> session_;
    std::unique_ptr<PreviewView> view_;
    // How many lines of the child's summary have been looked at, markers included. receivedSoFar()
    // moves it on; newLines() leaves it alone.
    qsizetype consumed_ = 0;

    // Pushes one test frame and waits for the feed to announce it. A QVERIFY that fails here
    // leaves this helper, not the test that called it.
    void showFrame()
    {
        // The spy is connected before the push so that the signal can't be missed.
        QSignalSpy delivered(session_->previewFeed(), &FrameFeed::frameAvailable);
        session_->previewFeed()->push(testFrame());
        QVERIFY(delivered.wait(5000));
    }

    // The lines the child has received since the last look, markers left out.
    QStringList newLines() const
    {
        // Takes what is there now, without waiting, so a caller expecting lines has to poll.
        QStringList lines = child_->receivedSummary().mid(consumed_);
        lines.removeAll(syncText());
        return lines;
    }

    // What the child received since the last look, up to a marker typed now: whatever was
    // sent before this call is there.
    QStringList receivedSoFar()
    {
        // The marker goes down the same bridge after everything sent earlier, so once it shows up
        // the earlier commands have too. That is what lets a test prove that nothing was sent,
        // without sleeping.
        bridge_->type(QStringLiteral("sync"));
        QStringList lines;
        // Reads the summary afresh at each poll and leaves the last reading in `lines` for the
        // code below.
        const auto hasSync = [&] {
            lines = child_->receivedSummary().mid(consumed_);
            return lines.contains(syncText());
        };
        // The macro leaves by a bare `return` on failure, which wouldn't compile in a function
        // returning a list, hence the lambda. After a timeout the failure is recorded and the
        // lines read so far are still returned.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(hasSync(), 10000); }();
        // Counted before the marker is removed, as the marker takes a place in the child's summary
        // too: « key 40 » and « text sync » move the mark by 2, and one line is returned.
        consumed_ += lines.size();
        lines.removeAll(syncText());
        return lines;
    }

    // Sends a key press to the view; true when the view kept it (false: its base class
    // passed it on).
    bool pressKey(int key, Qt::KeyboardModifiers modifiers, const QString& text = {})
    {
        // A key event starts out accepted and QWidget's own handler ignores it, so the flag tells
        // afterwards which of the two dealt with it. sendEvent() delivers at once, so the flag can
        // be read straight away.
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(view_.get(), &press);
        return press.isAccepted();
    }

private Q_SLOTS:
    void initTestCase()
    {
        child_ = std::make_unique<BridgeChild>();
        bridge_ = ControlBridge::create();
        bridge_->start({});
        // Tests may type only once the bridge is ready; the macro runs the event loop while it
        // waits.
        QTRY_COMPARE_WITH_TIMEOUT(bridge_->state(), ControlBridgeState::ready(), 10000);
    }
    void cleanupTestCase()
    {
        // The bridge goes while its child still exists.
        bridge_.reset();
        child_.reset();
    }

    void init()
    {
        // Lines a previous test left unread, for example because it failed halfway, are counted as
        // seen here. This needs the bridge to be ready, which initTestCase() has waited for.
        receivedSoFar(); // a clean slate
        session_ = CaptureSession::create();
        view_ = std::make_unique<PreviewView>(session_->previewFeed());
        // Every expected position and touch coordinate in this class is worked out for this size.
        // The view is not shown; most tests grab it or send it events directly.
        view_->resize(200, 100);
        view_->setControlBridge(bridge_);
        view_->setControlEnabled(true);
        // This setting belongs to the whole application and a press on the view changes it, so
        // each test starts from a known value.
        QGuiApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, true);
    }
    void cleanup()
    {
        // The view was built on the session's feed, so it goes first.
        view_.reset();
        session_.reset();
    }

    // Off, nothing of the readout is painted; on, the picture's bottom-left corner shows it and
    // each second's figures count every new frame once, however often the view repaints.
    void statsReadoutOnlyWhenAsked()
    {
        // (78, 92) lies 3 pixels inside the picture's left edge and 8 above its bottom, where the
        // readout is expected to cover the red.
        showFrame();
        // The picture: 50 × 100 at (75, 0); its bottom-left corner is red.
        QCOMPARE(view_->grab().toImage().pixelColor(78, 92), QColor(Qt::red));
        QVERIFY(!view_->isStatsEnabled());

        view_->setStatsEnabled(true);
        // A copy of the frame that can still be changed, so that its source time can be set before
        // the push.
        auto drawn = std::make_shared<VideoFrame>(*testFrame());
        drawn->sourceTimeNs = monotonicNowNs() - 5'000'000; // drawn 5 ms ago
        QSignalSpy delivered(session_->previewFeed(), &FrameFeed::frameAvailable);
        session_->previewFeed()->push(drawn);
        QVERIFY(delivered.wait(5000));
        QVERIFY(view_->grab().toImage().pixelColor(78, 92) != QColor(Qt::red));
        // A second paint of the same frame, which must not raise the count checked below.
        view_->grab();
        // The figures appear when a measuring period has ended; until then `seconds` is 0.
        QTRY_VERIFY_WITH_TIMEOUT(view_->lastStatsSecond().seconds > 0, 10000);
        const PictureStats::Second second = view_->lastStatsSecond();
        QCOMPARE(second.dropped, 0u);
        // Rate times duration gives the number of frames back: one frame in 1.25 s is 0.8 per
        // second, and 0.8 × 1.25 = 1. Rounding absorbs the floating-point error.
        QCOMPARE(qRound(second.paintedPerSecond * second.seconds), 1);
        // The frame was 5 ms old before it was even pushed, so its latency can be longer than that
        // but not shorter.
        QVERIFY(second.latencyP50Ms >= 5);

        view_->setStatsEnabled(false);
        QCOMPARE(view_->grab().toImage().pixelColor(78, 92), QColor(Qt::red));
    }

    // While recording, a red dot and « REC » in the picture's bottom-right corner; after a
    // failure, « REC ✕ » with a grey dot, which goes by itself.
    void recordingMarkInTheCorner()
    {
        showFrame();
        // Looks for the dot's exact colour in the bottom 20 rows, from a little left of the
        // picture to its right edge. The picture's own red is (255, 0, 0) and so doesn't match.
        auto hasRecordingDot = [this] {
            const QImage image = view_->grab().toImage();
            for (int y = 80; y < 100; ++y)
                for (int x = 60; x < 125; ++x)
                    if (image.pixelColor(x, y) == QColor(230, 30, 30))
                        return true;
            return false;
        };
        // The picture: 50 × 100 at (75, 0); its bottom-right corner is blue.
        QCOMPARE(view_->grab().toImage().pixelColor(121, 92), QColor(Qt::blue));
        // Shows that the search finds nothing in the bare picture, without which the later checks
        // would mean little.
        QVERIFY(!hasRecordingDot());

        view_->setRecordingMark(RecordingOverlay::Mark::recording);
        QVERIFY(view_->grab().toImage().pixelColor(121, 92) != QColor(Qt::blue));
        QVERIFY(hasRecordingDot());

        view_->setRecordingMark(RecordingOverlay::Mark::failed);
        QCOMPARE(RecordingOverlay::text(view_->recordingMark()), QStringLiteral("REC ✕"));
        QVERIFY(view_->grab().toImage().pixelColor(121, 92) != QColor(Qt::blue));
        // The mark is still painted, as the line above shows, but its dot is no longer red.
        QVERIFY(!hasRecordingDot());
        // Nothing is called to clear the mark: the view's own timing has to do it. Three times the
        // display time leaves room for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(view_->recordingMark(), RecordingOverlay::Mark::none,
                                  RecordingOverlay::kFailedShownMs * 3);
        QCOMPARE(view_->grab().toImage().pixelColor(121, 92), QColor(Qt::blue));
    }

    void paintsTheNewestFrameAspectFittedOnBlack()
    {
        // With no frame there is no picture area, and the whole view is painted black.
        QVERIFY(view_->pictureRect().isEmpty());
        QImage before = view_->grab().toImage();
        QCOMPARE(before.pixelColor(100, 50), QColor(Qt::black));

        showFrame();
        QCOMPARE(view_->pictureRect(), QRectF(75, 0, 50, 100));
        const QImage image = view_->grab().toImage();
        // The bars span x = 0 to 75 and 125 to 200. The red half lies between 75 and 100 and the
        // blue between 100 and 125, so each sample is well away from an edge.
        QCOMPARE(image.pixelColor(10, 50), QColor(Qt::black));
        QCOMPARE(image.pixelColor(190, 50), QColor(Qt::black));
        QCOMPARE(image.pixelColor(85, 50), QColor(Qt::red));
        QCOMPARE(image.pixelColor(115, 50), QColor(Qt::blue));

        // Forgets the frame and its area: the spot that was red a moment ago is black again.
        view_->clearFrame();
        QVERIFY(view_->pictureRect().isEmpty());
        QCOMPARE(view_->grab().toImage().pixelColor(85, 50), QColor(Qt::black));
    }

    // A decoder's frame (YUV) is converted and scaled once to the picture's pixels: the
    // quadrants keep their colours and places. Each frame shows its own pixels: the next of
    // the same shape (the scaler and picture are reused), then one of another size.
    void paintsDecodedFramesAtItsSize_data()
    {
        QTest::addColumn<int>("layout");
        QTest::newRow("I420") << int(PixelLayout::I420);
        QTest::newRow("NV12") << int(PixelLayout::Nv12);
    }
    void paintsDecodedFramesAtItsSize()
    {
        QFETCH(int, layout);
        const QRgb colours[4] = {qRgb(255, 0, 0), qRgb(0, 200, 40), qRgb(30, 60, 240),
                                 qRgb(250, 250, 250)};
        // The first two sizes are equal and the third differs. All are 1:2, so the picture's place
        // in the view stays the same.
        const QSize sizes[3] = {{300, 600}, {300, 600}, {200, 400}};
        for (int shift = 0; shift < 3; ++shift) {
            const QSize size = sizes[shift];
            const int w = size.width() / 2, h = size.height() / 2;
            QImage picture(size, QImage::Format_RGB32);
            {
                QPainter painter(&picture);
                // Quadrant q is in column q % 2 and row q / 2. The colours move on by one with
                // each frame: at shift 1 the top left shows colours[1] and the bottom right
                // colours[(3 + 1) % 4] = colours[0]. Pixels left over from the frame before would
                // fail the check.
                for (int q = 0; q < 4; ++q)
                    painter.fillRect((q % 2) * w, (q / 2) * h, w, h,
                                     QColor(colours[(q + shift) % 4]));
            }
            QSignalSpy delivered(session_->previewFeed(), &FrameFeed::frameAvailable);
            session_->previewFeed()->push(yuvFrameFromImage(picture, {PixelLayout(layout)}));
            QVERIFY(delivered.wait(5000));
            QCOMPARE(view_->pictureRect(), QRectF(75, 0, 50, 100));
            const QImage shown = view_->grab().toImage();
            // The middles of the four quadrants: x = 75 + 12 and 75 + 37, y = 25 and 75. Scaling
            // blends colours at the borders, so the samples stay clear of them.
            const QPoint centres[4] = {{87, 25}, {112, 25}, {87, 75}, {112, 75}};
            // Compared with a tolerance, since going from RGB to YUV and back doesn't keep exact
            // values.
            for (int q = 0; q < 4; ++q)
                QVERIFY2(closeColours(shown.pixel(centres[q]), colours[(q + shift) % 4]),
                         qPrintable(QStringLiteral("frame %1: %2")
                                        .arg(shift)
                                        .arg(QColor(shown.pixel(centres[q])).name())));
            // Five pixels left of the picture: scaling must not spill into the bar.
            QCOMPARE(shown.pixelColor(70, 50), QColor(Qt::black));
        }
    }

    // Once painted, the view has its feed scale the next frames to its picture (on the
    // pushing thread); hidden, it has nothing scaled.
    void framesAreScaledForTheViewOnlyWhileItIsShown()
    {
        view_->show();
        // The scaling depends on the view being visible, so the test waits for a window that is
        // really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
        auto pushDecodedFrame = [this] {
            QSignalSpy delivered(session_->previewFeed(), &FrameFeed::frameAvailable);
            QImage picture(300, 600, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            session_->previewFeed()->push(yuvFrameFromImage(picture));
            return delivered.wait(5000);
        };
        // This frame gives the view something to paint; its picture size is not checked, as the
        // view hasn't painted a picture yet.
        QVERIFY(pushDecodedFrame());
        view_->grab(); // painted: the feed now knows the picture's size
        QVERIFY(pushDecodedFrame());
        // The 300 × 600 frame has been reduced to the picture's area, 50 × 100.
        QCOMPARE(session_->previewFeed()->latestPicture().size(), QSize(50, 100));
        view_->hide();
        // The frame still arrives and is announced; it is the scaled picture that is missing.
        QVERIFY(pushDecodedFrame());
        QVERIFY(session_->previewFeed()->latestPicture().isNull());
    }

    void clickInThePictureTouchesDownMovesAndLifts()
    {
        showFrame();
        // (100, 50) is the middle of the picture: (100 - 75) / 50 = 0.5 across and 50 / 100 = 0.5
        // down. On a scale of 0 to 65535 that is 32767.5, rounded to 32768.
        QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        // Although the pointer hasn't moved, a move to the lifting point comes before the « up ».
        // The lines are polled without a marker and stay unread until the next init().
        QTRY_COMPARE_WITH_TIMEOUT(
            newLines(), (QStringList{"down 32768 32768", "move 32768 32768", "up 32768 32768"}),
            10000);
        QCOMPARE(QApplication::focusWidget(), nullptr); // not shown: nothing to focus
    }

    void pressBeforeAnyFrameOrInABarGoesToTheBaseClass()
    {
        // Built by hand rather than with QTest::mousePress(), so that the accepted flag can be
        // read afterwards.
        QMouseEvent early(QEvent::MouseButtonPress, QPointF(100, 50), QPointF(100, 50),
                          Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(view_.get(), &early);
        QVERIFY(!early.isAccepted());

        showFrame();
        QMouseEvent inBar(QEvent::MouseButtonPress, QPointF(20, 50), QPointF(20, 50),
                          Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(view_.get(), &inBar);
        QVERIFY(!inBar.isAccepted());
        // The release that follows a refused press must send nothing either.
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(20, 50));
        QCOMPARE(receivedSoFar(), QStringList());
    }

    void dragLeavingThePictureWritesNothingOutsideIt()
    {
        showFrame();
        QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        // Each position in a bar leaves no line at all: it is dropped, not clamped to the
        // picture's edge.
        QTest::mouseMove(view_.get(), QPoint(150, 50)); // right bar
        QTest::mouseMove(view_.get(), QPoint(110, 25)); // back inside
        QTest::mouseMove(view_.get(), QPoint(60, 50));  // left bar
        // Released in the left bar, so neither a last move nor an « up » is expected.
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(60, 50));
        // x = 35/50, y = 1 - 75/100.
        QCOMPARE(receivedSoFar(), (QStringList{"down 32768 32768", "move 45875 16384"}));
    }

    void releaseAlwaysRestoresCoalescing()
    {
        showFrame();
        QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        // While the button is down the view turns compression off, so that the moves of a drag
        // arrive one by one.
        QVERIFY(!QGuiApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents));
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(5, 5)); // outside the picture
        QVERIFY(QGuiApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents));

        // A press saves whatever the setting was; with control off a release still restores it.
        QGuiApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
        QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        // Changed behind the view's back: the saved value is now false and the current one true,
        // so a release that restored nothing would show.
        QGuiApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, true);
        view_->setControlEnabled(false);
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        QVERIFY(!QGuiApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents));
        // The setting outlives this test, so it is put back.
        QGuiApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, true);
        // Two presses and no « up »: the first release was outside the picture, the second came
        // with control off.
        QCOMPARE(receivedSoFar(), (QStringList{"down 32768 32768", "down 32768 32768"}));
    }

    // `text` is what the key event carries, `kept` whether the view accepts it, and `sent` what
    // the child must receive. The two results are separate: a key can be kept and send nothing.
    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("clipboard"); // "-": no text on it
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QStringList>("sent");
        const int none = Qt::NoModifier;
        const int shift = Qt::ShiftModifier;
        const int ctrl = Qt::ControlModifier;
        QTest::newRow("Return is a key, never text") << int(Qt::Key_Return) << none << "\r"
                                                     << "-" << true << QStringList{"key 40"};
        QTest::newRow("Tab") << int(Qt::Key_Tab) << none << "\t"
                             << "-" << true << QStringList{"key 43"};
        // Gives the same number as Tab; the Shift is not passed on.
        QTest::newRow("Shift-Tab, without modifiers") << int(Qt::Key_Backtab) << shift << ""
                                                      << "-" << true << QStringList{"key 43"};
        QTest::newRow("Backspace") << int(Qt::Key_Backspace) << none << "\b"
                                   << "-" << true << QStringList{"key 42"};
        QTest::newRow("Escape") << int(Qt::Key_Escape) << none << "\x1b"
                                << "-" << true << QStringList{"key 41"};
        QTest::newRow("Left") << int(Qt::Key_Left) << none << ""
                              << "-" << true << QStringList{"key 80"};
        QTest::newRow("Right") << int(Qt::Key_Right) << none << ""
                               << "-" << true << QStringList{"key 79"};
        QTest::newRow("Down") << int(Qt::Key_Down) << none << ""
                              << "-" << true << QStringList{"key 81"};
        QTest::newRow("Up with Shift") << int(Qt::Key_Up) << shift << ""
                                       << "-" << true << QStringList{"key 82"};
        QTest::newRow("a character") << int(Qt::Key_A) << shift << "A"
                                     << "-" << true << QStringList{"text A"};
        // Return and keypad Enter carry the same "\r", but this one goes out as text.
        QTest::newRow("keypad Enter is typed")
            << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "\r"
            << "-" << true << QStringList{"text \r"};
        // Kept although there is nothing to send, so the base class doesn't get it.
        QTest::newRow("a key without characters") << int(Qt::Key_F5) << none << ""
                                                  << "-" << true << QStringList{};
        // The event's own text is a control character, which must not be typed; the clipboard's
        // text goes out in its place.
        QTest::newRow("Ctrl-V pastes") << int(Qt::Key_V) << ctrl << "\x16"
                                       << "collé ✓" << true << QStringList{"text collé ✓"};
        QTest::newRow("Ctrl-Shift-V pastes") << int(Qt::Key_V) << (ctrl | shift) << ""
                                             << "deux" << true << QStringList{"text deux"};
        QTest::newRow("Ctrl-V, nothing to paste") << int(Qt::Key_V) << ctrl << "\x16"
                                                  << "-" << false << QStringList{};
        // There is text on the clipboard, so this also shows that Control with another letter
        // neither pastes nor types.
        QTest::newRow("Ctrl-C") << int(Qt::Key_C) << ctrl << "\x03"
                                << "copié" << false << QStringList{};
        QTest::newRow("Ctrl-Left sends no key") << int(Qt::Key_Left) << ctrl << ""
                                                << "-" << false << QStringList{};
        QTest::newRow("Ctrl-Return sends no key") << int(Qt::Key_Return) << ctrl << "\r"
                                                  << "-" << false << QStringList{};
        // AltGr on a French keyboard: X11 reports it as a group switch, other systems as
        // Control and Alt together; either way the character is text.
        QTest::newRow("AltGr-0 types @") << int(Qt::Key_At) << int(Qt::GroupSwitchModifier) << "@"
                                         << "-" << true << QStringList{"text @"};
        // Control alone marks a shortcut, but Control with Alt and a printable character has to
        // count as typing.
        QTest::newRow("AltGr-E as Ctrl-Alt types €")
            << int(Qt::Key_E) << (ctrl | int(Qt::AltModifier)) << "€"
            << "-" << true << QStringList{"text €"};
        QTest::newRow("a dead key alone types nothing")
            << int(Qt::Key_Dead_Circumflex) << none << ""
            << "-" << true << QStringList{};
    }
    void keys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QString, clipboard);
        QFETCH(bool, kept);
        QFETCH(QStringList, sent);
        // An empty QMimeData removes the text an earlier row put on the clipboard, which the paste
        // rows would otherwise pick up. The clipboard takes ownership of the object.
        if (clipboard == QLatin1String("-"))
            QGuiApplication::clipboard()->setMimeData(new QMimeData);
        else
            QGuiApplication::clipboard()->setText(clipboard);

        QCOMPARE(pressKey(key, Qt::KeyboardModifiers(modifiers), text), kept);
        QCOMPARE(receivedSoFar(), sent);
    }

    // What an input method or the compose table hands over: only committed text is typed, as
    // one command however long.
    void inputMethodCommits_data()
    {
        QTest::addColumn<QString>("preedit");
        QTest::addColumn<QString>("commit");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("a dead circumflex, then e") << ""
                                                   << "ê" << QStringList{"text ê"};
        QTest::newRow("a word from IBus") << ""
                                          << "ça marche" << QStringList{"text ça marche"};
        QTest::newRow("composing: nothing yet") << "^"
                                                << "" << QStringList{};
        // One event can finish a character and start the next: « ï » is typed, while « n » is
        // still being composed and must not go out.
        QTest::newRow("a commit with the next pre-edit") << "n"
                                                         << "ï" << QStringList{"text ï"};
    }
    void inputMethodCommits()
    {
        QFETCH(QString, preedit);
        QFETCH(QString, commit);
        QFETCH(QStringList, sent);
        QVERIFY(view_->testAttribute(Qt::WA_InputMethodEnabled));
        QVERIFY(view_->inputMethodQuery(Qt::ImEnabled).toBool());
        // The constructor takes the text still being composed; the finished text is set
        // separately, and either may be empty.
        QInputMethodEvent event(preedit, {});
        event.setCommitString(commit);
        QApplication::sendEvent(view_.get(), &event);
        // Accepted even when there was nothing to type.
        QVERIFY(event.isAccepted());
        QCOMPARE(receivedSoFar(), sent);
    }

    void inputMethodsFollowTheControlMode()
    {
        view_->setControlEnabled(false);
        QVERIFY(!view_->testAttribute(Qt::WA_InputMethodEnabled));
        QVERIFY(!view_->inputMethodQuery(Qt::ImEnabled).toBool());
        // Sent directly, this event reaches the view although the attribute is off, so the view
        // itself has to refuse the text.
        QInputMethodEvent event(QString(), {});
        event.setCommitString(QStringLiteral("ê"));
        QApplication::sendEvent(view_.get(), &event);
        QCOMPARE(receivedSoFar(), QStringList());

        view_->setControlEnabled(true);
        QVERIFY(view_->testAttribute(Qt::WA_InputMethodEnabled));
        // Input methods place their candidate window by this rectangle, so it has to lie within
        // the view.
        QVERIFY(view_->rect().contains(view_->inputMethodQuery(Qt::ImCursorRectangle).toRect()));
    }

    void tabStaysWithThePhoneWhileControlIsOn()
    {
        // view_ stands alone, and Tab needs somewhere else to go. This window holds a second view
        // and a plain widget that accepts focus; it owns both and takes them down at the end of
        // the test.
        QWidget window;
        auto* view = new PreviewView(session_->previewFeed(), &window);
        auto* other = new QWidget(&window);
        other->setFocusPolicy(Qt::StrongFocus);
        view->setControlBridge(bridge_);
        view->setControlEnabled(true);
        window.show();
        // focusWidget() reports a widget only in the active window, so being visible is not enough
        // here.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), view);
        QCOMPARE(receivedSoFar(), QStringList{"key 43"});

        // The same key now moves the focus on, which shows that it was the control mode that held
        // it.
        view->setControlEnabled(false);
        QTest::keyClick(view, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), other);
    }

    void controlOffSendsNothingAndPassesEverythingOn()
    {
        // With a frame shown, the press below lands in the picture, so its refusal comes from the
        // control mode and not from a missing picture.
        showFrame();
        view_->setControlEnabled(false);
        QCOMPARE(view_->cursor().shape(), Qt::ArrowCursor);
        QVERIFY(!pressKey(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")));
        QVERIFY(!pressKey(Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 50), QPointF(100, 50),
                          Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(view_.get(), &press);
        QVERIFY(!press.isAccepted());
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        QCOMPARE(receivedSoFar(), QStringList());

        view_->setControlEnabled(true);
        QCOMPARE(view_->cursor().shape(), Qt::PointingHandCursor);
    }

    void goneBridgeSendsNothing()
    {
        showFrame();
        // The view loses its bridge but control stays on. The test keeps its own reference, so the
        // marker in receivedSoFar() still gets through.
        view_->setControlBridge({});
        QTest::mousePress(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(100, 50));
        // Still kept: whether a key is accepted depends on the control mode, not on a bridge being
        // there.
        QVERIFY(pressKey(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")));
        QCOMPARE(receivedSoFar(), QStringList());
    }
};

QTEST_MAIN(TestPreviewView)
#include "tst_previewview.moc"
