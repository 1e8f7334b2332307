// Every lock byte and range the engine takes, in one place, with the record
// counts up to which the ranges of a format stay apart.
//
// All locks are open-file-description locks (F_OFD_SETLK) on bytes of a
// file that may lie far past its end. The record locks follow the programs
// that share these files, so that a record locked there is locked here.
//
//   table file, every format
//     kChangeLockByte                  the change lock: held exclusively from
//                                      before a change's journal exists until
//                                      it is gone; recovery takes it too
//     kOpenLockByte                    dBASE / FoxPro / Paradox: shared by every
//                                      open, exclusive for a pack or zap (dBASE,
//                                      FoxPro) and a change of the structure
//   dBASE / Clipper table file
//     kDbaseHeaderLock                 taken to append (1,000,000,000)
//     kDbaseHeaderLock + recno         record recno (1-based)
//   FoxPro table file without a structural .cdx
//     kFoxHeaderLock                   taken to append (0x40000000)
//     kFoxHeaderLock + record offset   the record at that byte offset
//   FoxPro table file with a structural .cdx
//     kCdxHeaderLock                   taken to append (0x7FFFFFFE)
//     kCdxHeaderLock - recno           record recno, counting down
//   FoxPro index and memo files
//     kFoxIndexLock, kMemoAllocLock    one writer allocates at a time
//   Paradox table file
//     kParadoxRecordLockBase + hash % kParadoxRecordLockSpan
//                                      a record, by a hash of its key or bytes
//
// A table whose record count passes the limit of its format below would
// have record locks on the change lock's byte (or below zero): it opens
// read-only, with the reason.
#pragma once

#include <cstdint>

namespace engine::locks {

inline constexpr uint64_t kChangeLockByte = 0xFFFFFFF0ull;
// dBASE / FoxPro table file: held shared by every open of the table, taken
// exclusively by a pack or zap, which move or remove records under readers.
inline constexpr uint64_t kOpenLockByte = 0xFFFFFFF1ull;

inline constexpr uint64_t kDbaseHeaderLock = 1000000000ull;
inline constexpr uint64_t kFoxHeaderLock = 0x40000000ull;
inline constexpr uint64_t kCdxHeaderLock = 0x7FFFFFFEull;
inline constexpr uint64_t kFoxIndexLock = 0x7FFFFFFEull;
inline constexpr uint64_t kMemoAllocLock = 0x7FFFFFFEull;

inline constexpr uint64_t kParadoxRecordLockBase = 0x40000000ull;
inline constexpr uint64_t kParadoxRecordLockSpan = 0x3FFFFFFFull;
static_assert(kParadoxRecordLockBase + kParadoxRecordLockSpan < kChangeLockByte);

// The most records a dBASE / Clipper table may have: its last record's lock
// byte stays below the change lock.
inline constexpr uint64_t kDbaseMaxRecords = kChangeLockByte - kDbaseHeaderLock - 1;
// With a structural .cdx, records count down from the header lock to 1.
inline constexpr uint64_t kCdxMaxRecords = kCdxHeaderLock - 1;
// Without one, the locks go by byte offset: the limit depends on the
// record length and the header's.
inline constexpr uint64_t FoxMaxRecords(uint64_t dataStart, uint64_t recordLength) {
    const uint64_t room = kChangeLockByte - kFoxHeaderLock;
    return recordLength == 0 || dataStart >= room ? 0 : (room - dataStart) / recordLength;
}

}  // namespace engine::locks
