#pragma once
// HTTP GET on libsoup 3. Main thread only: the sessions live on the default main context,
// where completions run too.
#include <map>

#include "Http.h"

struct _SoupSession;

namespace qm {

class SoupHttpClient : public HttpClient {
public:
    SoupHttpClient() = default;
    ~SoupHttpClient() override;
    SoupHttpClient(const SoupHttpClient&) = delete;
    SoupHttpClient& operator=(const SoupHttpClient&) = delete;

    void get(const HttpRequest& request, std::function<void(HttpResult)> completion) override;

private:
    _SoupSession* session(unsigned timeoutSeconds);
    std::map<unsigned, _SoupSession*> sessions_;
};

} // namespace qm
