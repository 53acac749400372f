#pragma once
// Finds out how GL would draw here and sets the process up to draw as RenderingDecisions
// chose. Nothing here needs a display.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RenderingDecisions.h"

namespace qm::rendering {

// The DRM render nodes under `devices` (renderD128, ...), each with its kernel driver, the
// name of the link `classes`/NAME/device/driver (empty where there is none).
std::vector<RenderNode> renderNodes(const std::string& devices = "/dev/dri",
                                    const std::string& classes = "/sys/class/drm");

// GL_RENDERER of an OpenGL ES context on Mesa's surfaceless EGL display, which is the GL that
// GTK and WebKit would get; libEGL is loaded only for it. nullopt where there is no EGL, no
// such display or no context. The display stays open (Mesa's driver stays loaded). Any thread;
// tens of milliseconds.
std::optional<std::string> glRenderer();

// What decide() needs at the start: the render nodes at once, and where there is one, GL's
// renderer asked on a thread of its own while GTK starts.
class Probe {
public:
    Probe();
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    // Waits for GL's answer where it was asked. Once.
    Facts facts();

private:
    Facts facts_;
    std::thread asking_;
};

// Makes `choice` the process's set-up. For the CPU: GTK draws with cairo (unless GSK_RENDERER
// names a renderer already) and web screens are made for it (see inUse()). Main thread, after
// gtk_init and before the first window is realised and the first web view is made, while no
// other thread of ours reads the environment.
void use(const Choice& choice);
// The set-up in use: accelerated until use() says otherwise (as in tests of the screens).
Setup inUse();

} // namespace qm::rendering
