/*
 * Starts Xvfb, which picks a free display itself and reports its number through a file, waits for
 * that number, and then exports the display to programs started later.
 */
#include "VirtualScreen.h"

#include <cstdlib>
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
            // Opened afresh on each try, since the file may not exist yet or may still be empty;
            // an empty line means keep waiting.
            std::ifstream in(displayFile);
            std::getline(in, number);
            return !number.empty();
        },
        20);
    if (!number.empty())
        name_ = ":" + number;
}

void VirtualScreen::setEnvironment() const {
    setenv("DISPLAY", name_.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    unsetenv("WAYLAND_DISPLAY");
}

} // namespace qm::bench
