// DNS-SD browsing on the Avahi client library. One client per factory, made on first use
// with AVAHI_CLIENT_NO_FAIL: without a daemon nothing is found, and when the daemon comes
// (back) every browse starts again. A daemon that goes away takes its services with it, so
// they are reported removed. Resolving asks for the TXT record only (no address lookup);
// monitoring is a record browser on the instance's TXT record. Leaves out publishing.
#include "AvahiServiceBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-glib/glib-watch.h>
#include <glib.h>

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace qm {

class AvahiBrowser;
class AvahiNetService;

// Runs on GLib's default main context and takes no locks, so all use belongs on the thread running
// that loop. Browsers and services share ownership of it, so it outlives each of them. Whenever
// running_ turns false, lost() has every lookup freed before reconnect() frees the client, because
// avahi_client_free also frees the lookups made on that client and would leave their owners with
// dangling pointers.
class AvahiConnection {
public:
    AvahiConnection() : poll_(avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT)) { connect(); }
    ~AvahiConnection() {
        // The pending idle source holds a raw pointer to this object, so it has to go first. The
        // client is freed before the poll object it runs on.
        if (restart_)
            g_source_remove(restart_);
        if (client_)
            avahi_client_free(client_);
        avahi_glib_poll_free(poll_);
    }

    // The client while it is talking to a running daemon, else null.
    AvahiClient* client() const { return running_ ? client_ : nullptr; }

    // Raw pointers, entered by each object's constructor and taken out by its destructor, so an
    // entry is a live object.
    std::set<AvahiBrowser*> browsers;
    std::set<AvahiNetService*> services;

private:
    void connect() {
        int error = 0;
        AvahiClient* made = avahi_client_new(avahi_glib_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                             stateChanged, this, &error);
        // The state callback may already have run and set client_.
        client_ = made;
        // Covers a client already running on return whose callback has not reported it. If the
        // callback did run inside avahi_client_new, running_ is set and the browsers are not
        // started twice.
        if (made && avahi_client_get_state(made) == AVAHI_CLIENT_S_RUNNING && !running_)
            becameRunning();
    }
    static void stateChanged(AvahiClient* client, AvahiClientState state, void* data);
    void becameRunning();
    void lost();
    static gboolean reconnect(gpointer data);

    AvahiGLibPoll* poll_;
    AvahiClient* client_ = nullptr;
    bool running_ = false;
    // GLib source id of the pending reconnect(), 0 when none is queued.
    guint restart_ = 0;
};

// One found instance. Its lookups need a running client: without one, resolveWithTimeout() and
// startMonitoring() return having started nothing and without calling the delegate. The last TXT
// data stays readable after the lookups are dropped.
class AvahiNetService : public NetService {
public:
    AvahiNetService(std::shared_ptr<AvahiConnection> connection, std::string name, std::string type,
                    std::string domain, AvahiIfIndex interface, AvahiProtocol protocol)
        : connection_(std::move(connection)), name_(std::move(name)), type_(std::move(type)),
          domain_(std::move(domain)), interface_(interface), protocol_(protocol) {
        connection_->services.insert(this);
    }
    ~AvahiNetService() override {
        drop();
        connection_->services.erase(this);
    }

    std::string name() const override { return name_; }
    // Avahi gives types and domains without the closing dot, which is added here: "_http._tcp"
    // reads "_http._tcp.". The stored form goes back to Avahi unchanged.
    std::string type() const override { return type_ + "."; }
    std::string domain() const override { return domain_ + "."; }
    void setDelegate(NetServiceDelegate* delegate) override { delegate_ = delegate; }
    void resolveWithTimeout(double seconds) override;
    void startMonitoring() override;
    void stopMonitoring() override;
    std::optional<Bytes> txtRecordData() const override { return txt_; }

    // Frees every lookup; their callbacks never run afterwards.
    void drop() {
        endResolve();
        stopMonitoring();
    }

private:
    void endResolve();
    static void resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* data);
    static void txtSeen(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                        const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                        AvahiLookupResultFlags, void* data);
    static gboolean resolveTimedOut(gpointer data);

    std::shared_ptr<AvahiConnection> connection_;
    std::string name_, type_, domain_;
    // Where the instance was first sighted; both kinds of lookup ask on this interface and
    // protocol only.
    AvahiIfIndex interface_;
    AvahiProtocol protocol_;
    NetServiceDelegate* delegate_ = nullptr;
    AvahiServiceResolver* resolver_ = nullptr;
    guint resolveTimeout_ = 0;
    AvahiRecordBrowser* monitor_ = nullptr;
    std::optional<Bytes> txt_;
};

// Keeps the wanted search apart from the running Avahi browser, so the search survives a lost
// daemon and daemonRunning() can start it again.
class AvahiBrowser : public NetServiceBrowser {
public:
    explicit AvahiBrowser(std::shared_ptr<AvahiConnection> connection)
        : connection_(std::move(connection)) {
        connection_->browsers.insert(this);
    }
    ~AvahiBrowser() override {
        // Freed first, so that changed() cannot run on a destroyed object. The sightings go
        // without removal reports.
        if (browser_)
            avahi_service_browser_free(browser_);
        connection_->browsers.erase(this);
    }

