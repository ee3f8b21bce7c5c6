// The resource page's address: the user name as its query wants it, wherever that address is made
// (the connector once online, the program's command line).
//
// All functions are pure and thread-safe.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// The user name in the resource page's address: letters, digits and '+' kept (the gateway's page
// reads them so), every other byte as %XX, in capital hexadecimal digits unless `capital` is
// false; at most `limit` bytes of output (a sequence that would not fit whole is left out). The
// default is what a 512-byte field holds with its terminating zero.
constexpr std::size_t kUserNameQueryMax = 511;
std::string EncodeUserNameForQuery(std::string_view user, std::size_t limit = kUserNameQueryMax,
                                   bool capital = true);

}  // namespace engine
