/*
 * Looks up resources and files in real temporary folders, and records directory and environment
 * calls for the test.
 */
#include "FakeBundle.h"

#include <filesystem>

namespace qm::fakes {

namespace fs = std::filesystem;

std::optional<std::string> FakeBundle::pathForResource(const std::string& name,
                                                       const std::string& type,
                                                       const std::string& directory) const {
    fs::path full = fs::path(folder.path());
    if (!directory.empty())
        full /= directory;
    // "index" with type "html" and "index.html" with an empty type both give index.html.
    full /= type.empty() ? name : name + "." + type;
    std::error_code error;
    if (!fs::exists(full, error))
        return std::nullopt;
    return full.string();
}

FakeFileSystem::FakeFileSystem() {
    fs::create_directories(documentsDirectory());
    fs::create_directories(temporaryDirectory());
}

bool FakeFileSystem::fileExists(const std::string& path) const {
    std::error_code error;
    return fs::exists(path, error);
}

bool FakeFileSystem::createDirectory(const std::string& path) {
    createdDirectories.push_back(path);
    if (failCreateDirectory)
        return false;
    std::error_code error;
    // The error code decides the result because create_directories returns false for a folder that
    // already exists, which counts as success here.
    fs::create_directories(path, error);
    return !error;
}

void FakeFileSystem::setEnvironment(const std::string& name, const std::string& value) {
    environment[name] = value;
    // The map keeps the last value of a name, this list every call, repeats included.
    environmentOrder.push_back(name);
}

} // namespace qm::fakes