    void setDelegate(NetServiceBrowserDelegate* delegate) override { delegate_ = delegate; }
    void searchForServices(const std::string& type, const std::string& domain) override {
        // Remembered even with no daemon running; becameRunning() then starts it later.
        search_ = {withoutFinalDot(type), withoutFinalDot(domain)};
        if (connection_->client())
            daemonRunning();
    }

    void daemonRunning();
    // The daemon went away: what it had found is gone with it.
    void daemonLost();

private:
    using Key = std::tuple<std::string, std::string, std::string>;
    // An instance and the interface and protocol pairs it is visible on. An entry is in the map
    // only while seenOn has a pair.
    struct Sighting {
        std::shared_ptr<AvahiNetService> service;
        std::set<std::pair<AvahiIfIndex, AvahiProtocol>> seenOn;
    };

    static std::string withoutFinalDot(std::string text) {
        if (!text.empty() && text.back() == '.')
            text.pop_back();
        return text;
    }
    static void changed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* data);

    std::shared_ptr<AvahiConnection> connection_;
    NetServiceBrowserDelegate* delegate_ = nullptr;
    std::optional<std::pair<std::string, std::string>> search_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, Sighting> sightings_;
};

// --- connection ---

void AvahiConnection::stateChanged(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<AvahiConnection*>(data);
    // This can run inside avahi_client_new, before connect() has stored the result, and the
    // browsers started from here need client_ through client().
    self->client_ = client;
    if (state == AVAHI_CLIENT_S_RUNNING) {
        if (!self->running_)
            self->becameRunning();
    } else if (state == AVAHI_CLIENT_FAILURE ||
               (state == AVAHI_CLIENT_CONNECTING && self->running_)) {
        self->lost();
    }
}

void AvahiConnection::becameRunning() {
    running_ = true;
    // Starting works on a copy of the set, and the lookup before each call skips a browser
    // destroyed in the meantime.
    std::vector<AvahiBrowser*> waiting(browsers.begin(), browsers.end());
    for (auto* browser : waiting)
        if (browsers.count(browser))
            browser->daemonRunning();
}

void AvahiConnection::lost() {
    bool wasRunning = running_;
    // Cleared before any delegate is called, so client() is already null and a callback cannot
    // start a lookup on the client about to be replaced.
    running_ = false;
    if (wasRunning) {
        std::vector<AvahiBrowser*> all(browsers.begin(), browsers.end());
        for (auto* browser : all)
            if (browsers.count(browser))
                browser->daemonLost();
        // Copied after the browsers let go of their sightings, so what remains are services
        // somebody else still holds. Their lookups have to end before the client is freed.
        std::vector<AvahiNetService*> left(services.begin(), services.end());
        for (auto* service : left)
            if (services.count(service))
                service->drop();
    }
    // A client is not freed from within its own callback; a fresh one waits for the daemon.
    if (!restart_)
        restart_ = g_idle_add(reconnect, this);
}

gboolean AvahiConnection::reconnect(gpointer data) {
    auto* self = static_cast<AvahiConnection*>(data);
    // Cleared before connect(), which may report a failure at once and must be able to queue the
    // next attempt.
    self->restart_ = 0;
    if (self->client_)
        avahi_client_free(self->client_);
    self->client_ = nullptr;
    self->connect();
    return G_SOURCE_REMOVE;
}

// --- browser ---

void AvahiBrowser::daemonRunning() {
    // Does nothing before a search is set, and keeps a browser that is already running.
    if (!search_ || browser_)
        return;
    browser_ = avahi_service_browser_new(connection_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         search_->first.c_str(), search_->second.c_str(),
                                         AvahiLookupFlags(0), changed, this);
}

void AvahiBrowser::daemonLost() {
    if (browser_)
        avahi_service_browser_free(browser_);
    browser_ = nullptr;
    // Moved out before the callbacks, so the delegate finds no old sightings in the browser, while
    // the local map keeps each service alive during its report.
    auto gone = std::move(sightings_);
    sightings_.clear();
    for (auto& [key, sighting] : gone)
        if (delegate_)
            delegate_->netServiceBrowserDidRemoveService(sighting.service, false);
}

