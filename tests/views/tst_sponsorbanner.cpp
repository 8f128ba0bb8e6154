/*
 * Checks the sponsor banner and the property list parser that feeds it. Most banner tests wrap a
 * few XML entries with plist(), parse them with InfoDictionary::fromXml, build a SponsorBannerView
 * from the result and read its labels, tool tip and link. Clicks go through QDesktopServices to a
 * recorder that initTestCase registers and cleanupTestCase removes, so opened links are collected
 * in a list shared by the data rows. Other tests compare the embedded dictionary with the build
 * configuration, the banner's colours with the application palette, and parsed values with their
 * expected types, and make sure malformed input yields an empty dictionary.
 */
#include "platform/InfoDictionary.h"
#include "views/SponsorBannerView.h"

#include "views_ad_config.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLabel>
#include <QTest>

namespace {

// Stands in for the system's handler of the schemes the tests open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Keeps the URLs in order of arrival, duplicates included, so that a test can count how often
    // a link was opened.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices calls this through the meta-object by the name given in initTestCase, so it
    // must remain a slot taking a QUrl, and renaming it means changing that string too.
    void openUrl(const QUrl& url) { opened.append(url); }
};

// Wraps entries in a complete property list. They are inserted as they are, so callers escape
// special characters themselves, and the malformed rows can use it to plant a single fault in an
// otherwise valid document. Empty entries give a valid, empty dictionary.
QByteArray plist(const QByteArray& entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
           entries + "</dict>\n</plist>\n";
}

// The texts expected when the dictionary gives no usable title or subtitle.
const QString kDefaultTitle = QStringLiteral("Emplacement publicitaire");
const QString kDefaultDetail = QStringLiteral("Prêt pour un fournisseur compatible macOS");
const QString kLinkToolTip = QStringLiteral("Ouvrir le lien du sponsor");
// Expected when there is no link to open; kLinkToolTip is its counterpart.
const QString kConfigureToolTip =
    QStringLiteral("Configurez le fournisseur publicitaire dans Info.plist.");

} // namespace

class SponsorBannerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void configuration_data();
    void configuration();
    void textsAreNeverMarkup();
    void longTextsStayOnOneLineInsideTheMargin();
    void embeddedDictionaryCarriesTheConfiguredKeys();
    void drawsInTheSystemColoursOnABlackWindow();

    void propertyListValues();
    void malformedPropertyListsGiveAnEmptyDictionary_data();
    void malformedPropertyListsGiveAnEmptyDictionary();

private:
    // Lives as long as the test object and is shared by all data rows, so configuration() empties
    // its list before clicking.
    UrlRecorder recorder_;
};

