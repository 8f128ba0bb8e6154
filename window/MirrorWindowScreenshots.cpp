// The camera and folder buttons: where screenshots go, taking one, choosing the folder, and
// the short messages in the status text.
#include "capture/CaptureCoordinator.h"
#include "platform/AppIdentifier.h"
#include "platform/MainQueue.h"
#include "platform/gstreamer/SystemSound.h"
#include "window/LineLimitedLabel.h"
#include "window/MirrorWindowController.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>

#include <chrono>

namespace {

QSettings preferences()
{
    return QSettings(QString::fromLatin1(kApplicationIdentifier));
}

} // namespace

QString MirrorWindowController::screenshotDirectory() const
{
    QString stored = preferences().value(QLatin1String(kScreenshotDirectoryKey)).toString();
    // Only existence is tested: a path that has gone is kept, and used again once it is back.
    if (!stored.isEmpty() && QFileInfo::exists(stored))
        return stored;
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty())
        return downloads;
    return QDir::home().filePath(QStringLiteral("Downloads"));
}

void MirrorWindowController::takeScreenshot()
{
    QPointer<MirrorWindowController> self(this);
    coordinator_->captureScreenshot(screenshotDirectory(), [self](const ScreenshotResult& result) {
        if (result.succeeded()) {
            playSystemSound(QStringLiteral("Tink"));
            if (self)
                self->showTransientStatus(QStringLiteral("✓  Capture dans ") +
                                          QFileInfo(QFileInfo(result.filePath).path()).fileName());
        } else if (self) {
            self->showTransientStatus(QStringLiteral("Capture impossible · ") +
                                      result.errorDescription);
        }
    });
}

void MirrorWindowController::chooseScreenshotFolder()
{
    auto* panel = new QFileDialog(this);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // Our own panel, so that the message and the button's text are shown as given.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setWindowTitle(QStringLiteral("Choisir le dossier des captures"));
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Choisir"));
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        auto* message = new QLabel(
            QStringLiteral("Les prochaines captures seront enregistrées dans ce dossier."), panel);
        message->setObjectName(QStringLiteral("panelMessage"));
        message->setTextFormat(Qt::PlainText);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setOption(QFileDialog::ReadOnly, false); // creating folders is allowed
    panel->setDirectory(screenshotDirectory());
    panel->setWindowModality(Qt::WindowModal);

    QPointer<MirrorWindowController> self(this);
    connect(panel, &QFileDialog::accepted, this, [self, panel] {
        const QStringList chosen = panel->selectedFiles();
        if (chosen.isEmpty() || chosen.first().isEmpty())
            return;
        const QString path = QDir::cleanPath(chosen.first());
        preferences().setValue(QLatin1String(kScreenshotDirectoryKey), path);
        if (self)
            self->showTransientStatus(QStringLiteral("Dossier choisi · ") +
                                      QFileInfo(path).fileName());
    });
    panel->addActions(actions()); // the window's keys, while the panel blocks it
    panel->open();
}

void MirrorWindowController::showTransientStatus(const QString& message)
{
    // What comes back after the message is the state's own text, as it is then; a newer message
    // takes over the older one's return.
    const quint64 generation = ++statusMessageGeneration_;
    statusPill_->setText(message);
    layoutContent();
    QPointer<MirrorWindowController> self(this);
    MainQueue::asyncAfter(this, std::chrono::milliseconds(2500), [self, generation] {
        if (self && self->statusMessageGeneration_ == generation)
            self->setStatusText(self->stateStatusText_);
    });
}
