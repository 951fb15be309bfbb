#include "sim/i8254.h"

namespace sim {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr uint32_t kFullCount = 65536;
constexpr uint8_t kSelectReadBack = 3;
constexpr uint8_t kStatusOut = 0x80;
constexpr uint8_t kStatusNullCount = 0x40;
}  // namespace

int64_t I8254::ticks_at(Nanos t) {
    if (t <= 0) return 0;
    return t / kNanosPerSecond * kInputHz + t % kNanosPerSecond * kInputHz / kNanosPerSecond;
}

// The first moment at which ticks_at reaches tick.
Nanos I8254::time_of_tick(int64_t tick) {
    const int64_t seconds = tick / kInputHz;
    const int64_t rest = tick % kInputHz;
    return seconds * kNanosPerSecond + (rest * kNanosPerSecond + kInputHz - 1) / kInputHz;
}

void I8254::reset() {
    s_ = State{};
    s_.now_tick = ticks_at(clock_.now());
    next_event_ = kNever;
    clock_.plan();
}

void I8254::set_out0(bool level) {
    if (level == s_.out0) return;
    s_.out0 = level;
    if (on_out0_change) on_out0_change(level);
}

// OUT of a counting counter at tick, from the ticks since its count was loaded.
bool I8254::out_of(const Counter& c, int64_t tick) const {
    if (!c.programmed) return false;
    if (c.held) return false;
    if (!c.loaded) return c.mode != 0;
    const int64_t e = tick - c.start;
    const int64_t n = c.count;
    switch (c.mode) {
        case 0: return e >= n;
        case 2: return e < 0 || e % n != n - 1;
        case 3: return e < 0 || e % n < (n + 1) / 2;
        case 4: return e != n;
        default: return true;  // modes 1 and 5: waiting for a gate edge, OUT high
    }
}

int64_t I8254::next_change(const Counter& c) const {
    if (!c.programmed || !c.loaded || c.held) return -1;
    const int64_t e = s_.now_tick - c.start;
    const int64_t n = c.count;
    if (e < 0) return c.start;
    switch (c.mode) {
        case 0: return e < n ? c.start + n : -1;
        case 2: {
            const int64_t p = e % n;
            if (n == 1) return -1;
            return s_.now_tick + (p < n - 1 ? n - 1 - p : 1);
        }
        case 3: {
            const int64_t p = e % n;
            const int64_t high = (n + 1) / 2;
            if (n == 1) return -1;
            return s_.now_tick + (p < high ? high - p : n - p);
        }
        case 4:
            if (e < n) return c.start + n;
            return e == n ? c.start + n + 1 : -1;
        default: return -1;
    }
}

void I8254::plan() {
    const int64_t tick = next_change(s_.counters[0]);
    next_event_ = tick < 0 ? kNever : time_of_tick(tick);
}

void I8254::run_events(Nanos t) {
    const int64_t target = ticks_at(t);
    while (s_.now_tick < target) {
        const int64_t next = next_change(s_.counters[0]);
        if (next < 0 || next > target) break;
        s_.now_tick = next;
        set_out0(out_of(s_.counters[0], next));
    }
    if (target > s_.now_tick) s_.now_tick = target;
    plan();
}

void I8254::catch_up() {
    const int64_t tick = ticks_at(clock_.now());
    if (tick > s_.now_tick) s_.now_tick = tick;
}

uint16_t I8254::value_of(const Counter& c) const {
    if (c.held) return c.held_value;
    if (!c.loaded) return static_cast<uint16_t>(c.count);
    const int64_t e = s_.now_tick - c.start;
    if (e < 0) return static_cast<uint16_t>(c.count);
    const int64_t n = c.count;
    switch (c.mode) {
        case 2: return static_cast<uint16_t>(n - e % n);
        case 3: {
            // Counts down by two through each half of the period.
            const int64_t high = (n + 1) / 2;
            const int64_t p = e % n;
            const int64_t into_half = p < high ? p : p - high;
            return static_cast<uint16_t>((n - 2 * into_half) & ~int64_t{1});
        }
        default: return static_cast<uint16_t>((n - e) & 0xFFFF);
    }
}

