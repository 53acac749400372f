#pragma once
// The program's own folder of resources (the "bundle") and the user's folders.
#include <optional>
#include <string>

#include "Url.h"

namespace qm {

class Bundle {
public:
    virtual ~Bundle() = default;
    virtual std::string bundlePath() const = 0;
    // The folder that holds the bundled libraries, when the platform names one.
    virtual std::optional<std::string> privateFrameworksPath() const = 0;
    // Path of resource `name` (with extension `type` when not empty) in `directory`
    // (the resource root when empty), or nothing when it is not there.
    virtual std::optional<std::string> pathForResource(const std::string& name,
                                                       const std::string& type,
                                                       const std::string& directory = "") const = 0;
    std::optional<Url> urlForResource(const std::string& name, const std::string& type,
                                      const std::string& directory = "") const {
        auto path = pathForResource(name, type, directory);
        if (!path)
            return std::nullopt;
        return Url::fileUrl(*path);
    }
    // The short version string of the program, when the bundle carries one.
    virtual std::optional<std::string> shortVersion() const = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual bool fileExists(const std::string& path) const = 0;
    // Creates the folder and any missing parents; false on failure.
    virtual bool createDirectory(const std::string& path) = 0;
    // The user's documents folder, without a trailing "/".
    virtual std::string documentsDirectory() const = 0;
    // The program's temporary folder, ending in "/".
    virtual std::string temporaryDirectory() const = 0;
    // Sets a variable of the process environment, overwriting it.
    virtual void setEnvironment(const std::string& name, const std::string& value) = 0;
};

} // namespace qm
