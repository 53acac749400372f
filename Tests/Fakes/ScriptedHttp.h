#pragma once
// HTTP answers the test scripts: standing answers per request URL, answered from inside
// get(), or requests held until the test completes them. Every request is recorded.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Http.h"

namespace qm::fakes {

class ScriptedHttp : public HttpClient {
public:
    void get(const HttpRequest& request, std::function<void(HttpResult)> completion) override;

    // Every later request for `url` (the whole request URL) is answered with `result`.
    void answer(const std::string& url, HttpResult result);
    // Requests that match no answer get `result`; without this they wait for complete().
    void answerOthers(HttpResult result);

    std::vector<HttpRequest> requests() const;
    std::vector<std::string> requestedUrls() const;
    // Requests still waiting for an answer.
    size_t waiting() const;
    // Answers the oldest waiting request; false when none waits.
    bool completeNext(HttpResult result);

    static HttpResult manifest(const std::string& body = R"({"name": "Quillmere"})");
    static HttpResult status(int code, std::optional<std::string> body = std::string());
    static HttpResult failure(const std::string& description);
    static HttpResult noResponse();

private:
    struct Waiting {
        HttpRequest request;
        std::function<void(HttpResult)> completion;
    };
    mutable std::mutex mutex_;
    std::map<std::string, HttpResult> answers_;
    std::optional<HttpResult> others_;
    std::vector<HttpRequest> requests_;
    std::vector<Waiting> waiting_;
};

} // namespace qm::fakes
