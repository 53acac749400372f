#pragma once
// One-shot HTTP GET requests.
#include <functional>
#include <optional>
#include <string>

#include "Url.h"

namespace qm {

struct HttpRequest {
    Url url;
    double timeoutSeconds = 60.0;
    // Skip every local cache, so that the request always reaches the server.
    bool ignoreLocalCache = false;
};

struct HttpResult {
    // The transport error's own description (refused, timed out, ...); absent when a
    // response arrived.
    std::optional<std::string> error;
    // The HTTP status, when an HTTP response arrived.
    std::optional<int> status;
    // The body bytes, when the response had a body (possibly empty).
    std::optional<std::string> body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Plain GET without body or extra headers. `completion` runs exactly once, on a
    // thread of the backend's choosing; nothing cancels the request.
    virtual void get(const HttpRequest& request, std::function<void(HttpResult)> completion) = 0;
};

} // namespace qm