uint8_t I8254::status_of(const Counter& c) const {
    uint8_t status = static_cast<uint8_t>(static_cast<uint8_t>(c.access) << 4 | c.mode << 1 | (c.bcd ? 1 : 0));
    if (out_of(c, s_.now_tick)) status |= kStatusOut;
    // Set by the control word and by a count's last byte, cleared by the
    // clock that takes the count into the counting element.
    if (c.programmed && (!c.loaded || s_.now_tick < c.start)) status |= kStatusNullCount;
    return status;
}

void I8254::load(Counter& c, uint16_t value) {
    c.count = value == 0 ? kFullCount : value;
    c.loaded = true;
    c.held = false;
    // The count reaches the counting element on the next clock.
    c.start = s_.now_tick + 1;
}

// Mode 0's first byte of a two-byte count: the counting element stops where
// it is (a latch or a read gives that value) and OUT goes low at once.
void I8254::hold(Counter& c) {
    if (c.held) return;
    c.held_value = value_of(c);
    c.held = true;
}

void I8254::control(uint8_t value) {
    const int channel = value >> 6;
    if (channel == kSelectReadBack) {
        read_back(value);
        return;
    }
    Counter& c = s_.counters[static_cast<size_t>(channel)];
    const auto access = static_cast<Access>((value >> 4) & 3);
    if (access == Access::latch) {
        if (!c.latched) {
            c.latch = value_of(c);
            c.latched = true;
        }
        return;
    }
    c = Counter{};
    c.programmed = true;
    c.access = access;
    c.mode = (value >> 1) & 7;
    if (c.mode > 5) c.mode -= 4;  // 6 and 7 are 2 and 3
    c.bcd = value & 1;
    if (channel == 0) set_out0(out_of(c, s_.now_tick));
}

// Read-back: bit 5 clear latches the counts, bit 4 clear the status, of the
// counters whose bits 1-3 are set.
void I8254::read_back(uint8_t value) {
    for (int channel = 0; channel < kChannels; ++channel) {
        if (!(value & (2 << channel))) continue;
        Counter& c = s_.counters[static_cast<size_t>(channel)];
        if (!(value & 0x10) && !c.status_latched) {
            c.status = status_of(c);
            c.status_latched = true;
        }
        if (!(value & 0x20) && !c.latched) {
            c.latch = value_of(c);
            c.latched = true;
        }
    }
}

uint8_t I8254::read(uint16_t offset) {
    if (offset >= kChannels) return 0xFF;  // the control word cannot be read
    catch_up();
    Counter& c = s_.counters[offset];
    if (c.status_latched) {
        c.status_latched = false;
        return c.status;
    }
    const uint16_t value = c.latched ? c.latch : value_of(c);
    uint8_t byte = 0;
    bool done = true;
    switch (c.access) {
        case Access::low: byte = static_cast<uint8_t>(value); break;
        case Access::high: byte = static_cast<uint8_t>(value >> 8); break;
        default:
            byte = c.read_second ? static_cast<uint8_t>(value >> 8) : static_cast<uint8_t>(value);
            c.read_second = !c.read_second;
            done = !c.read_second;
            break;
    }
    if (done) c.latched = false;
    return byte;
}

void I8254::write(uint16_t offset, uint8_t value) {
    catch_up();
    write_counter(offset, value);
    plan();
    clock_.plan();
}

void I8254::write_counter(uint16_t offset, uint8_t value) {
    if (offset == kControlOffset) {
        control(value);
        return;
    }
    if (offset >= kChannels) return;
    Counter& c = s_.counters[offset];
    if (!c.programmed) return;
    switch (c.access) {
        case Access::low: load(c, value); break;
        case Access::high: load(c, static_cast<uint16_t>(value << 8)); break;
        default:
            if (!c.write_second) {
                c.write_low = value;
                c.write_second = true;
                if (c.mode == 0) hold(c);
                if (offset == 0 && c.mode == 0) set_out0(false);
                return;
            }
            c.write_second = false;
            load(c, static_cast<uint16_t>(value << 8 | c.write_low));
            break;
    }
    if (offset == 0) set_out0(out_of(c, s_.now_tick));
}

}  // namespace sim
