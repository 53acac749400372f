/*
 * Links a WebKit page's accessibility tree to GTK's by exporting a small bridge object on a
 * private connection to the accessibility bus. Startup is a chain of asynchronous steps, start(),
 * onSession, onAddress and onConnected; from then on each finished load calls find(), which runs
 * lookUp on a serial queue and brings the result back to placed() on the main thread. The place
 * found there is what the bridge's D-Bus handlers answer from. Asynchronous callbacks hold State
 * weakly, while the signal and D-Bus handlers use a plain pointer and must be disconnected before
 * State goes.
 */
#include "PageAccessibility.h"

#include <atspi/atspi-constants.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "Queue.h"

namespace qm {
namespace {

constexpr const char* applicationPath = "/org/a11y/atspi/accessible/root";
constexpr const char* nullPath = "/org/a11y/atspi/null";
constexpr const char* pagesPath = "/org/a11y/webkit/accessible";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
// GTK's tree of one window is a few dozen objects; a walk never goes further than this.
constexpr int mostObjectsWalked = 4000;
// How often, and how far apart, a page not yet found is looked for again after a load.
constexpr int mostTries = 20;
constexpr double retryDelay = 0.5;

// GDBus checks calls and replies against this description, so a method, property or signature
// changed here must change in onMethod or onProperty too.
constexpr const char* bridgeXml = R"xml(<node>
  <interface name="org.a11y.atspi.Accessible">
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="Parent" type="(so)" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
    <property name="Locale" type="s" access="read"/>
    <property name="AccessibleId" type="s" access="read"/>
    <method name="GetChildAtIndex"><arg direction="in" type="i"/><arg direction="out" type="(so)"/></method>
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetIndexInParent"><arg direction="out" type="i"/></method>
    <method name="GetRelationSet"><arg direction="out" type="a(ua(so))"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetRoleName"><arg direction="out" type="s"/></method>
    <method name="GetLocalizedRoleName"><arg direction="out" type="s"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
    <method name="GetApplication"><arg direction="out" type="(so)"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
  </interface>
</node>)xml";

// The lookup queue's connection, and what ends its calls at once when the screen goes.
struct Bus {
    // Neither pointer is owned by the struct: find() takes a reference to both and its queued
    // block releases them.
    GDBusConnection* connection;
    GCancellable* cancellable;
};

// A blocking call on the lookup queue; null when it fails.
GVariant* call(const Bus& bus, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* arguments, const char* reply) {
    // Each call may block for up to 2000 milliseconds. A reply of another type than `reply` counts
    // as a failure too, so callers can unpack it without checking; they release it themselves.
    return g_dbus_connection_call_sync(
        bus.connection, name.c_str(), path.c_str(), interface, method, arguments,
        G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, bus.cancellable, nullptr);
}

// Empty both for an object without a name and for a failed call; lookUp therefore compares it with
// a title known not to be empty.
std::string nameOf(const Bus& bus, const std::string& name, const std::string& path) {
    GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", accessibleInterface, "Name"), "(v)");
    std::string result;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            result = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    return result;
}

// Pairs of connection name and object path, since a child may live on another connection. A failed
// call gives an empty list, the same as an object without children.
std::vector<std::pair<std::string, std::string>> childrenOf(const Bus& bus, const std::string& name,
                                                            const std::string& path) {
    std::vector<std::pair<std::string, std::string>> children;
    if (GVariant* reply =
            call(bus, name, path, accessibleInterface, "GetChildren", nullptr, "(a(so))")) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(so))", &iter);
        const char *child = nullptr, *childPath = nullptr;
        // The & formats lend strings that belong to the reply; they are copied before it is
        // released.
        while (g_variant_iter_next(iter, "(&s&o)", &child, &childPath))
            children.emplace_back(child, childPath);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    return children;
}

