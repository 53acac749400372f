// Arbitrary bytes as the TXT record of a found service, first at its resolution and then,
// split in two, as later TXT updates: every listed server has the service's name as id and
// only http URLs; the removal that follows leaves the list empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Discovery.h"
#include "ScriptedServiceBrowser.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

void checkList(const std::vector<qm::Found>& list, const std::string& id) {
    require(list.size() <= 1);
    for (const auto& found : list) {
        require(found.id == id);
        require(!found.urls.empty());
        for (const auto& url : found.urls) {
            const std::string& text = url.absoluteString();
            require(text.rfind("http://", 0) == 0 && text.back() == '/');
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string id = "Quillmere on FOH";
    std::string txt(reinterpret_cast<const char*>(data), size);
    qm::fakes::ScriptedServiceBrowser browsers;
    qm::Discovery discovery(browsers);
    std::vector<std::vector<qm::Found>> published;
    discovery.onChange = [&](const std::vector<qm::Found>& list) { published.push_back(list); };
    discovery.browser().setDelegate(&discovery);

    auto service = browsers.browser().find(id);
    service->resolve(txt);
    require(published.size() == 1);
    checkList(published.back(), id);
    service->updateTXT(txt.substr(0, size / 2));
    service->updateTXT(txt.substr(size / 2));
    require(published.size() == 3);
    checkList(published.back(), id);
    browsers.browser().remove(id);
    require(published.back().empty());
    return 0;
}
