#pragma once
// One-shot HTTP GET requests.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Url.h"

namespace qm {

struct HttpRequest {
    Url url;
    // Wall-clock from get() to the completion, whatever stalls: name lookup, a queue for a
    // connection, connecting, a server that sends slowly. Then the request ends as timed out.
    double timeoutSeconds = 60.0;
    // Skip every local cache, so that the request always reaches the server.
    bool ignoreLocalCache = false;
    // Read no more of the body than this many bytes; 0 reads it whole.
    size_t maxBodyBytes = 0;
};

struct HttpResult {
    // The transport error's own description (refused, timed out, ...); absent when a
    // response arrived.
    std::optional<std::string> error;
    // The HTTP status, when an HTTP response arrived.
    std::optional<int> status;
    // The body bytes, when the response had a body (possibly empty).
    std::optional<std::string> body;
    // The body went on past maxBodyBytes; `body` holds its first maxBodyBytes.
    bool bodyTruncated = false;
};

// A request under way. Handles are used on the thread that made the request.
class HttpTask {
public:
    virtual ~HttpTask() = default;
    // Stops the request; its completion will not run.
    virtual void cancel() = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Plain GET without body or extra headers. `completion` runs exactly once, on a thread
    // of the backend's choosing, unless the task is cancelled first. Nothing is returned
    // when the request has already completed.
    virtual std::shared_ptr<HttpTask> get(const HttpRequest& request,
                                          std::function<void(HttpResult)> completion) = 0;
};

// The description of a request that ran out of time.
inline const std::string httpTimedOut = "The request timed out.";

} // namespace qm
