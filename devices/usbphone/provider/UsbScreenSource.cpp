/*
 * Runs an iPhone's screen session behind a GStreamer push source. Starting switches the phone to
 * its capture mode, opens the screen channel and starts a runner, whose callbacks put frames and
 * state changes in a Mailbox. The streaming thread waits on that Mailbox in createBuffer and turns
 * each frame into a buffer, marking those the decoder must skip. Stopping ends the runner before
 * freeing what its callbacks use, then hands the phone back. The registry's hold on the phone
 * spans all of this, from before the mode switch to after the last request.
 */
#include "devices/usbphone/provider/UsbScreenSource.h"

#include "devices/usbphone/protocol/ScreenSessionRunner.h"
#include "devices/usbphone/provider/ConfigurationWatch.h"
#include "devices/usbphone/provider/FrameQueue.h"
#include "devices/usbphone/provider/UsbPhoneRegistry.h"
#include "devices/usbphone/usbmuxd/Lockdown.h"
#include "devices/usbphone/usbmuxd/UsbmuxdLog.h"
#include "devices/usbphone/usbmuxd/UsbmuxdSituation.h"
#include "devices/usbphone/usbmuxd/UsbmuxdSocket.h"
#include "platform/MonotonicClock.h"
#include "platform/gstreamer/GStreamer.h"
#include "protocol/DeviceProperties.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstpushsrc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <time.h>

using namespace usbphone;

// GST_DEBUG=zvusbscreensrc:6 shows the element's work, down to every frame.
GST_DEBUG_CATEGORY_STATIC(zvUsbScreenSourceDebug);
#define GST_CAT_DEFAULT zvUsbScreenSourceDebug

namespace {

constexpr auto kModeSwitchSettle = std::chrono::milliseconds(200);
// How long a usbmuxd beside us is given to put the phone back in its own configuration.
constexpr auto kFallBackWatch = std::chrono::seconds(1);
constexpr auto kFallBackLook = std::chrono::milliseconds(100);

// Made once and kept for the life of the process. Both the session thread and the streaming thread
// come here, and a function-local static is initialised safely between them; each meta takes its
// own reference to the caps.
GstCaps* monotonicReferenceCaps()
{
    static GstCaps* caps = gst_caps_new_empty_simple(kMonotonicTimestampCaps);
    return caps;
}

GstCaps* phoneTimeReferenceCaps()
{
    static GstCaps* caps = gst_caps_new_empty_simple(kPhoneTimestampCaps);
    return caps;
}

// The phone's sound as the "sound-src" appsrc takes it: a copy of the samples, with the phone's
// time and the arrival time as the video's frames carry them.
GstBuffer* soundBuffer(const ScreenAudio& audio)
{
    GstBuffer* buffer = gst_buffer_new_memdup(audio.samples.data(), audio.samples.size());
    gst_buffer_add_reference_timestamp_meta(buffer, monotonicReferenceCaps(),
                                            GstClockTime(audio.arrivalNs), GST_CLOCK_TIME_NONE);
    // GstClockTime is unsigned, so a negative time is raised to 0: -1 would otherwise turn into
    // GST_CLOCK_TIME_NONE. A time that cannot be expressed in nanoseconds also becomes 0.
    gst_buffer_add_reference_timestamp_meta(
        buffer, phoneTimeReferenceCaps(),
        GstClockTime(std::max<std::int64_t>(audio.presentation.nanoseconds().value_or(0), 0)),
        GST_CLOCK_TIME_NONE);
    return buffer;
}

GstCaps* notDecodedReferenceCaps()
{
    static GstCaps* caps = gst_caps_new_empty_simple(kNotDecodedTimestampCaps);
    return caps;
}

struct QueuedFrame
{
    // Complete even when the decoder skips it, since a recording still wants it.
    ScreenFrame frame;
    std::int64_t receivedNs = 0;
    bool isDecoded = true; // false: skipped for the decoder, pushed for a recording
};

// Skipped frames wait only for the streaming thread to push them past the decoder; should it
// stall, no more than this of them is kept (the oldest go first).
constexpr std::size_t kMaximumSkippedBytes = std::size_t(64) << 20;

// What the session thread hands to the streaming thread.
struct Mailbox
{
    // Guards every other field here; `changed` is waited on with it.
    std::mutex mutex;
    std::condition_variable changed;
    // In arrival order, decoded and skipped frames mixed. `waiting` has exactly one entry for each
    // decoded frame here, in the same order, so whatever adds, marks or removes a decoded frame
    // must update both queues under the same lock.
    std::deque<QueuedFrame> frames;
    std::deque<WaitingFrame> waiting; // what decideFrameArrival sees of `frames` (the decoded)
    std::size_t skippedBytes = 0;     // of the frames in `frames` that are not decoded
    // Starts true because a decoder can only begin at a key frame.
    bool isWaitingForKeyFrame = true;
    // Raised by unlockSource and lowered by unlockStopSource; while it is true, createBuffer gives
    // out nothing.
    bool isFlushing = false;
    // Set only when the session failed. With `hasEnded` true and this empty, the session stopped
    // normally and the stream finishes with an end of stream instead of an error.
    std::optional<ScreenStateChange> failure;
    bool hasEnded = false;
};

const char* const kBusyMessage = "L’iPhone est utilisé par un autre programme.";
const char* const kAccessMessage = "L’accès USB à l’iPhone est refusé.";
const char* const kOpenMessage = "Impossible d’ouvrir l’écran de l’iPhone.";
const char* const kGoneMessage = "L’iPhone n’est plus branché.";

} // namespace

