// screen-text [--wait TEXT] APPLICATION: prints what a screen reader finds shown in the running
// program named APPLICATION (its accessible tree on the session's accessibility bus), one line
// per showing object in tree order: "ROLE<tab>NAME<tab>X Y WIDTH HEIGHT", the bounds in its
// window's coordinates, then for an entry a tab and its text. With --wait it first waits (60 s
// at most: a loaded machine may take that long to start the program and show it) until some
// object's name is TEXT, and exits 1 if none ever is (printing what it found last).
#include <atspi/atspi.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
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

// False when a call failed on the way (the program busy past the call's time-out, or an object
// gone while it was read): the tree read is then not all there is.
bool walk(AtspiAccessible* object, std::vector<Line>& lines) {
    GError* error = nullptr;
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    // GTK 4.8 marks only its windows showing; what is visible in a shown window is shown.
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
    if (states)
        g_object_unref(states);
    if (!showing)
        return true;
    Line line;
    line.role = oneLine(taken(atspi_accessible_get_role_name(object, &error)));
    if (!error)
        line.name = oneLine(taken(atspi_accessible_get_name(object, &error)));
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
    gint count = error ? 0 : atspi_accessible_get_child_count(object, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    lines.push_back(std::move(line));
    bool whole = true;
    for (gint i = 0; i < count && whole; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
        if (error) {
            g_error_free(error);
            return false;
        }
        if (child) {
            whole = walk(child, lines);
            g_object_unref(child);
        }
    }
    return whole;
}

// What the program shows, or nothing when it could not be read whole (or is not there yet).
std::optional<std::vector<Line>> shownIn(const char* application) {
    std::vector<Line> lines;
    bool found = false;
    bool whole = true;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count && whole; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        if (taken(atspi_accessible_get_name(app, nullptr)) == application) {
            found = true;
            gint windows = atspi_accessible_get_child_count(app, nullptr);
            for (gint w = 0; w < windows && whole; ++w)
                if (AtspiAccessible* window =
                        atspi_accessible_get_child_at_index(app, w, nullptr)) {
                    whole = walk(window, lines);
                    g_object_unref(window);
                }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!found || !whole)
        return std::nullopt;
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
    // A program under load (a sanitizer build, a busy machine) answers slowly: each call may
    // take its time, and a tree not read whole is read again.
    atspi_set_timeout(10 * 1000, 30 * 1000);
    const gint64 until = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    std::optional<std::vector<Line>> read = shownIn(application);
    while ((!read || (wait && !names(*read, argv[2]))) && g_get_monotonic_time() < until) {
        usleep(200 * 1000);
        read = shownIn(application);
    }
    if (!read) {
        std::fprintf(stderr, "screen-text: the accessible tree could not be read whole\n");
        atspi_exit();
        return 1;
    }
    const std::vector<Line>& lines = *read;
    for (const auto& line : lines) {
        std::printf("%s\t%s\t%s", line.role.c_str(), line.name.c_str(), line.bounds.c_str());
        if (!line.text.empty())
            std::printf("\t%s", line.text.c_str());
        std::printf("\n");
    }
    // Out before the leak check at exit, which may end a sanitizer build before stdio flushes.
    std::fflush(stdout);
    atspi_exit();
    return !wait || names(lines, argv[2]) ? 0 : 1;
}
