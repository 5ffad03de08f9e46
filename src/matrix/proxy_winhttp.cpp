#include <windows.h>
#include <winhttp.h>

#include <filesystem>

#include "base/utf.h"
#include "matrix/proxy.h"

namespace arvendo {
namespace {

std::string narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : utf8_from_path(std::filesystem::path(std::wstring(text)));
}

// Strings that WinHTTP hands over are the caller's to free.
struct Owned {
  wchar_t* text = nullptr;
  ~Owned() {
    if (text != nullptr) GlobalFree(text);
  }
};

struct Session {
  HINTERNET handle;
  ~Session() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

// What a PAC script (or automatic detection) says for `url`: the first proxy
// it names, "" for a direct connection, nullopt when it could not be run.
std::optional<std::string> proxy_by_script(const std::wstring& url, const wchar_t* script_url) {
  Session session{WinHttpOpen(L"Arvendo", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.handle == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (script_url != nullptr) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.handle, url.c_str(), &options, &info)) return std::nullopt;
  Owned proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
  const std::string list = narrow(proxy.text);
  return list.substr(0, list.find_first_of("; "));
}

}  // namespace

std::optional<std::string> system_proxy(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
  Owned script{settings.lpszAutoConfigUrl}, fixed{settings.lpszProxy}, bypass{settings.lpszProxyBypass};
  if (settings.fAutoDetect || script.text != nullptr) {
    const std::wstring wide = std::filesystem::path(path_from_utf8(url)).wstring();
    if (std::optional<std::string> chosen = proxy_by_script(wide, script.text)) {
      if (chosen->empty()) return std::nullopt;
      return chosen;
    }
    // A script that cannot be fetched or run leaves the fixed settings.
  }
  std::string proxy = proxy_from_internet_options(url_host(url), narrow(fixed.text), narrow(bypass.text));
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

}  // namespace arvendo
