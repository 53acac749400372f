// The camera on GStreamer: the default video source from a device monitor (v4l2 here),
// converted to RGBA by videoconvert and taken from an appsink on GStreamer's streaming
// thread, where QR codes are read and preview frames made; both go to the main queue.
// Leaves out choosing a resolution, focus and torch.
#include "GstCamera.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "QrDecoder.h"

namespace qm {

namespace {

// Turns a camera, or a described source, into RGBA frames and QR texts delivered on the main
// queue. A device yields a source element, which is opened as an input and then handed to a
// session's pipeline. The streaming thread copies each sample it is given, reads codes from it if
// asked and posts blocks to the main queue. Those blocks and the streaming thread meet the session
// in one shared set of outputs: a mutex guards its callbacks and waiting frame, and a stop flag
// makes late work drop out. A session is given its input before it is started, and once stopped it
// does not start again.
void ensureGst() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Holds either a monitor's device, whose reference it takes over and drops at the end, or a
// pipeline description. A null device_ is what sends makeElement() to the description.
class GstSourceDevice : public CaptureDevice {
public:
    explicit GstSourceDevice(GstDevice* device) : device_(device) {}
    explicit GstSourceDevice(std::string description) : description_(std::move(description)) {}
    ~GstSourceDevice() override {
        if (device_)
            gst_object_unref(device_);
    }
    GstElement* makeElement(std::string& error) const {
        if (device_) {
            GstElement* element = gst_device_create_element(device_, nullptr);
            if (!element)
                error = "the device gave no source element";
            return element;
        }
        GError* failure = nullptr;
        // TRUE gives the bin ghost pads for its unlinked pads, so that it links to videoconvert
        // like a single source element.
        GstElement* element = gst_parse_bin_from_description(description_.c_str(), TRUE, &failure);
        if (failure) {
            error = failure->message;
            g_error_free(failure);
            // The parser can report an error and still return a partial element, which has to be
            // dropped here.
            if (element)
                gst_object_unref(element);
            return nullptr;
        }
        return element;
    }

private:
    GstDevice* device_ = nullptr;
    std::string description_;
};

// The source element, opened (READY) and owned until a session's pipeline takes it.
class GstInput : public CaptureInput {
public:
    explicit GstInput(GstElement* source) : source(source) {}
    ~GstInput() override {
        // Once taken, the element belongs to the pipeline, so stopping or releasing it here would
        // break a running session. An input no session took must go back to NULL before its last
        // reference goes.
        if (source && !taken) {
            gst_element_set_state(source, GST_STATE_NULL);
            gst_object_unref(source);
        }
    }
    GstElement* source;
    bool taken = false;
};

// What the streaming thread and the blocks it posts share with the session.
struct Outputs {
    explicit Outputs(MainQueue& main) : main(main) {}
    MainQueue& main;
    // Goes to true once and stays there. It is atomic because the streaming thread reads it
    // without the mutex.
    std::atomic<bool> stopped{false};
    std::atomic<bool> readCodes{false};
    std::mutex mutex;
    std::function<void(std::vector<MetadataObject>)> onObjects;
    std::function<void(std::shared_ptr<const VideoFrame>)> onFrame;
    std::shared_ptr<const VideoFrame> latest; // the preview frame not yet delivered
};

// Copies the sample's pixels into a frame of its own, so the result outlives the GStreamer buffer.
// Null when the sample has no caps or buffer, or can't be mapped.
std::shared_ptr<VideoFrame> frameOf(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return nullptr;
    GstVideoFrame mapped;
    if (!gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ))
        return nullptr;
    auto frame = std::make_shared<VideoFrame>();
    frame->width = GST_VIDEO_INFO_WIDTH(&info);
    frame->height = GST_VIDEO_INFO_HEIGHT(&info);
    // Four bytes per RGBA pixel without padding, so 640 pixels make 2560 bytes. GStreamer's rows
    // may be longer, which is why they are copied one by one with both strides.
    frame->stride = frame->width * 4;
    frame->pixels.resize(static_cast<size_t>(frame->stride) * frame->height);
    const auto* source = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
    const int sourceStride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
    for (int row = 0; row < frame->height; ++row)
        std::memcpy(frame->pixels.data() + static_cast<size_t>(row) * frame->stride,
                    source + static_cast<size_t>(row) * sourceStride, frame->stride);
    gst_video_frame_unmap(&mapped);
    return frame;
}

// On the streaming thread.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto outputs = static_cast<std::shared_ptr<Outputs>*>(data)->get();
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    auto frame = frameOf(sample);
    gst_sample_unref(sample);
    // A bad frame is skipped with OK, as an error here would end the stream.
    if (!frame || outputs->stopped)
        return GST_FLOW_OK;
    // The blocks hold the outputs weakly, so one still queued when the session has gone finds
    // nothing and returns.
    std::weak_ptr<Outputs> weak = *static_cast<std::shared_ptr<Outputs>*>(data);
    if (outputs->readCodes) {
        auto objects = readQrCodes(*frame);
        if (!objects.empty())
            outputs->main.async([weak, objects = std::move(objects)] {
                auto o = weak.lock();
                if (!o || o->stopped)
                    return;
                std::function<void(std::vector<MetadataObject>)> deliver;
                {
                    // The callback is copied under the lock and called outside it, so it may
                    // itself call setPreview() or addMetadataOutput(), which take the same mutex.
                    std::lock_guard lock(o->mutex);
                    deliver = o->onObjects;
                }
                if (deliver)
                    deliver(objects);
            });
    }
    bool post;
    {
        std::lock_guard lock(outputs->mutex);
        // While a frame waits for delivery, a newer one replaces it without another block. If
        // frames 2 and 3 arrive before the block for frame 1 runs, that block delivers frame 3,
        // and a slow main queue doesn't pile up frames.
        post = outputs->onFrame && !outputs->latest;
        outputs->latest = frame;
    }
    if (post)
        outputs->main.async([weak] {
            auto o = weak.lock();
            if (!o || o->stopped)
                return;
            std::shared_ptr<const VideoFrame> frame;
            std::function<void(std::shared_ptr<const VideoFrame>)> deliver;
            {
                std::lock_guard lock(o->mutex);
                // Emptying the slot is what lets onSample() post the next block.
                frame = std::move(o->latest);
                o->latest = nullptr;
                deliver = o->onFrame;
            }
            if (deliver && frame)
                deliver(frame);
        });
    return GST_FLOW_OK;
}

