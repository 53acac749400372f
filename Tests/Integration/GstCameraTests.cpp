// QR codes drawn by qrencode, read the way the camera reads them: frames made from its
// pictures go to the decoder, and a picture file taken as a video source runs the whole
// GStreamer pipeline (conversion, appsink, decoder) to the callbacks on the main queue.
#include "Camera/GstCamera.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Camera/QrDecoder.h"
#include "ManualQueue.h"
#include "TempFolder.h"

namespace qm {
namespace {

// qrencode's output for `args`; fails the test when it does not run.
std::string qrencode(std::vector<std::string> args) {
    args.insert(args.begin(), "qrencode");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                            &out, nullptr, &status, &error);
    EXPECT_TRUE(ran && status == 0) << (error ? error->message : "qrencode failed");
    if (error)
        g_error_free(error);
    std::string result = out ? out : "";
    g_free(out);
    return result;
}

// A camera-sized frame showing the code qrencode drew as text ("##" a dark module), each
// module `scale` pixels, on a light grey page at an offset, the way a screen looks to a camera.
VideoFrame frameOfCode(const std::string& ascii, int scale = 6) {
    std::vector<std::string> rows;
    std::istringstream lines(ascii);
    for (std::string line; std::getline(lines, line);)
        rows.push_back(line);
    VideoFrame frame{640, 480, 640 * 4, std::vector<uint8_t>(640 * 480 * 4, 0)};
    for (size_t i = 0; i < frame.pixels.size(); i += 4) {
        frame.pixels[i] = 214;
        frame.pixels[i + 1] = 218;
        frame.pixels[i + 2] = 222;
        frame.pixels[i + 3] = 255;
    }
    const int left = 70, top = 30;
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t m = 0; 2 * m + 1 < rows[r].size(); ++m) {
            if (rows[r][2 * m] != '#')
                continue;
            for (int y = 0; y < scale; ++y)
                for (int x = 0; x < scale; ++x) {
                    int px = left + static_cast<int>(m) * scale + x;
                    int py = top + static_cast<int>(r) * scale + y;
                    if (px >= frame.width || py >= frame.height)
                        continue;
                    uint8_t* p = frame.pixels.data() + py * frame.stride + px * 4;
                    p[0] = 24;
                    p[1] = 26;
                    p[2] = 30;
                }
        }
    return frame;
}

std::vector<std::string> texts(const std::vector<MetadataObject>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) {
        EXPECT_TRUE(o.machineReadableCode);
        out.push_back(o.stringValue.value_or("<no text>"));
    }
    return out;
}

TEST(QrDecoder, FramesOfQrencodeCodesDecodeToTheExactText) {
    const std::string cases[] = {
        "http://10.0.0.5:8080/",
        "  192.168.1.20:8080  ",
        "Caf\u00e9 \u203a \u2019quoted\u2019",
        std::string(300, 'q') + "/end",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        std::string ascii = qrencode({"-t", "ASCII", "-m", "2", "-o", "-", text});
        int scale = text.size() > 100 ? 4 : 6;
        EXPECT_EQ(texts(readQrCodes(frameOfCode(ascii, scale))), std::vector<std::string>{text});
    }
}

TEST(QrDecoder, FramesWithoutACodeOrMalformedGiveNothing) {
    VideoFrame plain{320, 240, 320 * 4, std::vector<uint8_t>(320 * 240 * 4, 200)};
    EXPECT_TRUE(readQrCodes(plain).empty());
    VideoFrame noise = plain;
    uint32_t seed = 7;
    for (auto& b : noise.pixels)
        b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    EXPECT_TRUE(readQrCodes(noise).empty());
    EXPECT_TRUE(readQrCodes(VideoFrame{}).empty());
    VideoFrame short_{320, 240, 320 * 4, std::vector<uint8_t>(100, 0)};
    EXPECT_TRUE(readQrCodes(short_).empty()) << "fewer bytes than the size says";
    VideoFrame narrowStride{320, 240, 100, std::vector<uint8_t>(320 * 240 * 4, 0)};
    EXPECT_TRUE(readQrCodes(narrowStride).empty());
}