G_BEGIN_DECLS
#define ZV_TYPE_USB_SCREEN_SOURCE (zv_usb_screen_source_get_type())
G_DECLARE_FINAL_TYPE(ZvUsbScreenSource, zv_usb_screen_source, ZV, USB_SCREEN_SOURCE, GstPushSrc)
G_END_DECLS

struct _ZvUsbScreenSource
{
    // GObject allocates this struct and runs no C++ constructors or destructors on it. C++ objects
    // are therefore held by plain pointer: made in the init function or startSource, and deleted
    // in stopSource or finalizeSource.
    GstPushSrc parent;
    gchar* udid;
    // Exists from a successful channel opening until stopSource; null otherwise, which
    // unlockSource, unlockStopSource and createBuffer check for.
    Mailbox* mailbox;
    ScreenSessionRunner* runner;
    UsbPhoneBus* bus; // kept alive by busOwner while a session runs
    std::shared_ptr<UsbPhoneBus>* busOwner;
    bool hasSwitchedMode;
    bool mayRestoreConfiguration;              // false while usbmuxd shares the phone
    std::atomic<std::uint64_t>* framesDropped; // compressed frames skipped, over every session
    PhoneSoundSink* sound;                     // the session's, or null: no sound played
    GstElement* soundSource;                   // the "sound-src" appsrc (a reference), or null
};

G_DEFINE_TYPE(ZvUsbScreenSource, zv_usb_screen_source, GST_TYPE_PUSH_SRC)

enum
{
    PROP_0,
    PROP_UDID,
    PROP_FRAMES_DROPPED,
    PROP_SOUND_SRC,
};

static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"));

static void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    auto* self = ZV_USB_SCREEN_SOURCE(object);
    if (id == PROP_UDID) {
        // To be set while the element is stopped: stopSource reads it again to know which phone to
        // restore and release.
        g_free(self->udid);
        self->udid = g_value_dup_string(value);
    } else if (id == PROP_SOUND_SRC) {
        if (self->soundSource)
            gst_object_unref(self->soundSource);
        // Takes a new reference, or null when the value holds no object. A running session keeps
        // the appsrc it started with, so a change counts from the next start.
        self->soundSource = GST_ELEMENT(g_value_dup_object(value));
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

static void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    auto* self = ZV_USB_SCREEN_SOURCE(object);
    if (id == PROP_UDID)
        g_value_set_string(value, self->udid);
    else if (id == PROP_FRAMES_DROPPED)
        g_value_set_uint64(value, self->framesDropped->load(std::memory_order_relaxed));
    else if (id == PROP_SOUND_SRC)
        g_value_set_object(value, self->soundSource);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

// Posts the message on the element's bus: the first text is for the user, the second for
// debugging. It does not make the start fail by itself, so callers still return FALSE.
static void postOpenError(ZvUsbScreenSource* self, UsbError error)
{
    switch (error) {
    case UsbError::Busy:
        GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("%s", kBusyMessage),
                          ("the screen-capture interface of %s is held by another process "
                           "(usbmuxd keeps it on Debian 12: stop usbmuxd while mirroring)",
                           self->udid));
        break;
    case UsbError::AccessDenied:
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("%s", kAccessMessage),
                          ("the USB node of %s may not be opened: install the udev rule and "
                           "reload udev",
                           self->udid));
        break;
    case UsbError::NotFound:
    case UsbError::Disconnected:
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s", kGoneMessage), ("%s", self->udid));
        break;
    // Errors without a text of their own are told apart by their number in the debug text.
    default:
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("%s", kOpenMessage),
                          ("USB error %d on %s", int(error), self->udid));
        break;
    }
}

