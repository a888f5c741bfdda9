// Block allocation in a category file: the allocation bitmap with its growth,
// freeing runs and whole part chains (layout in UNZFormat.h).
//
// Every change the allocator makes is written at once: an allocation writes
// the changed bitmap bytes, then the 12 bytes of the allocation info when
// they changed; a free writes a lowered hint first, then the cleared bits. A
// grown bitmap is written whole at its new place before the allocation info
// names it, so a server stopped in between leaves the old bitmap in force.
#pragma once

#include <cstdint>
#include <vector>

class CNZStore;

namespace UNZFile {

// A run of consecutive blocks.
struct SNZRun {
    uint32_t first = 0;
    uint32_t count = 0;
};

// The search hint (1 + the offset of the bitmap byte where a search begins)
// is kept so that no byte before it holds a clear bit: a search from it finds
// the first fit from the bitmap's start, and in a full category it begins
// near the end instead of at the first byte. An allocation raises it to the
// first word with a clear bit it met; freeing a block, and the old bitmap
// freed by growth, lower it to the byte of that block's bit. The hint is the
// file's own field, written with the allocation info whenever it moves: a
// file reopened searches from where it was, and a reader that takes the hint
// as it finds it (and never raises it) gets the same first fits from it.

// Finds n consecutive free blocks (first fit from the search hint, the bitmap
// read 2,048 bytes at a time, full 32-bit words skipped), marks them used and
// returns the first. Grows the bitmap when the search reaches its end. Fails
// with class 1 code 1 when no run can be had (n of 0 or too large for one
// part of the bitmap, or growth that would reach too far past the file's
// end), class 1 code 11 when the bitmap cannot be read whole.
uint32_t AllocBlocks(CNZStore& store, uint32_t n);

// Clears the bits of n blocks from block b, in steps of at most 32 bitmap
// bytes; lowers the search hint to the byte of b's bit when it is higher.
// Bits outside the bitmap, or block 0, raise class 1 code 11.
void FreeBlocks(CNZStore& store, uint32_t b, uint32_t n);
void FreeRuns(CNZStore& store, const std::vector<SNZRun>& runs);

// The runs of a part chain from block b, at most 64 parts, each part's first
// 9 bytes read (a short read, or a part that runs past the file's end, is
// class 1 code 9). Nothing is written.
std::vector<SNZRun> ChainRuns(CNZStore& store, uint32_t b);
// Frees a chain: ChainRuns, then FreeRuns.
void FreeChain(CNZStore& store, uint32_t b);

}  // namespace UNZFile
