// Arbitrary text as a typed, scanned or stored address: whatever normalise gives must be a
// base URL, and normalising that URL again must give the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "AppModel.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto url = qm::AppModel::normalise(text);
    if (!url)
        return 0;
    require(url->host() && !url->host()->empty());
    require(!url->path().empty() && url->path().back() == '/');
    require(!url->query() && !url->fragment());
    require(url->scheme() != "http" || url->port());
    auto again = qm::AppModel::normalise(url->absoluteString());
    require(again && *again == *url);
    return 0;
}
