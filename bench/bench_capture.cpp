// Capture figures: the frame hand-over, screenshot encoding and writing against QImage's PNG
// (from a decoder's I420 frame, its conversion included), the preview's scaling, and the CPU a
// 60 fps phone-sized stream costs in the capture session.
//
//   bench_capture            every figure
//   bench_capture --sweep    screenshot time and size for each PNG level and filter choice
//   bench_capture --preview  the preview's scaling figures alone

#include "capture/LatestFrame.h"
#include "capture/PngEncoder.h"
#include "capture/ScreenshotFile.h"
#include "platform/gstreamer/CaptureDeviceInput.h"
#include "platform/gstreamer/CaptureDeviceMonitor.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/FrameScaler.h"
#include "tests/support/FakeDeviceProvider.h"
#include "tests/support/YuvFrames.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>
#include <QTest>

#include <gst/gst.h>
#include <spng.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <vector>

namespace {

// Flushed at once, so a figure shows as soon as it is measured even when the output goes to a
// pipe, and is kept if a later benchmark dies.
void print(const char* name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

// A phone home screen: wallpaper gradient, a grid of rounded icons with labels, a status bar.
QImage phoneScreen()
{
    // A new QImage has undefined pixels; the wallpaper below covers all of them before anything
    // else is drawn.
    QImage image(1170, 2532, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient wallpaper(0, 0, 1170, 2532);
    wallpaper.setColorAt(0, QColor(28, 60, 140));
    wallpaper.setColorAt(0.5, QColor(120, 40, 150));
    wallpaper.setColorAt(1, QColor(240, 120, 80));
    painter.fillRect(image.rect(), wallpaper);
    QFont font = painter.font();
    font.setPixelSize(34);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(60, 30, 300, 60), Qt::AlignLeft | Qt::AlignVCenter, "14:05");
    painter.drawText(QRect(810, 30, 300, 60), Qt::AlignRight | Qt::AlignVCenter, "5G  87 %");
    // Six colours and six labels for 24 icons, both picked by index % 6. With four columns the
    // second row starts at index 4, so neighbouring rows differ.
    const QColor palette[] = {QColor(52, 199, 89), QColor(0, 122, 255),  QColor(255, 149, 0),
                              QColor(255, 59, 48), QColor(175, 82, 222), QColor(90, 200, 250)};
    const char* labels[] = {"Messages", "Photos", "Plans", "Météo", "Réglages", "Musique"};
    for (int row = 0; row < 6; ++row) {
        for (int column = 0; column < 4; ++column) {
            const int index = row * 4 + column;
            // The grid stays inside the picture: the last column spans 870 to 1060 of 1170, and
            // the last row ends at 2040, its labels at 2102, above the bar drawn at 2200.
            const QRectF icon(90 + column * 260, 200 + row * 330, 190, 190);
            QLinearGradient shade(icon.topLeft(), icon.bottomLeft());
            shade.setColorAt(0, palette[index % 6].lighter(130));
            shade.setColorAt(1, palette[index % 6]);
            QPainterPath path;
            path.addRoundedRect(icon, 44, 44);
            painter.fillPath(path, shade);
            painter.setBrush(QColor(255, 255, 255, 220));
            painter.setPen(Qt::NoPen);
            // The horizontal radius cycles through 45, 55 and 65 while the vertical one stays 45,
            // so the shapes are not all alike.
            painter.drawEllipse(icon.center(), 45 + index % 3 * 10, 45);
            // The pen was switched off for the ellipse; without this the label would not be drawn.
            painter.setPen(Qt::white);
            painter.drawText(QRectF(icon.left() - 30, icon.bottom() + 12, 250, 50), Qt::AlignCenter,
                             labels[index % 6]);
        }
    }
    painter.fillRect(QRect(60, 2200, 1050, 230), QColor(255, 255, 255, 70));
    return image;
}

// Times the producer's side alone: one thread replaces the slot's frame over and over and nobody
// takes it, so the figure includes no contention.
void frameHandover()
{
    LatestFrame slot;
    // Two frames alternate, so each call brings another frame than the one before. The array keeps
    // both alive, and no frame is freed inside the timed loop.
    VideoFramePtr frames[2] = {VideoFrame::fromImage(QImage(4, 4, QImage::Format_RGB32)),
                               VideoFrame::fromImage(QImage(4, 4, QImage::Format_RGB32))};
    constexpr int kSwaps = 2'000'000;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kSwaps; ++i)
        slot.replace(frames[i & 1]);
    print("frame_handover_ns", double(timer.nsecsElapsed()) / kSwaps, "ns");
}

// The time is the mean over the runs; the size is that of the last file written.
struct ScreenshotFigures
{
    double ms;
    qint64 bytes;
};

// libspng with a row-filter choice: the sweep's comparison for the unfiltered default.
std::optional<QByteArray> encodeWithSpng(const VideoFrame& frame, int level, int filters)
{
    // Frees the context on every way out, the early failures included.
    struct ContextFree
    {
        void operator()(spng_ctx* context) const { spng_ctx_free(context); }
    };
    std::unique_ptr<spng_ctx, ContextFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context)
        return std::nullopt;
    spng_ctx* ctx = context.get();
    // The library collects the PNG in memory; it is fetched with spng_get_png_buffer once the last
    // row is in.
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);

    // Zeroed fields leave the image non-interlaced. Eight-bit truecolour without alpha makes three
    // bytes a pixel, which is the size of the row buffer below.
    spng_ihdr header{};
    header.width = std::uint32_t(frame.width);
    header.height = std::uint32_t(frame.height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    if (spng_set_ihdr(ctx, &header))
        return std::nullopt;
    // No pixels are passed yet: the progressive flag only starts the encoding, and the rows follow
    // one by one. The finalize flag has the closing chunk written after the last of them.
    if (spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        return std::nullopt;

    // BGRA rows become RGB rows one at a time, so the frame itself is never copied whole.
    std::vector<unsigned char> row(std::size_t(frame.width) * 3);
    for (int y = 0; y < frame.height; ++y) {
        const uchar* source = frame.data + std::ptrdiff_t(y) * frame.stride;
        unsigned char* out = row.data();
        for (int x = 0; x < frame.width; ++x, source += 4, out += 3) {
            out[0] = source[2];
            out[1] = source[1];
            out[2] = source[0];
        }
        // The last row answers SPNG_EOI, which is success, so only other non-zero values stop the
        // encoding.
        const int status = spng_encode_row(ctx, row.data(), row.size());
        if (status != 0 && status != SPNG_EOI)
            return std::nullopt;
    }

    std::size_t size = 0;
    int error = 0;
    // The buffer now belongs to the caller, not to the context: it is copied into the QByteArray,
    // then released with free.
    void* png = spng_get_png_buffer(ctx, &size, &error);
    if (!png || error)
        return std::nullopt;
    QByteArray data(static_cast<const char*>(png), qsizetype(size));
    std::free(png);
    return data;
}

// `encode` defaults to the application's encoder.
ScreenshotFigures timeOurs(
    const VideoFrame& frame, const QString& folder, int runs,
    const std::function<std::optional<QByteArray>(const VideoFrame&)>& encode =
        [](const VideoFrame& f) { return encodePng(f); })
{
    QElapsedTimer timer;
    qint64 bytes = 0;
    double total = 0;
    for (int run = 0; run < runs; ++run) {
        // Restarted for each run, so the file size lookup at the end of the previous one is not
        // counted. Encoding and writing the file both are.
        timer.start();
        const std::optional<QByteArray> png = encode(frame);
        const ScreenshotResult result =
            writeNewScreenshotFile(folder, QDateTime::currentDateTime(), *png);
        total += double(timer.nsecsElapsed()) / 1e6;
        bytes = QFileInfo(result.filePath).size();
    }
    return {total / runs, bytes};
}

// The yardstick for timeOurs: the same mean and last size, with QImage encoding and writing. Each
// run of a call has its own file name, so it does not overwrite the file of the run before.
ScreenshotFigures timeQImage(const QImage& image, const QString& folder, int runs)
{
    QElapsedTimer timer;
    double total = 0;
    qint64 bytes = 0;
    for (int run = 0; run < runs; ++run) {
        const QString path = QDir(folder).filePath(QStringLiteral("reference-%1.png").arg(run));
        timer.start();
        image.save(path, "PNG");
        total += double(timer.nsecsElapsed()) / 1e6;
        bytes = QFileInfo(path).size();
    }
    return {total / runs, bytes};
}

void screenshots(bool sweep)
{
    // As a phone's decoder gives it: our screenshot converts it, QImage saves the same picture.
    const VideoFramePtr frame = yuvFrameFromImage(phoneScreen());
    // Converted before any clock starts, so the reference time holds no conversion while ours
    // does: the ratios below do not flatter our encoder.
    const QImage screen = frame->toImage();
    // Removed with all the screenshots in it when this function returns.
    QTemporaryDir dir;
    constexpr int kRuns = 5;
    const ScreenshotFigures reference = timeQImage(screen, dir.path(), kRuns);
    if (sweep) {
        // The choices are bit flags. A single one forces that filter, while a combination lets the
        // encoder choose among the given filters for each row.
        const std::pair<const char*, int> filters[] = {
            {"none", SPNG_FILTER_CHOICE_NONE},
            {"sub", SPNG_FILTER_CHOICE_SUB},
            {"up", SPNG_FILTER_CHOICE_UP},
            {"paeth", SPNG_FILTER_CHOICE_PAETH},
            {"all", SPNG_FILTER_CHOICE_ALL},
            {"none+up", SPNG_FILTER_CHOICE_NONE | SPNG_FILTER_CHOICE_UP},
            {"none+paeth", SPNG_FILTER_CHOICE_NONE | SPNG_FILTER_CHOICE_PAETH}};
        // Four levels by seven filter choices, three runs each: 84 screenshots, hence fewer runs
        // than the five of the reference.
        for (int level = 1; level <= 4; ++level)
            for (const auto& [name, mask] : filters) {
                // Clang before 16 cannot capture a structured binding itself.
                const ScreenshotFigures ours =
                    timeOurs(*frame, dir.path(), 3, [level, mask = mask](const VideoFrame& f) {
                        return encodeWithSpng(f, level, mask);
                    });
                // A ratio above 1 means faster than QImage: 900 ms against 300 ms prints 3.00. A
                // size above 1 means a larger file: 1.10 is ten percent more.
                std::printf("level %d %-6s %8.1f ms  ratio %.2f  size %.2f\n", level, name, ours.ms,
                            reference.ms / ours.ms, double(ours.bytes) / double(reference.bytes));
            }
        std::printf("reference %.1f ms, %lld bytes\n", reference.ms, (long long)reference.bytes);
        return;
    }
    const ScreenshotFigures ours = timeOurs(*frame, dir.path(), kRuns);
    // Encodes again without writing, so that the encoder's share of screenshot_ms can be told from
    // the file's.
    QElapsedTimer encoding;
    encoding.start();
    for (int run = 0; run < kRuns; ++run)
        encodePng(*frame);
    print("screenshot_encode_ms", double(encoding.nsecsElapsed()) / 1e6 / kRuns, "ms");
    print("screenshot_ms", ours.ms, "ms");
    print("screenshot_vs_qimage_ratio", reference.ms / ours.ms, "x");
    print("screenshot_size_ratio", double(ours.bytes) / double(reference.bytes), "x");
}

// User and system time of the whole process. All its threads count, which matters here because
// streaming does not run on the calling thread alone.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Percent of one core over `seconds` of the event loop, while `run` streams.
double cpuPercentWhile(double seconds)
{
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // Waits in the event loop rather than sleeping, so events queued for this thread are handled
    // and their cost is counted.
    QTest::qWait(int(seconds * 1000));
    // Divided by the time that really passed, since the wait may overrun. For example, 0.6 CPU
    // seconds over 10 seconds give 6 percent; several busy threads can bring it above 100.
    return 100.0 * (cpuSeconds() - cpuBefore) / (double(wall.nsecsElapsed()) / 1e9);
}

// The preview of a decoded phone frame (I420, 1170 × 2532) in a window a ninth of its area:
// ours converts and scales once, only the shown pixels; the former way converted the whole
// frame to BGRA (videoconvert's converter) and let QPainter scale it smoothly.
void previewScaling()
{
    const QImage screen = phoneScreen();
    const VideoFramePtr frame = yuvFrameFromImage(screen);
    const QSize shown(397, 860);
    constexpr int kRuns = 60;
    // Measures CPU time, not elapsed time, so work spread over several threads is not made to look
    // cheaper. Seconds times 1000, divided by 60 runs, give milliseconds a run.
    auto cpuMsPerRun = [](const std::function<void()>& run) {
        const double start = cpuSeconds();
        for (int i = 0; i < kRuns; ++i)
            run();
        return (cpuSeconds() - start) * 1e3 / kRuns;
    };
    print("preview_scale_cpu_ms", cpuMsPerRun([&] { scaledFrame(*frame, shown); }), "ms");

    // Both sides have the frame's full size: the converter changes the pixel format only, and the
    // scaling is left to the painter.
    GstVideoInfo in, out;
    gst_video_info_set_format(&in, GST_VIDEO_FORMAT_I420, guint(frame->width),
                              guint(frame->height));
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGRx, guint(frame->width),
                              guint(frame->height));
    // The converter and both images are made once, outside the timing, so only the work repeated
    // for each frame is measured.
    GstVideoConverter* converter = gst_video_converter_new(&in, &out, nullptr);
    QImage full(frame->size(), QImage::Format_RGB32);
    QImage window(shown, QImage::Format_RGB32);
    const double former = cpuMsPerRun([&] {
        // The frames are filled in by hand instead of being mapped from a GstBuffer: the converter
        // is given the pixel pointers and strides, and nothing is copied to prepare them.
        GstVideoFrame source{}, target{};
        source.info = in;
        target.info = out;
        for (int plane = 0; plane < 3; ++plane) {
            // The field is not const, but the converter only reads its source.
            source.data[plane] = const_cast<uchar*>(frame->planes[plane]);
            // Replaces the stride gst_video_info_set_format worked out: the frame's rows may be
            // padded differently, and a wrong stride would shear the picture.
            source.info.stride[plane] = frame->strides[plane];
        }
        // On a little-endian machine BGRx is the byte order of Format_RGB32, so the converter can
        // write straight into the image.
        target.data[0] = full.bits();
        target.info.stride[0] = int(full.bytesPerLine());
        gst_video_converter_frame(converter, &source, &target);
        QPainter painter(&window);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(QPointF(), QSizeF(shown)), full);
    });
    gst_video_converter_free(converter);
    print("preview_convert_then_paint_cpu_ms", former, "ms");
}

