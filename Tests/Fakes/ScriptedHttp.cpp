/*
 * Answers HTTP requests from results the test has set, or holds them until the test completes or
 * cancels them. get() records the request, then tries the answer for its exact URL, then the one
 * for all other URLs, and otherwise appends it to the waiting list. completeNext() takes entries
 * from the front of that list, and a task's cancel() takes out its own entry by id. One mutex
 * guards this shared state, and completions run after it is released, so a completion can call
 * get() again without deadlock.
 */
#include "ScriptedHttp.h"

#include <algorithm>

namespace qm::fakes {

class ScriptedHttp::Task : public HttpTask {
public:
    Task(ScriptedHttp& owner, uint64_t id) : owner_(owner), id_(id) {}
    void cancel() override { owner_.cancel(id_); }

private:
    // A plain reference: the ScriptedHttp must outlive every task on which cancel() may still be
    // called.
    ScriptedHttp& owner_;
    uint64_t id_;
};

std::shared_ptr<HttpTask> ScriptedHttp::get(const HttpRequest& request,
                                            std::function<void(HttpResult)> completion) {
    std::optional<HttpResult> result;
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto found = answers_.find(request.url.absoluteString());
        if (found != answers_.end()) {
            // Copied, so the same answer serves every later request for this URL.
            result = found->second;
        } else if (others_) {
            result = others_;
        } else {
            // Ids start at 1 and are not reused, so a late cancel() cannot hit another request.
            uint64_t id = ++nextId_;
            task = std::make_shared<Task>(*this, id);
            waiting_.push_back({request, std::move(completion), id, task});
        }
    }
    if (result) {
        // The caller's completion has already run when get() returns null; only a held request
        // gives back a task.
        completion(*result);
        return nullptr;
    }
    return task;
}

void ScriptedHttp::cancel(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                [id](const Waiting& w) { return w.id == id; });
    // A request already completed or cancelled is no longer in the list, so cancelling it again
    // records nothing.
    if (waiting == waiting_.end())
        return;
    cancelled_.push_back(waiting->request.url.absoluteString());
    waiting_.erase(waiting);
}

std::vector<std::string> ScriptedHttp::cancelledUrls() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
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
        // Moved out before the erase destroys the entry, and called only once the lock is gone.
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

// A failure carries a description but neither status nor body; manifest() and status() leave the
// description empty instead.
HttpResult ScriptedHttp::failure(const std::string& description) {
    return {description, std::nullopt, std::nullopt};
}

HttpResult ScriptedHttp::noResponse() {
    return {};
}

} // namespace qm::fakes
