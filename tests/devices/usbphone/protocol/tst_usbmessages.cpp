// The screen-capture message codec: known bytes, round trips, and refusal of damaged input.
#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/H264.h"
#include "devices/usbphone/protocol/MessageFramer.h"
#include "devices/usbphone/protocol/ScreenMessage.h"
#include "tests/devices/usbphone/SpsWriter.h"

#include <QtTest>

using namespace usbphone;

// QTest keeps table cells as QVariant, so addColumn<Bytes> and QFETCH need Bytes as a metatype.
// The macro specialises a Qt template and has to stay outside any namespace.
Q_DECLARE_METATYPE(usbphone::Bytes)

namespace {

// Spaces may fall anywhere, and adjacent literals join before the call, so test data can be
// grouped by field. Bytes are in wire order: a 32-bit length of 16 is written 10000000.
Bytes hex(const char* text)
{
    const QByteArray raw = QByteArray::fromHex(QByteArray(text).replace(' ', ""));
    return Bytes(raw.begin(), raw.end());
}

// One H.264 frame that fills timing, data, sizes, format and both attachment dictionaries, so a
// field lost in writing or parsing shows up when samples are compared. Each call builds an equal
// value, which lets tests use a second call as the expected result.
SampleBuffer videoSample()
{
    SampleBuffer sample;
    sample.outputPresentation = CmTime::fromNanoseconds(123'456'789);
    sample.timings.push_back(
        {CmTime{1, 30, CmTime::kValid, 0}, CmTime::fromNanoseconds(123'456'789), {}});
    // Each NAL unit follows a 4-byte big-endian length: 3 bytes, then 2. The total is 4 + 3 + 4 +
    // 2 = 13, which sampleSizes below has to match.
    sample.data = hex("00000003 65 88 84 00000002 06 05");
    sample.sampleCount = 1;
    sample.sampleSizes = {13};
    // The SPS here ends before its size fields, and parseSpsSize refuses these same bytes in the
    // "cut short" row. Only its transport is tested, so width and height are given separately.
    sample.format = FormatDescription::h264(1170, 2532, hex("67 42 c0 1f ab"), hex("68 ce 3c 80"));
    Dictionary attachments;
    attachments.add(std::uint16_t(28), Value{Number::int32(0)});
    sample.attachments = attachments;
    Dictionary array;
    array.add(std::uint16_t(4), Value{false});
    sample.sampleArray = array;
    return sample;
}

// The sample wrapped in an ASYN message: a 20-byte header (length, kind, 8-byte clock, subtype)
// and then the serialized buffer. The truncation test relies on that 20.
Bytes feedMessage()
{
    ByteWriter payload;
    writeSampleBuffer(payload, videoSample());
    return build::asyn(0x7fa66ce20cb0, magic::kFeed, payload.bytes());
}

} // namespace

