/*
 * Gathers the facts for the rendering choice and applies it to the process. Probe lists the render
 * nodes at once and, if there are some, asks EGL for the renderer on its own thread; facts() joins
 * that thread before handing the result over. use() then records the decided set-up for inUse()
 * and, for the CPU, sets GTK's renderer variable.
 */
#include "RenderingSetup.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qm::rendering {
namespace {

// A plain variable without a lock, so use() has to come before another thread may call inUse().
Setup chosen = Setup::accelerated;

// GL_RENDERER, without GL's headers.
constexpr unsigned glRendererName = 0x1F01;

} // namespace

std::vector<RenderNode> renderNodes(const std::string& devices, const std::string& classes) {
    namespace fs = std::filesystem;
    std::vector<RenderNode> nodes;
    std::error_code error;
    // With an error code passed, a directory that cannot be opened gives an empty range instead of
    // an exception, hence an empty list.
    for (const auto& entry : fs::directory_iterator(devices, error)) {
        std::string name = entry.path().filename().string();
        // rfind() from position 0 is a prefix test: "renderD128" stays, "card0" is skipped.
        if (name.rfind("renderD", 0) != 0)
            continue;
        std::error_code linkError;
        fs::path driver =
            fs::read_symlink(fs::path(classes) / name / "device" / "driver", linkError);
        // Only the link target's last part is kept: ".../drivers/i915" becomes "i915".
        nodes.push_back({name, linkError ? std::string() : driver.filename().string()});
    }
    // Directory order is unspecified; sorting makes decide() settle on the same node every run.
    std::sort(nodes.begin(), nodes.end(),
              [](const RenderNode& a, const RenderNode& b) { return a.name < b.name; });
    return nodes;
}

std::optional<std::string> glRenderer() {
    // Kept loaded once loaded: GTK and WebKit load the same library, and Mesa's drivers are
    // not made to be unloaded.
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl)
        return std::nullopt;
    auto address = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl, "eglGetProcAddress"));
    if (!address)
        return std::nullopt;
    auto platformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(address("eglGetPlatformDisplayEXT"));
    auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(address("eglInitialize"));
    auto bindApi = reinterpret_cast<PFNEGLBINDAPIPROC>(address("eglBindAPI"));
    auto createContext = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(address("eglCreateContext"));
    auto destroyContext = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(address("eglDestroyContext"));
    auto makeCurrent = reinterpret_cast<PFNEGLMAKECURRENTPROC>(address("eglMakeCurrent"));
    using GetString = const unsigned char* (*)(unsigned);
    auto getString = reinterpret_cast<GetString>(address("glGetString"));
    // Every entry point is checked before the first call, so an EGL lacking one of them gives no
    // answer rather than a call through null.
    if (!platformDisplay || !initialize || !bindApi || !createContext || !destroyContext ||
        !makeCurrent || !getString)
        return std::nullopt;

    EGLDisplay display =
        platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !initialize(display, nullptr, nullptr))
        return std::nullopt;
    std::optional<std::string> renderer;
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // The context has neither a config nor, below, a surface, since nothing is drawn; a driver
    // that refuses this yields no renderer.
    EGLContext context = bindApi(EGL_OPENGL_ES_API)
                             ? createContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes)
                             : EGL_NO_CONTEXT;
    if (context != EGL_NO_CONTEXT) {
        if (makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            if (const unsigned char* name = getString(glRendererName))
                renderer = std::string(reinterpret_cast<const char*>(name));
            // Released first, because EGL puts off destroying a context while it is current.
            makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        destroyContext(display, context);
    }
    // The display stays initialised: terminating it unloads Mesa's driver, which leaves an
    // allocation of its own behind, and GTK or WebKit load that driver again right after.
    return renderer;
}

// The node list is complete before the thread starts, and the thread writes only glRenderer. It
// holds this, so the Probe must stay in place until joined.
Probe::Probe() {
    facts_.renderNodes = renderNodes();
    if (!facts_.renderNodes.empty())
        asking_ = std::thread([this] { facts_.glRenderer = glRenderer(); });
}

Probe::~Probe() {
    // Needed when facts() was never called, as when start-up ends early: destroying a joinable
    // std::thread terminates the program.
    if (asking_.joinable())
        asking_.join();
}

Facts Probe::facts() {
    // The join also makes the thread's write visible here; until it returns, facts_ must not be
    // read.
    if (asking_.joinable())
        asking_.join();
    return facts_;
}

void use(const Choice& choice) {
    chosen = choice.setup;
    if (choice.setup == Setup::cpu)
        setenv("GSK_RENDERER", "cairo", 0);
}

Setup inUse() {
    return chosen;
}

} // namespace qm::rendering