class GstSession : public CaptureSession {
public:
    explicit GstSession(MainQueue& main) : outputs_(std::make_shared<Outputs>(main)) {}
    ~GstSession() override {
        // Going to NULL ends the streaming thread's work, so onSample() no longer uses sinkData_
        // when it is deleted below.
        stopRunning();
        if (pipeline_)
            gst_object_unref(pipeline_);
        delete sinkData_;
    }

    bool canAddInput(const CaptureInput& input) const override {
        std::lock_guard lock(stateMutex_);
        auto* gstInput = dynamic_cast<const GstInput*>(&input);
        // One input per session, and one session per input.
        return !pipeline_ && gstInput && gstInput->source && !gstInput->taken;
    }

    void addInput(std::shared_ptr<CaptureInput> input) override {
        std::lock_guard lock(stateMutex_);
        auto* gstInput = dynamic_cast<GstInput*>(input.get());
        if (pipeline_ || !gstInput || gstInput->taken)
            return;
        GstElement* pipeline = gst_pipeline_new("quillmere-camera");
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        if (!pipeline || !convert || !sink) {
            for (GstElement* e : {pipeline, convert, sink})
                if (e)
                    gst_object_unref(e);
            return;
        }
        gstInput->taken = true;
        // The bin adds its own reference to the source, which makeInput() already sank, and takes
        // over the floating ones of convert and sink.
        gst_bin_add_many(GST_BIN(pipeline), gstInput->source, convert, sink, nullptr);
        gst_object_unref(gstInput->source); // the pipeline holds it now
        GstCaps* caps =
            gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", nullptr);
        // Keeps just the newest frame: while onSample() is busy reading codes, older ones are
        // dropped. Without sync, frames come as soon as they are ready and don't wait for the
        // clock. The RGBA caps make videoconvert deliver the layout frameOf() copies.
        g_object_set(sink, "caps", caps, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, nullptr);
        gst_caps_unref(caps);
        gst_element_link_many(gstInput->source, convert, sink, nullptr);
        // The callback takes a plain pointer, so the shared_ptr is put on the heap. No destroy
        // function is passed with it; the destructor frees it.
        sinkData_ = new std::shared_ptr<Outputs>(outputs_);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, sinkData_, nullptr);
        pipeline_ = pipeline;
    }

    bool canAddMetadataOutput() const override { return !outputs_->readCodes; }

    void addMetadataOutput(std::function<void(std::vector<MetadataObject>)> onObjects) override {
        std::lock_guard lock(outputs_->mutex);
        outputs_->onObjects = std::move(onObjects);
        // Set after the callback is stored, and from then on canAddMetadataOutput() refuses a
        // second one.
        outputs_->readCodes = true;
    }

    void setPreview(std::function<void(std::shared_ptr<const VideoFrame>)> onFrame) override {
        std::lock_guard lock(outputs_->mutex);
        outputs_->onFrame = std::move(onFrame);
    }

    void startRunning() override {
        std::lock_guard lock(stateMutex_);
        if (outputs_->stopped || !pipeline_)
            return;
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }

    void stopRunning() override {
        // Set before the lock and the state change, so samples in progress and blocks already
        // queued deliver nothing more.
        outputs_->stopped = true;
        // onSample() doesn't take this mutex, so the state change can wait for the streaming
        // thread while holding it.
        std::lock_guard lock(stateMutex_);
        if (pipeline_)
            gst_element_set_state(pipeline_, GST_STATE_NULL);
    }

