#pragma once
// DNS Service Discovery: browsing for services of one type, resolving them and watching
// their TXT records. Every callback runs on the main thread.
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// Raw bytes (TXT record data, TXT values).
using Bytes = std::string;

class NetService;

class NetServiceDelegate {
public:
    virtual ~NetServiceDelegate() = default;
    virtual void netServiceDidResolveAddress(NetService& service) = 0;
    virtual void netServiceDidUpdateTXTRecordData(NetService& service, const Bytes& txt) = 0;
};

// One announced service instance. Equal services (isEqual) share name, type and domain.
class NetService {
public:
    virtual ~NetService() = default;
    virtual std::string name() const = 0;
    virtual std::string type() const = 0;
    virtual std::string domain() const = 0;
    bool isEqual(const NetService& other) const {
        return name() == other.name() && type() == other.type() && domain() == other.domain();
    }
    // The delegate is not owned; it must outlive the service or be reset to null.
    virtual void setDelegate(NetServiceDelegate* delegate) = 0;
    virtual void resolveWithTimeout(double seconds) = 0;
    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
    // The TXT record as last seen, in DNS wire form; absent before it is known.
    virtual std::optional<Bytes> txtRecordData() const = 0;
};

// Keys to values of TXT record data in DNS wire form (length-prefixed "key=value"
// strings). A key without "=" maps to an empty value; empty keys are skipped; of a key
// given twice the first one counts; a truncated string ends the record.
std::map<std::string, Bytes> dictionaryFromTXTRecordData(const Bytes& txt);
// The DNS wire form of "key=value" strings, for announcing and for tests.
Bytes txtRecordData(const std::map<std::string, Bytes>& entries);

class NetServiceBrowserDelegate {
public:
    virtual ~NetServiceBrowserDelegate() = default;
    virtual void netServiceBrowserDidFindService(std::shared_ptr<NetService> service,
                                                 bool moreComing) = 0;
    virtual void netServiceBrowserDidRemoveService(std::shared_ptr<NetService> service,
                                                   bool moreComing) = 0;
};

class NetServiceBrowser {
public:
    virtual ~NetServiceBrowser() = default;
    // The delegate is not owned; it must outlive the browser.
    virtual void setDelegate(NetServiceBrowserDelegate* delegate) = 0;
    // Starts browsing; a browse that fails is not reported.
    virtual void searchForServices(const std::string& type, const std::string& domain) = 0;
};

class ServiceBrowserFactory {
public:
    virtual ~ServiceBrowserFactory() = default;
    virtual std::unique_ptr<NetServiceBrowser> makeBrowser() = 0;
};

} // namespace qm
