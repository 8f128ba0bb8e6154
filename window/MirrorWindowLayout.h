#pragma once

#include <QRect>
#include <QSize>

#include <array>
#include <functional>

// The main window's geometry, computed in one place from the content size and the natural
// sizes of what the state card and the toolbar hold.
namespace MirrorWindowLayout {

inline constexpr int kBannerHeight = 52;
inline constexpr int kCardSideMargin = 20; // the card never comes closer to either side
inline constexpr int kCardInsetVertical = 28;
inline constexpr int kCardInsetHorizontal = 32;
inline constexpr int kCardSpacing = 12;
inline constexpr int kDetailMaximumWidth = 340;
inline constexpr int kDetailMaximumLines = 3;
inline constexpr int kTitleMaximumLines = 2; // a long device name wraps rather than hides the rest
inline constexpr int kToolbarTop = 10;       // below the top of the content
inline constexpr int kToolbarHeight = 34;
inline constexpr int kToolbarSideMargin = 10; // the toolbar never outgrows the content
inline constexpr int kStatusLeading = 13;
inline constexpr int kStatusToButtons = 10;
inline constexpr int kButtonSide = 20;
inline constexpr int kButtonGap = 7;
inline constexpr int kButtonsTrailing = 9;
inline constexpr int kButtonCount = 5;
// Everything of the toolbar but the status text: 13 + 10 + 5 × 20 + 4 × 7 + 9.
inline constexpr int kToolbarFixedWidth = kStatusLeading + kStatusToButtons +
                                          kButtonCount * kButtonSide +
                                          (kButtonCount - 1) * kButtonGap + kButtonsTrailing;

struct Input
{
    QSize content;
    bool isFullScreen = false;

    // The state card's content, at its natural size.
    QSize symbol;
    int titleWidth = 0;                         // on one line
    std::function<int(int width)> titleHeight;  // wrapped at `width`, at most 2 lines
    int detailWidth = 0;                        // on one line
    std::function<int(int width)> detailHeight; // wrapped at `width`, at most 3 lines
    QSize retry;
    bool isRetryVisible = true;

    QSize status; // the status text on one line
};

struct Geometry
{
    QRect preview;
    QRect banner;
    bool isBannerVisible = true;

    QRect card;
    // Inside the card.
    QRect symbol;
    QRect title;
    QRect detail;
    QRect retry;

    QRect toolbar;
    // Inside the toolbar.
    QRect status;
    std::array<QRect, kButtonCount> buttons;
};

Geometry compute(const Input& input);

} // namespace MirrorWindowLayout