void SponsorBannerTest::initTestCase()
{
    // While these handlers are registered, openUrl calls for the four schemes reach the recorder
    // instead of starting a browser or mail program. A data row with another scheme would need it
    // added here and in cleanupTestCase.
    for (const char* scheme : {"https", "http", "mailto", "file"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder_, "openUrl");
}

void SponsorBannerTest::cleanupTestCase()
{
    // The registrations refer to recorder_, so they are removed before the test object is
    // destroyed.
    for (const char* scheme : {"https", "http", "mailto", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

// Each row gives the raw dictionary entries and what the banner must show for them. The three keys
// are judged separately: a title or subtitle that is missing, empty or not a string falls back to
// its default text, and a link that cannot be used counts as no link.
void SponsorBannerTest::configuration_data()
{
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("link"); // empty: no link

    QTest::newRow("no keys") << QByteArray() << kDefaultTitle << kDefaultDetail << QString();
    // The XML parser turns &amp; into a plain &, so the expected link differs from the source
    // text.
    QTest::newRow("only the link")
        << QByteArray("<key>LumaviaAdURL</key><string>https://example.org/offre?a=1&amp;b=2"
                      "</string>")
        << kDefaultTitle << kDefaultDetail << QStringLiteral("https://example.org/offre?a=1&b=2");
    QTest::newRow("all three")
        << QByteArray("<key>LumaviaAdTitle</key><string>Atelier Lumen</string>"
                      "<key>LumaviaAdSubtitle</key><string>Réparations en 24 h</string>"
                      "<key>LumaviaAdURL</key><string>mailto:contact@example.org</string>")
        << QStringLiteral("Atelier Lumen") << QStringLiteral("Réparations en 24 h")
        << QStringLiteral("mailto:contact@example.org");
    // Both spellings of an empty string, with a closing tag and self-closing, must fall back to
    // the defaults.
    QTest::newRow("empty title and detail")
        << QByteArray("<key>LumaviaAdTitle</key><string></string>"
                      "<key>LumaviaAdSubtitle</key><string/>")
        << kDefaultTitle << kDefaultDetail << QString();
    // Only an empty title falls back. Three spaces are not empty, and nothing is trimmed.
    QTest::newRow("blank title shown unchanged")
        << QByteArray("<key>LumaviaAdTitle</key><string>   </string>") << QStringLiteral("   ")
        << kDefaultDetail << QString();
    // A QVariant holding 42 would convert to the text "42", so the banner has to look at the
    // stored type and not merely convert the value.
    QTest::newRow("values of other types")
        << QByteArray("<key>LumaviaAdTitle</key><integer>42</integer>"
                      "<key>LumaviaAdSubtitle</key><array><string>x</string></array>"
                      "<key>LumaviaAdURL</key><dict><key>u</key><string>https://a.b</string>"
                      "</dict>")
        << kDefaultTitle << kDefaultDetail << QString();
    QTest::newRow("link of another type") << QByteArray("<key>LumaviaAdURL</key><true/>")
                                          << kDefaultTitle << kDefaultDetail << QString();
    // A space inside the host name makes the QUrl invalid.
    QTest::newRow("unparsable link")
        << QByteArray("<key>LumaviaAdURL</key><string>https://exa mple.org/</string>")
        << kDefaultTitle << kDefaultDetail << QString();
    QTest::newRow("empty link") << QByteArray("<key>LumaviaAdURL</key><string></string>")
                                << kDefaultTitle << kDefaultDetail << QString();
    // The leading space is kept, and the value then gives no link instead of being repaired.
    QTest::newRow("link not trimmed")
        << QByteArray("<key>LumaviaAdURL</key><string> https://example.org</string>")
        << kDefaultTitle << kDefaultDetail << QString();
}

// Runs once per row: parses the entries, shows the banner and checks texts, tool tip and clicks
// together, so that the tool tip cannot promise a link that a press does not open.
void SponsorBannerTest::configuration()
{
    QFETCH(QByteArray, entries);
    QFETCH(QString, title);
    QFETCH(QString, detail);
    QFETCH(QString, link);

    const InfoDictionary info = InfoDictionary::fromXml(plist(entries));
    SponsorBannerView banner(info);
    banner.resize(540, 52);
    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));

    QCOMPARE(banner.findChild<QLabel*>(QStringLiteral("badgeLabel"))->text(),
             QStringLiteral("SPONSOR"));
    QCOMPARE(banner.findChild<QLabel*>(QStringLiteral("titleLabel"))->text(), title);
    QCOMPARE(banner.findChild<QLabel*>(QStringLiteral("detailLabel"))->text(), detail);
    QVERIFY(!banner.findChild<QLabel*>(QStringLiteral("symbol"))->pixmap().isNull());
    QCOMPARE(banner.toolTip(), link.isEmpty() ? kConfigureToolTip : kLinkToolTip);
    QCOMPARE(banner.cursor().shape(), Qt::ArrowCursor);

    // Every press opens the link once; without one, nothing opens.
    recorder_.opened.clear();
    // Two presses at distant points, the middle of the banner and a spot left of the symbol, show
    // that the whole surface reacts. With a link the recorder must therefore hold exactly two
    // equal entries.
    QTest::mouseClick(&banner, Qt::LeftButton, {}, QPoint(300, 26));
    QTest::mouseClick(&banner, Qt::LeftButton, {}, QPoint(10, 10));
    if (link.isEmpty()) {
        QVERIFY(recorder_.opened.isEmpty());
        QVERIFY(!banner.destinationURL());
    } else {
        QCOMPARE(recorder_.opened, QList<QUrl>({QUrl(link), QUrl(link)}));
    }
}

// The entities are decoded by the XML parser, so the labels receive real angle brackets. A QLabel
// left on its automatic format would take such text for rich text and could load the image it
// names; the plain format shows the characters literally.
void SponsorBannerTest::textsAreNeverMarkup()
{
    const InfoDictionary info = InfoDictionary::fromXml(
        plist("<key>LumaviaAdTitle</key><string>&lt;img src=\"file:///etc/passwd\"&gt;</string>"
              "<key>LumaviaAdSubtitle</key><string>&lt;b&gt;gras&lt;/b&gt;</string>"));
    SponsorBannerView banner(info);
    for (const char* name : {"badgeLabel", "titleLabel", "detailLabel"})
        QCOMPARE(banner.findChild<QLabel*>(QString::fromLatin1(name))->textFormat(), Qt::PlainText);
    QCOMPARE(banner.findChild<QLabel*>(QStringLiteral("detailLabel"))->text(),
             QStringLiteral("<b>gras</b>"));
}

void SponsorBannerTest::longTextsStayOnOneLineInsideTheMargin()
{
    // 24 characters repeated 8 times make 192, far more than fits in a banner 400 pixels wide.
    const QString longText = QStringLiteral("Une très longue annonce ").repeated(8);
    const InfoDictionary info = InfoDictionary::fromXml(
        plist("<key>LumaviaAdTitle</key><string>" + longText.toUtf8() +
              "</string><key>LumaviaAdSubtitle</key><string>" + longText.toUtf8() + "</string>"));
    SponsorBannerView banner(info);
    banner.resize(400, 52);
    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));
    for (const char* name : {"titleLabel", "detailLabel"}) {
        auto* label = banner.findChild<QLabel*>(QString::fromLatin1(name));
        // The label must keep the whole text; any shortening may affect only what is painted.
        QCOMPARE(label->text(), longText);
        const QRect frame(label->mapTo(&banner, QPoint(0, 0)), label->size());
        // right() is the last pixel column inside the frame. At a width of 400 it may be at most
        // 385, which leaves columns 386 to 399, the 14 pixel margin, free.
        QVERIFY2(frame.right() < banner.width() - 14, name);
        // Less than two line spacings rules out wrapping onto a second line.
        QVERIFY(label->height() < 2 * label->fontMetrics().lineSpacing());
    }
    const auto* symbol = banner.findChild<QLabel*>(QStringLiteral("symbol"));
    QCOMPARE(symbol->mapTo(&banner, QPoint(0, 0)).x(), 14);
    QCOMPARE(symbol->size(), QSize(18, 18));
    QCOMPARE(banner.findChild<QLabel*>(QStringLiteral("badgeLabel"))->size(), QSize(54, 18));
}

