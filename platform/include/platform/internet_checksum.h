// The internet checksum (the ones'-complement sum of 16-bit words in network order), the one
// the IP, ICMP, UDP and TCP headers carry, for every part of the suite that makes or checks one.
// Sums are numbers (a byte pair b0 b1 counts as b0 * 256 + b1) whatever the machine's order.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// A sum of any width folded to 16 bits (the carries added back in).
std::uint32_t ChecksumFold(std::uint64_t sum);
// The ones'-complement sum of `length` bytes, folded to 16 bits, added to `sum`. An odd last
// byte counts as the high byte of a word padded with zero.
std::uint32_t ChecksumAdd(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0);
// Copies `length` bytes from `src` to `dst` (apart, as for memcpy) and returns what ChecksumAdd
// over them gives, in one pass. The sum counts from `src`'s first byte: a span that starts at an
// odd offset within what is summed adds its sum byte-swapped.
std::uint32_t ChecksumCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t length,
                           std::uint32_t sum = 0);
// The IPv4 pseudo-header's sum that a TCP or UDP checksum starts from: the source and destination
// addresses of the IPv4 header at `ip`, `protocol` and `length`, the transport header's and its
// data's bytes together.
std::uint32_t Ipv4PseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length);
// The checksum field's value for a sum: its complement. Over data that carry a right checksum
// the value is 0.
std::uint16_t ChecksumComplement(std::uint32_t sum);
// The same for UDP, which reserves 0 for "none": never 0.
std::uint16_t ChecksumFinish(std::uint32_t sum);

}  // namespace platform
