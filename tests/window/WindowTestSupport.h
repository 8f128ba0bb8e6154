#pragma once

// Shared by the window and application tests: an isolated home (preferences, Downloads) and
// GStreamer's fake devices, set up before the QApplication exists.

#include "tests/support/FakeDeviceProvider.h"

#include <QByteArray>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

namespace WindowTestSupport {

// Call at the start of main(): HOME and XDG_CONFIG_HOME point into a temporary folder for the
// whole run, so the preference and the Downloads folder are the test's own.
inline QTemporaryDir& isolateHome()
{
    static QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    qunsetenv("XDG_DOWNLOAD_DIR");
    FakeDeviceProvider::install();
    return home;
}

template <typename T> T* child(const QWidget* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

} // namespace WindowTestSupport

#define ZV_TEST_MAIN_ISOLATED(TestClass)                                                           \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        WindowTestSupport::isolateHome();                                                          \
        QApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
