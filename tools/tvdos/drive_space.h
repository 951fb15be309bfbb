// The room on drive C:, as DOS sees a FAT16 drive of a given size: 512-byte
// sectors, clusters of the smallest power of two that keeps the drive
// within FAT16's 65524 clusters, a file of at most 2 GB - 1. The drive's
// files take no room at the start of a run, whatever the host directory
// holds: what the program's writes add to them (whole clusters, as FAT
// allocates them, and 32 bytes of a directory for each new name) counts,
// and what it cuts off gives room back. So a run never makes drive C:'s
// directory more than the drive's size larger.
#pragma once

#include <cstdint>

namespace tvdos {

class DriveSpace {
public:
    static constexpr uint64_t kMaxFileBytes = 0x7FFFFFFF;
    static constexpr uint32_t kSectorBytes = 512;
    static constexpr uint32_t kMaxClusters = 65524;
    static constexpr uint32_t kMaxClusterBytes = 32768;
    // The largest FAT16 drive: 65524 clusters of 32 KB, just under 2 GB.
    static constexpr uint64_t kLargestDrive = uint64_t{kMaxClusters} * kMaxClusterBytes;
    static constexpr uint32_t kEntryBytes = 32;

    explicit DriveSpace(uint64_t bytes = kLargestDrive);

    uint32_t cluster_bytes() const { return cluster_; }
    uint32_t total_clusters() const { return total_; }
    uint32_t free_clusters() const;

    // Of count bytes written at position into a file of size bytes, how
    // many fit on the drive (DOS writes what fits: the disk is full).
    uint32_t writable(uint64_t size, uint64_t position, uint32_t count) const;
    // Whether a file of size bytes fits on the drive at new_size bytes.
    bool fits(uint64_t size, uint64_t new_size) const;
    // A file went from one size to another.
    void resized(uint64_t from, uint64_t to);
    // Whether a new name fits in a directory; and that one was made.
    bool room_for_entry() const;
    void entry_made() { ++entries_; }

private:
    uint64_t clusters(uint64_t bytes) const { return (bytes + cluster_ - 1) / cluster_; }
    int64_t used() const;

    uint32_t cluster_ = kSectorBytes;
    uint32_t total_ = 0;
    int64_t file_clusters_ = 0;  // net: what the run added less what it cut
    uint64_t entries_ = 0;
};

// A drive size as --drive-size takes it: bytes, or with K, M or G (powers
// of 1024), from one sector's 512 bytes to kLargestDrive.
bool ParseDriveSize(const char* text, uint64_t& bytes);

}  // namespace tvdos
