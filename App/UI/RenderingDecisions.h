#pragma once
// Which way the program draws, without a toolkit. Where GL is accelerated, GTK and WebKit
// draw as they choose (WebKit composites the page with GL, GTK draws the window with GL).
// Where GL is only a software rasteriser (Mesa's llvmpipe or softpipe) or there is no GPU
// render node at all, that costs two to four cores on a page of moving meters; drawing on the
// CPU from the start costs a third of it at the same frame rate: WebKit paints the page without
// compositing, GTK draws with cairo, and the web screen hands GTK only the parts of the page
// that changed from one frame to the next.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::rendering {

enum class Setup { accelerated, cpu };

// Where the set-up was forced: QUILLMERE_RENDERING=gpu or cpu (auto, or unset, decides).
enum class Forced { none, accelerated, cpu };
// nullopt for a word that is none of "gpu", "cpu", "auto" (an empty value is "auto").
std::optional<Forced> parseForced(std::string_view value);

// One DRM render node, /dev/dri/renderD128 and the kernel driver behind it ("i915", "amdgpu").
struct RenderNode {
    std::string name;
    std::string driver;
};

struct Facts {
    std::vector<RenderNode> renderNodes;
    // GL_RENDERER of a context on the default EGL display, where it was asked (it is asked only
    // where there is a render node: without one, Mesa's GL is software whatever it says).
    std::optional<std::string> glRenderer;
};

struct Choice {
    Setup setup = Setup::accelerated;
    // Why, as the end of the program's log line says it.
    std::string reason;
};

Choice decide(const Facts& facts, Forced forced);

// GL_RENDERER strings of the software rasterisers: llvmpipe, softpipe, swrast, SwiftShader.
bool isSoftwareRenderer(std::string_view glRenderer);
// Kernel drivers whose render nodes have no 3D engine behind them (virtual GEM, virtual KMS,
// USB display adapters): GL on them is software.
bool isDisplayOnlyDriver(std::string_view driver);

// The program's one log line about it, e.g. "rendering on the CPU: no GPU render node under
// /dev/dri (QUILLMERE_RENDERING=gpu uses the GPU's set-up)".
std::string logLine(const Choice& choice);

} // namespace qm::rendering
