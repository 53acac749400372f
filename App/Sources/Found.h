#pragma once
#include <string>
#include <vector>

#include "Url.h"

namespace qm {

// One server that discovery sees (AppModel::Found).
struct Found {
    std::string id;   // the DNS-SD instance name, unique within one published list
    std::string name; // the label shown to the user
    std::vector<Url> urls; // base URLs, in the order to try
    bool operator==(const Found&) const = default;
};

} // namespace qm