bool showing(const Bus& bus, const std::string& name, const std::string& path) {
    bool result = false;
    if (GVariant* reply = call(bus, name, path, accessibleInterface, "GetState", nullptr, "(au)")) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(au)", &iter);
        // States come as 32-bit words, the low one first; the showing state lies in the first, so
        // the rest is not read. An empty array counts as not showing.
        guint32 low = 0;
        if (g_variant_iter_next(iter, "u", &low))
            result = low & (1u << ATSPI_STATE_SHOWING);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    return result;
}

// Reads the parent from /proc, and gives 0 when the process is gone or the line cannot be read,
// which ends the walk in descendantOf.
pid_t parentProcess(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (!file)
        return 0;
    char line[1024] = {};
    size_t read = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[read] = '\0';
    // The command name, in parentheses, may hold anything: the parent comes after its end.
    const char* end = std::strrchr(line, ')');
    int parent = 0;
    char state = 0;
    // For "42 (a) b) S 7" the last parenthesis leaves " S 7", so the state is S and the parent 7.
    if (!end || std::sscanf(end + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

// Climbs parent by parent, so a web process started through a helper still counts; the process
// itself does not. The climb ends at process 1, at an unreadable one (0) or after 64 steps, which
// bounds it should processes change while they are read.
bool descendantOf(pid_t pid, pid_t ancestor) {
    for (int up = 0; pid > 1 && up < 64; ++up) {
        pid = parentProcess(pid);
        if (pid == ancestor)
            return true;
    }
    return false;
}

// Where the page's tree is: GTK's connection and its web view (named by the page's title, with
// no child), and the page's root in one of this program's web processes (the one whose
// document has that title, else the one showing, else any: a process the view left may keep
// its page for a while).
PageAccessibility::Place lookUp(const Bus& bus, const std::string& title) {
    PageAccessibility::Place place;
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
    if (!reply)
        return place;
    const std::string own = g_dbus_connection_get_unique_name(bus.connection);
    std::vector<std::string> ours;
    std::vector<std::pair<guint32, std::string>> pages; // process, connection
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
        // Names starting with a colon are the connections themselves; the others are aliases that
        // would list a connection twice. The lookup's own connection, which carries the bridge, is
        // left out.
        if (name[0] != ':' || own == name)
            continue;
        GVariant* pid =
            call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        if (!pid)
            continue;
        guint32 process = 0;
        g_variant_get(pid, "(u)", &process);
        g_variant_unref(pid);
        if (static_cast<pid_t>(process) == getpid())
            ours.push_back(name);
        else if (descendantOf(static_cast<pid_t>(process), getpid()))
            pages.emplace_back(process, name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    // WebKit may hold a connection of its own in this process: GTK's is the one with windows.
    for (const auto& candidate : ours)
        if (!childrenOf(bus, candidate, applicationPath).empty())
            place.toolkit = candidate;
    // Without a title the view cannot be told from other childless objects, so what is returned
    // names GTK's connection at most.
    if (place.toolkit.empty() || title.empty())
        return place;

    // Breadth first, from the application down, one or two blocking calls an object. The view is
    // the first object without children whose name is the title.
    std::deque<std::string> walk{applicationPath};
    for (int walked = 0; !walk.empty() && walked < mostObjectsWalked; ++walked) {
        std::string path = walk.front();
        walk.pop_front();
        auto children = childrenOf(bus, place.toolkit, path);
        if (children.empty() && nameOf(bus, place.toolkit, path) == title) {
            place.viewPath = path;
            break;
        }
        // Objects on other connections are not followed, which keeps the walk inside GTK's tree.
        for (auto& [child, childPath] : children)
            if (child == place.toolkit)
                walk.push_back(childPath);
    }
    if (place.viewPath.empty())
        return place;

    // Among equals the newest process: the view's page moves to a new one as it navigates.
    std::sort(pages.rbegin(), pages.rend());
    int best = -1;
    for (const auto& [process, page] : pages) {
        // Introspection lists the roots in this process as child nodes, here by name relative to
        // pagesPath.
        GVariant* xml = call(bus, page, pagesPath, "org.freedesktop.DBus.Introspectable",
                             "Introspect", nullptr, "(s)");
        if (!xml)
            continue;
        const char* text = nullptr;
        g_variant_get(xml, "(&s)", &text);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
        g_variant_unref(xml);
        for (int i = 0; node && node->nodes && node->nodes[i]; ++i) {
            std::string root = std::string(pagesPath) + "/" + node->nodes[i]->path;
            // The root holds the main frame's scroll view, which holds the document.
            auto frames = childrenOf(bus, page, root);
            if (frames.empty())
                continue;
            const auto& [frameName, framePath] = frames.front();
            auto documents = childrenOf(bus, frameName, framePath);
            bool named = !documents.empty() &&
                         nameOf(bus, documents.front().first, documents.front().second) == title;
            // 2 for the right title, 1 for showing, 0 for neither. Since `best` starts at -1, even
            // a 0 is taken when there is nothing better, and an equal score does not replace an
            // earlier one: with processes 90 and 80 both at 1, 90 stays; if 80 scores 2, it wins.
            int score = named ? 2 : showing(bus, frameName, framePath) ? 1 : 0;
            if (score > best) {
                best = score;
                place.page = page;
                place.pagePath = root;
                place.sure = named;
            }
        }
        if (node)
            g_dbus_node_info_unref(node);
    }
    return place;
}

GVariant* reference(const std::string& name, const std::string& path) {
    // A missing half makes the whole reference null. The result is floating, and the tuple or
    // reply it goes into takes it over.
    if (name.empty() || path.empty())
        return g_variant_new("(so)", "", nullPath);
    return g_variant_new("(so)", name.c_str(), path.c_str());
}

} // namespace

// Held by a shared pointer so that callbacks can find out whether it still exists; its fields are
// used on the main thread, and the lookup gets copies.
struct PageAccessibility::State : std::enable_shared_from_this<State> {
    State(Platform& p, WebKitWebView* v)
        : platform(p), view(v), queue(p.queues.makeSerialQueue("quillmere.a11y")),
          cancellable(g_cancellable_new()) {}
    ~State() {
        // Cancelled first, so that a lookup blocked on a call and the pending asynchronous calls
        // end early.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (bus) {
            if (registration)
                g_dbus_connection_unregister_object(bus, registration);
            // The connection is private to this screen, so closing it disturbs nobody else.
            g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
    }

    // A weak hold on this state for a GIO callback, taken back by `held`.
    gpointer weak() { return new std::weak_ptr<State>(weak_from_this()); }
    // Frees the box made by weak(), so a callback calls it exactly once and before it can return
    // early.
    static std::shared_ptr<State> held(gpointer data) {
        auto* weak = static_cast<std::weak_ptr<State>*>(data);
        auto self = weak->lock();
        delete weak;
        return self;
    }

    void start() {
        const char* backend = g_getenv("GTK_A11Y");
        if (backend && std::strcmp(backend, "none") == 0)
            return;
        g_bus_get(G_BUS_TYPE_SESSION, cancellable, onSession, weak());
    }

    static void onSession(GObject*, GAsyncResult* result, gpointer data) {
        GDBusConnection* session = g_bus_get_finish(result, nullptr);
        // Taken before the failure check, or the box would leak when the call was cancelled.
        auto self = held(data);
        if (!session)
            return;
        if (self)
            g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                   "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                   G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable, onAddress,
                                   self->weak());
        g_object_unref(session);
    }

    static void onAddress(GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        auto self = held(data);
        if (!reply)
            return;
        const char* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        if (self)
            g_dbus_connection_new_for_address(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, self->cancellable, onConnected, self->weak());
        g_variant_unref(reply);
    }

    static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
        auto self = held(data);
        if (!bus)
            return;
        if (!self) {
            g_object_unref(bus);
            return;
        }
        // find() needs this connection, so the signals are connected after it is set.
        self->bus = bus;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(bridgeXml, nullptr);
        static const GDBusInterfaceVTable vtable = {onMethod, onProperty, nullptr, {}};
        static int screens = 0;
        self->path = "/org/quillmere/Quillmere/page/" + std::to_string(++screens);
        self->registration = g_dbus_connection_register_object(
            bus, self->path.c_str(), info->interfaces[0], &vtable, self.get(), nullptr, nullptr);
        g_dbus_node_info_unref(info);
        g_signal_connect(self->view, "notify::title", G_CALLBACK(onTitle), self.get());
        g_signal_connect(self->view, "load-changed", G_CALLBACK(onLoadChanged), self.get());
        // Catches up on a title set, and below on a load finished, before the signals were
        // connected. A load under way will call find() through onLoadChanged.
        onTitle(nullptr, nullptr, self.get());
        if (!webkit_web_view_is_loading(self->view))
            self->find();
    }

    // The web view is named by its page's title, which also tells it apart in GTK's tree.
    static void onTitle(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<State*>(data);
        const char* title = webkit_web_view_get_title(self->view);
        // Kept even when empty, so that lookUp does not search by an old title; the label is then
        // left as it was.
        self->title = title ? title : "";
        if (!self->title.empty())
            gtk_accessible_update_property(GTK_ACCESSIBLE(self->view),
                                           GTK_ACCESSIBLE_PROPERTY_LABEL, self->title.c_str(), -1);
    }

    // Each page loaded may be in another web process: its root is looked for again.
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED)
            return;
        auto* self = static_cast<State*>(data);
        // A new load gets its full number of retries, whatever the last one used up.
        self->tries = 0;
        self->find();
    }

    void find() {
        // One lookup runs at a time. Requests that come meanwhile, however many, become one more
        // after it.
        if (finding) {
            findAgain = true;
            return;
        }
        finding = true;
        std::weak_ptr<State> self = weak_from_this();
        // Extra references keep both objects valid in the block even if State is destroyed first.
        Bus lookupBus{G_DBUS_CONNECTION(g_object_ref(bus)),
                      G_CANCELLABLE(g_object_ref(cancellable))};
        MainQueue& main = platform.main;
        // The block holds its queue, so that a screen closed meanwhile never waits for it on
        // the main thread, where GTK answers the lookup's calls; its calls end as it closes.
        queue->async([queue = queue, self, lookupBus, title = title, &main] {
            Place found = lookUp(lookupBus, title);
            g_object_unref(lookupBus.connection);
            g_object_unref(lookupBus.cancellable);
            // Back to the main thread, where `place` and the flags are read and written without a
            // lock.
            main.async([self, found] {
                if (auto state = self.lock())
                    state->placed(found);
            });
        });
    }

    void placed(const Place& found) {
        finding = false;
        // WebKit builds the page's tree when first asked: until its document has the title,
        // the lookup is made again a little later.
        if (!found.sure && tries < mostTries) {
            // Twenty repeats may follow the first lookup of a load; after that the place last
            // found stays.
            ++tries;
            std::weak_ptr<State> self = weak_from_this();
            platform.main.after(retryDelay, [self] {
                if (auto state = self.lock())
                    state->find();
            });
        }
        // A page found without a matching title is used for the time being, and may be replaced by
        // a retry. When none was found the earlier place stays.
        if (!found.pagePath.empty()) {
            place = found;
            // The page takes the sender of this call as its parent's connection.
            g_dbus_connection_call(
                bus, place.page.c_str(), place.pagePath.c_str(), "org.a11y.atspi.Socket",
                "Embedded", g_variant_new("(s)", path.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, nullptr, nullptr);
        }
        if (findAgain) {
            findAgain = false;
            find();
        }
    }

    static void onMethod(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant*, GDBusMethodInvocation* invocation,
                         gpointer data) {
        auto* self = static_cast<State*>(data);
        const Place& p = self->place;
        const bool hasPage = !p.pagePath.empty();
        GVariant* answer = nullptr;
        if (!std::strcmp(method, "GetChildAtIndex")) {
            answer = g_variant_new("(@(so))", reference(p.page, p.pagePath));
        } else if (!std::strcmp(method, "GetChildren")) {
            GVariantBuilder children;
            g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
            // Must agree with ChildCount in onProperty: one child once the page is found, none
            // before.
            if (hasPage)
                g_variant_builder_add(&children, "(so)", p.page.c_str(), p.pagePath.c_str());
            answer = g_variant_new("(a(so))", &children);
        } else if (!std::strcmp(method, "GetIndexInParent")) {
            answer = g_variant_new("(i)", 0);
        } else if (!std::strcmp(method, "GetRelationSet")) {
            answer = g_variant_new("(@a(ua(so)))",
                                   g_variant_new_array(G_VARIANT_TYPE("(ua(so))"), nullptr, 0));
        } else if (!std::strcmp(method, "GetRole")) {
            answer = g_variant_new("(u)", static_cast<guint32>(ATSPI_ROLE_FILLER));
        } else if (!std::strcmp(method, "GetRoleName") ||
                   !std::strcmp(method, "GetLocalizedRoleName")) {
            answer = g_variant_new("(s)", "filler");
        } else if (!std::strcmp(method, "GetState")) {
            guint64 states = (1ull << ATSPI_STATE_VISIBLE) | (1ull << ATSPI_STATE_SHOWING) |
                             (1ull << ATSPI_STATE_ENABLED) | (1ull << ATSPI_STATE_SENSITIVE);
            // The 64 state bits go out as two words, low first: bit 24 lands in the first word,
            // bit 40 would be bit 8 of the second.
            guint32 words[] = {static_cast<guint32>(states), static_cast<guint32>(states >> 32)};
            answer = g_variant_new("(@au)", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words,
                                                                      2, sizeof(guint32)));
        } else if (!std::strcmp(method, "GetAttributes")) {
            answer =
                g_variant_new("(@a{ss})", g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0));
        } else if (!std::strcmp(method, "GetApplication")) {
            // GTK's application root, not one of the bridge's connection, so the page counts as
            // part of this program.
            answer = g_variant_new("(@(so))", reference(p.toolkit, applicationPath));
        } else if (!std::strcmp(method, "GetInterfaces")) {
            const char* interfaces[] = {accessibleInterface};
            answer = g_variant_new("(@as)", g_variant_new_strv(interfaces, 1));
        }
        if (answer)
            g_dbus_method_invocation_return_value(invocation, answer);
        else
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
    }

    static GVariant* onProperty(GDBusConnection*, const char*, const char*, const char*,
                                const char* property, GError** error, gpointer data) {
        auto* self = static_cast<State*>(data);
        const Place& p = self->place;
        // The parent is the web view on GTK's connection, or the null reference until the view has
        // been found.
        if (!std::strcmp(property, "Parent"))
            return reference(p.toolkit, p.viewPath);
        if (!std::strcmp(property, "ChildCount"))
            return g_variant_new_int32(p.pagePath.empty() ? 0 : 1);
        if (!std::strcmp(property, "Name") || !std::strcmp(property, "Description") ||
            !std::strcmp(property, "Locale") || !std::strcmp(property, "AccessibleId"))
            return g_variant_new_string("");
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
        return nullptr;
    }

    Platform& platform;
    // Not referenced here: it must outlive PageAccessibility, whose destructor still disconnects
    // signals from it.
    WebKitWebView* view;
    std::shared_ptr<SerialQueue> queue;
    GCancellable* cancellable;
    GDBusConnection* bus = nullptr;
    guint registration = 0;
    std::string path;
    std::string title;
    Place place;
    bool finding = false;
    bool findAgain = false;
    int tries = 0;
};

PageAccessibility::PageAccessibility(Platform& platform, WebKitWebView* view)
    : state_(std::make_shared<State>(platform, view)) {
    // Not done in State's constructor, where weak_from_this() has no shared pointer yet and would
    // give an empty one.
    state_->start();
}

PageAccessibility::~PageAccessibility() {
    // State's destructor does not disconnect these, so without this step the view would call
    // handlers with a dangling pointer. It comes before state_ is released.
    g_signal_handlers_disconnect_by_data(state_->view, state_.get());
}

} // namespace qm
