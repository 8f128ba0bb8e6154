// Recording: the phone's compressed frames stored as they came, in a file a stock player reads
// whole, after a crash, across a rotation; failures that end the recording and nothing else.
#include "capture/CaptureCoordinator.h"
#include "capture/ScreenshotFile.h"
#include "capture/SessionRecording.h"
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/Recorder.h"
#include "platform/gstreamer/RecordingTimeline.h"
#include "tests/capture/RecordingCheck.h"
#include "tests/support/FakeDeviceProvider.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <limits>

using namespace usbphone;
using namespace std::chrono_literals;

// Tests recording at three depths: pure decision functions fed from tables, a Recorder pushed
// hand-made samples, and a whole coordinator fed by simulated phones or a fake raw source. Two
// more tests run the recording in a child process, so that it can be killed or run out of file
// space. The end-to-end tests follow one order: register the device, start the recording, wait on
// frame counters, let the recording end, then read the file back with the helpers of
// RecordingCheck.h. The file must be finished or its writer dead before it is decoded. These
// metatype declarations let the enums and the step travel through the data table.
Q_DECLARE_METATYPE(RecordingPhase)
Q_DECLARE_METATYPE(RecordingEvent)
Q_DECLARE_METATYPE(RecordingStep)

namespace {

// Milliseconds, and only an upper bound: the QTRY macros poll and go on as soon as their condition
// holds.
constexpr int kTimeout = 20000;
// Integer division gives 33,333,333 ns, so 30 frames come to 999,999,990 ns, 10 ns short of a
// second. The rollover test depends on this difference.
constexpr GstClockTime kFramePeriod = GST_SECOND / 30;

// Thirty frames of one colour, so the centre of a decoded picture tells which clip it came from.
// With an interval of 10, units 0, 10 and 20 are key frames. The result is null when the encoder
// gives nothing, so callers check it before use.
std::shared_ptr<const EncodedVideo> encode(QSize size, QColor colour, int keyFrameInterval)
{
    auto video = H264TestEncoder::encode(
        H264TestEncoder::solidColours(size, std::vector<QColor>(30, colour)), keyFrameInterval);
    return video ? std::make_shared<EncodedVideo>(std::move(*video)) : nullptr;
}

// The NAL units of an access unit as a file in AVC form stores them: each after its length.
std::vector<QByteArray> avccNalUnits(const Bytes& avcc)
{
    std::vector<QByteArray> units;
    std::size_t at = 0;
    while (at + 4 <= avcc.size()) {
        // The length is big-endian and does not count its own four bytes. For 00 00 00 05 the unit
        // kept is 9 bytes long and the next one starts 9 bytes further on.
        const std::size_t length = (std::size_t(avcc[at]) << 24) |
                                   (std::size_t(avcc[at + 1]) << 16) |
                                   (std::size_t(avcc[at + 2]) << 8) | std::size_t(avcc[at + 3]);
        // The length prefix stays in the unit, so it can be searched for in a file as it is;
        // annexBSample cuts it off again.
        units.emplace_back(reinterpret_cast<const char*>(avcc.data() + at), qsizetype(4 + length));
        at += 4 + length;
    }
    return units;
}

QByteArray bytes(const Bytes& data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
}

// The access unit as the USB source hands it on: Annex-B, SPS and PPS before a key frame.
GstSample* annexBSample(const EncodedVideo& video, const EncodedAccessUnit& unit, GstClockTime time)
{
    // The size is given because the literal begins with zero bytes: measured as a C string it
    // would be empty.
    static const QByteArray startCode("\0\0\0\1", 4);
    QByteArray data;
    if (unit.isKeyFrame)
        data += startCode + bytes(video.sps) + startCode + bytes(video.pps);
    // Annex-B marks each NAL unit with a start code where AVC form has a length, so the four
    // length bytes are dropped and a start code takes their place.
    for (const QByteArray& nal : avccNalUnits(unit.avcc))
        data += startCode + nal.mid(4);
    // The buffer gets its own copy of the bytes, since the local array is gone when the function
    // returns.
    GstBuffer* buffer = gst_buffer_new_memdup(data.constData(), gsize(data.size()));
    GST_BUFFER_PTS(buffer) = time;
    // GStreamer treats a buffer without this flag as a key frame, a point where decoding can
    // begin.
    if (!unit.isKeyFrame)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst::CapsPtr caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
    // The sample takes its own references to the buffer and the caps, so the local ones are
    // released here. The caller owns the returned sample and must unref it.
    GstSample* sample = gst_sample_new(buffer, caps.get(), nullptr, nullptr);
    gst_buffer_unref(buffer);
    return sample;
}

QStringList recordings(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.mov")}, QDir::Files, QDir::Name);
}

bool isRed(const QColor& colour)
{
    // A range rather than an exact match: the conversion to YUV and lossy compression shift the
    // colour a little. Both the clips' 220, 30, 30 and a pure red pass.
    return colour.red() > 190 && colour.green() < 70 && colour.blue() < 70;
}

// A coordinator recording into a folder, with the marks it asked for.
struct Recording
{
    std::shared_ptr<CaptureCoordinator> coordinator;
    QList<RecordingIndicator> indicators;
    QList<MirrorState> states;
    // The path that came with the latest indicator. Tests copy it out before this object goes,
    // because they open the file only afterwards.
    QString path;

