#include "platform/gstreamer/VideoFrame.h"

std::shared_ptr<const VideoFrame> VideoFrame::fromImage(const QImage& source)
{
    auto image = std::make_shared<QImage>(source.convertToFormat(QImage::Format_RGB32));
    auto frame = std::make_shared<VideoFrame>();
    frame->data = image->constBits();
    frame->width = image->width();
    frame->height = image->height();
    frame->stride = int(image->bytesPerLine());
    frame->owner = image;
    return frame;
}

std::shared_ptr<const VideoFrame> VideoFrame::detachedCopy() const
{
    auto pixels = std::make_shared<QImage>(image().copy());
    auto frame = std::make_shared<VideoFrame>();
    frame->data = pixels->constBits();
    frame->width = pixels->width();
    frame->height = pixels->height();
    frame->stride = int(pixels->bytesPerLine());
    frame->sourceTimeNs = sourceTimeNs;
    frame->owner = std::move(pixels);
    return frame;
}
