#include "ScriptedHttp.h"

namespace qm::fakes {

void ScriptedHttp::get(const HttpRequest& request, std::function<void(HttpResult)> completion) {
    std::optional<HttpResult> result;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto found = answers_.find(request.url.absoluteString());
        if (found != answers_.end())
            result = found->second;
        else if (others_)
            result = others_;
        else
            waiting_.push_back({request, std::move(completion)});
    }
    if (result)
        completion(*result);
}

void ScriptedHttp::answer(const std::string& url, HttpResult result) {
    std::lock_guard lock(mutex_);
    answers_[url] = std::move(result);
}

void ScriptedHttp::answerOthers(HttpResult result) {
    std::lock_guard lock(mutex_);
    others_ = std::move(result);
}

std::vector<HttpRequest> ScriptedHttp::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedHttp::requestedUrls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> urls;
    for (const auto& request : requests_)
        urls.push_back(request.url.absoluteString());
    return urls;
}

size_t ScriptedHttp::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool ScriptedHttp::completeNext(HttpResult result) {
    std::function<void(HttpResult)> completion;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty())
            return false;
        completion = std::move(waiting_.front().completion);
        waiting_.erase(waiting_.begin());
    }
    completion(std::move(result));
    return true;
}

HttpResult ScriptedHttp::manifest(const std::string& body) {
    return {std::nullopt, 200, body};
}

HttpResult ScriptedHttp::status(int code, std::optional<std::string> body) {
    return {std::nullopt, code, std::move(body)};
}

HttpResult ScriptedHttp::failure(const std::string& description) {
    return {description, std::nullopt, std::nullopt};
}

HttpResult ScriptedHttp::noResponse() {
    return {};
}

} // namespace qm::fakes
