// Inputs are published in fixed slots of atomic pointers. Taking one out waits for the
// period in progress, if any, to end: the render thread itself never waits for anything.
#include "MainMixer.h"

#include <algorithm>
#include <thread>

namespace qm {

bool MainMixer::add(PlayerNode* node) {
    for (auto& slot : inputs_) {
        if (slot.load() == nullptr) {
            slot.store(node);
            return true;
        }
    }
    return false;
}

void MainMixer::remove(PlayerNode* node) {
    bool found = false;
    for (auto& slot : inputs_) {
        if (slot.load() == node) {
            slot.store(nullptr);
            found = true;
        }
    }
    if (!found)
        return;
    // A period that began before the store may still hold the node; later ones cannot.
    uint64_t seen = periods_.load();
    if ((seen & 1) == 0)
        return;
    while (periods_.load() == seen)
        std::this_thread::yield();
}

bool MainMixer::render(RenderPass& pass) {
    periods_.fetch_add(1);
    pass.mixed = 0;
    bool starved = false;
    for (auto& slot : inputs_) {
        if (PlayerNode* node = slot.load())
            starved |= node->render(pass);
    }
    std::fill(pass.out + 2 * size_t{pass.mixed}, pass.out + 2 * size_t{pass.frames}, 0.0f);
    periods_.fetch_add(1);
    return starved;
}

} // namespace qm
