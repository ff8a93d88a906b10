// Fault masks: which bits of a memory of 32-bit words the injector may hit.
//
// Mask word i belongs to word i of the target memory; a set bit marks a bit
// that may be corrupted. `prefix[i]` counts the set bits of words 0..i, so
// that the k-th maskable bit is found by bisection instead of a scan of the
// whole mask. `count`, `words.size()` and `prefix.size()` are equal and
// `total` is the last prefix element (0 for an empty mask) once
// `fault_mask_count` has run; every builder below leaves the mask so.
//
// The four masks of the cluster are built once and then only read: the
// injector reads them while the simulation runs, so a mask that is in use
// must not be rebuilt.
#pragma once

#include <cstdint>
#include <vector>

struct FaultMask {
    std::vector<uint32_t> words;  // maskable bits per word of the target memory
    uint32_t count = 0;           // number of words
    std::vector<uint32_t> prefix; // prefix[i]: set bits in words 0..i
    uint32_t total = 0;           // set bits in all words
};

// Words of the CNI image that the three CNI masks cover.
constexpr uint32_t FAULT_MASK_CNI_WORDS = 4831;
// Words of a channel record that the register mask covers; only word 75,
// the `crc` of the frame on the channel, is maskable.
constexpr uint32_t FAULT_MASK_REGISTER_WORDS = 213;
constexpr uint32_t FAULT_MASK_REGISTER_CRC_WORD = 75;
// The message records of the message mask start at this byte of the CNI.
constexpr uint32_t FAULT_MASK_MESSAGE_BYTE = 892;

// `count` zero words; prefix and total are those of an empty mask.
void fault_mask_init(FaultMask *mask, uint32_t count);
// Recomputes `prefix` and `total` from `words` (and `count` from its size).
void fault_mask_count(FaultMask *mask);

// The CNI status area: 4831 words, 386 bits.
void build_status_mask(FaultMask *mask);
// The CNI control area: 4831 words, 123 bits.
void build_control_mask(FaultMask *mask);
// The CNI message area as 2 x node_count records of data_size + 2 bytes from
// byte 892 on; bytes 1 .. data_size + 1 of every record are maskable in all
// 8 bits (byte j of the image is bits 8 (j mod 4) .. of word j / 4). Total
// 16 x node_count x (data_size + 1) bits while the records fit into the
// image; bytes beyond its end are left out, so a configuration too large
// for the image gives a smaller total and never a word outside the mask.
void build_message_mask(FaultMask *mask, uint32_t node_count, uint32_t data_size);
// The frame CRC held by a channel: 213 words, word 75 = 0xFFFF, 16 bits.
void build_register_mask(FaultMask *mask);

// Bisection over `prefix` for the word that holds the k-th maskable bit
// (1 <= k <= total): the smallest i with prefix[i] >= k. On return `*k` is
// the rank of that bit among the set bits of word i (1-based). Needs
// count > 0; a k above `total` gives the last word and a rank that no bit
// of it has.
uint32_t fault_mask_find_word(const FaultMask *mask, uint32_t *k);
