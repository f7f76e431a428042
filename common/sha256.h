// SPDX-License-Identifier: ISC
// SHA-256 of a document's content, as the manager's save-if and version list name it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fsm {

struct Sha256 {
    uint32_t state[8];
    uint64_t length = 0;  // bytes fed so far
    uint8_t block[64];
    size_t used = 0;  // bytes waiting in block
};

void sha256_start(Sha256& h);
void sha256_add(Sha256& h, const void* data, size_t size);
// Ends the hash and writes its 32 bytes to digest.
void sha256_end(Sha256& h, uint8_t (&digest)[32]);

// Writes the digest as 64 lowercase hex digits and a NUL to out.
void sha256_hex(const uint8_t (&digest)[32], char (&out)[65]);

}  // namespace fsm
