// The built program as a screen reader and a keyboard user meet it: its accessible tree read
// through libatspi on the accessibility bus of the test's own session (accessibility-bus.sh),
// the keyboard through XTest, the focus rings measured on screenshots. A computer is announced
// on the loopback network (avahi-netns.sh) so that the found list shows.
#include <atspi/atspi.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "Integration/SilentPort.h"

namespace qm::endtoend {
namespace {

constexpr double patience = 60;

std::string owned(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// One object of the tree as a screen reader reads it.
struct Node {
    AtspiAccessible* object = nullptr; // held by the tree
    std::string role, name, description;
    std::set<std::string> states;
    std::vector<std::string> actions;
    std::vector<std::string> describedBy; // the names of what describes it
    int depth = 0;
};

// The program's whole tree, depth first (the reading order), read fresh.
class Tree {
public:
    explicit Tree(AtspiAccessible* app) {
        atspi_accessible_clear_cache(app);
        walk(static_cast<AtspiAccessible*>(g_object_ref(app)), 0);
    }
    ~Tree() {
        for (auto& node : nodes)
            g_object_unref(node.object);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const Node* find(const std::string& role, const std::string& name) const {
        for (const auto& node : nodes)
            if (node.role == role && node.name == name)
                return &node;
        return nullptr;
    }
    const Node* focused() const {
        for (const auto& node : nodes)
            if (node.states.count("focused"))
                return &node;
        return nullptr;
    }
    std::vector<Node> nodes;

private:
    void walk(AtspiAccessible* object, int depth) {
        Node node;
        node.object = object;
        node.depth = depth;
        node.role = owned(atspi_accessible_get_role_name(object, nullptr));
        node.name = owned(atspi_accessible_get_name(object, nullptr));
        node.description = owned(atspi_accessible_get_description(object, nullptr));
        if (AtspiStateSet* set = atspi_accessible_get_state_set(object)) {
            GArray* states = atspi_state_set_get_states(set);
            auto* type = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
            for (guint i = 0; i < states->len; ++i)
                if (GEnumValue* value = g_enum_get_value(type, g_array_index(states, int, i)))
                    node.states.insert(value->value_nick);
            g_type_class_unref(type);
            g_array_free(states, TRUE);
            g_object_unref(set);
        }
        if (AtspiAction* action = atspi_accessible_get_action_iface(object)) {
            int count = atspi_action_get_n_actions(action, nullptr);
            for (int i = 0; i < count; ++i)
                node.actions.push_back(owned(atspi_action_get_action_name(action, i, nullptr)));
            g_object_unref(action);
        }
        if (GArray* relations = atspi_accessible_get_relation_set(object, nullptr)) {
            for (guint i = 0; i < relations->len; ++i) {
                AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
                if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_DESCRIBED_BY)
                    for (int t = 0; t < atspi_relation_get_n_targets(relation); ++t)
                        if (AtspiAccessible* target = atspi_relation_get_target(relation, t)) {
                            node.describedBy.push_back(
                                owned(atspi_accessible_get_name(target, nullptr)));
                            g_object_unref(target);
                        }
                g_object_unref(relation);
            }
            g_array_free(relations, TRUE);
        }
        nodes.push_back(node);
        int children = atspi_accessible_get_child_count(object, nullptr);
        for (int i = 0; i < children; ++i)
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr))
                walk(child, depth + 1);
    }
};

// What one control must expose.
struct Expected {
    const char* role;
    std::string name;
    std::string description; // "" for any
    std::vector<const char*> states;
    std::vector<const char*> absent;
    const char* action; // nullptr for none asked
};

void expectControls(const Tree& tree, const std::vector<Expected>& table) {
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.role) + " \"" + row.name + "\"");
        const Node* node = tree.find(row.role, row.name);
        std::string sameName;
        for (const auto& other : tree.nodes)
            if (other.name == row.name)
                sameName += " " + other.role;
        ASSERT_NE(node, nullptr) << "not in the tree; by that name:" << sameName;
        if (!row.description.empty())
            EXPECT_EQ(node->description, row.description);
        for (const char* state : row.states)
            EXPECT_TRUE(node->states.count(state)) << "not " << state;
        for (const char* state : row.absent)
            EXPECT_FALSE(node->states.count(state)) << "is " << state;
        if (row.action)
            EXPECT_NE(std::find(node->actions.begin(), node->actions.end(), row.action),
                      node->actions.end())
                << "no action " << row.action;
    }
}

