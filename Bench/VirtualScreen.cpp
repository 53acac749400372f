#include "VirtualScreen.h"

#include <fstream>

#include "Integration/MainLoop.h"

namespace qm::bench {

VirtualScreen::VirtualScreen() {
    std::string displayFile = folder_.path() + "/display";
    server_ = std::make_unique<mainloop::ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"},
        displayFile);
    std::string number;
    mainloop::spinUntil(
        [&] {
            std::ifstream in(displayFile);
            std::getline(in, number);
            return !number.empty();
        },
        20);
    if (!number.empty())
        name_ = ":" + number;
}

} // namespace qm::bench
