#pragma once
// Standard input and output carrying raw bytes (native messaging frames, the
// batch worker's message channel).
#include <cstddef>
#include <cstdio>

namespace arvendo {

// No newline translation on either stream (Windows text mode would turn a
// 0x0a in a length field into 0x0d 0x0a), and a write to an output that the
// reader has closed fails as an error instead of ending the process with
// SIGPIPE (Linux).
void use_raw_standard_streams();

// Takes standard output for a private channel: returns a binary stream onto
// what standard output was, and points standard output itself (the C stream,
// the descriptor or handle, and so anything a library prints) at standard
// error from now on. Only the returned stream reaches the reader of our
// standard output. Nothing on failure.
std::FILE* claim_standard_output();

}  // namespace arvendo
