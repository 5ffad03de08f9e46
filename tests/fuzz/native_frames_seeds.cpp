// Seeds for the frame fuzz target: well-formed frames of every request kind
// and the edge cases of the framing.
#include <string>
#include <vector>

#include "chrome/native_protocol.h"

std::vector<std::string> fuzz_seeds() {
  using arvendo::Json;
  // A single 64-character nonce is shared by the requests that need one.
  const std::string nonce(64, 'a');
  // The ids span 0 to 2147483647, the ends of the range the host tests accept. The stage message
  // mixes non-ASCII text, a float and a null, so mutations start from each kind of JSON value.
  std::vector<std::string> seeds = {
      arvendo::frame_bytes(Json{{"id", 1}, {"op", "host_info"}, {"nonce", nonce}}),
      arvendo::frame_bytes(Json{{"id", 2147483647}, {"op", "setup_check"}, {"nonce", nonce}, {"version", "0.2.20"}}),
      arvendo::frame_bytes(Json{{"id", 0}, {"op", "task"}, {"version", "0.2.20"}, {"launch", std::string(48, 'b')}}),
      arvendo::frame_bytes(Json{{"id", 3},
                                {"op", "download"},
                                {"session", std::string(48, 'c')},
                                {"download", {{"id", 4}, {"size", 1024}, {"state", "complete"}, {"danger", "safe"},
                                              {"filename", "/tmp/a.pdf"}, {"started_at", "2024-05-01T10:00:00Z"},
                                              {"source_origin", "https://example.test"}}},
                                {"session_closed", true}}),
      arvendo::frame_bytes(Json{{"id", 5}, {"op", "stage"}, {"texto", "Goi\u00e1s"}, {"x", 1.5}, {"y", nullptr}}),
      std::string("\x00\x00\x00\x00", 4),
      std::string("\x01\x80\x00\x00", 4),
      std::string("\x05\x00\x00", 3),
      std::string("\x02\x00\x00\x00{}", 6),
  };
  // The last four entries are raw bytes, not built by frame_bytes, so the frame reader also starts
  // from framings encode never produces.
  return seeds;
}