// Reads values through infoDictionaryValue instead of parsing XML written in the test. The
// expected ones come from the constants in views_ad_config.h, so the test follows whatever the
// build was configured with.
void SponsorBannerTest::embeddedDictionaryCarriesTheConfiguredKeys()
{
    QCOMPARE(infoDictionaryValue(QStringLiteral("CFBundleIdentifier")),
             std::optional<QVariant>(QStringLiteral("fr.zaderoviva.ZaderoviVA")));
    const std::pair<const char*, QString> keys[] = {
        {"LumaviaAdTitle", QString::fromUtf8(kConfiguredAdTitle)},
        {"LumaviaAdSubtitle", QString::fromUtf8(kConfiguredAdSubtitle)},
        {"LumaviaAdURL", QString::fromUtf8(kConfiguredAdURL)},
    };
    for (const auto& [key, configured] : keys) {
        const auto value = infoDictionaryValue(QString::fromLatin1(key));
        // A key configured as empty must be absent altogether, not present with an empty string.
        if (configured.isEmpty())
            QVERIFY2(!value, key);
        else
            QCOMPARE(value, std::optional<QVariant>(configured));
    }
}

// Child widgets normally inherit their parent's palette. The black parent shows whether the banner
// keeps to the application's palette for both its background and its text.
void SponsorBannerTest::drawsInTheSystemColoursOnABlackWindow()
{
    QWidget window;
    QPalette black = window.palette();
    black.setColor(QPalette::Window, Qt::black);
    window.setPalette(black);
    window.setAutoFillBackground(true);
    window.resize(540, 100);
    // An empty dictionary is enough here, as only colours matter. The parent deletes the banner,
    // hence the plain new.
    auto* banner = new SponsorBannerView(InfoDictionary(), &window);
    // The banner fills the bottom of the window: 48 + 52 = 100.
    banner->setGeometry(0, 48, 540, 52);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QColor system = QApplication::palette().color(QPalette::Window);
    const QImage image = window.grab().toImage();
    // At a pixel ratio of 1 this point lies in the banner, which covers rows 48 to 99, and 10
    // pixels from its right edge, inside the margin the texts leave free. It therefore samples
    // background and not a letter.
    const QColor drawn = image.pixelColor(530, 70);
    // Lightness runs from 0 to 255. A difference of up to 15 passes, so the drawn shade need not
    // match exactly, while black stays far from a light system colour.
    QVERIFY2(qAbs(drawn.lightness() - system.lightness()) < 16,
             qPrintable(drawn.name() + " vs " + system.name()));
    auto* title = banner->findChild<QLabel*>(QStringLiteral("titleLabel"));
    QCOMPARE(title->palette().color(QPalette::WindowText),
             QApplication::palette().color(QPalette::WindowText));
}

