// How the program draws, row by row: what GL says it renders with and which render nodes
// there are, in; the set-up, out. Then the forcing word, and how the probe reads the render
// nodes and GL's renderer on this machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "RenderingDecisions.h"
#include "RenderingSetup.h"
#include "TempFolder.h"

namespace qm::rendering {
namespace {

// One row of the table. An empty glRenderer means GL gave no answer, which is not the same as GL
// naming a software renderer. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct DecisionCase {
    const char* name;
    std::vector<RenderNode> nodes;
    std::optional<std::string> glRenderer;
    Forced forced;
    Setup expected;
};

class RenderingTable : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(RenderingTable, DecidesAsTheTableSays) {
    const DecisionCase& c = GetParam();
    Choice choice = decide({c.nodes, c.glRenderer}, c.forced);
    EXPECT_EQ(choice.setup, c.expected);
    // Only asks that some reason is given; the wording is checked through logLine further down.
    EXPECT_FALSE(choice.reason.empty());
}

// The nodes differ in the driver, which is what the decision looks at when GL is silent. An empty
// driver means none could be read, and such a node still counts as a GPU; vgem does not.
const RenderNode intel{"renderD128", "i915"};
const RenderNode amd{"renderD129", "amdgpu"};
const RenderNode virtualGem{"renderD128", "vgem"};
const RenderNode unknownDriver{"renderD128", ""};
// Used both as a table row and in the log line test, where it must be quoted whole, with its own
// brackets.
const std::string llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
constexpr Setup gpu = Setup::accelerated;
constexpr Setup cpu = Setup::cpu;

// The rows fix an order of precedence. A forced choice wins over everything, then having no render
// node means the CPU, then GL's renderer string decides if there is one, and last the drivers.
// Among drivers one real GPU is enough: vgem beside amdgpu gives gpu. The RadeonGl string mentions
// LLVM just as llvmpipe's does, yet is hardware, so a search for "LLVM" would not do as the
// software test.
INSTANTIATE_TEST_SUITE_P(
    Rows, RenderingTable,
    ::testing::Values(
        // No render node: Mesa's GL can only be software, and is not asked.
        DecisionCase{"NoRenderNode", {}, std::nullopt, Forced::none, cpu},
        DecisionCase{
            "NoRenderNodeWhateverGlSays", {}, "Mesa Intel(R) UHD Graphics 620", Forced::none, cpu},
        DecisionCase{"NoRenderNodeForcedGpu", {}, std::nullopt, Forced::accelerated, gpu},
        // A render node, and GL's own word on it.
        DecisionCase{"GpuAndHardwareGl",
                     {intel},
                     "Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
                     Forced::none,
                     gpu},
        DecisionCase{"RadeonGl",
                     {amd},
                     "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)",
                     Forced::none,
                     gpu},
        DecisionCase{"VirtualMachineWithHostGl",
                     {unknownDriver},
                     "virgl (Intel(R) UHD Graphics)",
                     Forced::none,
                     gpu},
        DecisionCase{"RenderNodeButLlvmpipe", {intel}, llvmpipe, Forced::none, cpu},
        DecisionCase{"Softpipe", {amd}, "softpipe", Forced::none, cpu},
        DecisionCase{"ClassicSwrast", {intel}, "Software Rasterizer", Forced::none, cpu},
        DecisionCase{"SwiftShader", {intel}, "Google SwiftShader", Forced::none, cpu},
        DecisionCase{"LlvmpipeForcedGpu", {intel}, llvmpipe, Forced::accelerated, gpu},
        DecisionCase{"HardwareGlForcedCpu", {intel}, "Mesa Intel(R) Xe Graphics", Forced::cpu, cpu},
        // GL not answered: the render nodes' drivers decide.
        DecisionCase{"GpuDriverGlUnknown", {intel}, std::nullopt, Forced::none, gpu},
        DecisionCase{"UnknownDriverGlUnknown", {unknownDriver}, std::nullopt, Forced::none, gpu},
        DecisionCase{"OnlyVirtualGem", {virtualGem}, std::nullopt, Forced::none, cpu},
        DecisionCase{"VirtualGemBesideAGpu", {virtualGem, amd}, std::nullopt, Forced::none, gpu},
        DecisionCase{"OnlyUsbDisplays",
                     {{"renderD128", "udl"}, {"renderD129", "evdi"}},
                     std::nullopt,
                     Forced::none,
                     cpu},
        DecisionCase{"NoGpuForcedCpuAnyway", {}, std::nullopt, Forced::cpu, cpu}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderingDecisions, TheLogLineSaysWhatWasChosenWhyAndHowToForceTheOther) {
    // A line is made of the chosen set-up, the reason, and the setting that forces the opposite
    // choice. The hint therefore says gpu here and cpu when the GPU was chosen.
    EXPECT_EQ(logLine(decide({}, Forced::none)),
              "rendering on the CPU: no GPU render node under /dev/dri "
              "(QUILLMERE_RENDERING=gpu draws with GL instead)");
    EXPECT_EQ(logLine(decide({{intel}, llvmpipe}, Forced::none)),
              "rendering on the CPU: GL is software (" + llvmpipe +
                  ") (QUILLMERE_RENDERING=gpu draws with GL instead)");
    // With no answer from GL, the reason names the node and its driver in place of a renderer.
    EXPECT_EQ(logLine(decide({{intel}, std::nullopt}, Forced::none)),
              "rendering with the GPU: renderD128 (i915) "
              "(QUILLMERE_RENDERING=cpu draws on the CPU instead)");
    // There are no nodes here, so the GPU is chosen only because it was forced, and the reason is
    // the setting itself.
    EXPECT_EQ(logLine(decide({}, Forced::accelerated)),
              "rendering with the GPU: QUILLMERE_RENDERING=gpu "
              "(QUILLMERE_RENDERING=cpu draws on the CPU instead)");
}

// Two kinds of "nothing" are kept apart: Forced::none for an empty word or auto, and nullopt for a
// word that is not known, so that a caller can tell a typing error from no wish.
TEST(RenderingDecisions, TheForcingWordIsGpuCpuOrAutoInAnyCase) {
    EXPECT_EQ(parseForced(""), Forced::none);
    EXPECT_EQ(parseForced("auto"), Forced::none);
    EXPECT_EQ(parseForced("GPU"), Forced::accelerated);
    // Blanks and line ends around the word are dropped, but the word must match whole: "cpu2" is
    // not taken for cpu.
    EXPECT_EQ(parseForced(" cpu\n"), Forced::cpu);
    EXPECT_EQ(parseForced("gl"), std::nullopt);
    EXPECT_EQ(parseForced("cpu2"), std::nullopt);
}

TEST(RenderingProbe, ReadsRenderNodesAndTheirDriversOnly) {
    namespace fs = std::filesystem;
    fakes::TempFolder root;
    root.addFile("dev/card0");
    root.addFile("dev/renderD129");
    root.addFile("dev/renderD128");
    root.addFolder("bus/drivers/amdgpu");
    root.addFolder("sys/renderD128/device");
    // The driver's name is the last part of the link's target, here amdgpu. The device folder has
    // to exist before the link can be made in it.
    fs::create_directory_symlink(root.path() + "/bus/drivers/amdgpu",
                                 root.path() + "/sys/renderD128/device/driver");
    // renderD129 has no driver link (a driver that went away, or a sysfs of its own).
    auto nodes = renderNodes(root.path() + "/dev", root.path() + "/sys");
    // An ASSERT, since the lines below index both nodes and must not run on a shorter list.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].name, "renderD128");
    EXPECT_EQ(nodes[0].driver, "amdgpu");
    EXPECT_EQ(nodes[1].name, "renderD129");
    EXPECT_EQ(nodes[1].driver, "");
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(renderNodes(root.path() + "/none", root.path() + "/sys").empty());
}

// This machine has no GPU: Mesa's surfaceless display is its software rasteriser.
TEST(RenderingProbe, GlOnThisMachineIsSoftware) {
    // Called without paths, renderNodes looks at the real machine. The skip leaves the test at
    // once, so GL is not asked where a GPU might answer.
    if (!renderNodes().empty())
        GTEST_SKIP() << "this machine has a render node; its GL may be a GPU's";
    auto renderer = glRenderer();
    // Must come before the renderer is dereferenced, as an empty optional holds no string to read.
    ASSERT_TRUE(renderer.has_value()) << "no EGL context could be made";
    EXPECT_TRUE(isSoftwareRenderer(*renderer)) << *renderer;
}

} // namespace
} // namespace qm::rendering
