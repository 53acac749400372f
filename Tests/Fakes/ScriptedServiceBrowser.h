#pragma once
// DNS-SD the test scripts: it finds and removes services, resolves them with or without TXT
// data and updates their TXT records; each service records what was asked of it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServiceBrowser.h"

namespace qm::fakes {

class ScriptedService : public NetService {
public:
    explicit ScriptedService(std::string name, std::string type = "_quillmere._tcp.",
                             std::string domain = "local.")
        : name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}

    std::string name() const override { return name_; }
    std::string type() const override { return type_; }
    std::string domain() const override { return domain_; }
    void setDelegate(NetServiceDelegate* delegate) override { delegate_ = delegate; }
    void resolveWithTimeout(double seconds) override { resolveTimeouts.push_back(seconds); }
    void startMonitoring() override;
    void stopMonitoring() override;
    std::optional<Bytes> txtRecordData() const override { return txt; }

    // Reports a resolution; with `data` the TXT record is known from now on.
    void resolve(std::optional<Bytes> data = std::nullopt);
    // Reports a changed TXT record.
    void updateTXT(const Bytes& data);

    NetServiceDelegate* delegate() const { return delegate_; }
    std::optional<Bytes> txt;
    std::vector<double> resolveTimeouts;
    int startMonitoringCalls = 0;
    int stopMonitoringCalls = 0;
    bool monitoring = false;

private:
    std::string name_, type_, domain_;
    NetServiceDelegate* delegate_ = nullptr;
};

class ScriptedBrowser : public NetServiceBrowser {
public:
    explicit ScriptedBrowser(std::shared_ptr<std::vector<ScriptedBrowser*>> live)
        : live_(std::move(live)) {}
    ~ScriptedBrowser() override;

    void setDelegate(NetServiceBrowserDelegate* delegate) override { delegate_ = delegate; }
    void searchForServices(const std::string& type, const std::string& domain) override {
        searches.emplace_back(type, domain);
    }

    // Reports a find of a new service object named `name`, and returns it.
    std::shared_ptr<ScriptedService> find(const std::string& name, bool moreComing = false);
    void find(std::shared_ptr<ScriptedService> service, bool moreComing = false);
    // Reports a removal with a new object equal to the found one, as the platform does.
    void remove(const std::string& name, bool moreComing = false);
    void remove(std::shared_ptr<ScriptedService> service, bool moreComing = false);

    NetServiceBrowserDelegate* delegate() const { return delegate_; }
    std::vector<std::pair<std::string, std::string>> searches;

private:
    // Shared with the factory, which may go first (a queued block can hold the owner).
    std::shared_ptr<std::vector<ScriptedBrowser*>> live_;
    NetServiceBrowserDelegate* delegate_ = nullptr;
};

class ScriptedServiceBrowser : public ServiceBrowserFactory {
public:
    std::unique_ptr<NetServiceBrowser> makeBrowser() override;
    // The latest browser made that still exists.
    ScriptedBrowser& browser() { return *live->back(); }
    std::shared_ptr<std::vector<ScriptedBrowser*>> live =
        std::make_shared<std::vector<ScriptedBrowser*>>();
    int made = 0;
};

// TXT record data from key=value pairs in the given order, with no length check.
Bytes txtWire(const std::vector<std::pair<std::string, Bytes>>& entries);

} // namespace qm::fakes
