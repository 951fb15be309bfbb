#include "tools/tvdos/dos_time.h"

namespace tvdos {

namespace {
constexpr sim::Nanos kSecond = 1'000'000'000;
}

sim::Nanos DosTime::call() const { return takes_time() ? kCallInstructions * instruction_time_ : 0; }

sim::Nanos DosTime::copy(uint64_t count) const {
    return takes_time() ? static_cast<sim::Nanos>(count) * instruction_time_ / 2 : 0;
}

sim::Nanos DosTime::file_transfer(uint64_t position, uint64_t count, int64_t& buffered) const {
    if (!takes_time() || count == 0) return 0;
    const uint64_t end = position + count;
    const auto first = static_cast<int64_t>(position / kSectorBytes);
    const auto last = static_cast<int64_t>((end - 1) / kSectorBytes);
    const bool first_part = position % kSectorBytes != 0 || (first == last && end % kSectorBytes != 0);
    const bool last_part = end % kSectorBytes != 0;
    // The bytes of the part sectors, which DOS copies out of its buffer.
    uint64_t through_buffer = 0;
    if (first == last) {
        through_buffer = first_part ? count : 0;
    } else {
        if (first_part) through_buffer += kSectorBytes - position % kSectorBytes;
        if (last_part) through_buffer += end % kSectorBytes;
    }
    int64_t from_disk = last - first + 1;
    if (buffered == first || (buffered == last && first != last)) --from_disk;
    if (last_part) buffered = last;
    else if (first_part) buffered = first;
    sim::Nanos disk = 0;
    if (from_disk > 0)
        disk = access_time_ + from_disk * int64_t{kSectorBytes} * kSecond / static_cast<int64_t>(disk_rate_);
    return disk + copy(through_buffer);
}

}  // namespace tvdos
