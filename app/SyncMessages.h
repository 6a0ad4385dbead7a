// How failures read to the user: the cause in words (the disk full, a
// damaged file, a value that does not convert), the engine's internal
// prefixes left out, its result code kept at the end for a bug report,
// and values quoted at a readable length.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace nx {

// Quoted values longer than this are cut in messages.
inline constexpr size_t kQuotedValueLimit = 60;

// 'Text', or its first kQuotedValueLimit characters with "..." and the
// whole length: '<60 characters>...' (1,000,000 characters).
std::string QuoteValue(std::string_view text);

// The cause of a failure as one readable line: "the disk is full",
// the system's reason for another I/O error with the file's name, the
// engine's message without its server and component prefixes; a result
// code in the text moves to the end as "[code N]". Quoted values in it
// are cut as QuoteValue cuts them.
std::string UserCause(std::string_view what);
std::string UserCause(const std::exception& e);

// True when the failure (or what it wraps) is the disk being full.
bool IsDiskFull(std::string_view what);

}  // namespace nx
