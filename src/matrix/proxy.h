#pragma once
// The proxy that the matrix client's connections go through. Companies that
// require one usually also inspect TLS; the matrix's certificate is verified
// inside the tunnel all the same.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace arvendo {

// The proxy for connections to `url` ("http://host:port"; empty: connect
// directly), in this order:
//  1. ARVENDO_MATRIX_PROXY, an administrator's explicit setting: a proxy URL,
//     or "direct" for none;
//  2. the user's own settings: on Windows those of Internet Options as
//     WinHTTP reads them (a PAC script or automatic detection resolved by
//     WinHTTP, else the fixed proxy and its exceptions); elsewhere https_proxy
//     or all_proxy, with no_proxy;
//  3. none.
std::string matrix_proxy(const std::string& url);

// ---- the rules, one at a time (tests use them directly) ----

// "host" of "https://host:port/path" (lower case, without brackets).
std::string url_host(std::string_view url);

// The standard variables for an HTTPS URL to `host`: https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY (the first one set), unless no_proxy or
// NO_PROXY names the host ("*", "name", ".domain" or "domain").
std::string proxy_from_variables(const std::string& host,
                                 const std::function<std::optional<std::string>(const char*)>& variable);

// Internet Options' fixed proxy: `proxy` is "host:port", or per scheme
// "http=a:80;https=b:443" (the https entry is the one for the matrix);
// `bypass` lists exceptions separated by ';' with '*' wildcards, "<local>"
// standing for every name without a dot.
std::string proxy_from_internet_options(const std::string& host, std::string_view proxy, std::string_view bypass);

// The user's own settings (step 2 above); nullopt when they name none.
std::optional<std::string> system_proxy(const std::string& url);

}  // namespace arvendo
