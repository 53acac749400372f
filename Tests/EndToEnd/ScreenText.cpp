// screen-text [--wait TEXT] APPLICATION: prints what a screen reader finds shown in the running
// program named APPLICATION (its accessible tree on the session's accessibility bus), one line
// per showing object in tree order: "ROLE<tab>NAME<tab>X Y WIDTH HEIGHT", the bounds in its
// window's coordinates, then for an entry a tab and its text. With --wait it first waits (30 s
// at most) until some object's name is TEXT, and exits 1 if none ever is (printing what it found
// last).
#include <atspi/atspi.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Line {
    std::string role;
    std::string name;
    std::string bounds;
    std::string text;
};

std::string taken(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// Names and roles stand on one line each: line breaks inside them are shown as spaces.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    return text;
}

void walk(AtspiAccessible* object, std::vector<Line>& lines) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    // GTK 4.8 marks only its windows showing; what is visible in a shown window is shown.
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
    if (states)
        g_object_unref(states);
    if (!showing)
        return;
    Line line{oneLine(taken(atspi_accessible_get_role_name(object, nullptr))),
              oneLine(taken(atspi_accessible_get_name(object, nullptr))),
              "",
              {}};
    if (AtspiComponent* component = atspi_accessible_get_component_iface(object)) {
        if (AtspiRect* rect =
                atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, nullptr)) {
            line.bounds = std::to_string(rect->x) + " " + std::to_string(rect->y) + " " +
                          std::to_string(rect->width) + " " + std::to_string(rect->height);
            g_free(rect);
        }
        g_object_unref(component);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
        gint length = atspi_text_get_character_count(text, nullptr);
        if (line.role == "text" && length > 0)
            line.text = oneLine(taken(atspi_text_get_text(text, 0, length, nullptr)));
        g_object_unref(text);
    }
    lines.push_back(std::move(line));
    gint count = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < count; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr)) {
            walk(child, lines);
            g_object_unref(child);
        }
    }
}

std::vector<Line> shownIn(const char* application) {
    std::vector<Line> lines;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        if (taken(atspi_accessible_get_name(app, nullptr)) == application) {
            gint windows = atspi_accessible_get_child_count(app, nullptr);
            for (gint w = 0; w < windows; ++w)
                if (AtspiAccessible* window =
                        atspi_accessible_get_child_at_index(app, w, nullptr)) {
                    walk(window, lines);
                    g_object_unref(window);
                }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return lines;
}

bool names(const std::vector<Line>& lines, const char* text) {
    for (const auto& line : lines)
        if (line.name == text)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const bool wait = argc == 4 && std::strcmp(argv[1], "--wait") == 0;
    if (argc != 2 && !wait) {
        std::fprintf(stderr, "usage: screen-text [--wait TEXT] APPLICATION\n");
        return 2;
    }
    if (atspi_init() < 0) {
        std::fprintf(stderr, "screen-text: no accessibility bus\n");
        return 1;
    }
    const char* application = argv[argc - 1];
    std::vector<Line> lines = shownIn(application);
    for (int tries = 0; wait && !names(lines, argv[2]) && tries < 150; ++tries) {
        usleep(200 * 1000);
        lines = shownIn(application);
    }
    for (const auto& line : lines) {
        std::printf("%s\t%s\t%s", line.role.c_str(), line.name.c_str(), line.bounds.c_str());
        if (!line.text.empty())
            std::printf("\t%s", line.text.c_str());
        std::printf("\n");
    }
    atspi_exit();
    return !wait || names(lines, argv[2]) ? 0 : 1;
}
