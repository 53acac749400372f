#pragma once
// The app folder as bundle: the folder of the running executable unless given, with
// resources in it, libraries in Frameworks/ and the version in Info.json.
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

    // The folder of /proc/self/exe.
    static std::string executableFolder();

private:
    std::string folder_;
};

} // namespace qm