// Measures twice, the source alone and then the session with its source, and subtracts. Without a
// device or a running session it returns early and prints no figure.
void captureCpu()
{
    // The fake phone is put in place before the monitor is created, so that it is there when the
    // devices are listed.
    FakeDeviceProvider::install();
    FakeDeviceProvider::add({.name = "iPhone",
                             .id = "phone",
                             .size = {1170, 2532},
                             .framesPerSecond = 60,
                             .pattern = "ball"});
    CaptureDeviceMonitor monitor;
    std::vector<CaptureDevice> devices = monitor.devices();
    if (devices.empty())
        return;

    // The source alone: what the phone costs, not the session.
    double sourceOnly = 0;
    {
        std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(devices[0], nullptr);
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Paced by the clock like the session: unpaced, the source runs flat out and costs
        // more than it does in the session.
        g_object_set(sink, "sync", TRUE, nullptr);
        // The same pixel format as the session asks for, so the source does the same work.
        GstElement* format = gst_element_factory_make("capsfilter", nullptr);
        GstCaps* bgra = gst_caps_from_string("video/x-raw,format=BGRA");
        g_object_set(format, "caps", bgra, nullptr);
        // The property holds its own reference to the caps, so ours is dropped.
        gst_caps_unref(bgra);
        // The bin takes over the new filter and sink, which are then released with the pipeline.
        gst_bin_add_many(GST_BIN(pipeline), input->element(), format, sink, nullptr);
        gst_element_link_many(input->element(), format, sink, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // Start-up costs are left out of the measurement; the session below gets the same half
        // second.
        QTest::qWait(500);
        sourceOnly = cpuPercentWhile(10);
        // GStreamer requires elements to be stopped before they are disposed of.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // This element came from the input, so it is taken out before the pipeline goes. The input
        // itself is let go at the end of the block, before the session opens the same device.
        gst_bin_remove(GST_BIN(pipeline), input->element());
        gst_object_unref(pipeline);
    }

    auto session = CaptureSession::create();
    auto output = std::make_shared<CaptureVideoDataOutput>();
    // The delegate below keeps a reference to this slot, so frames must have stopped arriving
    // before it goes out of scope: hence stopRunning before the function ends.
    LatestFrame latest;
    output->setAlwaysDiscardsLateVideoFrames(true);
    output->setSampleBufferDelegate([&latest](const VideoFramePtr& f) { latest.replace(f); },
                                    "frames");
    int previews = 0;
    QObject::connect(session->previewFeed(), &FrameFeed::frameAvailable, [&] { ++previews; });
    // The input and the output are added as one change, complete before the session starts.
    session->beginConfiguration();
    session->addInput(CaptureDeviceInput::create(devices[0], nullptr));
    session->addOutput(output);
    session->commitConfiguration();
    if (!session->startRunning())
        return;
    QTest::qWait(500);
    const double total = cpuPercentWhile(10);
    // Only after the measurement, so tearing the session down is not part of the figure.
    session->stopRunning();
    // What is left is the session's own cost, with the delegate and the preview signal: 14 percent
    // in all with 9 for the source gives 5.
    print("capture_cpu_percent", total - sourceOnly, "%");
    print("capture_with_source_cpu_percent", total, "%");
}

} // namespace

int main(int argc, char** argv)
{
    // Needed for drawing text in the test picture and for the event loop behind the waits.
    QGuiApplication app(argc, argv);
    const bool sweep = app.arguments().contains("--sweep");
    // Tested first, so --preview wins when --sweep is given as well.
    if (app.arguments().contains("--preview")) {
        previewScaling();
        return 0;
    }
    // A sweep prints its table alone; the other figures do not depend on the PNG settings.
    if (!sweep)
        frameHandover();
    screenshots(sweep);
    if (!sweep)
        previewScaling();
    // The longest part comes last: two warm-ups of half a second and two measurements of ten
    // seconds, about 21 seconds in all.
    if (!sweep)
        captureCpu();
    return 0;
}
