#include "window/MirrorWindowLayout.h"

#include <algorithm>
#include <climits>

namespace MirrorWindowLayout {

namespace {

// A rectangle of `size` centred horizontally in a column `width` wide, at `top`.
QRect centredRow(int width, int top, QSize size)
{
    return QRect((width - size.width()) / 2, top, size.width(), size.height());
}

} // namespace

Geometry compute(const Input& input)
{
    Geometry g;
    const int width = input.content.width();
    const int height = input.content.height();

    g.isBannerVisible = !input.isFullScreen;
    g.banner = QRect(0, height - kBannerHeight, width, kBannerHeight);
    g.preview = QRect(0, 0, width, g.isBannerVisible ? height - kBannerHeight : height);

    // State card: as wide as its widest row plus insets, never wider than the content less
    // the side margins; rows that do not fit are narrowed (the title is elided, the detail
    // wraps).
    const int innerMaximum = std::max(0, width - 2 * kCardSideMargin - 2 * kCardInsetHorizontal);
    const int titleWidth = std::min(input.titleWidth, innerMaximum);
    const int titleHeight = input.titleHeight ? input.titleHeight(titleWidth) : 0;
    const int detailWidth = std::min({input.detailWidth, kDetailMaximumWidth, innerMaximum});
    const int detailHeight = input.detailHeight ? input.detailHeight(detailWidth) : 0;
    int innerWidth =
        std::max({std::min(input.symbol.width(), innerMaximum), titleWidth, detailWidth});
    if (input.isRetryVisible)
        innerWidth = std::max(innerWidth, std::min(input.retry.width(), innerMaximum));
    const int cardWidth = innerWidth + 2 * kCardInsetHorizontal;

    int y = kCardInsetVertical;
    g.symbol = centredRow(cardWidth, y, input.symbol.boundedTo(QSize(innerWidth, INT_MAX)));
    y += g.symbol.height() + kCardSpacing;
    g.title = centredRow(cardWidth, y, QSize(titleWidth, titleHeight));
    y += g.title.height() + kCardSpacing;
    g.detail = centredRow(cardWidth, y, QSize(detailWidth, detailHeight));
    y += g.detail.height();
    if (input.isRetryVisible) {
        y += kCardSpacing;
        g.retry = centredRow(cardWidth, y, input.retry.boundedTo(QSize(innerWidth, INT_MAX)));
        y += g.retry.height();
    }
    const int cardHeight = y + kCardInsetVertical;
    g.card = QRect((width - cardWidth) / 2, (height - cardHeight) / 2, cardWidth, cardHeight);

    // Toolbar: grows with the status text, centred; the text is cut short before the toolbar
    // would outgrow the content.
    const int statusMaximum = std::max(0, width - 2 * kToolbarSideMargin - kToolbarFixedWidth);
    const int statusWidth = std::min(input.status.width(), statusMaximum);
    const int toolbarWidth = kToolbarFixedWidth + statusWidth;
    g.toolbar = QRect((width - toolbarWidth) / 2, kToolbarTop, toolbarWidth, kToolbarHeight);
    g.status = QRect(kStatusLeading, (kToolbarHeight - input.status.height()) / 2, statusWidth,
                     input.status.height());
    int x = kStatusLeading + statusWidth + kStatusToButtons;
    for (QRect& button : g.buttons) {
        button = QRect(x, (kToolbarHeight - kButtonSide) / 2, kButtonSide, kButtonSide);
        x += kButtonSide + kButtonGap;
    }
    return g;
}

} // namespace MirrorWindowLayout
