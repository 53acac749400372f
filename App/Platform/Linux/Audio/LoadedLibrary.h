#pragma once
// A shared library opened at first use and never closed (its threads and exit handlers may
// outlive any one user of it), and the calls looked up in it.
#include <dlfcn.h>

#include <string>

namespace qm {

class LoadedLibrary {
public:
    // `file` as dlopen takes it; `name` names the library in missing().
    LoadedLibrary(const char* file, const char* name)
        : handle_(dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) {
            const char* why = dlerror();
            missing_ = std::string(name) + " could not be loaded: " + (why ? why : "unknown");
        }
    }

    // Why the library is not there; empty when it is.
    const std::string& missing() const { return missing_; }

    template <typename Call> bool find(const char* symbol, Call& call) const {
        call = handle_ ? reinterpret_cast<Call>(dlsym(handle_, symbol)) : nullptr;
        return call != nullptr;
    }

private:
    void* handle_;
    std::string missing_;
};

} // namespace qm
