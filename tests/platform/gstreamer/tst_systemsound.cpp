#include "platform/gstreamer/SystemSound.h"

#include <QDir>
#include <QTest>

// Each screenshot plays "Tink": a playback must leave nothing behind once it has ended, however
// it ended (no sound device on a test machine ends it in an error).
class TestSystemSound : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void playbacksLeaveNoDescriptorBehind()
    {
        if (systemSoundPath(QStringLiteral("Tink")).isEmpty())
            QSKIP("the freedesktop sound theme is not installed");
        // The first playback loads plug-ins and may keep what they open for the process.
        playSystemSound(QStringLiteral("Tink"));
        QTest::qWait(3000);
        const qsizetype baseline = openDescriptors();
        for (int i = 0; i < 5; ++i) {
            playSystemSound(QStringLiteral("Tink"));
            QTest::qWait(600);
        }
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), baseline, 10000);
    }

private:
    static qsizetype openDescriptors()
    {
        return QDir(QStringLiteral("/proc/self/fd"))
            .entryList(QDir::System | QDir::NoDotAndDotDot)
            .size();
    }
};

QTEST_GUILESS_MAIN(TestSystemSound)
#include "tst_systemsound.moc"
