/*
 * Sends single HTTP(S) exchanges for the test fixtures through libcurl and reaches the simulator
 * launcher with them. http_exchange sets up libcurl once per process and builds one handle per
 * call. Two callbacks fill the SimResponse with body and headers. A failure below HTTP comes back
 * as status 0 plus libcurl's error text. ask_launcher POSTs JSON to the address launcher_url reads
 * from the environment and turns any non-200 answer into an exception.
 */
#include "support/launcher_client.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

#include "common/text.h"
#include "platform/environment.h"

namespace arvendo::test {
namespace {

// libcurl may deliver the body in many chunks, and each one is appended. Returning the full byte
// count tells libcurl all of it was taken; a smaller count would abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<SimResponse*>(user)->body.append(data, size * count);
  return size * count;
}

// Runs once per raw header line, including the status line and the blank line that ends the
// headers. Lines without a colon add nothing, and repeated names are all kept in the multimap.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<SimResponse*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue, say) starts the headers afresh.
  if (line.rfind("HTTP/", 0) == 0) response->headers.clear();
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    response->headers.emplace(name, strip(line.substr(colon + 1)));
  }
  return size * count;
}

}  // namespace

SimResponse http_exchange(const std::string& url, const std::string& method, const std::string& body,
                          const std::string& content_type, const std::multimap<std::string, std::string>& extra,
                          const std::string& ca_file) {
  static std::once_flag once;
  // call_once keeps curl_global_init to a single run even when fixtures call this from several
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (handle == nullptr) throw std::bad_alloc();
  // Frees the header list and the handle on every way out, including the throw for an unsupported
  // method.
  struct Cleanup {
    CURL* handle;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(handle);
    }
  } cleanup{handle};
  SimResponse response;
  auto add_header = [&](const std::string& line) { cleanup.headers = curl_slist_append(cleanup.headers, line.c_str()); };
  for (const auto& [name, value] : extra) add_header(name + ": " + value);
  // An empty "Expect:" stops libcurl from waiting for a 100 Continue before sending a body.
  add_header("Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // An empty proxy disables proxies, including any named in environment variables.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 120L);
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || method == "PUT" || method == "DELETE") {
    if (!content_type.empty()) add_header("Content-Type: " + content_type);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // An explicit size lets a body hold NUL bytes. libcurl reads `body` in place during the
    // perform call.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    // PUT and DELETE go out as a POST with the method name swapped in, so they keep the body.
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    throw std::invalid_argument("MatrixSim: unsupported method " + method);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, cleanup.headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    // Drops any partial body or headers so that only `error` is set.
    response = SimResponse{};
    response.error = curl_easy_strerror(code);
    return response;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

std::optional<std::string> launcher_url() {
  auto url = environment_variable("ARVENDO_SIM_LAUNCHER");
  if (!url || url->empty()) return std::nullopt;
  return url;
}

Json ask_launcher(const std::string& path, const Json& request) {
  auto url = launcher_url();
  if (!url) throw std::runtime_error("no simulator launcher (ARVENDO_SIM_LAUNCHER)");
  SimResponse r = http_exchange(*url + path, "POST", dump_json(request), "application/json", {}, "");
  // Status 0 shows libcurl's error text; any other status shows the code and body, e.g. "answered
  // 500 oops".
  if (r.status != 200)
    throw std::runtime_error("the simulator launcher answered " +
                             (r.status == 0 ? r.error : std::to_string(r.status) + " " + r.body));
  return r.json();
}

}  // namespace arvendo::test
