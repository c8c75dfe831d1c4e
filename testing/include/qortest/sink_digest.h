// What an instrument's stream sink must report: the XXH3-64 digest of every byte it received, as
// 16 lowercase hex digits, built up one write at a time as the tests send them.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qortest {

class SinkDigest {
public:
    SinkDigest() : state_(XXH3_createState()) {
        if (state_) XXH3_64bits_reset(state_);
    }
    ~SinkDigest() { XXH3_freeState(state_); }
    SinkDigest(const SinkDigest&) = delete;
    SinkDigest& operator=(const SinkDigest&) = delete;

    void add(const void* data, size_t len) {
        if (state_ && len) XXH3_64bits_update(state_, data, len);
    }
    std::string hex() const {
        if (!state_) return "no state";
        char out[17];
        std::snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state_)));
        return out;
    }

    // The digest of one run of bytes.
    static std::string of(const void* data, size_t len) {
        SinkDigest d;
        d.add(data, len);
        return d.hex();
    }
    static std::string of(const std::vector<uint8_t>& data) { return of(data.data(), data.size()); }

private:
    XXH3_state_t* state_;
};

}  // namespace qortest
