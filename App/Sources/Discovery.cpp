// Discovery of desk computers on the platform's service browser. Servers are listed from
// their TXT records only ("ip" and "port"); the addresses the platform resolves are never
// used. Nothing here logs or reports a failure.
#include "Discovery.h"

#include <algorithm>
#include <utility>

#include "Text.h"
#include "Url.h"

namespace qm {
namespace {

constexpr double resolveTimeout = 5.0;
const std::string defaultPort = "8080";
const std::string shownPrefix = "Quillmere on ";

std::string text(const std::map<std::string, Bytes>& entries, const std::string& key) {
    auto found = entries.find(key);
    if (found == entries.end() || !isValidUtf8(found->second))
        return "";
    return found->second;
}

std::string shownName(std::string name) {
    for (size_t at = name.find(shownPrefix); at != std::string::npos;
         at = name.find(shownPrefix, at))
        name.erase(at, shownPrefix.size());
    return name;
}

std::vector<Url> urlsFrom(const std::map<std::string, Bytes>& entries) {
    std::string port = text(entries, "port");
    if (port.empty())
        port = defaultPort;
    std::string ip = text(entries, "ip");
    std::vector<Url> urls;
    for (size_t start = 0; start <= ip.size();) {
        size_t comma = std::min(ip.find(',', start), ip.size());
        std::string piece = ip.substr(start, comma - start);
        if (!piece.empty())
            if (auto url = Url::parse("http://" + piece + ":" + port + "/"))
                urls.push_back(*url);
        start = comma + 1;
    }
    return urls;
}

} // namespace

Discovery::Discovery(ServiceBrowserFactory& browsers) : browser_(browsers.makeBrowser()) {}

Discovery::~Discovery() {
    for (const auto& service : services_)
        service->setDelegate(nullptr);
    browser_->setDelegate(nullptr);
}

void Discovery::netServiceBrowserDidFindService(std::shared_ptr<NetService> service, bool) {
    services_.push_back(service);
    service->setDelegate(this);
    service->resolveWithTimeout(resolveTimeout);
    service->startMonitoring();
}

void Discovery::netServiceBrowserDidRemoveService(std::shared_ptr<NetService> service, bool) {
    service->stopMonitoring();
    // The platform may report the removal with another object than the one found; the
    // found ones must not report to us after they are dropped.
    for (const auto& held : services_) {
        if (!held->isEqual(*service))
            continue;
        if (held != service)
            held->stopMonitoring();
        held->setDelegate(nullptr);
    }
    std::erase_if(services_, [&](const auto& held) { return held->isEqual(*service); });
    results_.erase(service->name());
    publish();
}

void Discovery::netServiceDidResolveAddress(NetService& service) {
    update(service, service.txtRecordData());
}

void Discovery::netServiceDidUpdateTXTRecordData(NetService& service, const Bytes& txt) {
    update(service, txt);
}

void Discovery::update(NetService& service, const std::optional<Bytes>& txt) {
    if (!txt)
        return;
    auto urls = urlsFrom(dictionaryFromTXTRecordData(*txt));
    std::string name = service.name();
    if (urls.empty())
        results_.erase(name);
    else
        results_[name] = Found{name, shownName(name), std::move(urls)};
    publish();
}

void Discovery::publish() {
    auto listener = onChange;
    if (!listener)
        return;
    std::vector<std::pair<std::string, Found>> keyed;
    for (const auto& [key, found] : results_)
        keyed.emplace_back(normalizeNFC(found.name), found);
    // Byte order of UTF-8 is the order of the scalar values it encodes.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Found> list;
    for (auto& entry : keyed)
        list.push_back(std::move(entry.second));
    listener(list);
}

std::vector<std::string> Discovery::serviceNames() const {
    std::vector<std::string> names;
    for (const auto& service : services_)
        names.push_back(service->name());
    return names;
}

} // namespace qm
