#pragma once
// Standard input and output carrying raw bytes (native messaging frames).

namespace arvendo {

// No newline translation on either stream (Windows text mode would turn a
// 0x0a in a length field into 0x0d 0x0a), and a write to an output that the
// reader has closed fails as an error instead of ending the process with
// SIGPIPE (Linux).
void use_raw_standard_streams();

}  // namespace arvendo
