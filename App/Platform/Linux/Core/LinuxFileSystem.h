#pragma once
// The user's folders and the process environment.
#include <mutex>
#include <string>

#include "Bundle.h"

namespace qm {

class LinuxFileSystem : public FileSystem {
public:
    bool fileExists(const std::string& path) const override;
    bool createDirectory(const std::string& path) override;
    std::string documentsDirectory() const override;
    // <tmp>/quillmere-<uid>/, made 0700 on first use. Thread-safe.
    std::string temporaryDirectory() const override;
    void setEnvironment(const std::string& name, const std::string& value) override;

    // <base>/quillmere-<uid>/ when that folder is ours alone (made now if missing), else a
    // fresh private folder beside it.
    static std::string privateTemporaryFolder(const std::string& base);

private:
    mutable std::once_flag tempOnce_;
    mutable std::string temp_;
};

} // namespace qm