// Returns a copy taken from one listing: its mode and access flags do not follow later changes,
// such as the mode switch in startSource.
static std::optional<UsbPhoneInfo> findPhone(UsbPhoneBus& bus, const std::string& udid)
{
    for (const UsbPhoneInfo& phone : bus.phones()) {
        if (phone.udid == udid)
            return phone;
    }
    return std::nullopt;
}

// Declared early because startSource calls it to undo a start whose runner could not be created or
// started.
static gboolean stopSource(GstBaseSrc* base);

// Each failure after the hold must give it back. Until `busOwner` is set this is done by hand in
// the failing branch; from then on stopSource does it, along with everything else.
static gboolean startSource(GstBaseSrc* base)
{
    auto* self = ZV_USB_SCREEN_SOURCE(base);
    // The session keeps the bus it began with, even if the registry is given another one
    // meanwhile.
    std::shared_ptr<UsbPhoneBus> bus = usbPhoneRegistry().bus();
    if (!bus || !self->udid) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s", kGoneMessage), ("no bus or udid"));
        return FALSE;
    }
    const std::string udid = self->udid;
    GST_INFO_OBJECT(self, "opening %s", udid.c_str());
    const std::optional<UsbPhoneInfo> phone = findPhone(*bus, udid);
    if (!phone) {
        postOpenError(self, UsbError::NotFound);
        return FALSE;
    }
    if (!phone->isAccessible) {
        postOpenError(self, UsbError::AccessDenied);
        return FALSE;
    }

    // From here the phone may vanish while it re-enumerates: it stays listed as ours.
    usbPhoneRegistry().hold(udid);
    // Reset at each start, since an element can be started again. It records only a switch made by
    // this element, so that stopping does not undo a mode the phone was already in.
    self->hasSwitchedMode = false;
    UsbmuxdObservation seen;
    seen.isSocketPresent = isUsbmuxdPresent();
    if (!phone->isScreenCaptureMode) {
        // If the switch fails there is no mode to undo, only the hold.
        if (const UsbError error = bus->setScreenCaptureMode(udid, true); error != UsbError::None) {
            usbPhoneRegistry().release(udid);
            postOpenError(self, error);
            return FALSE;
        }
        self->hasSwitchedMode = true;
        GST_INFO_OBJECT(self, "switched %s to screen-capture mode", udid.c_str());
        // Only a usbmuxd beside us sets the configuration again; alone, the phone just settles.
        seen.afterSwitch = watchConfigurationAfterSwitch(
            *bus, udid, seen.isSocketPresent ? kFallBackWatch : kModeSwitchSettle, kFallBackLook);
    }
    if (seen.isSocketPresent) {
        // Recent phones stream only once lockdown has been greeted over the usbmux interface.
        std::string detail;
        // The outcome is only logged: whatever it is, the start goes on and the channel's opening
        // decides whether it succeeds.
        const LockdownOutcome outcome = lockdownHandshake(udid, detail);
        qCInfo(lcUsbmuxd, "iPhone %s: lockdown handshake: %s %s", udid.c_str(),
               lockdownOutcomeName(outcome), detail.c_str());
    } else {
        qCInfo(lcUsbmuxd, "iPhone %s: no usbmuxd, lockdown handshake skipped", udid.c_str());
    }
    UsbError error = UsbError::None;
    std::unique_ptr<UsbScreenChannel> channel = bus->openScreenChannel(udid, error);
    // The advice needs the result of the opening as well as what was seen before it. It is worked
    // out ahead of the failure branch so that it is logged in both cases.
    seen.wasOpenBusy = error == UsbError::Busy;
    const UsbmuxdAdvice advice = adviseOnUsbmuxd(seen);
    logUsbmuxdAdvice(udid, advice);
    self->mayRestoreConfiguration = advice.mayRestoreConfiguration;
    if (!channel) {
        GST_WARNING_OBJECT(self, "cannot open the screen channel of %s (error %d)", udid.c_str(),
                           int(error));
        // Remembered only for Busy, so the registry reports the phone as busy for the next ten
        // seconds.
        if (error == UsbError::Busy)
            usbPhoneRegistry().markBusy(udid);
        // Switched back while the phone is still held, so that it stays listed if it
        // re-enumerates; the hold is given up only afterwards.
        if (self->hasSwitchedMode)
            bus->setScreenCaptureMode(udid, false);
        usbPhoneRegistry().release(udid);
        postOpenError(self, error);
        return FALSE;
    }

    // The callbacks below capture this plain pointer, so the runner must be gone before the
    // mailbox is deleted.
    auto* mailbox = new Mailbox;
    self->mailbox = mailbox;
    ScreenSessionRunner::Callbacks callbacks;
    // The factory may be empty, which leaves `sound` null. Otherwise release() passes the sink's
    // ownership to the element, and stopSource deletes it.
    if (const PhoneSoundFactory makeSound = usbPhoneRegistry().soundFactory())
        self->sound = makeSound(udid).release();
    std::shared_ptr<GstElement> soundSource;
    // A reference for the callback alone: setProperty may drop the element's own while the session
    // thread is pushing sound.
    if (self->soundSource)
        soundSource = gst::share(GST_ELEMENT(gst_object_ref(self->soundSource)));
    // The callback stays unset when nothing takes the sound. The push result is not looked at, so
    // an appsrc that refuses a chunk does not disturb the session.
    if (self->sound || soundSource)
        callbacks.onAudio = [sound = self->sound, soundSource](ScreenAudio&& audio) {
            // The recording's copy first: playing takes the samples.
            if (soundSource)
                gst_app_src_push_buffer(GST_APP_SRC(soundSource.get()), soundBuffer(audio));
            if (sound)
                sound->audioArrived(std::move(audio));
        };
    // Works on what it captures and not on the element. The frame is always queued, decoded or
    // skipped; the decision below only settles which.
    callbacks.onFrame = [mailbox, dropped = self->framesDropped,
                         sound = self->sound](ScreenFrame&& frame) {
        // Size and key flag are noted before the frame is moved away. The time is read before
        // taking the lock, so a wait for the streaming thread does not make the frame look later
        // than it was.
        const WaitingFrame arriving{frame.annexB.size(), frame.isKeyFrame, monotonicNowNs()};
        // Called without the mailbox's lock, so the sink's work does not hold up the streaming
        // thread.
        if (sound)
            sound->videoArrived(frame.presentationNs, arriving.receivedNs);
        std::lock_guard lock(mailbox->mutex);
        GST_LOG("frame of %zu bytes%s received", frame.annexB.size(),
                frame.isKeyFrame ? " (key frame)" : "");
        // `dropOldest` counts from the front of `waiting`; `appendsArriving` says whether the new
        // frame is to be decoded.
        const FrameArrival decision =
            decideFrameArrival(mailbox->waiting, arriving, mailbox->isWaitingForKeyFrame);
        // With 3 waiting frames dropped and the arriving one not appended, the count is 4; with
        // none dropped and the new one appended, it is 0.
        const std::size_t dropCount = decision.dropOldest + (decision.appendsArriving ? 0 : 1);
        if (decision.dropOldest > 0)
            GST_DEBUG("decoding is behind: %zu waiting frames dropped%s", decision.dropOldest,
                      decision.appendsArriving ? "" : ", and the arriving one");
        else if (!decision.appendsArriving)
            GST_LOG("frame dropped: waiting for a key frame");
        // Relaxed order is enough: the counter is only read for the property, and no other data
        // depends on it.
        dropped->fetch_add(dropCount, std::memory_order_relaxed);
        // The frames the decoder skips stay in line, marked, for a recording.
        std::size_t toMark = decision.dropOldest;
        // Marks the first `dropOldest` frames that are still to be decoded, stepping over those
        // skipped earlier. With A skipped, B, C and D decoded and a drop of 2, B and C are marked
        // and D stays.
        for (QueuedFrame& queued : mailbox->frames) {
            if (toMark == 0)
                break;
            if (queued.isDecoded) {
                queued.isDecoded = false;
                mailbox->skippedBytes += queued.frame.annexB.size();
                --toMark;
            }
        }
        const auto dropOldest = std::ptrdiff_t(decision.dropOldest);
        // Takes out the entries of the frames just marked, so `waiting` matches the decoded frames
        // again. In the example above only D is left.
        mailbox->waiting.erase(mailbox->waiting.begin(), mailbox->waiting.begin() + dropOldest);
        mailbox->isWaitingForKeyFrame = decision.waitsForKeyFrame;
        if (decision.appendsArriving) {
            mailbox->frames.push_back({std::move(frame), arriving.receivedNs, true});
            mailbox->waiting.push_back(arriving);
        } else {
            // The size is added before the next statement moves the frame's bytes away.
            mailbox->skippedBytes += frame.annexB.size();
            mailbox->frames.push_back({std::move(frame), arriving.receivedNs, false});
        }
        // Only skipped frames are removed, so the decoder loses nothing here, but a recording
        // does. With 60 MiB skipped and 5 MiB more arriving, the total of 65 is over the limit of
        // 64; removing an oldest frame of 2 MiB leaves 63 and ends the loop. The search always
        // finds a frame, because a total above zero means one is queued.
        while (mailbox->skippedBytes > kMaximumSkippedBytes) {
            auto oldest = std::find_if(mailbox->frames.begin(), mailbox->frames.end(),
                                       [](const QueuedFrame& queued) { return !queued.isDecoded; });
            mailbox->skippedBytes -= oldest->frame.annexB.size();
            mailbox->frames.erase(oldest);
        }
        mailbox->changed.notify_all();
    };
    // Failed and Stopped both end the stream, but only Failed leaves a reason. Other states are
    // just logged.
    callbacks.onStateChange = [mailbox](const ScreenStateChange& change) {
        GST_DEBUG("session state %d: %s", int(change.state), change.message.c_str());
        std::lock_guard lock(mailbox->mutex);
        if (change.state == ScreenSessionState::Failed)
            mailbox->failure = change;
        if (change.state == ScreenSessionState::Failed ||
            change.state == ScreenSessionState::Stopped)
            mailbox->hasEnded = true;
        mailbox->changed.notify_all();
    };
    // Set before the runner exists, because stopSource restores and releases the phone only when
    // `busOwner` is set, and the catch below relies on that.
    self->busOwner = new std::shared_ptr<UsbPhoneBus>(bus);
    self->bus = bus.get();
    try {
        // The runner takes over the channel. If its constructor throws, `runner` stays null and
        // stopSource passes over it; if start() throws, stopSource stops and deletes it.
        self->runner = new ScreenSessionRunner(std::move(channel), {}, std::move(callbacks));
        self->runner->start();
        GST_INFO_OBJECT(self, "streaming from %s", udid.c_str());
    } catch (const std::exception& exception) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("%s", kOpenMessage), ("%s", exception.what()));
        stopSource(base);
        return FALSE;
    }
    return TRUE;
}