void AvahiBrowser::changed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiBrowserEvent event, const char* name, const char* type,
                           const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiBrowser*>(data);
    // The other events, such as the end of the cached results, name no instance, so they must
    // leave before the key is built from the strings.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    // The same instance shows up once per interface and protocol; the platform's service
    // is one object from its first sighting to its last.
    Key key{name, type, domain};
    auto where = std::make_pair(interface, protocol);
    if (event == AVAHI_BROWSER_NEW) {
        auto& sighting = self->sightings_[key];
        // Seen over IPv4 and then IPv6 on one interface, an instance is reported at the first
        // event only; seenOn then holds two pairs. Removing one leaves the other and reports
        // nothing, and removing the second reports the loss.
        bool first = sighting.seenOn.empty();
        sighting.seenOn.insert(where);
        if (!first)
            return;
        sighting.service = std::make_shared<AvahiNetService>(self->connection_, name, type, domain,
                                                             interface, protocol);
        if (self->delegate_)
            self->delegate_->netServiceBrowserDidFindService(sighting.service, false);
        return;
    }
    auto known = self->sightings_.find(key);
    if (known == self->sightings_.end())
        return;
    known->second.seenOn.erase(where);
    if (!known->second.seenOn.empty())
        return;
    // Taken out of the map first: the service stays alive for the callback, and a new sighting
    // during it starts a fresh entry.
    auto service = std::move(known->second.service);
    self->sightings_.erase(known);
    if (self->delegate_)
        self->delegate_->netServiceBrowserDidRemoveService(service, false);
}

// --- service ---

void AvahiNetService::resolveWithTimeout(double seconds) {
    // A new resolve replaces one still under way, along with its timer.
    endResolve();
    AvahiClient* client = connection_->client();
    if (!client)
        return;
    resolver_ = avahi_service_resolver_new(client, interface_, protocol_, name_.c_str(),
                                           type_.c_str(), domain_.c_str(), AVAHI_PROTO_UNSPEC,
                                           AVAHI_LOOKUP_NO_ADDRESS, resolved, this);
    // GLib counts milliseconds: 2.5 seconds become 2500.
    if (resolver_)
        resolveTimeout_ = g_timeout_add(static_cast<guint>(seconds * 1000), resolveTimedOut, this);
}

void AvahiNetService::endResolve() {
    if (resolver_)
        avahi_service_resolver_free(resolver_);
    resolver_ = nullptr;
    if (resolveTimeout_)
        g_source_remove(resolveTimeout_);
    resolveTimeout_ = 0;
}

gboolean AvahiNetService::resolveTimedOut(gpointer data) {
    auto* self = static_cast<AvahiNetService*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so the id is cleared to keep endResolve() from
    // removing it as well. The delegate is not called on a timeout.
    self->resolveTimeout_ = 0;
    self->endResolve();
    return G_SOURCE_REMOVE;
}

void AvahiNetService::resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                               AvahiResolverEvent event, const char*, const char*, const char*,
                               const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                               AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiNetService*>(data);
    // One answer is enough, found or failed; the resolver would otherwise go on reporting, and the
    // timer would still fire.
    self->endResolve();
    if (event != AVAHI_RESOLVER_FOUND)
        return;
    // Each string takes a length byte plus its text: "a=1" and "bc=2" need 4 + 5 = 9, so 10 bytes
    // are reserved and the resize trims to the 9 written. The extra byte is for an empty list,
    // which is serialized as a single zero byte.
    size_t size = 1;
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item))
        size += 1 + avahi_string_list_get_size(item);
    Bytes wire(size, '\0');
    wire.resize(avahi_string_list_serialize(txt, wire.data(), wire.size()));
    self->txt_ = std::move(wire);
    if (self->delegate_)
        self->delegate_->netServiceDidResolveAddress(*self);
}

void AvahiNetService::startMonitoring() {
    AvahiClient* client = connection_->client();
    if (monitor_ || !client)
        return;
    char full[AVAHI_DOMAIN_NAME_MAX];
    // Joining escapes dots inside the instance name, so that it stays one DNS label; plain
    // concatenation would split it.
    if (avahi_service_name_join(full, sizeof full, name_.c_str(), type_.c_str(), domain_.c_str()) <
        0)
        return;
    monitor_ = avahi_record_browser_new(client, interface_, protocol_, full, AVAHI_DNS_CLASS_IN,
                                        AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0), txtSeen, this);
}

void AvahiNetService::stopMonitoring() {
    if (monitor_)
        avahi_record_browser_free(monitor_);
    monitor_ = nullptr;
}

void AvahiNetService::txtSeen(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol,
                              AvahiBrowserEvent event, const char*, uint16_t, uint16_t,
                              const void* rdata, size_t size, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiNetService*>(data);
    // Changed data arrives as a new record. A removal leaves the last known data in txt_.
    if (event != AVAHI_BROWSER_NEW)
        return;
    // Already in wire form, unlike the parsed list in resolved(). It is copied because rdata
    // belongs to Avahi.
    Bytes txt(static_cast<const char*>(rdata), size);
    self->txt_ = txt;
    if (self->delegate_)
        self->delegate_->netServiceDidUpdateTXTRecordData(*self, txt);
}

// --- factory ---

AvahiServiceBrowserFactory::AvahiServiceBrowserFactory() = default;
AvahiServiceBrowserFactory::~AvahiServiceBrowserFactory() = default;

// The first browser creates the connection and later ones share it. Browsers and their services
// hold it too, so they keep working after the factory is gone.
std::unique_ptr<NetServiceBrowser> AvahiServiceBrowserFactory::makeBrowser() {
    if (!connection_)
        connection_ = std::make_shared<AvahiConnection>();
    return std::make_unique<AvahiBrowser>(connection_);
}

} // namespace qm
