#pragma once
// The bundle and the file system, each on a real temporary folder, so that tests create the
// resources and files the code looks for. Environment variables are recorded, not set.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Bundle.h"
#include "TempFolder.h"

namespace qm::fakes {

class FakeBundle : public Bundle {
public:
    // The bundle is a fresh temporary folder of its own.
    std::string bundlePath() const override { return folder.path(); }
    std::optional<std::string> privateFrameworksPath() const override { return frameworksPath; }
    // Finds `directory`/`name`.`type` under the bundle folder, file or folder.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                               const std::string& directory = "") const override;
    std::optional<std::string> shortVersion() const override { return version; }

    // Resources are made here: folder.addFile("demo/index.html", ...).
    TempFolder folder;
    std::optional<std::string> frameworksPath;
    std::optional<std::string> version = "1.4";
};

class FakeFileSystem : public FileSystem {
public:
    // Documents and tmp/ in a fresh temporary folder of its own, both made here.
    FakeFileSystem();

    bool fileExists(const std::string& path) const override;
    bool createDirectory(const std::string& path) override;
    std::string documentsDirectory() const override { return home.path() + "/Documents"; }
    std::string temporaryDirectory() const override { return home.path() + "/tmp/"; }
    void setEnvironment(const std::string& name, const std::string& value) override;

    std::vector<std::string> createdDirectories;
    // When set, createDirectory fails (and records the call all the same).
    bool failCreateDirectory = false;
    std::map<std::string, std::string> environment;
    std::vector<std::string> environmentOrder;
    TempFolder home;
};

} // namespace qm::fakes
