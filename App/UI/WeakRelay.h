#pragma once
// What the web view's content manager holds for the page's script messages: it hands each
// one to the web screen while that screen exists, and drops it afterwards. Main thread.
#include <memory>
#include <string>

typedef struct _JSCValue JSCValue;

namespace qm {

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceiveScriptMessage(const std::string& name, JSCValue* body) = 0;
};

class WeakRelay {
public:
    explicit WeakRelay(std::weak_ptr<ScriptMessageHandler> target) : target_(std::move(target)) {}

    void didReceiveScriptMessage(const std::string& name, JSCValue* body) const {
        if (auto target = target_.lock())
            target->didReceiveScriptMessage(name, body);
    }

private:
    std::weak_ptr<ScriptMessageHandler> target_;
};

} // namespace qm
