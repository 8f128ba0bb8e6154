/*
 * Checks the window's geometry as plain numbers, without opening a window, then the label that
 * cuts its text to a number of lines. The layout tests hand a made-up input() to compute() and
 * compare the returned rectangles with fixed distances, so fonts and screen play no part in them.
 * Preview, banner, card and toolbar are in content coordinates, the card's rows are relative to
 * the card, and the status text and buttons are relative to the toolbar. The label tests measure
 * real text, so they compare line counts and endings instead of pixels.
 */
#include "window/LineLimitedLabel.h"
#include "window/MirrorWindowLayout.h"

#include <QTest>

#include <cmath>

namespace L = MirrorWindowLayout;

namespace {

constexpr int kLineHeight = 16;

// A state card's content as the labels would measure it: the detail wraps into as many lines
// as its one-line width needs, at most three.
L::Input input(QSize content, int titleWidth, int detailWidth, int statusWidth, bool retry,
               bool fullScreen)
{
    L::Input in;
    in.content = content;
    in.isFullScreen = fullScreen;
    in.symbol = QSize(56, 56);
    in.titleWidth = titleWidth;
    in.titleHeight = [titleWidth](int width) {
        // The cast comes before the division so that ceil sees the fraction; integer division
        // would already have dropped a partly filled last line. A width of zero or less counts as
        // one line, which keeps the division by zero out.
        const int lines = width > 0 ? int(std::ceil(double(titleWidth) / width)) : 1;
        return std::clamp(lines, 1, L::kTitleMaximumLines) * 24;
    };
    in.detailWidth = detailWidth;
    in.detailHeight = [detailWidth](int width) {
        // For example, 330 of text in a width of 217 gives 1.52, so two lines and a height of 32;
        // 2400 in 340 would need eight lines and is held at the maximum.
        const int lines = width > 0 ? int(std::ceil(double(detailWidth) / width)) : 1;
        return std::clamp(lines, 1, L::kDetailMaximumLines) * kLineHeight;
    };
    in.retry = QSize(96, 26);
    in.isRetryVisible = retry;
    in.status = QSize(statusWidth, 15);
    return in;
}

} // namespace

