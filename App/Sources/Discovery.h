#pragma once
// DNS Service Discovery of desk computers, published as a list of Found sorted by name.
// Every callback and every publication runs on the main thread.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Found.h"
#include "ServiceBrowser.h"

namespace qm {

class Discovery : public NetServiceBrowserDelegate, public NetServiceDelegate {
public:
    explicit Discovery(ServiceBrowserFactory& browsers);
    ~Discovery() override;

    std::function<void(const std::vector<Found>&)> onChange;
    NetServiceBrowser& browser() { return *browser_; }

    void netServiceBrowserDidFindService(std::shared_ptr<NetService> service, bool moreComing) override;
    void netServiceBrowserDidRemoveService(std::shared_ptr<NetService> service, bool moreComing) override;
    void netServiceDidResolveAddress(NetService& service) override;
    void netServiceDidUpdateTXTRecordData(NetService& service, const Bytes& txt) override;

    // Rebuilds or drops the entry of one service from its TXT data, then publishes.
    void update(NetService& service, const std::optional<Bytes>& txt);
    void publish();

    // The instance names of `services`, in order (for inspection).
    std::vector<std::string> serviceNames() const;

private:
    std::unique_ptr<NetServiceBrowser> browser_;
    std::vector<std::shared_ptr<NetService>> services_;
    std::map<std::string, Found> results_;
};

} // namespace qm
