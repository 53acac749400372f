// Arbitrary bytes as the settings file: whatever the store reads of it, one setString must
// write back with that key changed and every other key it could read unchanged, and the
// text must come back byte for byte when nothing changes.
#include <glib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CapturedLog.h"
#include "Linux/Settings/KeyFileSettings.h"
#include "Linux/Settings/KeyFileText.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

const std::string& settingsPath() {
    static const std::string path = [] {
        // On tmpfs where there is one: the atomic write's fsync would be most of the time.
        std::string pattern = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR)
                                  ? "/dev/shm/quillmere-fuzz-XXXXXX"
                                  : "/tmp/quillmere-fuzz-XXXXXX";
        char* folder = pattern.data();
        require(mkdtemp(folder) != nullptr);
        static std::string made = folder;
        std::atexit([] {
            unlink((made + "/settings.ini").c_str());
            rmdir(made.c_str());
        });
        return made + "/settings.ini";
    }();
    return path;
}

std::string readBack(const std::string& path) {
    char* contents = nullptr;
    gsize length = 0;
    require(g_file_get_contents(path.c_str(), &contents, &length, nullptr));
    std::string text(contents, length);
    g_free(contents);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the key that changes; the rest is the file.
    static const char* keys[] = {"qmMode", "qmAddress", "qmLandscape", "x"};
    std::string key = keys[data[0] % 4];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    require(qm::KeyFileText(text).text() == text);
    auto before = qm::KeyFileText(text).values("settings");

    const std::string& path = settingsPath();
    require(
        g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
    qm::fakes::CapturedLog log;
    {
        qm::KeyFileSettings settings(log, path);
        for (const char* known : keys) {
            auto read = settings.stringForKey(known);
            auto listed = before.find(known);
            require(read ==
                    (listed == before.end() ? std::nullopt : std::optional(listed->second)));
        }
        settings.setString(key, "changed \n\\ value");
        require(settings.stringForKey(key) == "changed \n\\ value");
    }
    require(log.lines().size() <= 1);

    auto after = qm::KeyFileText(readBack(path)).values("settings");
    require(after[key] == "changed \n\\ value");
    after.erase(key);
    before.erase(key);
    require(after == before);
    return 0;
}