// Also runs on a half-made start. Each pointer is cleared once freed, so a second call finds
// nothing left to do.
static gboolean stopSource(GstBaseSrc* base)
{
    auto* self = ZV_USB_SCREEN_SOURCE(base);
    GST_INFO_OBJECT(self, "stopping");
    // First of all, because the runner's callbacks use the mailbox, the sound sink and the drop
    // counter.
    if (self->runner) {
        self->runner->stop();
        delete self->runner; // joins, bounded by the engine's stop time-out
        self->runner = nullptr;
    }
    delete self->sound; // after the runner: its thread calls it
    self->sound = nullptr;
    // A phone that went away (or froze, for a served one) is not asked anything more: each
    // request would only wait for its own time-out.
    bool isGone = false;
    if (self->mailbox) {
        std::lock_guard lock(self->mailbox->mutex);
        // Only a disconnection counts as gone; after any other failure the phone is still
        // restored. This has to be read before the mailbox is deleted.
        isGone = self->mailbox->failure &&
                 self->mailbox->failure->failure == ScreenFailure::Disconnected;
    }
    delete self->mailbox;
    self->mailbox = nullptr;
    if (self->busOwner) {
        const std::string udid = self->udid ? self->udid : "";
        // Give the phone back as the system had it, so that other tools can reach it again;
        // a usbmuxd sharing it keeps its interface in the configuration as it is.
        if (self->mayRestoreConfiguration && !isGone)
            self->bus->restoreConfiguration(udid);
        // The mode is switched back after the configuration request, and only if this element had
        // switched it.
        if (self->hasSwitchedMode && !isGone)
            self->bus->setScreenCaptureMode(udid, false);
        // Done even for a phone that is gone, to balance the hold taken at the start. It comes
        // after the requests above, so the phone stays listed while they run.
        usbPhoneRegistry().release(udid);
        delete self->busOwner;
        self->busOwner = nullptr;
        self->bus = nullptr;
    }
    return TRUE;
}