TEST(QrDecoder, BinaryCodesDecodeWithoutHarm) {
    fakes::TempFolder folder;
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    std::string path = folder.addFile("binary.bin", bytes);
    std::string ascii = qrencode({"-8", "-t", "ASCII", "-m", "2", "-r", path, "-o", "-"});
    auto objects = readQrCodes(frameOfCode(ascii, 4));
    ASSERT_EQ(objects.size(), 1u);
    ASSERT_TRUE(objects[0].stringValue);
    // Bytes without a declared character set read as ISO 8859-1, so each byte becomes the
    // character of the same number, NUL included: all 256 of them, in order.
    gsize length = 0;
    gchar* latin1 = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                              "ISO-8859-1", nullptr, &length, nullptr);
    ASSERT_NE(latin1, nullptr);
    EXPECT_EQ(*objects[0].stringValue, std::string(latin1, length));
    g_free(latin1);
}

// Runs the manual main queue until `done` or ten seconds of real time have passed: the
// pipeline's streaming thread posts to it.
bool runUntil(fakes::ManualQueue& main, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(GstCamera, APictureFedAsTheVideoSourceIsReadOnTheMainQueue) {
    fakes::TempFolder folder;
    const std::string text = "  http://127.0.0.1:8080/  ";
    std::string png = folder.path() + "/code.png";
    qrencode({"-s", "8", "-m", "4", "-o", png, text});
    fakes::ManualQueue main;
    GstCamera camera(main);
    auto device =
        GstCamera::sourceDevice("filesrc location=\"" + png + "\" ! pngdec ! imagefreeze");
    std::string error;
    auto input = camera.makeInput(*device, error);
    ASSERT_TRUE(input) << error;
    auto session = camera.makeSession();
    ASSERT_TRUE(session->canAddInput(*input));
    session->addInput(input);
    EXPECT_FALSE(session->canAddInput(*input)) << "one input per session";
    ASSERT_TRUE(session->canAddMetadataOutput());
    std::vector<std::string> read;
    int frames = 0;
    std::thread::id mainThread = std::this_thread::get_id();
    session->addMetadataOutput([&](std::vector<MetadataObject> objects) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        for (const auto& t : texts(objects))
            read.push_back(t);
    });
    session->setPreview([&](std::shared_ptr<const VideoFrame> frame) {
        EXPECT_GT(frame->width, 0);
        ++frames;
    });
    std::thread starter([&] { session->startRunning(); }); // never on the main thread
    starter.join();
    ASSERT_TRUE(runUntil(main, [&] { return !read.empty() && frames > 0; }));
    EXPECT_EQ(read.front(), text);
    session->stopRunning();
    size_t seen = read.size();
    int framesSeen = frames;
    main.runUntilIdle();
    EXPECT_EQ(read.size(), seen) << "nothing after stopRunning";
    EXPECT_EQ(frames, framesSeen);
    session->startRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    main.runUntilIdle();
    EXPECT_EQ(read.size(), seen) << "a stopped session stays stopped";
}

TEST(GstCamera, APictureWithoutACodeGivesFramesButNoObjects) {
    fakes::ManualQueue main;
    GstCamera camera(main);
    // Live, so frames come at the picture rate and the sink, which keeps only the newest, sees
    // several of them however busy the machine is.
    auto device = GstCamera::sourceDevice("videotestsrc is-live=true pattern=smpte");
    std::string error;
    auto input = camera.makeInput(*device, error);
    ASSERT_TRUE(input) << error;
    auto session = camera.makeSession();
    session->addInput(input);
    int objects = 0, frames = 0;
    session->addMetadataOutput([&](std::vector<MetadataObject>) { ++objects; });
    session->setPreview([&](std::shared_ptr<const VideoFrame>) { ++frames; });
    std::thread([&] { session->startRunning(); }).join();
    ASSERT_TRUE(runUntil(main, [&] { return frames >= 3; }));
    EXPECT_EQ(objects, 0);
    session->stopRunning();
}

TEST(GstCamera, ASourceThatCannotOpenIsRefusedWithItsReason) {
    fakes::ManualQueue main;
    GstCamera camera(main);
    std::string error;
    EXPECT_FALSE(camera.makeInput(*GstCamera::sourceDevice("no-such-element"), error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(
        camera.makeInput(*GstCamera::sourceDevice("v4l2src device=/dev/qm-no-camera"), error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace qm
