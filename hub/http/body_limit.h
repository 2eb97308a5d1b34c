#pragma once

#include <cstddef>

// The largest request body the API reads (a command's is a few dozen
// bytes), and the words of the 413 that refuses a larger one wherever it
// shows: in the head's Content-Length, or in the body as it arrives.
constexpr std::size_t kMaxBodyBytes = 1024;
constexpr const char* kBodyTooLarge = "The request body is larger than 1 KiB.";
static_assert(kMaxBodyBytes == 1024, "kBodyTooLarge names the limit");
