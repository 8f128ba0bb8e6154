#include "devices/usbphone/provider/DecoderChoice.h"

#include "platform/gstreamer/GStreamer.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace usbphone {

std::optional<std::string> chooseDecoder(const std::vector<DecoderCandidate>& candidates)
{
    const DecoderCandidate* best = nullptr;
    for (const DecoderCandidate& candidate : candidates) {
        if (candidate.rank < GST_RANK_MARGINAL)
            continue;
        if (!best || candidate.rank > best->rank ||
            (candidate.rank == best->rank && candidate.isHardware && !best->isHardware))
            best = &candidate;
    }
    if (!best)
        return std::nullopt;
    return best->name;
}

std::vector<DecoderCandidate> h264Decoders()
{
    // Lists of factories, each holding a reference to its factories.
    using FeatureList = std::unique_ptr<GList, decltype(&gst_plugin_feature_list_free)>;
    const FeatureList factories(
        gst_element_factory_list_get_elements(
            GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_NONE),
        &gst_plugin_feature_list_free);
    gst::CapsPtr h264(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
    const FeatureList decoders(
        gst_element_factory_list_filter(factories.get(), h264.get(), GST_PAD_SINK, FALSE),
        &gst_plugin_feature_list_free);
    std::vector<DecoderCandidate> candidates;
    for (GList* item = decoders.get(); item; item = item->next) {
        auto* factory = GST_ELEMENT_FACTORY(item->data);
        const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
        candidates.push_back({GST_OBJECT_NAME(factory),
                              gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)),
                              klass && std::strstr(klass, "Hardware") != nullptr});
    }
    return candidates;
}

GstElement* makeH264Decoder()
{
    const std::optional<std::string> name = chooseDecoder(h264Decoders());
    if (!name)
        return nullptr;
    GstElement* decoder = gst_element_factory_make(name->c_str(), nullptr);
    if (decoder && *name == "avdec_h264") {
        // The preview wants the newest picture now, not every picture late: no frame threads,
        // which hold frames back. One thread costs no more CPU per frame than two or the
        // automatic count (measured at 1170 × 2532, about 5 ms a frame: 60 frames a second fit).
        g_object_set(decoder, "max-threads", 1, nullptr);
    }
    return decoder;
}

} // namespace usbphone