// Qt Test runs each private slot as a test. A slot named with _data fills a table first, and its
// partner then runs once per row, reading the columns by name through QFETCH.
class TestUsbMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Bytes as captured from phones, written out by hand from public protocol notes.
    void knownBytes_data()
    {
        QTest::addColumn<Bytes>("built");
        QTest::addColumn<Bytes>("expected");
        // The first word is the length of the whole message, itself included: 0x10 = 16 bytes. The
        // magic is a little-endian integer too, so "ping" appears reversed as 67 6e 69 70.
        QTest::newRow("ping") << build::ping() << hex("10000000 676e6970 00000000 01000000");
        // The clock takes 8 bytes, low byte first: 0x113538da0 becomes a08d5313 01000000. The
        // length 0x14 is 4 + 4 + 8 + 4 = 20.
        QTest::newRow("need") << build::need(0x113538da0)
                              << hex("14000000 6e797361 a08d5313 01000000 6465656e");
        QTest::newRow("hpd0") << build::hpd0()
                              << hex("14000000 6e797361 01000000 00000000 30647068");
        QTest::newRow("clock reply")
            << build::clockReply(0x113573de0, 0x7fa66ce20cb0)
            << hex("1c000000 796c7072 e03d5713 01000000 00000000 b00ce26c a67f0000");
        // 48000.0 travels as a little-endian IEEE double, 0x40e7700000000000, after the
        // correlation id and a zero word.
        QTest::newRow("skew reply")
            << build::skewReply(0x102fdb960, 48000.0)
            << hex("1c000000 796c7072 60b9fd02 01000000 00000000 00000000 0070e740");
        QTest::newRow("stop reply") << build::zeroReply(0x102fd4910)
                                    << hex("18000000 796c7072 1049fd02 01000000 00000000 00000000");
        // Lengths nest here: 62 bytes are a 20-byte reply header and a 42-byte dictionary. That
        // dictionary is its own 8 bytes plus a 34-byte entry, made of 8 bytes of header, 13 of key
        // "Error" and 13 of int32 0.
        QTest::newRow("afmt reply") << build::errorReply(0x113229d80, 0)
                                    << hex("3e000000 796c7072 809d2213 01000000 00000000"
                                           "2a000000 74636964 22000000 7679656b 0d000000 6b727473"
                                           "4572726f 72 0d000000 76626d6e 03 00000000");
    }
    void knownBytes()
    {
        QFETCH(Bytes, built);
        QFETCH(Bytes, expected);
        QCOMPARE(built, expected);
        // A matching byte string is not enough: the parser has to accept what the builders produce
        // as well.
        QVERIFY(parseScreenMessage(built));
    }

    // HPA1 byte for byte as hosts send it: phones refuse it otherwise.
    void audioSetUpAsHostsSendIt()
    {
        // Entry order is part of the comparison, so reordering the dictionary in the builder fails
        // this test. The lengths add up: 8 + 52 + 40 + 46 + 87 + 43 + 41 = 317 (0x13d) for the
        // dictionary, and 20 more for the header gives 337 (0x151).
        const Bytes expected = hex(
            "51010000 6e797361 10fcc513 01000000 31617068" // ASYN, the phone's audio clock, hpa1
            "3d010000 74636964"                            // dict
            "34000000 7679656b 1b000000 6b727473"          // BufferAheadInterval:
            "42756666 65724168 65616449 6e746572 76616c"   //
            "11000000 76626d6e 06 e4a59bc4 20b0b23f"       // 0.07300000000000001
            "28000000 7679656b 11000000 6b727473"          // deviceUID:
            "64657669 63655549 44"                         //
            "0f000000 76727473 56616c65 726961"            // "Valeria"
            "2e000000 7679656b 15000000 6b727473"          // ScreenLatency:
            "53637265 656e4c61 74656e63 79"                //
            "11000000 76626d6e 06 7b14ae47 e17aa43f"       // 0.04
            "57000000 7679656b 0f000000 6b727473"          // formats:
            "666f726d 617473"                              //
            "40000000 76746164"                            // 56 bytes:
            "00000000 0070e740 6d63706c 0c000000"          // 48000.0, lpcm, flags 12,
            "04000000 01000000 04000000 02000000" // 4 B/packet, 1 frame/packet, 4 B/frame, 2 ch,
            "10000000 00000000"                   // 16 bits, 0,
            "00000000 0070e740 00000000 0070e740" // rates 48000.0 to 48000.0
            "2b000000 7679656b 16000000 6b727473" // EDIDAC3Support:
            "45444944 41433353 7570706f 7274"     //
            "0d000000 76626d6e 03 00000000"       // int32 0
            "29000000 7679656b 12000000 6b727473" // deviceName:
            "64657669 63654e61 6d65"              //
            "0f000000 76727473 56616c65 726961"); // "Valeria"
        QCOMPARE(build::hpa1(0x113c5fc10), expected);
        // The formats entry above has length 0x40 = 64, of which 8 are the atom's own header,
        // leaving 56.
        QCOMPARE(build::audioFormats().size(), std::size_t(56));
    }

    void headersOfEachKind()
    {
        // Clock and correlation id get different values so that a parser swapping the two fields
        // is caught.
        const Bytes sync = build::sync(0x11, magic::kTime, 0x22, hex("aabb"));
        auto message = parseScreenMessage(sync);
        QVERIFY(message);
        QCOMPARE(message->kind, magic::kSync);
        QCOMPARE(message->clockRef, 0x11u);
        QCOMPARE(message->subtype, magic::kTime);
        QCOMPARE(message->correlationId, 0x22u);
        QCOMPARE(Bytes(message->payload.begin(), message->payload.end()), hex("aabb"));

        const Bytes reply = build::timeReply(0x33, CmTime::fromNanoseconds(5));
        message = parseScreenMessage(reply);
        QVERIFY(message);
        QCOMPARE(message->kind, magic::kReply);
        QCOMPARE(message->correlationId, 0x33u);
        // Reading starts at the first payload byte, so this also checks that the parser leaves the
        // payload exactly at the time value.
        ByteReader in(message->payload);
        QCOMPARE(readCmTime(in), CmTime::fromNanoseconds(5));
    }

    void dictionariesRoundTrip()
    {
        // The added values cover what the capabilities may not: text with two-byte UTF-8
        // characters, a blob starting with a zero byte, a number too big for 32 bits, and a format
        // description under a numeric key.
        Dictionary capabilities = build::displayCapabilities(1170, 2532);
        capabilities.add(std::string("name"), Value{std::string("Téléphone")});
        capabilities.add(std::string("blob"), Value{hex("00ff")});
        capabilities.add(std::string("big"), Value{Number::int64(-5'000'000'000)});
        capabilities.add(std::uint16_t(7),
                         Value{FormatDescription::h264(8, 6, hex("6742"), hex("68ce"))});
        const Bytes bytes = serializeDictionary(capabilities, magic::kDict);
        auto parsed = parseDictionary(bytes, magic::kDict);
        QVERIFY2(parsed, parsed.error().c_str());
        QVERIFY(*parsed == capabilities);
        const Value* size = parsed->find(std::string("DisplaySize"));
        // QVERIFY leaves the test on failure, so the next line does not dereference a missing
        // DisplaySize.
        QVERIFY(size && size->as<Dictionary>());
        QCOMPARE(size->as<Dictionary>()->find(std::string("Height"))->as<Number>()->real, 2532.0);
        QVERIFY(parsed->find(std::string("H264DecoderSupports444")));
    }

    void sampleBufferRoundTripsAndKeepsItsParameterSets()
    {
        const Bytes message = feedMessage();
        auto parsed = parseScreenMessage(message);
        QVERIFY(parsed);
        auto sample = parseSampleMessage(*parsed);
        QVERIFY2(sample, sample.error().c_str());
        QVERIFY(*sample == videoSample());
        QCOMPARE(sample->presentationTime().nanoseconds().value(), 123'456'789);
        // The sets are read back through the format's AVC configuration record, not from the
        // fields the sample was built with, so this covers building and parsing that record too.
        auto config = h264::parseAvcConfig(sample->format->avcConfigRecord().value());
        QVERIFY(config);
        QCOMPARE(config->sps, hex("67 42 c0 1f ab"));
        QCOMPARE(config->pps, hex("68 ce 3c 80"));
    }

    // The picture size a decoder would allocate, whatever the profile and picture order.
    void spsGivesThePictureSize_data()
    {
        QTest::addColumn<Bytes>("sps");
        QTest::addColumn<quint64>("width");
        QTest::addColumn<quint64>("height");
        // The size is in whole 16-pixel macroblocks, before any cropping: 74 x 16 = 1184 and 159 x
        // 16 = 2544. That is what a 1170 x 2532 picture rounds up to.
        QTest::newRow("baseline phone portrait")
            << test::writeSps({}) << quint64(1184) << quint64(2544);
        QTest::newRow("high, scaling lists, huge")
            << test::writeSps(
                   {.profile = 100, .widthInMacroblocks = 1024, .heightInMapUnits = 1024})
            << quint64(16384) << quint64(16384);
        // Without framesOnly a map unit spans two macroblock rows, so the height is 34 x 2 x 16 =
        // 1088. The width is unaffected: 120 x 16 = 1920.
        QTest::newRow("fields") << test::writeSps({.widthInMacroblocks = 120,
                                                   .heightInMapUnits = 34,
                                                   .framesOnly = false})
                                << quint64(1920) << quint64(1088);
        QTest::newRow("picture order type 0")
            << test::writeSps({.widthInMacroblocks = 1, .heightInMapUnits = 1, .orderType = 0})
            << quint64(16) << quint64(16);
        QTest::newRow("picture order type 1")
            << test::writeSps({.widthInMacroblocks = 4, .heightInMapUnits = 8, .orderType = 1})
            << quint64(64) << quint64(128);
    }
    void spsGivesThePictureSize()
    {
        QFETCH(Bytes, sps);
        QFETCH(quint64, width);
        QFETCH(quint64, height);
        const auto size = h264::parseSpsSize(sps);
        QVERIFY2(size, size.error().c_str());
        QCOMPARE(quint64(size->width), width);
        QCOMPARE(quint64(size->height), height);
        // A cut is refused unless what it leaves still holds the size: never read past.
        for (std::size_t length = 0; length < sps.size(); ++length) {
            // Fields after the size may be lost without changing it, so a cut may still parse, but
            // then only to the same size.
            const auto cut = h264::parseSpsSize(std::span(sps).first(length));
            QVERIFY(!cut || (cut->width == size->width && cut->height == size->height));
        }
    }

    void unreadableSpsAreRefused_data()
    {
        QTest::addColumn<Bytes>("sps");
        // The low five bits of the first byte give the NAL type: 0x68 is 8, a PPS, where an SPS
        // has 7.
        QTest::newRow("a PPS") << hex("68 ce 3c 80");
        // The last byte, 1010 1011, decodes as four exp-Golomb values (0, 1, 0, 2), and the data
        // ends before the width is reached.
        QTest::newRow("cut short") << hex("67 42 c0 1f ab");
        // Once the 03 emulation prevention bytes are dropped, 47 zero bits precede the first 1,
        // more than a 32-bit exp-Golomb code can have.
        QTest::newRow("exp-Golomb beyond 32 bits") << hex("67 42 c0 1f 00 00 03 00 00 03 00 01 ff");
        // Profile 0x64 (100) carries a chroma format. After the first bit gives id 0, the bits
        // 0000 1 0011 decode to 15 + 3 = 18.
        QTest::newRow("chroma format beyond 3") << hex("67 64 00 28 84 ff");
    }
    void unreadableSpsAreRefused()
    {
        QFETCH(Bytes, sps);
        const auto size = h264::parseSpsSize(sps);
        QVERIFY(!size);
        QVERIFY(!size.error().empty());
    }

    // Every cut of a valid message is refused with a reason, never read past.
    void everyTruncationIsAnError()
    {
        const Bytes message = feedMessage();
        for (std::size_t size = 0; size < message.size(); ++size) {
            Bytes cut(message.begin(), message.begin() + std::ptrdiff_t(size));
            auto parsed = parseScreenMessage(cut);
            QVERIFY2(!parsed, qPrintable(QString("cut at %1").arg(size)));
            QVERIFY(!parsed.error().empty());
            // The same cut with a length field that agrees reaches the payload parsers.
            if (size >= 20) {
                // Writes the cut's own size little-endian into the first four bytes: 300 (0x12c)
                // becomes 2c 01 00 00. Without this the outer length check would refuse the cut
                // and the sample parser would never see it. Below 20 bytes there is no complete
                // header to patch.
                for (int i = 0; i < 4; ++i)
                    cut[i] = std::uint8_t(size >> (8 * i));
                auto framed = parseScreenMessage(cut);
                QVERIFY(framed);
                QVERIFY2(!parseSampleMessage(*framed), qPrintable(QString("cut at %1").arg(size)));
            }
        }
    }

    void damagedPayloadsAreErrors_data()
    {
        QTest::addColumn<Bytes>("atom");
        QTest::newRow("empty") << Bytes{};
        QTest::newRow("length below header") << hex("04000000 74636964");
        // Declares 32 bytes where only 12 are present.
        QTest::newRow("length past end") << hex("20000000 74636964 00000000");
        QTest::newRow("wrong magic") << hex("08000000 7a7a7a7a");
        QTest::newRow("entry not keyv") << hex("10000000 74636964 08000000 7a7a7a7a");
        // The dictionary's own length is right at 16, but its entry claims 64 bytes with 8 left.
        QTest::newRow("entry longer than dict") << hex("10000000 74636964 40000000 7679656b");
        QTest::newRow("key of unknown kind")
            << hex("18000000 74636964 10000000 7679656b 08000000 7a7a7a7a");
        QTest::newRow("entry without value")
            << hex("15000000 74636964 0d000000 7679656b 09000000 6b727473 41");
        QTest::newRow("bool of two bytes") << hex(
            "1f000000 74636964 17000000 7679656b 09000000 6b727473 41 0a000000 766c7562 0101");
        QTest::newRow("number of unknown kind")
            << hex("22000000 74636964 1a000000 7679656b 09000000 6b727473 41 0d000000 76626d6e 09 "
                   "00000000");
        QTest::newRow("number too short") << hex(
            "1f000000 74636964 17000000 7679656b 09000000 6b727473 41 0a000000 76626d6e 06 00");
        QTest::newRow("index key of 3 bytes") << hex(
            "1f000000 74636964 17000000 7679656b 0b000000 6b786469 010000 09000000 766c7562 01");
        QTest::newRow("value of unknown type")
            << hex("1e000000 74636964 16000000 7679656b 09000000 6b727473 41 09000000 7a7a7a7a 01");
        // Dictionaries nested far deeper than any real message.
        Bytes deep = hex("08000000 74636964");
        // Each round wraps the previous dictionary as the value of key "A", adding 25 bytes: 8 for
        // the dictionary header, 8 for the entry header and 9 for the key. Forty rounds turn 8
        // bytes into 1008.
        for (int i = 0; i < 40; ++i) {
            Bytes outer = hex("00000000 74636964 00000000 7679656b 09000000 6b727473 41");
            outer.insert(outer.end(), deep.begin(), deep.end());
            const auto total = std::uint32_t(outer.size());
            const auto entry = total - 8;
            for (int b = 0; b < 4; ++b) {
                outer[b] = std::uint8_t(total >> (8 * b));
                // Both lengths are patched once the size is known, the entry's at offset 8, just
                // after the dictionary header. In the first round they are 33 and 25. Lengths
                // therefore agree at every level, and a length check alone cannot refuse the
                // result.
                outer[8 + b] = std::uint8_t(entry >> (8 * b));
            }
            deep = outer;
        }
        QTest::newRow("nested 40 deep") << deep;
    }
    void damagedPayloadsAreErrors()
    {
        QFETCH(Bytes, atom);
        auto parsed = parseDictionary(atom, magic::kDict);
        QVERIFY(!parsed);
        QVERIFY(!parsed.error().empty());
    }

    void damagedH264IsRefused()
    {
        QVERIFY(!h264::splitAvcc(hex("00000005 6588"))); // NAL runs past
        QVERIFY(!h264::splitAvcc(hex("000000")));        // length cut
        QVERIFY(!h264::splitAvcc(hex("00000000")));      // empty NAL
        // The SPS claims 5 bytes with 1 left. The next line does the same to the PPS, and the one
        // after has version 2 instead of 1. The last record is well formed, with one-byte sets, to
        // show that the refusals come from the damage.
        QVERIFY(!h264::parseAvcConfig(hex("01 42 c0 1f ff e1 00 05 67")));
        QVERIFY(!h264::parseAvcConfig(hex("01 42 c0 1f ff e1 00 01 67 01 00 04 68")));
        QVERIFY(!h264::parseAvcConfig(hex("02 42 c0 1f ff e1 00 01 67 01 00 01 68")));
        QVERIFY(h264::parseAvcConfig(hex("01 42 c0 1f ff e1 00 01 67 01 00 01 68")));

        // Mixes 4-byte and 3-byte start codes. The second unit has to end before the extra zero of
        // the following 4-byte code, while the zeros at the very end stay with the last unit, as
        // no start code follows them.
        const Bytes stream = hex("00000001 6742 000001 68ce 00000001 6588 0000");
        const auto nals = h264::splitAnnexB(stream);
        QCOMPARE(nals.size(), std::size_t(3));
        QCOMPARE(Bytes(nals[1].begin(), nals[1].end()), hex("68ce"));
        QCOMPARE(Bytes(nals[2].begin(), nals[2].end()), hex("6588 0000"));
    }

    // Transfers cut messages anywhere; the framer puts them back together.
    void framerJoinsAndSplitsTransfers_data()
    {
        QTest::addColumn<int>("chunk");
        // With one byte per transfer even the length field arrives in pieces. The 100000 row
        // exceeds the stream, so all four messages arrive in a single append.
        QTest::newRow("byte by byte") << 1;
        QTest::newRow("7 bytes") << 7;
        QTest::newRow("all at once") << 100000;
    }
    void framerJoinsAndSplitsTransfers()
    {
        QFETCH(int, chunk);
        const std::vector<Bytes> messages = {build::ping(), feedMessage(), build::need(5),
                                             feedMessage()};
        Bytes stream;
        for (const auto& m : messages)
            stream.insert(stream.end(), m.begin(), m.end());
        MessageFramer framer;
        std::vector<Bytes> out;
        for (std::size_t at = 0; at < stream.size(); at += std::size_t(chunk)) {
            const std::size_t size = std::min(std::size_t(chunk), stream.size() - at);
            framer.append(std::span(stream.data() + at, size));
            // One transfer can complete several messages, so the framer is drained after each
            // append.
            while (auto message = framer.next())
                out.push_back(*message);
        }
        // An empty next() can mean either that more bytes are needed or that the stream is broken;
        // failed() tells them apart. Nothing may be left buffered, since the stream ends on a
        // message boundary.
        QVERIFY(!framer.failed());
        QCOMPARE(framer.buffered(), std::size_t(0));
        QVERIFY(out == messages);
    }

    void framerRefusesImpossibleLengths_data()
    {
        QTest::addColumn<Bytes>("stream");
        // A length counts its own 4 bytes and the 4 of the magic, so 0 and 7 are both below the
        // minimum of 8. The last row reads as 0xfffffff0, almost 4 GiB, which would otherwise keep
        // the framer waiting for data.
        QTest::newRow("zero") << hex("00000000 676e6970");
        QTest::newRow("below header") << hex("07000000 676e6970");
        QTest::newRow("beyond any message") << hex("f0ffffff 6e797361");
    }
    void framerRefusesImpossibleLengths()
    {
        QFETCH(Bytes, stream);
        MessageFramer framer;
        // The good message and the bad length are both buffered before the first next(), so the
        // failure must not discard the message ahead of it.
        framer.append(build::ping());
        framer.append(stream);
        QVERIFY(framer.next()); // what came before is still delivered
        QVERIFY(!framer.next());
        QVERIFY(framer.failed());
        framer.append(build::ping());
        QVERIFY(!framer.next()); // and nothing after: the stream cannot be resynced
    }

    void timesConvertWithoutOverflow()
    {
        // 3/30 of a second is 100,000,000 ns. The other cases yield no value: a product beyond 64
        // bits (a timescale of 1000 means multiplying by 1,000,000), a timescale of zero, and
        // flags without kValid.
        QCOMPARE(CmTime({3, 30, CmTime::kValid, 0}).nanoseconds().value(), 100'000'000);
        QCOMPARE(CmTime({INT64_MAX / 2, 1000, CmTime::kValid, 0}).nanoseconds().has_value(), false);
        QCOMPARE(CmTime({1, 0, CmTime::kValid, 0}).nanoseconds().has_value(), false);
        QCOMPARE(CmTime({1, 30, 0, 0}).nanoseconds().has_value(), false);
    }
};

// Runs on QCoreApplication, so no display is needed. The include after it brings in the moc
// output, required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUsbMessages)
#include "tst_usbmessages.moc"
