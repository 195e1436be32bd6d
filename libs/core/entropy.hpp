#pragma once
// Unguessable values (tokens, nonces, private paths) from the system's
// entropy source.
#include <cstddef>
#include <string>

namespace vellacor::core {

// Fills the buffer from getrandom. Without entropy no value could be trusted
// to be unguessable, so a failing source ends the process.
void fill_entropy(void* buffer, std::size_t size);

// `bytes` random bytes as lower-case hex (twice as many characters).
std::string random_hex(std::size_t bytes);

}  // namespace vellacor::core
