#pragma once
// Implements Http.h.
// HTTP GET on libsoup 3. The session lives on a thread of its own ("qm.http") with its own
// main context, so a request goes on while the main thread is busy (GTK's first frames);
// get() and cancel() post to it. A completion runs on that thread, or, when the deadline
// ends the request, on `main`, whose clock runs every deadline. Making one sends a request to
// a server of its own on 127.0.0.1 (see warmUp() for why).
#include <memory>
#include <thread>

#include "Http.h"

namespace qm {

class MainQueue;
class HttpThread;

class SoupHttpClient : public HttpClient {
public:
    explicit SoupHttpClient(MainQueue& main);
    // Cancels what is under way (no completion runs afterwards) and joins the thread.
    ~SoupHttpClient() override;
    SoupHttpClient(const SoupHttpClient&) = delete;
    SoupHttpClient& operator=(const SoupHttpClient&) = delete;

    std::shared_ptr<HttpTask> get(const HttpRequest& request,
                                  std::function<void(HttpResult)> completion) override;

private:
    MainQueue& main_;
    std::shared_ptr<HttpThread> thread_;
    std::thread worker_;
};

} // namespace qm