// Nothing a screen reader would read out as a class name, and no spinner in the tree.
void expectNoClassNames(const Tree& tree) {
    for (const auto& node : tree.nodes) {
        EXPECT_EQ(node.name.find("gtkmm__"), std::string::npos) << node.role << " " << node.name;
        EXPECT_NE(node.name, "GtkSpinner");
        EXPECT_NE(node.name, "GtkStackPage");
    }
}

// The order in which `names` come in the tree's reading order.
bool inReadingOrder(const Tree& tree, const std::vector<std::string>& names) {
    size_t next = 0;
    for (const auto& node : tree.nodes)
        if (next < names.size() && node.name == names[next])
            ++next;
    return next == names.size();
}

// Relative luminance and contrast ratio as WCAG 2 defines them.
double luminance(uint32_t rgb) {
    auto channel = [](int byte) {
        double c = byte / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) +
           0.0722 * channel(rgb & 0xff);
}
double contrast(uint32_t a, uint32_t b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A screenshot's pixels, 0xRRGGBB.
class Picture {
public:
    explicit Picture(const std::string& png)
        : image_(cairo_image_surface_create_from_png(png.c_str())) {}
    ~Picture() { cairo_surface_destroy(image_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    bool ok() const { return cairo_surface_status(image_) == CAIRO_STATUS_SUCCESS; }
    std::optional<uint32_t> at(int x, int y) const {
        if (!ok() || x < 0 || y < 0 || x >= cairo_image_surface_get_width(image_) ||
            y >= cairo_image_surface_get_height(image_))
            return std::nullopt;
        const unsigned char* row =
            cairo_image_surface_get_data(image_) + y * cairo_image_surface_get_stride(image_);
        return *reinterpret_cast<const uint32_t*>(row + x * 4) & 0xffffff;
    }

private:
    cairo_surface_t* image_;
};

// Colours by how often they come, commonest first.
std::vector<uint32_t> byCount(const std::map<uint32_t, int>& counts) {
    std::vector<std::pair<int, uint32_t>> order;
    for (auto [colour, count] : counts)
        order.push_back({-count, colour});
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> colours;
    for (auto [count, colour] : order)
        colours.push_back(colour);
    return colours;
}

// A focus ring lies within this many pixels of what a control reports as its extents (GTK
// reports the content box, inside the padding).
constexpr int ringReach = 30;

struct RingContrast {
    uint32_t ring = 0, around = 0;
    double ratio = 0;
};

// The ring is what focus changed around the control, against what was there without it: the
// commonest colour of the changed pixels on each picture.
RingContrast ringAgainstUnfocused(const Picture& focused, const Picture& unfocused,
                                  const AtspiRect& box) {
    std::map<uint32_t, int> now, before;
    for (int y = box.y - ringReach; y < box.y + box.height + ringReach; ++y)
        for (int x = box.x - ringReach; x < box.x + box.width + ringReach; ++x) {
            auto f = focused.at(x, y), u = unfocused.at(x, y);
            if (f && u && *f != *u) {
                ++now[*f];
                ++before[*u];
            }
        }
    RingContrast result;
    if (now.empty())
        return result;
    result.ring = byCount(now).front();
    result.around = byCount(before).front();
    result.ratio = contrast(result.ring, result.around);
    return result;
}

// Where there is no picture without the ring (the scanner opens with its Cancel focused): the
// commonest colour around the control is its surround, the next its ring.
RingContrast ringInItsSurround(const Picture& focused, const AtspiRect& box) {
    std::map<uint32_t, int> counts;
    for (int y = box.y - ringReach; y < box.y + box.height + ringReach; ++y)
        for (int x = box.x - ringReach; x < box.x + box.width + ringReach; ++x) {
            bool inside =
                x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
            if (auto f = focused.at(x, y); f && !inside)
                ++counts[*f];
        }
    RingContrast result;
    auto colours = byCount(counts);
    if (colours.size() < 2)
        return result;
    result.around = colours[0];
    result.ring = colours[1];
    result.ratio = contrast(result.ring, result.around);
    return result;
}

std::string hex(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", rgb);
    return text;
}

// The page under the window, from the element that has the keyboard: up through the page's
// document and the web view named by the page's title to the window and the program itself.
void expectPageUnderTheWindow(const std::vector<std::string>& ancestors,
                              const std::string& application, const std::string& title) {
    auto at = [&](const std::string& what) {
        return static_cast<size_t>(std::find(ancestors.begin(), ancestors.end(), what) -
                                   ancestors.begin());
    };
    size_t document = at("document web " + title), view = at("filler " + title),
           window = at("frame Quillmere");
    std::string chain;
    for (const auto& a : ancestors)
        chain += "\n  " + a;
    EXPECT_LT(document, ancestors.size()) << chain;
    EXPECT_LT(view, ancestors.size()) << "the web view is not above the page" << chain;
    EXPECT_LT(window, ancestors.size()) << "the window is not above the page" << chain;
    EXPECT_TRUE(document < view && view < window) << chain;
    EXPECT_EQ(application, "quillmere");
}

struct Seen {
    std::string type, source, text;
    pid_t process = 0;
};

class Accessibility : public EndToEndTest {
protected:
    void SetUp() override {
        if (runToEnd({"sh", "-c", "command -v xdotool && command -v avahi-publish-service"}) != 0)
            GTEST_SKIP() << "xdotool or avahi-utils is missing (scripts/setup.sh installs them)";
        int bus = atspi_init(); // 1: done by an earlier test
        ASSERT_TRUE(bus == 0 || bus == 1) << "no accessibility bus";
        joinSessionBus();
        listener_ = atspi_event_listener_new(
            [](AtspiEvent* event, void* data) {
                auto* self = static_cast<Accessibility*>(data);
                Seen seen{
                    event->type, owned(atspi_accessible_get_name(event->source, nullptr)), "",
                    static_cast<pid_t>(atspi_accessible_get_process_id(event->source, nullptr))};
                if (G_VALUE_HOLDS_STRING(&event->any_data))
                    seen.text = g_value_get_string(&event->any_data) ?: "";
                // What has the keyboard inside a page: the web process's own object.
                if (seen.type == "object:state-changed:focused" && event->detail1 &&
                    seen.process != self->pid()) {
                    if (self->pageFocus_)
                        g_object_unref(self->pageFocus_);
                    self->pageFocus_ = static_cast<AtspiAccessible*>(g_object_ref(event->source));
                }
                self->events.push_back(seen);
                g_boxed_free(ATSPI_TYPE_EVENT, event);
            },
            this, nullptr);
        for (const char* type : {"object:property-change:accessible-description",
                                 "object:state-changed:busy", "object:state-changed:focused"})
            atspi_event_listener_register(listener_, type, nullptr);
    }
    void TearDown() override {
        if (listener_) {
            atspi_event_listener_deregister(listener_, "object:", nullptr);
            g_object_unref(listener_);
        }
        if (app_)
            g_object_unref(app_);
        if (pageFocus_)
            g_object_unref(pageFocus_);
        EndToEndTest::TearDown();
    }

    // The program's application object on the bus, once it has shown its window.
    AtspiAccessible* app() {
        if (app_)
            return app_;
        waitUntil(
            [&] {
                AtspiAccessible* desktop = atspi_get_desktop(0);
                int count = atspi_accessible_get_child_count(desktop, nullptr);
                for (int i = 0; i < count && !app_; ++i) {
                    AtspiAccessible* child =
                        atspi_accessible_get_child_at_index(desktop, i, nullptr);
                    if (!child)
                        continue;
                    if (static_cast<pid_t>(atspi_accessible_get_process_id(child, nullptr)) ==
                            pid() &&
                        atspi_accessible_get_child_count(child, nullptr) > 0) {
                        app_ = child;
                    } else {
                        g_object_unref(child);
                    }
                }
                g_object_unref(desktop);
                return app_ != nullptr || !running();
            },
            patience);
        return app_;
    }
    // Waits until the tree holds `role` `name`.
    bool shows(const std::string& role, const std::string& name, double seconds = patience) {
        return waitUntil([&] { return Tree(app()).find(role, name) || !running(); }, seconds) &&
               Tree(app()).find(role, name);
    }
    // Keys as a user types them, then the focused control once the focus has settled there.
    std::string keys(const std::vector<std::string>& names) {
        if (!names.empty()) {
            std::vector<std::string> arguments{"key", "--delay", "100"};
            arguments.insert(arguments.end(), names.begin(), names.end());
            EXPECT_EQ(xdotool(arguments), 0);
        }
        std::string name;
        waitUntil(
            [&] {
                Tree tree(app());
                const Node* node = tree.focused();
                std::string now = node ? node->role + " " + node->name : "";
                bool same = now == name;
                name = now;
                return same && !name.empty();
            },
            5);
        return name;
    }
    AtspiRect extents(const std::string& role, const std::string& name) {
        Tree tree(app());
        const Node* node = tree.find(role, name);
        AtspiRect box{};
        if (!node)
            return box;
        if (AtspiComponent* component = atspi_accessible_get_component_iface(node->object)) {
            if (AtspiRect* rect =
                    atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, nullptr)) {
                box = *rect;
                g_free(rect);
            }
            g_object_unref(component);
        }
        return box;
    }
    // The focus ring of the control focused now, measured on screenshots (taken again for a
    // few seconds, as the frame with the ring may not be drawn yet): against `unfocused`, the
    // screen before any ring showed, or against its surround.
    void measureFocusRing(const std::string& role, const std::string& name, const std::string& shot,
                          const std::string& unfocused = "") {
        AtspiRect box = extents(role, name);
        ASSERT_GT(box.width, 0) << name;
        RingContrast ring;
        waitUntil(
            [&] {
                Picture now(screenshot(shot));
                ring = unfocused.empty() ? ringInItsSurround(now, box)
                                         : ringAgainstUnfocused(now, Picture(unfocused), box);
                return ring.ratio >= 3.0;
            },
            3);
        std::printf("focus ring of %s \"%s\": %s against %s, %.1f:1\n", role.c_str(), name.c_str(),
                    hex(ring.ring).c_str(), hex(ring.around).c_str(), ring.ratio);
        EXPECT_GE(ring.ratio, 3.0)
            << name << ": " << hex(ring.ring) << " against " << hex(ring.around);
    }
    // How often `text` was told as the description of the control that had the keyboard.
    int announced(const std::string& text) {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Seen& e) {
            return e.type == "object:property-change:accessible-description" && e.text == text;
        }));
    }
    // Whether the control that has the keyboard was told `text`: as its description since it
    // has it, or as what describes it as it took it.
    bool told(const std::string& text) {
        Tree tree(app());
        const Node* focus = tree.focused();
        return announced(text) > 0 ||
               (focus && std::find(focus->describedBy.begin(), focus->describedBy.end(), text) !=
                             focus->describedBy.end());
    }
    std::vector<Seen> events;

    // Tab into the page titled `title`: from the element that then has the keyboard, up through
    // the page's document (returned) and the web view named by the title to the window and the
    // program itself.
    AtspiAccessible* tabIntoPage(const std::string& title) {
        std::vector<std::string> ancestors;
        std::string application;
        if (pageFocus_)
            g_object_unref(pageFocus_);
        pageFocus_ = nullptr;
        EXPECT_EQ(xdotool({"key", "Tab"}), 0);
        if (!waitUntil([&] { return pageFocus_ != nullptr; }, 10))
            return nullptr;
        // The page finds its place under the window a moment after it has loaded.
        AtspiAccessible* document = nullptr;
        waitUntil(
            [&] {
                ancestors.clear();
                if (document)
                    g_object_unref(document);
                document = nullptr;
                AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(pageFocus_));
                for (int up = 0; at && up < 64; ++up) {
                    atspi_accessible_clear_cache(at);
                    std::string role = owned(atspi_accessible_get_role_name(at, nullptr));
                    ancestors.push_back(role + " " + owned(atspi_accessible_get_name(at, nullptr)));
                    if (role == "document web" && !document)
                        document = static_cast<AtspiAccessible*>(g_object_ref(at));
                    AtspiAccessible* parent = atspi_accessible_get_parent(at, nullptr);
                    g_object_unref(at);
                    at = parent;
                }
                if (at)
                    g_object_unref(at);
                return std::find(ancestors.begin(), ancestors.end(), "frame Quillmere") !=
                       ancestors.end();
            },
            10);
        if (AtspiAccessible* app = atspi_accessible_get_application(pageFocus_, nullptr)) {
            application = owned(atspi_accessible_get_name(app, nullptr));
            g_object_unref(app);
        }
        expectPageUnderTheWindow(ancestors, application, title);
        expectNoClassNames(Tree(app()));
        return document;
    }