class TestMirrorWindowLayout : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void constraintsHoldInEverySize_data()
    {
        QTest::addColumn<QSize>("content");
        QTest::addColumn<int>("titleWidth");
        QTest::addColumn<int>("detailWidth");
        QTest::addColumn<int>("statusWidth");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<bool>("fullScreen");
        // 321×777 is odd in both directions, so centring there can leave half a pixel over. The
        // values streamed into each row below must follow the column order above.
        const QList<QSize> sizes{{540, 860}, {320, 500}, {321, 777}, {1920, 1080}, {2560, 1440}};
        for (QSize size : sizes) {
            const QString name = QStringLiteral("%1×%2").arg(size.width()).arg(size.height());
            QTest::newRow(qPrintable(name + " short texts"))
                << size << 180 << 200 << 60 << true << false;
            QTest::newRow(qPrintable(name + " long texts"))
                << size << 900 << 2400 << 420 << true << false;
            QTest::newRow(qPrintable(name + " no retry, full screen"))
                << size << 230 << 330 << 180 << false << true;
        }
    }
    void constraintsHoldInEverySize()
    {
        QFETCH(QSize, content);
        QFETCH(int, titleWidth);
        QFETCH(int, detailWidth);
        QFETCH(int, statusWidth);
        QFETCH(bool, retry);
        QFETCH(bool, fullScreen);
        const L::Geometry g =
            L::compute(input(content, titleWidth, detailWidth, statusWidth, retry, fullScreen));
        const int w = content.width();
        const int h = content.height();

        // Preview over the whole width, down to the banner, or to the bottom in full screen.
        QCOMPARE(g.preview.topLeft(), QPoint(0, 0));
        QCOMPARE(g.preview.width(), w);
        QCOMPARE(g.isBannerVisible, !fullScreen);
        // The banner's rectangle is expected in full screen too; only the visibility flag and the
        // preview's height differ there.
        QCOMPARE(g.banner, QRect(0, h - 52, w, 52));
        QCOMPARE(g.preview.height(), fullScreen ? h : h - 52);

        // Card: centred, 20 from either side at least.
        QVERIFY(g.card.left() >= 20);
        QVERIFY(g.card.left() + g.card.width() <= w - 20);
        // Doubling keeps the centring check in whole numbers, and the tolerance of 1 admits an odd
        // remainder: a card 280 wide in 321 can start at 20, giving 320 against 321.
        QVERIFY(std::abs(2 * g.card.left() + g.card.width() - w) <= 1);
        QVERIFY(std::abs(2 * g.card.top() + g.card.height() - h) <= 1);
        // Its rows: centred in it, inside the insets, 12 apart.
        const QList<QRect> rows = retry ? QList{g.symbol, g.title, g.detail, g.retry}
                                        : QList{g.symbol, g.title, g.detail};
        QCOMPARE(rows.first().top(), 28);
        // QRect::bottom() is top + height - 1, hence the + 1 here and in the loop: a row 56 high
        // at 28 has its bottom at 83, and the next row starts at 96. Without a retry button the
        // lower inset is measured from the detail.
        QCOMPARE(rows.last().bottom() + 1 + 28, g.card.height());
        for (int i = 0; i < rows.size(); ++i) {
            QVERIFY(rows[i].left() >= 32);
            QVERIFY(rows[i].left() + rows[i].width() <= g.card.width() - 32);
            QVERIFY(std::abs(2 * rows[i].left() + rows[i].width() - g.card.width()) <= 1);
            if (i > 0)
                QCOMPARE(rows[i].top(), rows[i - 1].bottom() + 1 + 12);
        }
        QVERIFY(!retry == g.retry.isNull());
        // The detail wraps within 340 on at most three lines.
        QVERIFY(g.detail.width() <= 340);
        QVERIFY(g.detail.height() <= 3 * kLineHeight);
        QVERIFY(g.title.height() <= 2 * 24);

        // Toolbar: 10 below the top, 34 high, centred, 160 plus the status text wide (as long
        // as that fits in the content), buttons 20 × 20 and 7 apart, ending 9 before its edge.
        QCOMPARE(g.toolbar.top(), 10);
        QCOMPARE(g.toolbar.height(), 34);
        QVERIFY(std::abs(2 * g.toolbar.left() + g.toolbar.width() - w) <= 1);
        QVERIFY(g.toolbar.left() >= 0 && g.toolbar.left() + g.toolbar.width() <= w);
        // In a content width of 540, a status of 60 must give exactly 220, while 420 would need
        // 580, more than the 520 available, so only the bounds above apply.
        if (160 + statusWidth <= w - 20)
            QCOMPARE(g.toolbar.width(), 160 + statusWidth);
        QCOMPARE(g.status.left(), 13);
        // The 160 is everything but the status text: 13 before it, 10 after it, five buttons
        // taking 4 × 27 + 20 = 128, and 9 at the end.
        QCOMPARE(g.status.width() + 160, g.toolbar.width());
        QCOMPARE(g.buttons[0].left(), 13 + g.status.width() + 10);
        for (size_t i = 0; i < g.buttons.size(); ++i) {
            QCOMPARE(g.buttons[i].size(), QSize(20, 20));
            QCOMPARE(g.buttons[i].top(), 7); // centred in 34
            if (i > 0)
                QCOMPARE(g.buttons[i].left(), g.buttons[i - 1].left() + 27);
        }
        QCOMPARE(g.buttons.back().left() + 20 + 9, g.toolbar.width());
    }

    void narrowWindowKeepsEveryButtonOnScreen()
    {
        // The wanted width is 160 + 600 = 760, but 320 leaves 300. The status text takes the whole
        // loss and shrinks to 300 - 160 = 140.
        const L::Geometry g = L::compute(input({320, 500}, 100, 100, 600, true, false));
        QCOMPARE(g.toolbar.width(), 300);
        QCOMPARE(g.status.width(), 140);
    }

    void labelShowsAtMostItsLinesAndElides()
    {
        const QString text = QStringLiteral(
            "Fermez QuickTime, OBS ou toute autre app qui utilise l’iPhone, puis réessayez. "
            "Fermez QuickTime, OBS ou toute autre app qui utilise l’iPhone, puis réessayez.");
        LineLimitedLabel label(text, 3);
        const QStringList lines = label.visibleLines(120);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.last().endsWith(u'…'));
        // Eliding affects only what is shown; text() still returns the full string.
        QCOMPARE(label.text(), text);
        // Both widths need more than three lines, so the limit decides the height and the narrower
        // label is no taller.
        QCOMPARE(label.heightForWidth(120), label.heightForWidth(60));

        const QStringList wide = label.visibleLines(4000);
        QCOMPARE(wide, QStringList{text});

        LineLimitedLabel single(QStringLiteral("●  iPhone de Jean-Christophe · Contrôle actif"), 1);
        // The natural width must be just enough for the whole text, with no ellipsis from a
        // rounding loss.
        QCOMPARE(single.visibleLines(single.naturalWidth()).first(), single.text());
        QVERIFY(single.visibleLines(80).first().endsWith(u'…'));
    }

    void labelNeverReadsMarkup()
    {
        LineLimitedLabel label(QStringLiteral("<img src=\"http://example.invalid/x.png\">"), 1);
        // Under Qt::AutoText a string that looks like tags can be rendered as rich text; plain
        // text shows its characters as they are.
        QCOMPARE(label.textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(TestMirrorWindowLayout)
#include "tst_mirrorwindowlayout.moc"
