#pragma once
// Counts the frames an X display shows, from the X server's side: every drawing into any
// window on it is reported (the DAMAGE extension on the root window, with rectangles), and
// the reports that the server stamps within 3 ms of each other are one frame, which a 60 Hz
// program's frames, 16.7 ms apart, never are. So what is counted is what reached the screen,
// whoever drew it (GL, cairo, Chromium's compositor), not what a page asked for. Its events
// are read on the default GLib main context.
#include <string>

typedef struct _XDisplay Display;

namespace qm::bench {

class FrameCounter {
public:
    explicit FrameCounter(const std::string& display);
    ~FrameCounter();
    FrameCounter(const FrameCounter&) = delete;
    FrameCounter& operator=(const FrameCounter&) = delete;

    bool ready() const { return display_ != nullptr; }
    // Counts afresh from now on.
    void reset();
    long frames() const { return frames_; }
    // Pixels drawn (rectangles as reported, overlaps counted each time).
    double pixels() const { return pixels_; }

private:
    void read();

    Display* display_ = nullptr;
    int eventBase_ = 0;
    unsigned long damage_ = 0;
    unsigned watch_ = 0;
    long frames_ = 0;
    double pixels_ = 0;
    unsigned long lastStamp_ = 0;
    bool counting_ = false;
};

} // namespace qm::bench