private:
    AtspiEventListener* listener_ = nullptr;
    AtspiAccessible* app_ = nullptr;
    AtspiAccessible* pageFocus_ = nullptr;
};
const std::string pcTile = "Through the Quillmere computer. Hear the solo, recording, Link";
const std::string directTile = "Direct to the desk. No computer needed";
const std::string demoTile = "Demo. A pretend X32 to try Quillmere: no desk, no computer";
const std::string placeholder = "Address shown on the PC, e.g. 192.168.1.20:8080";
const std::string pcTitle = "Can\u2019t reach the Quillmere PC";
const std::string foundButton = "Desk PC  \u203a";

// The connect screen in pc mode as a screen reader reads it while it looks for a computer
// that never answers, with the one found; then its problem panel; then the keyboard through
// every control: where the focus goes after each action, what is announced, the focus rings.
TEST_F(Accessibility, ConnectScreenInPcModeThroughTheTreeAndTheKeyboard) {
    mainloop::SilentPort silent;
    const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port());
    mainloop::ChildProcess announcement({"avahi-publish-service", "Quillmere on Desk PC",
                                         "_quillmere._tcp", "9", "ip=127.0.0.1",
                                         "port=" + std::to_string(silent.port())});
    writeSettings("[settings]\nqmMode=pc\nqmAddress=" + silentAddress + "\n");
    start(desk);
    ASSERT_NE(app(), nullptr) << "the program is not on the accessibility bus\n" << appErrors();

    // In every phase: the tiles, the found computer, the field and buttons.
    const std::vector<Expected> common = {
        {"radio button", directTile, "", {"focusable"}, {"checked"}, "tile.activate"},
        {"radio button", pcTile, "", {"focusable", "checked"}, {}, "tile.activate"},
        {"radio button", demoTile, "", {"focusable"}, {"checked"}, "tile.activate"},
        {"label", "Quillmere computers on this network", "", {}, {}, nullptr},
        {"push button", foundButton, "", {"focusable"}, {}, "click"},
        {"text", "Or connect by hand", placeholder, {"editable", "focusable"}, {}, "activate"},
        {"push button", "Connect", "", {"focusable"}, {}, "click"},
        {"push button", "Scan the QR code on the PC", "", {"focusable"}, {}, "click"},
    };
    // The problem panel: nothing busy, its texts in reading order, Retry.
    ASSERT_TRUE(shows("push button", "Retry")) << appErrors();
    screenshot("accessibility-pc-panel-desk");
    {
        Tree tree(app());
        expectControls(tree, common);
        expectControls(tree, {{"label", pcTitle, "", {}, {}, nullptr},
                              {"push button", "Retry", "", {"focusable"}, {}, "click"}});
        expectNoClassNames(tree);
        EXPECT_TRUE(std::none_of(tree.nodes.begin(), tree.nodes.end(),
                                 [](const Node& n) { return n.states.count("busy"); }));
        EXPECT_TRUE(
            inReadingOrder(tree, {"Quillmere", directTile, pcTile, demoTile, pcTitle, "Retry",
                                  "Quillmere computers on this network", foundButton,
                                  "Or connect by hand", "Connect", "Scan the QR code on the PC"}));
    }
    // The first focus is on the first tile, which tells the failure once, as it comes.
    EXPECT_EQ(keys({}), "radio button " + directTile);
    EXPECT_TRUE(waitUntil([&] { return announced(pcTitle) > 0; }, 10));
    EXPECT_EQ(announced(pcTitle), 1) << "once, however often the screen is made again";

    // Through every control with Tab, each focus ring measured on the way against the screen
    // before any key (no ring shows until the keyboard is used).
    ASSERT_EQ(xdotool({"mousemove", "640", "799"}), 0);
    const std::string unfocused = screenshot("accessibility-no-ring-desk");
    const std::pair<const char*, std::string> order[] = {
        {"radio button", pcTile},
        {"radio button", demoTile},
        {"push button", "Retry"},
        {"push button", foundButton},
        {"text", "Or connect by hand"},
        {"push button", "Connect"},
        {"push button", "Scan the QR code on the PC"},
    };
    for (const auto& [role, name] : order) {
        SCOPED_TRACE(name);
        ASSERT_EQ(keys({"Tab"}), std::string(role) + " " + name);
        measureFocusRing(role, name, "accessibility-ring-desk", unfocused);
    }
    EXPECT_EQ(keys({"shift+Tab", "shift+Tab", "shift+Tab"}), "push button " + foundButton)
        << "Shift+Tab goes back the same way";

    // A found computer: the keyboard stays on it as the list is made again for the attempt; the
    // panel that follows is told there.
    events.clear();
    EXPECT_EQ(keys({"Return"}), "push button " + foundButton);
    // (Its attempt's "Trying 127.0.0.1…" lasts the probe's three seconds: too short to be read
    // back on a loaded machine; Connect's below is heard by the event listener.)
    EXPECT_TRUE(waitUntil([&] { return told(pcTitle); }, patience));

    // Retry: the status line has the keyboard while the search runs, then the panel's Retry,
    // described by the panel's title.
    EXPECT_EQ(keys({"shift+Tab"}), "push button Retry");
    const auto retried = std::chrono::steady_clock::now();
    EXPECT_EQ(keys({"Return"}), "panel Looking for the Quillmere computer\u2026");
    // While finding (ten seconds of it: the silent computer asked for three, four seconds'
    // wait, asked again): the status busy, no spinner, no Retry. Under a sanitizer, reading the
    // whole tree over the bus may take longer than that; a read that ends after the finding
    // could have seen Retry come back, and says nothing of what the finding showed.
    if (Tree tree(app()); tree.find("push button", "Retry") &&
                          std::chrono::steady_clock::now() - retried > std::chrono::seconds(9)) {
        std::cout << "the tree took longer to read than the finding lasted: its check is left "
                     "to a quicker build\n";
    } else {
        ASSERT_EQ(tree.find("push button", "Retry"), nullptr) << "still finding";
        expectControls(tree, common);
        expectNoClassNames(tree);
        const auto busy = std::find_if(tree.nodes.begin(), tree.nodes.end(),
                                       [](const Node& n) { return n.states.count("busy"); });
        ASSERT_NE(busy, tree.nodes.end()) << "nothing is busy while finding";
        ASSERT_NE(busy + 1, tree.nodes.end());
        EXPECT_TRUE((busy + 2)->role == "label" &&
                    (busy + 2)->name.rfind("Looking for the Quillmere computer", 0) == 0)
            << "the status inside what is busy: " << (busy + 2)->role << " " << (busy + 2)->name;
    }

    EXPECT_TRUE(
        waitUntil([&] { return told(pcTitle) && keys({}) == "push button Retry"; }, patience));
    EXPECT_EQ(keys({"Tab"}), "push button " + foundButton);

    // The typed address: Return leaves the field for Connect, where the attempt is announced.
    events.clear();
    EXPECT_EQ(keys({"Tab"}), "text Or connect by hand");
    ASSERT_EQ(xdotool({"type", "--delay", "20", silentAddress}), 0);
    EXPECT_EQ(keys({"Return"}), "push button Connect");
    EXPECT_TRUE(waitUntil([&] { return announced("Trying 127.0.0.1\u2026") > 0; }, 10));
    {
        Tree tree(app());
        EXPECT_EQ(tree.find("text", "Or connect by hand")->description, placeholder)
            << "the field keeps its own description";
    }

    // The scanner: Cancel has the keyboard and a ring that shows over any picture; Escape
    // leaves, back to the scan button.
    EXPECT_EQ(keys({"Tab", "Return"}), "push button Cancel");
    ASSERT_TRUE(shows("label", "The camera isn\u2019t available. Type the address instead."));
    EXPECT_NE(Tree(app()).find("panel", "Scan the QR code on the PC"), nullptr)
        << "the scanner's page is named as the button that opened it";
    expectNoClassNames(Tree(app()));
    waitUntil([] { return false; }, 0.5); // the slide in settles
    measureFocusRing("push button", "Cancel", "accessibility-scanner-desk");
    EXPECT_EQ(keys({"Escape"}), "push button Scan the QR code on the PC");

    // A tile's action through the bus picks its mode, as switch or voice control would.
    {
        Tree tree(app());
        const Node* demo = tree.find("radio button", demoTile);
        ASSERT_NE(demo, nullptr);
        AtspiAction* action = atspi_accessible_get_action_iface(demo->object);
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
        g_object_unref(action);
    }
    EXPECT_TRUE(
        waitUntil([&] { return readSettings().find("qmMode=demo") != std::string::npos; }, 10))
        << readSettings();

    // The demo page, from the window down to its faders and mutes.
    ASSERT_TRUE(shows("filler", "Quillmere demo")) << "the web view, named by its page";
    AtspiAccessible* document = tabIntoPage("Quillmere demo");
    ASSERT_NE(document, nullptr) << "nothing of the page took the keyboard";
    {
        Tree page(document);
        std::vector<Expected> table;
        for (const char* channel :
             {"Kick", "Snare", "Hi-hat", "Bass", "Guitar", "Keys", "Vox 1", "Vox 2"}) {
            table.push_back({"panel", channel, "", {}, {}, nullptr});
            table.push_back({"slider",
                             std::string(channel) + " fader",
                             "",
                             {"vertical", "focusable"},
                             {"horizontal"},
                             nullptr});
            table.push_back({"toggle button",
                             std::string("Mute ") + channel,
                             "",
                             {"focusable"},
                             {"pressed"},
                             nullptr});
        }
        table.push_back({"push button", "Reset the faders", "", {"focusable"}, {}, nullptr});
        expectControls(page, table);
        EXPECT_TRUE(inReadingOrder(page, {"Quillmere Demo", "Pretend desk", "Kick", "Kick fader",
                                          "Mute Kick", "Vox 2 fader", "Mute Vox 2",
                                          "Reset the faders", "Mix for real", "Monitor"}));
        EXPECT_NE(page.find("heading", "Quillmere Demo"), nullptr);
        EXPECT_NE(page.find("landmark", "Pretend desk"), nullptr);
        EXPECT_NE(page.find("landmark", "Mix for real"), nullptr);
        EXPECT_NE(page.find("heading", "Monitor"), nullptr);
    }
    g_object_unref(document);
    EXPECT_TRUE(running()) << appErrors();
    EXPECT_EQ(stop(), 0) << appErrors();
}

