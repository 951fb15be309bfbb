// The CPU's stores into the DMA storage while a transfer runs. The program
// writes host memory without a bus cycle, so the machine looks at its
// operation boundaries (MemoryWatch): from the first DMA read of a transfer
// until the DMA has been idle for kTransferIdle. A CPU that sees its own
// stores (the x86 core, whose block lies anywhere in RAM) tells them
// instead, and they show at the same looks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/attention.h"
#include "sim/memory_watch.h"
#include "sim/port_device.h"

namespace sim {

class StoreWatch {
public:
    // No DMA cycle for this long: the transfer has stopped.
    static constexpr Nanos kTransferIdle = 1'000'000;

    // The physical bytes [first, end) of the routed channel's block.
    struct Block {
        uint32_t first = 0;
        uint32_t end = 0;
        bool operator==(const Block&) const = default;
    };

    explicit StoreWatch(Attention& attention) : attention_(attention) {}
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    void add(uint32_t phys, const uint8_t* host, uint32_t bytes) { watch_.add(phys, host, bytes); }
    // A DMA write (capture) into the storage, which is no store of the CPU's.
    void dma_wrote(uint32_t phys, uint8_t value) { watch_.dma_wrote(phys, value); }
    // The CPU told of its store into [phys, phys + bytes).
    void stored(uint32_t phys, uint32_t bytes) {
        if (!told_) {
            told_ = MemoryWatch::Span{phys, bytes};
            return;
        }
        const uint32_t first = std::min(told_->phys, phys);
        const uint32_t end = std::max(told_->phys + told_->length, phys + bytes);
        told_ = MemoryWatch::Span{first, end - first};
    }
    bool told() const { return told_.has_value(); }

    bool running() const { return running_; }
    // A transfer begins: what was written before it is no late fill.
    void start(std::optional<Block> block);
    // A DMA read, done by time at.
    void dma_read(Nanos at) {
        attention_.set(Attention::dma_moved);
        last_read_ = at;
    }
    // The DMA has moved since the last look, so a bus access looks too.
    bool moved() const { return attention_.has(Attention::dma_moved); }

    // A look at time now: false when no transfer runs, or when it has been
    // idle for kTransferIdle and so has stopped.
    bool look(Nanos now) {
        if (!running_) return false;
        if (now - last_read_ > kTransferIdle) {
            running_ = false;
            return false;
        }
        attention_.clear(Attention::dma_moved);
        return true;
    }
    // What the CPU stored since the last scan: into any of the storage, or
    // into block alone, where a block moved elsewhere starts from the
    // storage as it is.
    std::vector<MemoryWatch::Span> scan_all() {
        std::vector<MemoryWatch::Span> spans = watch_.scan();
        if (told_) spans.push_back(*told_);
        told_.reset();
        return spans;
    }
    std::vector<MemoryWatch::Span> scan_block(const Block& block) {
        if (block != watched_) [[unlikely]] {
            watch_.resync();
            told_.reset();
            watched_ = block;
            return {};
        }
        std::vector<MemoryWatch::Span> spans = watch_.scan(block.first, block.end);
        if (told_) add_told(block, spans);
        return spans;
    }

private:
    void add_told(const Block& block, std::vector<MemoryWatch::Span>& spans);

    MemoryWatch watch_;
    std::optional<MemoryWatch::Span> told_;  // the CPU's stores told since the last scan
    Block watched_;                          // the DMA block compared when not everything is
    bool running_ = false;
    Attention& attention_;  // dma_moved: since the last look
    Nanos last_read_ = 0;
};

}  // namespace sim