private:
    std::shared_ptr<Outputs> outputs_;
    mutable std::mutex stateMutex_;
    GstElement* pipeline_ = nullptr;
    // The appsink's hold on the outputs; freed after the pipeline has stopped.
    std::shared_ptr<Outputs>* sinkData_ = nullptr;
};

// The error the element posted while opening, if any.
std::string openingError(GstBus* bus) {
    std::string text = "the device could not be opened";
    // Empties the bus; with several errors the last one's text is returned.
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        if (error) {
            text = error->message;
            g_error_free(error);
        }
        gst_message_unref(message);
    }
    return text;
}

} // namespace

std::shared_ptr<CaptureDevice> GstCamera::defaultVideoDevice() {
    ensureGst();
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
    gst_device_monitor_add_filter(monitor, "Video/Source", caps);
    gst_caps_unref(caps);
    GstDevice* chosen = nullptr;
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* d = devices; d; d = d->next) {
            GstDevice* device = GST_DEVICE(d->data);
            GstStructure* properties = gst_device_get_properties(device);
            gboolean isDefault = FALSE;
            if (properties) {
                gst_structure_get_boolean(properties, "is-default", &isDefault);
                gst_structure_free(properties);
            }
            // The first device stands until one marked as default replaces it, so a default in
            // third place still wins.
            if (!chosen || isDefault)
                chosen = device;
            if (isDefault)
                break;
        }
        // The list's references go next, so the chosen device needs one of its own, which
        // GstSourceDevice takes over.
        if (chosen)
            gst_object_ref(chosen);
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    if (!chosen)
        return nullptr;
    return std::make_shared<GstSourceDevice>(chosen);
}

std::shared_ptr<CaptureDevice> GstCamera::sourceDevice(const std::string& description) {
    ensureGst();
    return std::make_shared<GstSourceDevice>(description);
}

std::shared_ptr<CaptureInput> GstCamera::makeInput(const CaptureDevice& device,
                                                   std::string& error) {
    ensureGst();
    auto* source = dynamic_cast<const GstSourceDevice*>(&device);
    if (!source) {
        error = "not a GStreamer device";
        return nullptr;
    }
    GstElement* element = source->makeElement(error);
    if (!element)
        return nullptr;
    // New elements come with a floating reference; sinking it makes this function the owner until
    // GstInput takes over.
    gst_object_ref_sink(element);
    GstBus* bus = gst_bus_new();
    // Outside a pipeline the element has no bus, and its error message would be lost.
    gst_element_set_bus(element, bus);
    // READY is where a source opens its device, so a missing or busy camera shows here, before any
    // session exists.
    bool opened = gst_element_set_state(element, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    if (!opened)
        error = openingError(bus);
    gst_element_set_bus(element, nullptr);
    gst_object_unref(bus);
    if (!opened) {
        // An element must be back in NULL before its last reference is dropped.
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
        return nullptr;
    }
    return std::make_shared<GstInput>(element);
}

std::shared_ptr<CaptureSession> GstCamera::makeSession() {
    return std::make_shared<GstSession>(main_);
}

} // namespace qm