// Covers one value of each property list type. Several checks look at typeId() as well, because
// QVariant conversions would hide a wrong type: a string "-12" also yields -12 from toLongLong().
void SponsorBannerTest::propertyListValues()
{
    const InfoDictionary info = InfoDictionary::fromXml(
        plist("<key>s</key><string>a &amp; b</string>"
              "<key>i</key><integer>-12</integer>"
              "<key>r</key><real>2.5</real>"
              "<key>t</key><true/><key>f</key><false/>"
              "<key>d</key><date>2024-03-01T10:20:30Z</date>"
              "<key>b</key><data>aGVs\n bG8=</data>"
              "<key>a</key><array><string>x</string><integer>1</integer></array>"
              "<key>n</key><dict><key>k</key><string>v</string></dict>"));
    QCOMPARE(info.value(QStringLiteral("s"))->typeId(), QMetaType::QString);
    QCOMPARE(info.value(QStringLiteral("s"))->toString(), QStringLiteral("a & b"));
    QCOMPARE(info.value(QStringLiteral("i"))->toLongLong(), -12);
    QCOMPARE(info.value(QStringLiteral("i"))->typeId(), QMetaType::LongLong);
    QCOMPARE(info.value(QStringLiteral("r"))->toDouble(), 2.5);
    QCOMPARE(info.value(QStringLiteral("t"))->typeId(), QMetaType::Bool);
    QCOMPARE(info.value(QStringLiteral("t"))->toBool(), true);
    QCOMPARE(info.value(QStringLiteral("f"))->toBool(), false);
    QCOMPARE(info.value(QStringLiteral("d"))->toDateTime(),
             QDateTime(QDate(2024, 3, 1), QTime(10, 20, 30), Qt::UTC));
    // The line break and space inside the data element must be skipped before the Base64 text is
    // decoded.
    QCOMPARE(info.value(QStringLiteral("b"))->toByteArray(), QByteArray("hello"));
    // Integers inside containers follow the same rule as at the top level, so the list holds a
    // qlonglong and not an int.
    QCOMPARE(info.value(QStringLiteral("a"))->toList(),
             QVariantList({QStringLiteral("x"), qlonglong(1)}));
    QCOMPARE(info.value(QStringLiteral("n"))->toMap(),
             QVariantMap({{QStringLiteral("k"), QStringLiteral("v")}}));
    // A missing key gives an empty optional. The lines above dereference theirs directly and so
    // rely on the keys being present.
    QVERIFY(!info.value(QStringLiteral("missing")));
}

// Each row breaks the document in one way. The parser gives all or nothing: "unclosed" holds a
// complete entry before the text ends, "bad integer" starts with valid digits and "trailing
// element" begins with a valid dictionary, yet none of them may leave a partial result.
void SponsorBannerTest::malformedPropertyListsGiveAnEmptyDictionary_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not xml") << QByteArray("LumaviaAdTitle = x");
    QTest::newRow("unclosed") << QByteArray("<plist><dict><key>a</key><string>x</string>");
    QTest::newRow("root is an array") << QByteArray("<plist><array/></plist>");
    QTest::newRow("key without value") << plist("<key>a</key>");
    QTest::newRow("value without key") << plist("<string>x</string>");
    QTest::newRow("unknown element") << plist("<key>a</key><color>red</color>");
    QTest::newRow("bad integer") << plist("<key>a</key><integer>12x</integer>");
    QTest::newRow("trailing element") << QByteArray("<plist><dict/><dict/></plist>");
}

void SponsorBannerTest::malformedPropertyListsGiveAnEmptyDictionary()
{
    QFETCH(QByteArray, xml);
    QVERIFY(InfoDictionary::fromXml(xml).isEmpty());
}

// The .moc include after this line is needed because classes with Q_OBJECT are defined in this
// .cpp; it comes last, once they are complete.
QTEST_MAIN(SponsorBannerTest)
#include "tst_sponsorbanner.moc"
