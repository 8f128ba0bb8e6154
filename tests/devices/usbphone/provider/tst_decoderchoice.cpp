// Which H.264 decoder a USB phone's element uses: the registry's best by rank, a hardware one
// first at equal rank.
#include "devices/usbphone/provider/DecoderChoice.h"
#include "platform/gstreamer/GStreamer.h"

#include <QTest>

#include <algorithm>

using namespace usbphone;

// Lets the data rows carry candidate lists and optional names as QVariants.
Q_DECLARE_METATYPE(std::vector<DecoderCandidate>)
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// A stand-in for a machine's hardware decoder: registered, never run.
struct StandInDecoder
{
    // GObject casts between a type and its parent through the same pointer, so the parent has to
    // be the first member, here and in the class struct.
    GstElement parent;
};
struct StandInDecoderClass
{
    GstElementClass parent;
};

// Registers the type on the first call and returns the same one afterwards; GLib refuses a second
// registration under one name. The test needs it twice, to register the element and to recognise
// the one made.
GType standInDecoderType()
{
    static const GType type = [] {
        // GTypeInfo is filled by position. The lambda is the class initialiser; it captures
        // nothing, so it converts to a plain C function pointer.
        const GTypeInfo info{
            sizeof(StandInDecoderClass),
            nullptr,
            nullptr,
            [](gpointer klass, gpointer) {
                auto* element = GST_ELEMENT_CLASS(klass);
                static GstStaticPadTemplate sink = GST_STATIC_PAD_TEMPLATE(
                    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));
                static GstStaticPadTemplate src = GST_STATIC_PAD_TEMPLATE(
                    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
                gst_element_class_add_static_pad_template(element, &sink);
                gst_element_class_add_static_pad_template(element, &src);
                // The word Hardware in this class string is the only mark of a hardware decoder
                // here, and the test expects isHardware to be true because of it.
                gst_element_class_set_static_metadata(element, "Stand-in H.264 decoder",
                                                      "Codec/Decoder/Video/Hardware",
                                                      "Decodes nothing", "ZaderoviVA");
            },
            nullptr,
            nullptr,
            sizeof(StandInDecoder),
            0,
            nullptr,
            nullptr};
        return g_type_register_static(GST_TYPE_ELEMENT, "ZvStandInH264Decoder", &info,
                                      GTypeFlags(0));
    }();
    return type;
}

} // namespace

// Tests the choice twice: as a pure function over made-up lists, then through GStreamer's real
// registry up to the element that gets created.
class DecoderChoiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // GStreamer has to be initialised before the registry is read.
    void initTestCase() { initGStreamer(); }

    void choice_data()
    {
        QTest::addColumn<std::vector<DecoderCandidate>>("candidates");
        QTest::addColumn<std::optional<std::string>>("expected");
        using C = std::vector<DecoderCandidate>;
        QTest::newRow("none") << C{} << std::optional<std::string>();
        QTest::newRow("software alone") << C{{"avdec_h264", GST_RANK_PRIMARY, false}}
                                        << std::optional<std::string>("avdec_h264");
        // Rank 257 against 256.
        QTest::newRow("a hardware decoder ranked above")
            << C{{"avdec_h264", GST_RANK_PRIMARY, false}, {"vah264dec", GST_RANK_PRIMARY + 1, true}}
            << std::optional<std::string>("vah264dec");
        // The hardware decoder is listed second, so taking the first of equals would fail this
        // row.
        QTest::newRow("hardware first at equal rank")
            << C{{"avdec_h264", GST_RANK_PRIMARY, false}, {"vah264dec", GST_RANK_PRIMARY, true}}
            << std::optional<std::string>("vah264dec");
        // Rank decides before hardware does: 128 loses to 256 although the hardware decoder also
        // comes first in the list.
        QTest::newRow("a lower rank loses, hardware or not")
            << C{{"vah264dec", GST_RANK_SECONDARY, true}, {"avdec_h264", GST_RANK_PRIMARY, false}}
            << std::optional<std::string>("avdec_h264");
        // Even a marginal rank of 64 wins, as rank none (0) takes a decoder out of the running.
        QTest::newRow("rank none is never chosen")
            << C{{"vah264dec", GST_RANK_NONE, true}, {"openh264dec", GST_RANK_MARGINAL, false}}
            << std::optional<std::string>("openh264dec");
        QTest::newRow("only rank none: nothing")
            << C{{"vah264dec", GST_RANK_NONE, true}} << std::optional<std::string>();
    }
    void choice()
    {
        QFETCH(std::vector<DecoderCandidate>, candidates);
        QFETCH(std::optional<std::string>, expected);
        QCOMPARE(chooseDecoder(candidates), expected);
    }

    // This machine's registry, then a stand-in hardware decoder registered above it.
    void registryDecidesByRank()
    {
        const std::vector<DecoderCandidate> before = h264Decoders();
        QVERIFY(std::any_of(before.begin(), before.end(),
                            [](const DecoderCandidate& c) { return c.name == "avdec_h264"; }));
        QVERIFY(chooseDecoder(before).has_value());
        QVERIFY(*chooseDecoder(before) != "zvstandinh264dec");

        QVERIFY(gst_element_register(nullptr, "zvstandinh264dec", GST_RANK_PRIMARY + 100,
                                     standInDecoderType()));
        const std::vector<DecoderCandidate> after = h264Decoders();
        const auto standIn = std::find_if(
            after.begin(), after.end(), [](const auto& c) { return c.name == "zvstandinh264dec"; });
        // Checked before standIn is dereferenced, which would be undefined at end().
        QVERIFY(standIn != after.end());
        QVERIFY(standIn->isHardware);
        QCOMPARE(chooseDecoder(after), std::optional<std::string>("zvstandinh264dec"));
        // adopt() takes over the reference returned, so the element is released when the test
        // ends.
        gst::Ptr<GstElement> made = gst::adopt(makeH264Decoder());
        QVERIFY(made);
        // The exact type proves that the element was made from the decoder chosen, not merely from
        // one that works.
        QCOMPARE(G_OBJECT_TYPE(made.get()), standInDecoderType());
    }
};

QTEST_GUILESS_MAIN(DecoderChoiceTest)
#include "tst_decoderchoice.moc"
