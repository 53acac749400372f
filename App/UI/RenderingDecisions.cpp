/*
 * Turns what is known about the machine's GL into a choice between GPU and CPU drawing, along with
 * the reason the log line prints. Nothing here reads the environment or a device: parseForced()
 * gets the user's word and decide() the gathered facts, so equal input gives equal answers. The
 * two driver and renderer tests only serve decide(), and logLine() words its result.
 */
#include "RenderingDecisions.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qm::rendering {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower() is undefined for negative values, which a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(" \t\n");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::optional<Forced> parseForced(std::string_view value) {
    std::string word = lower(trimmed(value));
    if (word.empty() || word == "auto")
        return Forced::none;
    if (word == "gpu")
        return Forced::accelerated;
    if (word == "cpu")
        return Forced::cpu;
    return std::nullopt;
}

bool isSoftwareRenderer(std::string_view glRenderer) {
    std::string name = lower(glRenderer);
    constexpr std::array<std::string_view, 5> software{"llvmpipe", "softpipe", "swrast",
                                                       "software rasterizer", "swiftshader"};
    // Matched as a substring because renderers add details: "llvmpipe (LLVM, 256 bits)" still
    // counts as software.
    return std::any_of(software.begin(), software.end(),
                       [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

bool isDisplayOnlyDriver(std::string_view driver) {
    constexpr std::array<std::string_view, 4> displayOnly{"vgem", "vkms", "udl", "evdi"};
    // Whole names only, so an empty driver, one that could not be read, is not display-only.
    return std::find(displayOnly.begin(), displayOnly.end(), driver) != displayOnly.end();
}

// The first rule that applies wins: a forced word, then no nodes, then GL's own answer, and driver
// names only where GL gave none. With vgem on renderD128 and i915 on renderD129 and no renderer,
// the first is skipped and the reason reads "renderD129 (i915)".
Choice decide(const Facts& facts, Forced forced) {
    if (forced == Forced::accelerated)
        return {Setup::accelerated, "QUILLMERE_RENDERING=gpu"};
    if (forced == Forced::cpu)
        return {Setup::cpu, "QUILLMERE_RENDERING=cpu"};
    if (facts.renderNodes.empty())
        return {Setup::cpu, "no GPU render node under /dev/dri"};
    if (facts.glRenderer) {
        if (isSoftwareRenderer(*facts.glRenderer))
            return {Setup::cpu, "GL is software (" + *facts.glRenderer + ")"};
        return {Setup::accelerated, "GL is " + *facts.glRenderer};
    }
    auto withGpu =
        std::find_if(facts.renderNodes.begin(), facts.renderNodes.end(),
                     [](const RenderNode& node) { return !isDisplayOnlyDriver(node.driver); });
    if (withGpu == facts.renderNodes.end())
        return {Setup::cpu,
                "no render node with a GPU behind it (" + facts.renderNodes.front().driver + ")"};
    return {Setup::accelerated,
            withGpu->name + (withGpu->driver.empty() ? "" : " (" + withGpu->driver + ")")};
}

std::string logLine(const Choice& choice) {
    if (choice.setup == Setup::cpu)
        return "rendering on the CPU: " + choice.reason +
               " (QUILLMERE_RENDERING=gpu draws with GL instead)";
    return "rendering with the GPU: " + choice.reason +
           " (QUILLMERE_RENDERING=cpu draws on the CPU instead)";
}

} // namespace qm::rendering
