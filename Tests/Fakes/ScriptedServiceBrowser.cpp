/*
 * Plays the part of service discovery by calling the delegates directly, on the caller's stack,
 * when the test reports an event. The factory and its browsers share one list of raw pointers:
 * makeBrowser() adds to it and each browser's destructor takes itself out, so its last entry is
 * the newest browser still alive.
 */
#include "ScriptedServiceBrowser.h"

#include <algorithm>

namespace qm::fakes {

void ScriptedService::startMonitoring() {
    ++startMonitoringCalls;
    monitoring = true;
}

void ScriptedService::stopMonitoring() {
    ++stopMonitoringCalls;
    monitoring = false;
}

void ScriptedService::resolve(std::optional<Bytes> data) {
    // Stored before the delegate is told, so txtRecordData() already gives the new record inside
    // the callback. Without data the earlier record stays.
    if (data)
        txt = std::move(data);
    if (delegate_)
        delegate_->netServiceDidResolveAddress(*this);
}

void ScriptedService::updateTXT(const Bytes& data) {
    txt = data;
    // The record changes even while monitoring is off, but then nobody is told.
    if (delegate_ && monitoring)
        delegate_->netServiceDidUpdateTXTRecordData(*this, data);
}

ScriptedBrowser::~ScriptedBrowser() {
    std::erase(*live_, this);
}

std::shared_ptr<ScriptedService> ScriptedBrowser::find(const std::string& name, bool moreComing) {
    auto service = std::make_shared<ScriptedService>(name);
    find(service, moreComing);
    return service;
}

void ScriptedBrowser::find(std::shared_ptr<ScriptedService> service, bool moreComing) {
    if (delegate_)
        delegate_->netServiceBrowserDidFindService(std::move(service), moreComing);
}

void ScriptedBrowser::remove(const std::string& name, bool moreComing) {
    remove(std::make_shared<ScriptedService>(name), moreComing);
}

void ScriptedBrowser::remove(std::shared_ptr<ScriptedService> service, bool moreComing) {
    if (delegate_)
        delegate_->netServiceBrowserDidRemoveService(std::move(service), moreComing);
}

std::unique_ptr<NetServiceBrowser> ScriptedServiceBrowser::makeBrowser() {
    auto browser = std::make_unique<ScriptedBrowser>(live);
    live->push_back(browser.get());
    ++made;
    return browser;
}

Bytes txtWire(const std::vector<std::pair<std::string, Bytes>>& entries) {
    Bytes wire;
    for (const auto& [key, value] : entries) {
        std::string item = key + "=" + value;
        // Each item is preceded by one byte holding its length: key "a" with value "1" becomes the
        // byte 3, then "a=1".
        wire += static_cast<char>(item.size());
        wire += item;
    }
    return wire;
}

} // namespace qm::fakes