    // Folder and callbacks are set before start, so that the first indicator and state are caught.
    // The callbacks hold a pointer to this object, which must therefore stay where it was built
    // while the coordinator lives.
    explicit Recording(const QString& folder) : coordinator(CaptureCoordinator::create())
    {
        coordinator->setRecordingFolder(folder);
        coordinator->setOnRecordingChange([this](RecordingIndicator indicator, const QString& p) {
            indicators << indicator;
            path = p;
        });
        coordinator->setOnStateChange([this](const MirrorState& state) { states << state; });
        coordinator->start();
    }
    // Counted at the preview, not in the file, so it shows whether the mirroring goes on when the
    // recording has failed.
    std::uint64_t frames() const { return coordinator->session()->previewFeed()->framesReceived(); }
};

} // namespace

// Qt Test runs the private slots as tests in the order they are declared. A slot ending in _data
// fills the table for the slot of the same name, which then runs once per row.
class RecordingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        initGStreamer();
        // The fake capture card beside the simulated USB phones.
        FakeDeviceProvider::install(false);
    }

    // Runs after each test and each table row, even a failed one, so that no phone or fake device
    // is left for the next one to find.
    void cleanup()
    {
        registerUsbPhoneProvider(nullptr);
        FakeDeviceProvider::removeAll();
    }

    // The step's values are given by position: the next phase, whether to open a file, whether to
    // store the picture, whether to finish the file, and the indicator to show. Those left out
    // keep their defaults.
    void steps_data()
    {
        QTest::addColumn<RecordingPhase>("phase");
        QTest::addColumn<RecordingEvent>("event");
        QTest::addColumn<RecordingStep>("step");
        using P = RecordingPhase;
        using E = RecordingEvent;
        using I = RecordingIndicator;
        QTest::newRow("first picture opens")
            << P::waiting << E::picture << RecordingStep{P::waiting, true};
        // The phase stays at waiting while the file opens, and it is the opened event that stores
        // the picture. The picture that caused the opening is thus kept.
        QTest::newRow("opened records it")
            << P::waiting << E::opened
            << RecordingStep{P::recording, false, true, false, I::recording};
        QTest::newRow("refused folder fails")
            << P::waiting << E::openFailed
            << RecordingStep{P::failed, false, false, false, I::failed};
        QTest::newRow("pictures go in")
            << P::recording << E::picture << RecordingStep{P::recording, false, true};
        QTest::newRow("write error fails")
            << P::recording << E::writeFailed
            << RecordingStep{P::failed, false, false, false, I::failed};
        QTest::newRow("nothing after a failure")
            << P::failed << E::picture << RecordingStep{P::failed};
        QTest::newRow("end finishes the file")
            << P::recording << E::sessionEnded
            << RecordingStep{P::ended, false, false, true, I::off};
        // No indicator means no change to the one shown, so the failure stays visible after the
        // end. The file is still finished, unlike in the next row, where none was opened.
        QTest::newRow("end keeps the failure's mark")
            << P::failed << E::sessionEnded
            << RecordingStep{P::ended, false, false, true, std::nullopt};
        QTest::newRow("end before any picture")
            << P::waiting << E::sessionEnded
            << RecordingStep{P::ended, false, false, false, I::off};
        QTest::newRow("ended stays ended") << P::ended << E::picture << RecordingStep{P::ended};
    }
    void steps()
    {
        QFETCH(RecordingPhase, phase);
        QFETCH(RecordingEvent, event);
        QFETCH(RecordingStep, step);
        QVERIFY(nextRecordingStep(phase, event) == step);
    }

    void timelineAndNames()
    {
        // From the first frame, always forward.
        const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
            {5'000'000'000, 0},          {5'033'000'000, 33'000'000},
            {5'033'000'000, 33'001'000}, {5'020'000'000, 33'002'000},
            {4'000'000'000, 33'003'000}, {6'000'000'000, 1'000'000'000}};
        // One timeline takes the cases in order, since each result depends on those before. The
        // first source time, 5 s, becomes zero. A time that does not move past the last placed one
        // is put 1,000 ns after it: 5.033 s a second time gives 33,001,000. At 6 s the source is
        // ahead again and its true offset of 1 s returns.
        RecordingTimeline timeline;
        for (const auto& [source, placed] : cases)
            QCOMPARE(timeline.place(source), placed);
        // A new file once this one is full, where a file can start.
        QVERIFY(!rollsOver(std::nullopt, 1'000'000'000, true));
        // Both conditions are needed: one nanosecond under the limit does not roll over, and
        // neither does a full file where a new one cannot start. Reaching the limit exactly is
        // enough.
        QVERIFY(!rollsOver(999'999'999, 1'000'000'000, true));
        QVERIFY(!rollsOver(1'000'000'000, 1'000'000'000, false));
        QVERIFY(rollsOver(1'000'000'000, 1'000'000'000, true));
        QVERIFY(!recordsCompressedFrame(false, false));
        QVERIFY(recordsCompressedFrame(true, false) && recordsCompressedFrame(false, true));

        // One-digit month, day, minute and second, so that the expected names also check the zero
        // padding.
        const QDateTime time(QDate(2024, 3, 9), QTime(14, 5, 7));
        QCOMPARE(recordingFileName(time),
                 QStringLiteral("ZaderoviVA – Enregistrement 2024-03-09 à 14.05.07.mov"));
        QCOMPARE(recordingFileName(time, 2),
                 QStringLiteral("ZaderoviVA – Enregistrement 2024-03-09 à 14.05.07 2.mov"));
        // A name taken is never replaced: the next number is.
        QTemporaryDir folder;
        QFile taken(folder.filePath(recordingFileName(time)));
        QVERIFY(taken.open(QIODevice::WriteOnly));
        taken.write("keep");
        taken.close();
        const ScreenshotResult created = createNewRecordingFile(folder.path(), time);
        QCOMPARE(QFileInfo(created.filePath).fileName(), recordingFileName(time, 2));
        // Read back because a file opened for writing would have been emptied even if the returned
        // name were right.
        QVERIFY(taken.open(QIODevice::ReadOnly));
        QCOMPARE(taken.readAll(), QByteArray("keep"));
    }

    // The whole path: a USB phone mirrored and recorded, then the file as a player sees it.
    void recordsUsbPhoneWithoutReencoding()
    {
        auto video = encode(QSize(160, 288), QColor(220, 30, 30), 10);
        QVERIFY(video);
        auto bus = std::make_shared<SimulatedPhoneBus>();
        bus->setReenumerationDelay(100ms);
        registerUsbPhoneProvider(bus);
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video;
        auto phone = bus->plug(setup);
        QTemporaryDir folder;
        QString path;
        {
            // This scope ends the recording: leaving it destroys the coordinator, and only then is
            // the file complete enough to be inspected.
            Recording recording(folder.path());
            QTRY_VERIFY_WITH_TIMEOUT(recording.indicators.contains(RecordingIndicator::recording),
                                     kTimeout);
            // The count starts once the recording is on; frames sent before that prove nothing
            // about the file.
            const int start = phone->stats().feedsSent;
            // The byte comparison at the end looks for all 30 access units of the clip, so the
            // wait has to cover more than one pass through it.
            QTRY_VERIFY_WITH_TIMEOUT(phone->stats().feedsSent >= start + 60, kTimeout);
            path = recording.path;
        } // the application quits: the file gets its final index
        QCOMPARE(recordings(folder.path()), QStringList{QFileInfo(path).fileName()});
        QVERIFY(QFileInfo(path).fileName().contains(
            QRegularExpression(QStringLiteral("^ZaderoviVA – Enregistrement \\d{4}-\\d\\d-\\d\\d à "
                                              "\\d\\d\\.\\d\\d\\.\\d\\d\\.mov$"))));

        const Discovered discovered = discover(path);
        QVERIFY2(discovered.error.isEmpty(), qPrintable(discovered.error));
        QCOMPARE(discovered.container, QStringLiteral("video/quicktime"));
        QVERIFY2(discovered.video.startsWith(QStringLiteral("video/x-h264")) &&
                     discovered.video.contains(QStringLiteral("width=(int)160")) &&
                     discovered.video.contains(QStringLiteral("height=(int)288")),
                 qPrintable(discovered.video));
        const Decoded decoded = decodeAll(path);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QVERIFY2(decoded.frames >= 60, qPrintable(QString::number(decoded.frames)));
        QVERIFY2(isRed(decoded.firstCentre), qPrintable(decoded.firstCentre.name()));
        // The phone's own times, from zero: the file lasts from its first frame to the end of
        // its last, within a frame.
        QCOMPARE(decoded.firstTime, GstClockTime(0));
        // The last frame's time is where it starts, so one frame period is added to get the end.
        // The sums are made in double because GstClockTime is unsigned and a negative difference
        // would wrap round.
        const double expected = double(decoded.lastTime) + double(kFramePeriod);
        QVERIFY2(std::abs(double(discovered.duration) - expected) <= double(kFramePeriod),
                 qPrintable(QStringLiteral("%1 frames, last at %2 ms, %3 ms long")
                                .arg(decoded.frames)
                                .arg(double(decoded.lastTime) / 1e6)
                                .arg(double(discovered.duration) / 1e6)));

        // Not re-encoded: the phone's parameter sets and every slice, byte for byte.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        QVERIFY(stored.contains(bytes(video->sps)));
        QVERIFY(stored.contains(bytes(video->pps)));
        // Each unit is searched for together with its length prefix, the form in which an AVC
        // track stores it. An encoder run in between would have produced other bytes.
        for (const EncodedAccessUnit& unit : video->accessUnits)
            for (const QByteArray& nal : avccNalUnits(unit.avcc))
                QVERIFY(stored.contains(nal));
    }

    // The phone's sound in the file: on the picture's timeline, whatever the two clocks' origins.
    void recordsUsbPhoneSound_data()
    {
        QTest::addColumn<bool>("sendsSound");
        QTest::newRow("a phone with sound") << true;
        QTest::newRow("a phone without sound") << false;
    }
    void recordsUsbPhoneSound()
    {
        QFETCH(bool, sendsSound);
        // Unit 0 is black and unit 1 white, the latter named below as the flash. With an interval
        // of 1 both are key frames, so either can follow the other without a reference.
        auto encoded = H264TestEncoder::encode(
            H264TestEncoder::solidColours(QSize(64, 64), {Qt::black, Qt::white}), 1);
        QVERIFY(encoded);
        encoded->flashUnit = 1;
        auto bus = std::make_shared<SimulatedPhoneBus>();
        bus->setReenumerationDelay(100ms);
        registerUsbPhoneProvider(bus);
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = std::make_shared<EncodedVideo>(std::move(*encoded));
        setup.behaviour.sendsAudio = sendsSound;
        setup.behaviour.markPeriod = 500ms; // a click and a white flash at the same phone time
        auto phone = bus->plug(setup);
        QTemporaryDir folder;
        QString path;
        {
            Recording recording(folder.path());
            QTRY_VERIFY_WITH_TIMEOUT(recording.indicators.contains(RecordingIndicator::recording),
                                     kTimeout);
            const int start = phone->stats().feedsSent;
            // Ninety frames are about 3 s at 30 a second, so about six marks 500 ms apart. The
            // three matches asked for at the end leave room for those cut off at either edge.
            QTRY_VERIFY_WITH_TIMEOUT(phone->stats().feedsSent >= start + 90, kTimeout);
            path = recording.path;
        }
        const Discovered discovered = discover(path);
        QVERIFY2(discovered.error.isEmpty(), qPrintable(discovered.error));
        const Decoded decoded = decodeAll(path);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QCOMPARE(decoded.firstTime, GstClockTime(0));
        // Without sound the file must have no audio track at all, not an empty one, and the checks
        // on sound below do not apply.
        if (!sendsSound) {
            QVERIFY2(discovered.audio.isEmpty(), qPrintable(discovered.audio));
            QVERIFY(decoded.frames >= 60);
            return;
        }
        QVERIFY2(discovered.audio.startsWith(QStringLiteral("audio/x-raw")) &&
                     discovered.audio.contains(QStringLiteral("S16LE")) &&
                     discovered.audio.contains(QStringLiteral("rate=(int)48000")) &&
                     discovered.audio.contains(QStringLiteral("channels=(int)2")),
                 qPrintable(discovered.audio));
        const DecodedSound sound = decodeSound(path);
        QVERIFY2(sound.error.isEmpty(), qPrintable(sound.error));
        QVERIFY(!sound.samples.empty());
        // Both tracks span the same time, within two frames.
        const auto pictureEnd = double(decoded.lastTime + kFramePeriod);
        QVERIFY2(std::abs(double(sound.end()) - pictureEnd) <= 2.0 * double(kFramePeriod) &&
                     double(sound.firstTime) <= 2.0 * double(kFramePeriod),
                 qPrintable(QStringLiteral("sound %1–%2 ms, picture to %3 ms")
                                .arg(double(sound.firstTime) / 1e6)
                                .arg(double(sound.end()) / 1e6)
                                .arg(pictureEnd / 1e6)));
        // Each flash's click is heard with it: within 45 ms in the file.
        std::vector<GstClockTime> flashes;
        // A flash can cover several pictures; those within 100 ms of its first one are counted
        // with it. White at 500, 533 and 1000 ms gives two flashes, at 500 and 1000.
        for (GstClockTime white : decoded.whiteTimes)
            if (flashes.empty() || white > flashes.back() + 100 * GST_MSECOND)
                flashes.push_back(white);
        const std::vector<GstClockTime> clicks = clickTimes(sound);
        QString report;
        int matched = 0;
        for (GstClockTime flash : flashes) {
            // Signed, so the report shows which came first: a positive value is a click after its
            // flash. With no clicks it keeps this huge value and the 45 ms check fails.
            std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
            for (GstClockTime click : clicks)
                if (std::abs(std::int64_t(click) - std::int64_t(flash)) < std::abs(nearest))
                    nearest = std::int64_t(click) - std::int64_t(flash);
            report += QStringLiteral(" %1:%2").arg(flash / GST_MSECOND).arg(nearest / 1'000'000);
            // The last flash's click may be after the file's end.
            if (flash + 100 * GST_MSECOND >= sound.end())
                continue;
            QVERIFY2(std::abs(nearest) <= 45'000'000, qPrintable(report));
            ++matched;
        }
        // Without a minimum, a file with no flashes would pass, because the loop would have
        // nothing to check.
        QVERIFY2(matched >= 3, qPrintable(report));
    }

    // Where the sound's chunks go in the file, in 48 kHz frames.
    void soundPlacement_data()
    {
        QTest::addColumn<qint64>("target");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<qint64>("written");
        QTest::addColumn<qint64>("silence");
        QTest::addColumn<qint64>("skip");
        // Tolerance 960 frames (20 ms), silence up to 48000 (1 s) here.
        QTest::newRow("starts exactly: sound before the picture cut")
            << -100ll << 1024ll << 0ll << 0ll << 100ll;
        // The chunk ends at frame -976, still before the picture, so the cut is limited to its own
        // 1024 frames and not the full 2000.
        QTest::newRow("all before the picture") << -2000ll << 1024ll << 0ll << 0ll << 1024ll;
        // The 300 frames are within the tolerance but still filled: while nothing is written the
        // start is placed exactly, and only later chunks may drift.
        QTest::newRow("starts after the picture: silence first")
            << 300ll << 1024ll << 0ll << 300ll << 0ll;
        // The target is 876 frames past the written end, and in the next row 824 before it. Both
        // are under 960, so the chunk is simply appended, with no silence or cut for small timing
        // noise.
        QTest::newRow("jitter ahead: follows on") << 1900ll << 1024ll << 1024ll << 0ll << 0ll;
        QTest::newRow("jitter behind: follows on") << 200ll << 1024ll << 1024ll << 0ll << 0ll;
        // 7024 less the 2048 written leaves a gap of 4976 frames, beyond the tolerance and under
        // the limit, so all of it is filled.
        QTest::newRow("a gap: silence") << 7024ll << 1024ll << 2048ll << 4976ll << 0ll;
        QTest::newRow("went back: the covered part cut")
            << 1000ll << 1024ll << 3048ll << 0ll << 1024ll;
        // Frames 2000 to 3048 are already written, so 1048 of the chunk's 2048 are cut and the
        // rest follows on.
        QTest::newRow("went back partly") << 2000ll << 2048ll << 3048ll << 0ll << 1048ll;
        // The gap of 197,952 frames is over the 48,000 limit. The whole chunk is skipped and no
        // silence is written, so one wrong time cannot fill the file.
        QTest::newRow("a jump beyond any pause: dropped")
            << 200000ll << 1024ll << 2048ll << 0ll << 1024ll;
    }
    void soundPlacement()
    {
        QFETCH(qint64, target);
        QFETCH(qint64, frames);
        QFETCH(qint64, written);
        QFETCH(qint64, silence);
        QFETCH(qint64, skip);
        // The extra parentheses keep the macro from splitting the braces at their comma.
        QCOMPARE(placeSound(target, frames, written, 960, 48000), (SoundPlacement{silence, skip}));
    }

    // The second and third arguments are the offsets from each stream's own clock to a common one.
    // In the first case they are 91 s and 96 s: 10 + 91 - 96 gives 5 s on the picture's clock,
    // less the first picture's 3 s leaves 2 s. The extra second of delay is in both and cancels
    // out.
    void soundClockMapping()
    {
        // Sound stamped 10 s arrives, undelayed, with the picture stamped 5 s: on the picture's
        // clock it is at 5 s, 2 s after the first frame (3 s).
        QCOMPARE(soundFrameAt(10'000'000'000, 100'000'000'000 - 10'000'000'000 + 1'000'000'000,
                              100'000'000'000 - 5'000'000'000 + 1'000'000'000, 3'000'000'000),
                 2 * 48000);
        // Rounded to the nearest frame, on both sides of the first picture.
        QCOMPARE(soundFrameAt(3'000'010'000, 0, 0, 3'000'000'000), 0);
        // A frame lasts about 20.83 µs, so the limit is near 10.42 µs: 10 µs rounds to frame 0, 11
        // µs to frame 1, and 11 µs early to frame -1.
        QCOMPARE(soundFrameAt(3'000'011'000, 0, 0, 3'000'000'000), 1);
        QCOMPARE(soundFrameAt(2'999'989'000, 0, 0, 3'000'000'000), -1);
    }

    // The phone turns: its pictures change size mid-file, and every one still decodes.
    void rotationMidRecording()
    {
        auto portrait = encode(QSize(160, 288), QColor(220, 30, 30), 10);
        auto landscape = encode(QSize(288, 160), QColor(30, 30, 220), 10);
        QVERIFY(portrait && landscape);
        QTemporaryDir folder;
        const ScreenshotResult file =
            createNewRecordingFile(folder.path(), QDateTime::currentDateTime());
        QVERIFY(file.succeeded());
        // Declared before the recorder because the failure callback writes into it by reference,
        // so it must outlive the recorder.
        QString failure;
        Recorder::Settings settings;
        settings.path = file.filePath;
        settings.onFailure = [&failure](const QString& message) { failure = message; };
        QString error;
        std::unique_ptr<Recorder> recorder = Recorder::start(std::move(settings), &error);
        QVERIFY2(recorder, qPrintable(error));
        GstClockTime time = 0;
        // The time runs on from one clip to the next, as in a single stream. The second clip
        // begins with a key frame carrying its own SPS and PPS, which is how the new size is
        // announced.
        for (const auto& video : {portrait, landscape})
            for (const EncodedAccessUnit& unit : video->accessUnits) {
                GstSample* sample = annexBSample(*video, unit, time);
                recorder->push(sample);
                // Pushing leaves the caller's reference alone, so the test releases its own each
                // time.
                gst_sample_unref(sample);
                time += kFramePeriod;
            }
        // Must come before decoding: frames pushed but not yet written, and the index, reach the
        // file here.
        recorder->finish();
        QVERIFY2(!recorder->hasFailed(), qPrintable(failure));
        const Decoded decoded = decodeAll(file.filePath);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QCOMPARE(decoded.frames, 60);
        QCOMPARE(decoded.sizes, (std::set<std::pair<int, int>>{{160, 288}, {288, 160}}));
        QVERIFY2(isRed(decoded.firstCentre), qPrintable(decoded.firstCentre.name()));
        QVERIFY2(decoded.lastCentre.blue() > 190 && decoded.lastCentre.red() < 70,
                 qPrintable(decoded.lastCentre.name()));
    }

    // A file that reaches its length gives way to a new one at the next key frame; together
    // they hold every frame, and each plays alone.
    void rollsOverAtKeyFrames()
    {
        auto video = encode(QSize(160, 288), QColor(220, 30, 30), 10);
        QVERIFY(video);
        QTemporaryDir folder;
        int files = 0;
        // Makes the file as well as its name, as the recorder is handed paths that already exist,
        // and returns an empty path on failure. The counter is shared by reference with the
        // recorder's copy, so at the end it tells how many files were asked for.
        auto nextFile = [&folder, &files] {
            const QString path = folder.filePath(QStringLiteral("part %1.mov").arg(++files));
            QFile file(path);
            return file.open(QIODevice::WriteOnly) ? path : QString();
        };
        Recorder::Settings settings;
        settings.path = nextFile();
        settings.nextPath = nextFile;
        settings.maxFileDuration = GST_SECOND;
        QString error;
        std::unique_ptr<Recorder> recorder = Recorder::start(std::move(settings), &error);
        QVERIFY2(recorder, qPrintable(error));
        // 3 s, a key frame every 10 frames: the first file gives way at the first key frame
        // after 1 s (frame 40), the second at frame 80.
        for (int i = 0; i < 90; ++i) {
            // The clip is repeated three times. Its unit 0 is a key frame, so each repeat can be
            // decoded and key frames keep falling on every tenth picture.
            const EncodedAccessUnit& unit = video->accessUnits[std::size_t(i) % 30];
            // Frame 30 is a key frame but its time is 999,999,990 ns, just under the limit, so the
            // change waits for frame 40. From there the same sum leads past frame 70 to frame 80,
            // giving files of 40, 40 and 10 frames.
            GstSample* sample = annexBSample(*video, unit, GstClockTime(i) * kFramePeriod);
            recorder->push(sample);
            gst_sample_unref(sample);
        }
        recorder->finish();
        QVERIFY(!recorder->hasFailed());
        QCOMPARE(files, 3);
        int frames = 0;
        for (int part = 1; part <= 3; ++part) {
            const Decoded decoded =
                decodeAll(folder.filePath(QStringLiteral("part %1.mov").arg(part)));
            QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
            // Times start again in each file; otherwise the later parts would open with a gap as
            // long as the parts before.
            QCOMPARE(decoded.firstTime, GstClockTime(0));
            frames += decoded.frames;
        }
        QCOMPARE(frames, 90);
    }

    // A folder that cannot be made: the recording fails at once, the mirroring goes on.
    void unwritableFolder()
    {
        auto video = encode(QSize(160, 288), QColor(220, 30, 30), 10);
        auto bus = std::make_shared<SimulatedPhoneBus>();
        bus->setReenumerationDelay(100ms);
        registerUsbPhoneProvider(bus);
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video;
        bus->plug(setup);
        QTemporaryDir base;
        // An ordinary file stands where the parent folder should be. Making a folder below it
        // fails for every user, which removing write permission would not ensure for an
        // administrator.
        QFile blocker(base.filePath(QStringLiteral("a file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Recording recording(base.filePath(QStringLiteral("a file/recordings")));
        // The list is compared whole: one failure and nothing else, so a recording mark shown
        // before the failure would also fail the test.
        QTRY_COMPARE_WITH_TIMEOUT(recording.indicators, QList{RecordingIndicator::failed},
                                  kTimeout);
        const std::uint64_t framesAtFailure = recording.frames();
        QTRY_VERIFY_WITH_TIMEOUT(recording.frames() >= framesAtFailure + 15, kTimeout);
        QCOMPARE(recording.states.last().kind, MirrorState::Kind::Mirroring);
    }

    // A phone that is not USB (a capture card, the virtual phone) sends raw pictures: encoded.
    void rawSourceIsEncoded()
    {
        FakeDeviceProvider::add({.name = QStringLiteral("iPhone"),
                                 .id = QStringLiteral("raw"),
                                 .pattern = QStringLiteral("red"),
                                 .kind = DeviceKind::VirtualPhone});
        QTemporaryDir folder;
        QString path;
        {
            Recording recording(folder.path());
            QTRY_VERIFY_WITH_TIMEOUT(recording.indicators.contains(RecordingIndicator::recording),
                                     kTimeout);
            const std::uint64_t start = recording.frames();
            QTRY_VERIFY_WITH_TIMEOUT(recording.frames() >= start + 30, kTimeout);
            path = recording.path;
        }
        const Discovered discovered = discover(path);
        QVERIFY2(discovered.video.startsWith(QStringLiteral("video/x-h264")),
                 qPrintable(discovered.error + discovered.video));
        const Decoded decoded = decodeAll(path);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QVERIFY(decoded.frames >= 10);
        QVERIFY2(isRed(decoded.lastCentre), qPrintable(decoded.lastCentre.name()));
    }

    // Killed mid-recording: what was written before the last index update stays playable.
    void killLeavesPlayableFile()
    {
        QTemporaryDir folder;
        // A separate process, because a kill gives it no chance to finish the file. Ending a
        // recording in this process would run its normal clean-up.
        Child child(folder.path());
        QTRY_VERIFY_WITH_TIMEOUT(child.read(), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(
            (child.read(), child.path.size() > 0 && child.sent >= child.sentAtStart + 90),
            kTimeout);
        // Taken from the last report read, so frames sent between it and the kill are not counted
        // as missing.
        const int sent = child.sent - child.sentAtStart;
        child.process.kill();
        QVERIFY(child.process.waitForFinished(10000));
        const Decoded decoded = decodeAll(child.path);
        QVERIFY2(decoded.frames > 0, qPrintable(decoded.error));
        // At 30 frames a second, less than a second's worth missing (index updates every 0.5 s).
        QVERIFY2(sent - decoded.frames < 30,
                 qPrintable(QStringLiteral("%1 sent, %2 decoded").arg(sent).arg(decoded.frames)));
    }

    // The disk fills: the recording ends with its mark, the mirroring goes on, the file plays.
    void fullDiskEndsOnlyTheRecording()
    {
        QTemporaryDir folder;
        // The muxer keeps 5.8 MB at the file's start for its index (picture and sound), then
        // come about 2 MB of the child's noisy frames a second.
        Child child(folder.path(),
                    {QStringLiteral("--file-size-limit"), QStringLiteral("8000000")});
        // The comma runs read at each poll for its effect, and the condition is the value after
        // it. Its own result only tells that a recording started, which is not what is awaited
        // here.
        QTRY_VERIFY_WITH_TIMEOUT((child.read(), child.failed), kTimeout);
        const std::uint64_t framesAtFailure = child.frames;
        QTRY_VERIFY_WITH_TIMEOUT((child.read(), child.frames >= framesAtFailure + 30), kTimeout);
        // The limit may stop the writing but not the process, which must still be sending frames
        // when the test kills it.
        QCOMPARE(child.process.state(), QProcess::Running);
        child.process.kill();
        QVERIFY(child.process.waitForFinished(10000));
        QVERIFY(QFileInfo(child.path).size() <= 8000000);
        const Decoded decoded = decodeAll(child.path);
        // About 2.2 MB are left for pictures below the limit, roughly one second or 30 frames, so
        // half of that must be playable.
        QVERIFY2(decoded.frames >= 15, qPrintable(decoded.error));
    }

private:
    // recording_child, and what it said so far.
    struct Child
    {
        QProcess process;
        QString path;
        bool failed = false;
        std::uint64_t frames = 0;
        int sent = 0;
        // Frames sent when the recording was first seen to run, with -1 until then. Subtracting it
        // leaves out those sent before the file existed.
        int sentAtStart = -1;

        explicit Child(const QString& folder, const QStringList& more = {})
        {
            // The child's errors go straight to the test's own output, while its standard output
            // stays apart for read to parse.
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(QStringLiteral(ZV_RECORDING_CHILD), QStringList{folder} + more);
        }
        // A failed check returns from the test at once, so the child is stopped here too. Waiting
        // for its end keeps the process object from being destroyed while the child still runs.
        ~Child()
        {
            process.kill();
            process.waitForFinished(10000);
        }
        // Reads what came; true once the recording has started.
        bool read()
        {
            // Only whole lines are taken; a line that has partly arrived stays buffered for the
            // next call. Two kinds are understood: "recording" with an indicator number and a
            // path, and "frames" with the frames received and those sent.
            while (process.canReadLine()) {
                const QList<QByteArray> words = process.readLine().trimmed().split(' ');
                if (words.value(0) == "recording") {
                    const int indicator = words.value(1).toInt();
                    // Recording names contain spaces, so the words after the number are joined
                    // again. Only the recording indicator sets the path, so a later failure leaves
                    // it in place for the test to open the file.
                    if (indicator == int(RecordingIndicator::recording))
                        path = QString::fromUtf8(words.mid(2).join(' '));
                    // Once set it stays set, so a failure is not missed when more indicators
                    // arrive in the same read.
                    failed = failed || indicator == int(RecordingIndicator::failed);
                } else if (words.value(0) == "frames") {
                    frames = words.value(1).toULongLong();
                    sent = words.value(2).toInt();
                    if (!path.isEmpty() && sentAtStart < 0)
                        sentAtStart = sent;
                }
            }
            return !path.isEmpty();
        }
    };
};

// Supplies the main function and the application object, whose event loop the waiting macros keep
// running. The moc include below has to follow the class, because a Q_OBJECT class in a source
// file gets its generated code that way.
QTEST_MAIN(RecordingTest)
#include "tst_recording.moc"
