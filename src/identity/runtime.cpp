// COMPONENT_ID and PRINCIPAL, resolved once per process from the host
// environment file or the environment, and the runtime information text.
#include "runtime.h"

#include <cstdint>
#include <cstring>

#include "identity.h"
#include "../json/value.h"
#include "../json/writer.h"
#include "../platform/platform.h"

namespace sorvel::identity {

namespace {

// The splitmix64 finaliser: spreads every input bit over the whole word.
uint64_t mix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Used only when neither getrandom nor /dev/urandom delivers (a sandbox that
// forbids both). Failing or blocking would leave the process without an id,
// so we mix what tells processes apart: the clock, pid, thread id and
// addresses that differ under ASLR. Unique enough to keep two processes'
// spool records apart; not a secret and not meant to be.
void weak_random_bytes(unsigned char (&out)[16]) {
    platform::WallTime now = platform::realtime_now();
    int on_stack = 0;
    const uint64_t inputs[] = {
        static_cast<uint64_t>(now.seconds),
        now.nanos,
        platform::process_id(),
        platform::thread_id(),
        reinterpret_cast<uintptr_t>(&on_stack),
        reinterpret_cast<uintptr_t>(&weak_random_bytes),
    };
    uint64_t state = 0;
    for (uint64_t v : inputs)
        state = mix64(state ^ v);
    uint64_t halves[2] = {mix64(state), mix64(state ^ 1)};
    std::memcpy(out, halves, sizeof halves);
}

std::string resolve_component_id() {
    if (auto configured = from_file_or_env("component_id", "KVL_COMPONENT_ID")) {
        return *configured;
    }
    std::string id = from_file_or_env("policy_hint", "SORVEL_POLICY_HINT").value_or("default");
    unsigned char bytes[16];
    if (!platform::random_bytes(bytes, sizeof bytes)) weak_random_bytes(bytes);
    id += '/';
    id += uuid_v4_text(bytes);
    return id;
}

}  // namespace

const std::string& COMPONENT_ID() {
    static const std::string id = resolve_component_id();
    return id;
}

const std::optional<std::string>& PRINCIPAL() {
    static const std::optional<std::string> principal = from_file_or_env("principal", "KVL_PRINCIPAL");
    return principal;
}

std::string uuid_v4_text(const unsigned char (&bytes)[16]) {
    static constexpr char HEX[] = "0123456789abcdef";
    unsigned char b[16];
    std::memcpy(b, bytes, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 0x0F];
    }
    return out;
}

std::string runtime_info_text() {
    // The id before the principal: that is the order in which they resolve.
    json::JsonObject info;
    info.insert("component_id", json::JsonValue(COMPONENT_ID()));
    const auto& principal = PRINCIPAL();
    info.insert("principal", principal ? json::JsonValue(*principal) : json::JsonValue(nullptr));
    return json::json_text(json::JsonValue(std::move(info)));
}

}  // namespace sorvel::identity