// Called from another thread to get createBuffer out of its wait, before a flush or a stop.
// Without it the streaming thread could wait for a frame that never comes.
static gboolean unlockSource(GstBaseSrc* base)
{
    auto* self = ZV_USB_SCREEN_SOURCE(base);
    if (Mailbox* mailbox = self->mailbox) {
        std::lock_guard lock(mailbox->mutex);
        mailbox->isFlushing = true;
        mailbox->changed.notify_all();
    }
    return TRUE;
}

// Until this lowers the flag, createBuffer keeps returning FLUSHING. Frames queued before the
// flush are still there afterwards.
static gboolean unlockStopSource(GstBaseSrc* base)
{
    auto* self = ZV_USB_SCREEN_SOURCE(base);
    if (Mailbox* mailbox = self->mailbox) {
        std::lock_guard lock(mailbox->mutex);
        mailbox->isFlushing = false;
    }
    return TRUE;
}

static GstFlowReturn createBuffer(GstPushSrc* push, GstBuffer** out)
{
    auto* self = ZV_USB_SCREEN_SOURCE(push);
    Mailbox* mailbox = self->mailbox;
    if (!mailbox)
        return GST_FLOW_FLUSHING;
    QueuedFrame next;
    {
        std::unique_lock lock(mailbox->mutex);
        // The condition is checked under the lock before each wait, so a frame queued before this
        // call is seen at once and a spurious wake-up goes back to waiting.
        mailbox->changed.wait(lock, [mailbox] {
            return mailbox->isFlushing || !mailbox->frames.empty() || mailbox->hasEnded;
        });
        // Flushing comes before any queued frame, so the thread leaves promptly.
        if (mailbox->isFlushing)
            return GST_FLOW_FLUSHING;
        // The end is reported only once the queue is empty: a session that fails with three frames
        // queued still delivers those three, then the error.
        if (mailbox->frames.empty()) {
            if (mailbox->failure) {
                // Copied so that the lock can be let go first: posting an error may run the
                // application's handlers on this thread, and the session thread must not be
                // blocked meanwhile.
                const ScreenStateChange failure = *mailbox->failure;
                lock.unlock();
                GST_WARNING_OBJECT(self, "session failed: %s", failure.detail.c_str());
                GST_ELEMENT_ERROR(self, STREAM, FAILED, ("%s", failure.message.c_str()),
                                  ("%s", failure.detail.c_str()));
                return GST_FLOW_ERROR;
            }
            GST_INFO_OBJECT(self, "session ended");
            return GST_FLOW_EOS;
        }
        next = std::move(mailbox->frames.front());
        mailbox->frames.pop_front();
        // A decoded frame is also the front of `waiting`, as both queues share their order. A
        // skipped one has no entry there and only gives back its bytes.
        if (next.isDecoded)
            mailbox->waiting.pop_front();
        else
            mailbox->skippedBytes -= next.frame.annexB.size();
    }
    // The access unit's bytes become the buffer's memory as they are, not copied.
    auto* bytes = new Bytes(std::move(next.frame.annexB));
    // The buffer owns `bytes` from here, and the function deletes it when the memory is freed. As
    // the memory is read-only, an element that wants to write gets a copy. The log line below may
    // still read `bytes`, since the buffer has not left this function.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(), bytes,
        [](gpointer data) { delete static_cast<Bytes*>(data); });
    // Tells elements downstream that decoding cannot start at this buffer.
    if (!next.frame.isKeyFrame)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_buffer_add_reference_timestamp_meta(buffer, monotonicReferenceCaps(),
                                            GstClockTime(next.receivedNs), GST_CLOCK_TIME_NONE);
    // The phone's own time, which a recording keeps; the arrival time above is what latency is
    // measured from.
    gst_buffer_add_reference_timestamp_meta(
        buffer, phoneTimeReferenceCaps(),
        GstClockTime(std::max<std::int64_t>(next.frame.presentationNs, 0)), GST_CLOCK_TIME_NONE);
    // The time of 0 means nothing: isMarkedNotDecoded looks only for the presence of a meta with
    // these caps.
    if (!next.isDecoded)
        gst_buffer_add_reference_timestamp_meta(buffer, notDecodedReferenceCaps(), 0,
                                                GST_CLOCK_TIME_NONE);
    GST_LOG_OBJECT(self, "pushing %zu bytes%s", bytes->size(),
                   next.frame.isKeyFrame ? " (key frame)" : "");
    *out = buffer;
    return GST_FLOW_OK;
}

