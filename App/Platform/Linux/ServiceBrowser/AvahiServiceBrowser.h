#pragma once
// Implements ServiceBrowser.h; its TXT record functions are in TxtRecord.cpp.
// Service browsers on the Avahi daemon, driven by the default GLib main context: every
// delegate call runs on the main thread. Makes and uses its browsers on that thread only.
#include <memory>

#include "ServiceBrowser.h"

namespace qm {

class AvahiConnection;

class AvahiServiceBrowserFactory : public ServiceBrowserFactory {
public:
    AvahiServiceBrowserFactory();
    ~AvahiServiceBrowserFactory() override;
    std::unique_ptr<NetServiceBrowser> makeBrowser() override;

private:
    std::shared_ptr<AvahiConnection> connection_;
};

} // namespace qm
