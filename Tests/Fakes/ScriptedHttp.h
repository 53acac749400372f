#pragma once
// HTTP answers the test scripts: standing answers per request URL, answered from inside
// get(), or requests held until the test completes them. Every request is recorded, and so
// is every cancellation; a cancelled request is never answered.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Http.h"

namespace qm::fakes {

class ScriptedHttp : public HttpClient {
public:
    std::shared_ptr<HttpTask> get(const HttpRequest& request,
                                  std::function<void(HttpResult)> completion) override;

    // Every later request for `url` (the whole request URL) is answered with `result`.
    void answer(const std::string& url, HttpResult result);
    // Requests that match no answer get `result`; without this they wait for complete().
    void answerOthers(HttpResult result);

    std::vector<HttpRequest> requests() const;
    std::vector<std::string> requestedUrls() const;
    // Requests still waiting for an answer (cancelled ones are not).
    size_t waiting() const;
    // The request URLs of the requests cancelled while they waited, in order.
    std::vector<std::string> cancelledUrls() const;
    // Answers the oldest waiting request; false when none waits.
    bool completeNext(HttpResult result);

    static HttpResult manifest(const std::string& body = R"({"name": "Quillmere"})");
    static HttpResult status(int code, std::optional<std::string> body = std::string());
    static HttpResult failure(const std::string& description);
    static HttpResult noResponse();

private:
    class Task;
    struct Waiting {
        HttpRequest request;
        std::function<void(HttpResult)> completion;
        uint64_t id;
        // Held while the request waits, as a backend holds what it has under way.
        std::shared_ptr<Task> task;
    };
    void cancel(uint64_t id);
    mutable std::mutex mutex_;
    std::map<std::string, HttpResult> answers_;
    std::optional<HttpResult> others_;
    std::vector<HttpRequest> requests_;
    std::vector<Waiting> waiting_;
    std::vector<std::string> cancelled_;
    uint64_t nextId_ = 0;
};

} // namespace qm::fakes