// The engine's own mixing page, served by its script on this private network as a desk
// computer would serve it: each strip's fader and mute by its name, the monitor's controls.
TEST_F(Accessibility, EnginePageUnderTheWindow) {
    const std::string project = std::string(QM_APP_DIR) + "/nodejs-project";
    mainloop::ChildProcess engine({"env", "PELK_NO_MDNS=1", "node", project + "/main.js",
                                   home.path(), std::string(QM_APP_DIR) + "/web", "8080"},
                                  home.path() + "/engine.out", home.path() + "/engine.err");
    ASSERT_TRUE(waitUntil(
        [] {
            return runToEnd({"curl", "-sf", "-o", "/dev/null",
                             "http://127.0.0.1:8080/manifest.webmanifest"}) == 0;
        },
        patience));
    writeSettings("[settings]\nqmMode=pc\nqmAddress=127.0.0.1:8080\n");
    start(desk);
    ASSERT_NE(app(), nullptr) << appErrors();
    ASSERT_TRUE(shows("filler", "Quillmere")) << appErrors();
    ASSERT_EQ(xdotool({"mousemove", "640", "799"}), 0);
    AtspiAccessible* document = tabIntoPage("Quillmere");
    ASSERT_NE(document, nullptr) << "nothing of the page took the keyboard";
    {
        Tree page(document);
        std::vector<Expected> table;
        for (int i = 1; i <= 8; ++i) {
            std::string channel = "Ch " + std::to_string(i);
            table.push_back({"panel", channel, "", {}, {}, nullptr});
            table.push_back({"slider",
                             channel + " fader",
                             "",
                             {"vertical", "focusable"},
                             {"horizontal"},
                             nullptr});
            table.push_back({"toggle button", "Mute " + channel, "", {"focusable"}, {}, nullptr});
        }
        table.push_back({"push button", "Listen", "", {"focusable"}, {}, nullptr});
        table.push_back({"slider", "Volume", "", {"horizontal", "focusable"}, {}, nullptr});
        for (const char* choice : {"Source", "Rate", "Bits"})
            table.push_back({"combo box", choice, "", {"focusable"}, {}, nullptr});
        expectControls(page, table);
        EXPECT_TRUE(inReadingOrder(page, {"Quillmere", "Mixer", "Ch 1 fader", "Mute Ch 1",
                                          "Mute Ch 8", "Monitor", "Listen", "Volume"}));
    }
    g_object_unref(document);
    EXPECT_EQ(stop(), 0) << appErrors();
}

} // namespace
} // namespace qm::endtoend
