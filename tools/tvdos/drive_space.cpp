#include "tools/tvdos/drive_space.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tvdos {

DriveSpace::DriveSpace(uint64_t bytes) {
    bytes = std::clamp<uint64_t>(bytes, kSectorBytes, kLargestDrive);
    while (bytes / cluster_ > kMaxClusters) cluster_ *= 2;
    total_ = static_cast<uint32_t>(bytes / cluster_);
}

int64_t DriveSpace::used() const { return file_clusters_ + static_cast<int64_t>(clusters(entries_ * kEntryBytes)); }

uint32_t DriveSpace::free_clusters() const {
    return static_cast<uint32_t>(std::clamp<int64_t>(int64_t{total_} - used(), 0, total_));
}

bool DriveSpace::fits(uint64_t size, uint64_t new_size) const {
    return new_size <= size || clusters(new_size) - clusters(size) <= free_clusters();
}

uint32_t DriveSpace::writable(uint64_t size, uint64_t position, uint32_t count) const {
    const uint64_t end = position + count;
    if (end <= size || fits(size, end)) return count;
    // The file may grow to the end of its last free cluster.
    const uint64_t largest = (clusters(size) + free_clusters()) * cluster_;
    return position >= largest ? 0 : static_cast<uint32_t>(largest - position);
}

void DriveSpace::resized(uint64_t from, uint64_t to) {
    file_clusters_ += static_cast<int64_t>(clusters(to)) - static_cast<int64_t>(clusters(from));
}

bool DriveSpace::room_for_entry() const {
    return clusters((entries_ + 1) * kEntryBytes) - clusters(entries_ * kEntryBytes) <= free_clusters();
}

bool ParseDriveSize(const char* text, uint64_t& bytes) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);
    uint64_t unit = 1;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
        case '\0': break;
        case 'K': unit = uint64_t{1} << 10; break;
        case 'M': unit = uint64_t{1} << 20; break;
        case 'G': unit = uint64_t{1} << 30; break;
        default: return false;
    }
    if (*end && end[1]) return false;
    if (number > DriveSpace::kLargestDrive / unit) return false;
    bytes = number * unit;
    return bytes >= DriveSpace::kSectorBytes;
}

}  // namespace tvdos
