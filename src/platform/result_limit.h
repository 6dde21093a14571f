// The most memory one request's result may take while it is read ([SYSTEM] MaxResultMB): rows fetched
// from the database, and the text or list they become. A result that passes it ends its request with
// EResultTooLarge instead of taking the server's memory, and long before a 32-bit length of the wire
// could wrap. Rows, their text and the frame are each held to it: a request holds about three times it at
// its worst.
//
// One limit for the whole process: the host sets it at start, before clients connect; any thread reads it.
#pragma once

#include <cstddef>

#include "platform/exceptions.h"

namespace qzt {

QZT_EXCEPTION(EResultTooLarge);

inline constexpr size_t kDefaultMaxResultMB = 256;
// Above this a result's text, compressed or framed, could pass the wire's 32-bit lengths.
inline constexpr size_t kLargestMaxResultMB = 1024;

// Takes `megabytes` clamped to 1 .. kLargestMaxResultMB.
void SetMaxResultMB(size_t megabytes);
size_t MaxResultBytes();
// Throws EResultTooLarge when `bytes` of one result pass the limit.
void CheckResultSize(size_t bytes);

}  // namespace qzt