bool isMarkedNotDecoded(GstBuffer* buffer)
{
    return gst_buffer_get_reference_timestamp_meta(buffer, notDecodedReferenceCaps()) != nullptr;
}

// Frees what outlives a session; the rest went in stopSource. The parent's finalize comes last, as
// it ends the object itself.
static void finalizeSource(GObject* object)
{
    auto* self = ZV_USB_SCREEN_SOURCE(object);
    g_free(self->udid);
    delete self->framesDropped;
    if (self->soundSource)
        gst_object_unref(self->soundSource);
    G_OBJECT_CLASS(zv_usb_screen_source_parent_class)->finalize(object);
}

static void zv_usb_screen_source_class_init(ZvUsbScreenSourceClass* klass)
{
    GST_DEBUG_CATEGORY_INIT(zvUsbScreenSourceDebug, "zvusbscreensrc", 0, "iPhone screen over USB");
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalizeSource;
    g_object_class_install_property(
        objectClass, PROP_UDID,
        g_param_spec_string("udid", "UDID", "The iPhone's UDID", nullptr,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_FRAMES_DROPPED,
        g_param_spec_uint64("frames-dropped", "Frames dropped",
                            "Compressed frames skipped while decoding was behind or waiting for "
                            "a key frame",
                            0, G_MAXUINT64, 0,
                            GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, PROP_SOUND_SRC,
        g_param_spec_object("sound-src", "Sound source",
                            "An appsrc given every chunk of the phone's sound, whether or not "
                            "it is played",
                            GST_TYPE_ELEMENT,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "iPhone screen over USB", "Source/Video",
                                          "The screen of an iPhone attached by USB, as H.264",
                                          "ZaderoviVA");

    // The base class calls start once, then create repeatedly on the streaming thread, and unlock
    // before it stops or flushes that thread.
    GstBaseSrcClass* baseClass = GST_BASE_SRC_CLASS(klass);
    baseClass->start = startSource;
    baseClass->stop = stopSource;
    baseClass->unlock = unlockSource;
    baseClass->unlock_stop = unlockStopSource;
    GST_PUSH_SRC_CLASS(klass)->create = createBuffer;
}

static void zv_usb_screen_source_init(ZvUsbScreenSource* self)
{
    // Null is what stopSource, finalizeSource and the streaming functions take to mean "not
    // there".
    self->udid = nullptr;
    self->mailbox = nullptr;
    self->runner = nullptr;
    self->bus = nullptr;
    self->busOwner = nullptr;
    self->hasSwitchedMode = false;
    // Only an initial value: startSource replaces it with the usbmuxd advice before a session can
    // use it.
    self->mayRestoreConfiguration = true;
    // Made here and not at the start, so the property can be read at any time and the count goes
    // on over restarts.
    self->framesDropped = new std::atomic<std::uint64_t>(0);
    self->sound = nullptr;
    self->soundSource = nullptr;
    // A live source gives no data while paused, so the pipeline does not wait for a first frame to
    // finish that state change.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    // createBuffer sets no presentation time; the base class stamps each buffer with the running
    // time at which it is produced.
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), TRUE);
}

void registerUsbScreenSource()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Registering a type needs GStreamer initialised, which the application may not have done
        // yet.
        if (!gst_is_initialized())
            gst_init(nullptr, nullptr);
        // With rank NONE, automatic plugging passes over the element: it has to be created by
        // name.
        gst_element_register(nullptr, "zvusbscreensrc", GST_RANK_NONE, ZV_TYPE_USB_SCREEN_SOURCE);
    });
}
