#pragma once
// Random bytes from the operating system's generator, for identities and temporary names.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavlo {

// Fills `out` from the kernel's random source; never fails (retries on interruption).
void fill_random_bytes(std::span<std::uint8_t> out);

// `length` characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alphanumeric(std::size_t length);

}  // namespace tavlo
