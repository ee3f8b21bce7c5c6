#include "platform/internet_checksum.h"

#include <bit>
#include <cstring>

namespace platform {

namespace {

// Two 64-bit lanes: a GNU vector the compiler maps to the machine's SIMD registers, or to plain
// words where there are none.
using Lanes = std::uint64_t __attribute__((vector_size(16)));

// The ones'-complement sum of `length` bytes (copied to `dst` on the way when kCopy), folded to
// 16 bits in network order. Summed as 32-bit words in the machine's order, each into a 64-bit
// lane whose upper half gathers the carries (no lane can overflow below 16 GiB), folded at the
// end; byte order only swaps the folded result.
template <bool kCopy>
std::uint32_t SumSpan(std::uint8_t* dst, const std::uint8_t* src, std::size_t length) {
    const Lanes low = {0xFFFFFFFF, 0xFFFFFFFF};
    Lanes lo0 = {0, 0}, hi0 = {0, 0}, lo1 = {0, 0}, hi1 = {0, 0};
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        Lanes x, y;
        std::memcpy(&x, src + i, 16);
        std::memcpy(&y, src + i + 16, 16);
        if constexpr (kCopy) {
            std::memcpy(dst + i, &x, 16);
            std::memcpy(dst + i + 16, &y, 16);
        }
        lo0 += x & low;
        hi0 += x >> 32;
        lo1 += y & low;
        hi1 += y >> 32;
    }
    const Lanes total = lo0 + hi0 + lo1 + hi1;
    std::uint64_t acc = total[0] + total[1];
    for (; i + 4 <= length; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, src + i, 4);
        if constexpr (kCopy) std::memcpy(dst + i, &word, 4);
        acc += word;
    }
    if (i < length) {
        // Padded with zeros to a whole word: an odd last byte then stands where the sum of
        // 16-bit words puts it (the high byte of its word in network order) in either byte order.
        std::uint32_t word = 0;
        std::memcpy(&word, src + i, length - i);
        if constexpr (kCopy) std::memcpy(dst + i, src + i, length - i);
        acc += word;
    }
    std::uint32_t folded = ChecksumFold(acc);
    if constexpr (std::endian::native == std::endian::little) folded = ((folded & 0xFF) << 8) | (folded >> 8);
    return folded;
}

}  // namespace

std::uint32_t ChecksumFold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

std::uint32_t ChecksumAdd(const std::uint8_t* data, std::size_t length, std::uint32_t sum) {
    return ChecksumFold(std::uint64_t{SumSpan<false>(nullptr, data, length)} + sum);
}

std::uint32_t Ipv4PseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length) {
    return ChecksumFold(std::uint64_t{ChecksumAdd(ip + 12, 8)} + protocol + length);
}

std::uint32_t ChecksumCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t length,
                           std::uint32_t sum) {
    return ChecksumFold(std::uint64_t{SumSpan<true>(dst, src, length)} + sum);
}

std::uint16_t ChecksumComplement(std::uint32_t sum) { return static_cast<std::uint16_t>(~ChecksumFold(sum)); }

std::uint16_t ChecksumFinish(std::uint32_t sum) {
    const std::uint16_t value = ChecksumComplement(sum);
    return value == 0 ? 0xFFFF : value;
}

}  // namespace platform
