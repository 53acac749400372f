#pragma once
// An Xvfb display of the benchmark's own, 1280x800, ended when the object goes.
#include <memory>
#include <string>

#include "Integration/ChildProcess.h"
#include "TempFolder.h"

namespace qm::bench {

class VirtualScreen {
public:
    VirtualScreen();
    // ":N", or empty when Xvfb did not start within 20 s.
    const std::string& name() const { return name_; }
    int pid() const { return server_->pid(); }
    // The environment of the programs the bench starts from now on: this display over X11, no
    // accessibility bus, no sound card, no session bus.
    void setEnvironment() const;

private:
    fakes::TempFolder folder_;
    std::unique_ptr<mainloop::ChildProcess> server_;
    std::string name_;
};

} // namespace qm::bench
