#pragma once
// HTTP GET on libsoup 3. Main thread only: the session lives on the default main context,
// where completions run too; each request's deadline runs on `main`'s clock.
#include <memory>
#include <vector>

#include "Http.h"

struct _SoupSession;

namespace qm {

class MainQueue;

class SoupHttpClient : public HttpClient {
public:
    explicit SoupHttpClient(MainQueue& main);
    ~SoupHttpClient() override;
    SoupHttpClient(const SoupHttpClient&) = delete;
    SoupHttpClient& operator=(const SoupHttpClient&) = delete;

    std::shared_ptr<HttpTask> get(const HttpRequest& request,
                                  std::function<void(HttpResult)> completion) override;

private:
    MainQueue& main_;
    _SoupSession* session_;
    // Requests that may still be under way: cancelled when the client goes.
    std::vector<std::weak_ptr<HttpTask>> pending_;
};

} // namespace qm
