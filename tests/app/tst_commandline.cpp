#include "app/CommandLine.h"

#include <QTest>

class CommandLineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void captureDevices_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("captureDevices");
        QTest::newRow("none") << QStringList{"zaderoviva"} << QStringList{};
        QTest::newRow("one, with spaces")
            << QStringList{"zaderoviva", "--capture-device", "USB Video: USB Video"}
            << QStringList{"USB Video: USB Video"};
        QTest::newRow("repeated, in order")
            << QStringList{"zaderoviva", "--capture-device=B", "--capture-device", "A"}
            << QStringList{"B", "A"};
    }
    void captureDevices()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, captureDevices);
        QCOMPARE(parseCommandLine(arguments).captureDevices, captureDevices);
    }

    void helpExplainsTheOptionInFrench()
    {
        const QString help = commandLineHelp();
        QVERIFY2(help.contains("--capture-device <NOM>"), qPrintable(help));
        QVERIFY(help.contains("HDMI"));
        QVERIFY(help.contains("répétée"));
        QVERIFY(help.contains("Affiche cette aide."));
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
