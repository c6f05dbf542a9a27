#pragma once
// What a forked child inherits of this process and must not use.

#include <cstdint>

namespace quorvale::platform::runtime {

// How many forks this process is from the one that loaded the library (0 there): what was made
// under another number was inherited over fork. Cheaper than asking for the process id.
std::uint32_t fork_generation();

// Descriptors that a forked child must not hold: there /dev/null takes their place, so the
// numbers stay taken and nothing of the child's is closed in their stead. A child that outlives
// this process would otherwise keep its browser connection and its watchdog's pipe open.
void release_in_forked_child(int fd);
// To be called before `fd` is closed: a number reused after that is someone else's.
void keep_in_forked_child(int fd);

}  // namespace quorvale::platform::runtime
