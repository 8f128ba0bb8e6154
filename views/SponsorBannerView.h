#pragma once

#include <QUrl>
#include <QWidget>

#include <optional>

class InfoDictionary;
class QLabel;

// The sponsor strip along the bottom of the main window. Its texts and link come from the
// information dictionary ("LumaviaAdTitle", "LumaviaAdSubtitle", "LumaviaAdURL"), read once
// at construction; a click opens the link with the system's handler for it.
class SponsorBannerView : public QWidget
{
    Q_OBJECT
public:
    // Reads the application's embedded information dictionary.
    explicit SponsorBannerView(QWidget* parent = nullptr);
    // Reads the given one instead.
    explicit SponsorBannerView(const InfoDictionary& info, QWidget* parent = nullptr);

    std::optional<QUrl> destinationURL() const { return destinationURL_; }

protected:
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setup(const InfoDictionary& info);
    void applySystemColors();

    QLabel* badgeLabel_;
    QLabel* titleLabel_;
    QLabel* detailLabel_;
    QLabel* symbol_ = nullptr;
    std::optional<QUrl> destinationURL_;
};
