#pragma once
// The app folder as bundle: the folder of the running executable unless given, with
// libraries in Frameworks/ and the version in Info.json. Resources are in the app folder too,
// unless Info.json names a folder of their own ("QMResourceFolder", relative to the app folder
// or absolute): an installed program keeps its architecture-independent files apart.
#include <optional>
#include <string>

#include "Bundle.h"

namespace qm {

class LinuxBundle : public Bundle {
public:
    explicit LinuxBundle(std::optional<std::string> appFolder = std::nullopt);

    std::string bundlePath() const override { return folder_; }
    std::optional<std::string> privateFrameworksPath() const override;
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                               const std::string& directory = "") const override;
    std::optional<std::string> shortVersion() const override;
    // The folder the resources are looked up in, read from Info.json as the bundle was made.
    const std::string& resourcePath() const { return resources_; }

private:
    std::string folder_;
    std::string resources_;
};

} // namespace qm
