// The connect screen's decisions, without a display: the column and the tiles' axis, what the
// status box holds, which tile is on, the found list and what a tap on it hands over.
#include "ConnectDecisions.h"

#include <gtest/gtest.h>

namespace qm::connect {
namespace {

// The cases fit a column of the view's width less 56, held between 200 and 640, with tiles stacked
// below 480. A view of 535 gives 479 and stacks, while 536 gives 480 and does not. A view of 100
// would give 44 and is raised to 200; 1024 would give 968 and is cut to 640.
TEST(ConnectDecisions, ColumnWidthAndTilesAxis) {
    struct Case {
        int view;
        int column;
        bool stacked;
    };
    const Case cases[] = {
        {320, 264, true},   {535, 479, true}, {536, 480, false},
        {100, 200, true},   {200, 200, true}, {1024, 640, false},
        {2000, 640, false}, {390, 334, true}, {1280, 640, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        EXPECT_EQ(columnWidth(c.view), c.column);
        EXPECT_EQ(tilesStacked(columnWidth(c.view)), c.stacked);
    }
}

// While finding, the mode makes no difference; once unreachable, it picks which problem is shown.
TEST(ConnectDecisions, StatusBoxByPhaseAndMode) {
    using K = Phase::Kind;
    struct Case {
        K phase;
        Mode mode;
        StatusContent content;
    };
    const Case cases[] = {
        {K::finding, Mode::direct, StatusContent::spinnerAndStatus},
        {K::finding, Mode::pc, StatusContent::spinnerAndStatus},
        {K::finding, Mode::demo, StatusContent::spinnerAndStatus},
        {K::unreachable, Mode::direct, StatusContent::directProblem},
        {K::unreachable, Mode::pc, StatusContent::pcProblem},
        {K::unreachable, Mode::demo, StatusContent::demoFailure},
        // Shown for a moment when the root screen has not yet swapped the screens.
        {K::connected, Mode::pc, StatusContent::pcProblem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.mode) + " " + std::to_string(static_cast<int>(c.phase)));
        EXPECT_EQ(statusContent(c.phase, c.mode), c.content);
    }
}

TEST(ConnectDecisions, TilesAndPcSectionFollowTheMode) {
    for (Mode model : {Mode::direct, Mode::pc, Mode::demo}) {
        SCOPED_TRACE(rawValue(model));
        EXPECT_EQ(pcSectionShown(model), model == Mode::pc);
        int on = 0;
        for (Mode tile : {Mode::direct, Mode::pc, Mode::demo})
            on += tileOn(tile, model) ? 1 : 0;
        // One tile on in total, together with the model's own tile being on, proves that the other
        // two are off.
        EXPECT_EQ(on, 1);
        EXPECT_TRUE(tileOn(model, model));
    }
}

TEST(ConnectDecisions, DirectSubtitleBySystem) {
    EXPECT_EQ(directSubtitle(System::iOS(12, 4)), "Needs iOS 13 or newer");
    EXPECT_EQ(directSubtitle(System::iOS(13, 0)), "No computer needed");
    EXPECT_EQ(directSubtitle(System::linuxSystem()), "No computer needed");
}

// Each URL must parse, since the result is dereferenced without a check. The name fills the first
// two fields alike.
Found found(const std::string& name, std::vector<std::string> urls) {
    Found f{name, name, {}};
    for (const auto& u : urls)
        f.urls.push_back(*Url::parse(u));
    return f;
}

// An empty list has no heading at all, not an empty one. An entry without URLs still gets a
// button, and each tag is the entry's index, which foundAddress() takes back after a tap.
TEST(ConnectDecisions, FoundListHeadingTitlesAndTags) {
    EXPECT_FALSE(foundList({}).heading);
    EXPECT_TRUE(foundList({}).buttons.empty());

    auto list = foundList({found("Desk PC", {"http://10.0.0.5:8080/"}), found("Booth", {}),
                           found("Caf\u00e9 \u2039x\u203a", {"http://10.0.0.6:8080/"})});
    ASSERT_TRUE(list.heading);
    EXPECT_EQ(*list.heading, "Quillmere computers on this network");
    ASSERT_EQ(list.buttons.size(), 3u);
    const char* titles[] = {"Desk PC  \u203a", "Booth  \u203a", "Caf\u00e9 \u2039x\u203a  \u203a"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.buttons[i].title, titles[i]);
        EXPECT_EQ(list.buttons[i].tag, i);
    }
}

// The list can change between drawing and tapping, so an index outside it must give nothing. In a
// list of two, 0 gives A's first URL, 1 is B without URLs, and 2 and -1 are out of range.
TEST(ConnectDecisions, FoundAddressIsTheFirstUrlOfAnEntryStillListed) {
    std::vector<Found> list{found("A", {"http://10.0.0.5:8080/", "http://10.0.0.9:8080/"}),
                            found("B", {})};
    EXPECT_EQ(foundAddress(list, 0), "http://10.0.0.5:8080/");
    EXPECT_EQ(foundAddress(list, 1), std::nullopt) << "no URLs";
    EXPECT_EQ(foundAddress(list, 2), std::nullopt) << "vanished since it was drawn";
    EXPECT_EQ(foundAddress({}, 0), std::nullopt);
    EXPECT_EQ(foundAddress(list, -1), std::nullopt);
}

} // namespace
} // namespace qm::connect
