#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes.
#include <string>

namespace qm::fakes {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Absolute, without a trailing "/".
    const std::string& path() const { return path_; }
    // Writes `contents` to `relative` (parents made as needed); returns the full path.
    std::string addFile(const std::string& relative, const std::string& contents = "") const;
    std::string addFolder(const std::string& relative) const;
    void remove(const std::string& relative) const;
    // The bytes of `relative` ("" when it cannot be read).
    std::string read(const std::string& relative) const;
    // The bytes of any file ("" when it cannot be read).
    static std::string readPath(const std::string& path);

private:
    std::string path_;
};

} // namespace qm::fakes
