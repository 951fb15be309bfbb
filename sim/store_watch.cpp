#include "sim/store_watch.h"

namespace sim {

void StoreWatch::start(std::optional<Block> block) {
    watch_.resync();
    if (block) watched_ = *block;
    running_ = true;
}

}  // namespace sim
