/*
 * Builds an AppModel on fake platform services and lets tests steer both sides of it. make() hooks
 * the model's change callback, so seen gains a snapshot per notification, while announce() and
 * answer() feed servers and replies through the fakes. Work left on the fake main queue waits
 * until a test runs that queue.
 */
#pragma once
// A model on fakes that records every notification, and helpers to announce servers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppModel.h"
#include "FakePlatform.h"

namespace qm::testing {

struct Seen {
    Phase phase;
    std::string status;
    std::string lastError;
    Mode mode;
};

class AppModelTest : public ::testing::Test {
protected:
    // lastFailure is static and outlives a model, so it is cleared on both sides of a test.
    void SetUp() override { AppModel::lastFailure.clear(); }
    void TearDown() override { AppModel::lastFailure.clear(); }

    AppModel& make() {
        model = AppModel::make(fake.platform);
        model->onChange = [this] {
            seen.push_back({model->phase(), model->status(), model->lastError(), model->mode()});
        };
        return *model;
    }

    // Announces a server through the browser, listed once its TXT record arrives.
    std::shared_ptr<fakes::ScriptedService> announce(const std::string& name, const std::string& ip,
                                                     const std::string& port = "") {
        auto service = fake.browsers.browser().find(name);
        std::vector<std::pair<std::string, Bytes>> entries{{"ip", ip}};
        if (!port.empty())
            entries.emplace_back("port", port);
        service->resolve(fakes::txtWire(entries));
        return service;
    }

    void answer(const std::string& base, HttpResult result) {
        fake.http.answer(base + "manifest.webmanifest", std::move(result));
    }
    std::vector<std::string> probed() const { return fake.http.requestedUrls(); }
    static std::string probeOf(const std::string& base) { return base + "manifest.webmanifest"; }

    // Declared before the model, so it is destroyed after it.
    fakes::FakePlatform fake;
    std::shared_ptr<AppModel> model;
    std::vector<Seen> seen;
};

inline Phase connectedTo(const std::string& url) {
    return Phase::connected(*Url::parse(url));
}

} // namespace qm::testing
