/*
 * Fetches http and https URLs with one libcurl handle that is configured once and reused. The
 * constructor turns the settings into handle options, and Perform refuses to start unless all of
 * them were accepted. Both fetch methods build an HttpTransfer for the destination, let Perform
 * run it and classify the outcome, then send a failure through Fail, which writes the diagnostic
 * line. The handle, m_error and m_tls are shared by successive fetches, so one client can run only
 * one fetch at a time.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <cwchar>

#include "diagnostics.h"
#include "http_errors.h"
#include "http_transfer.h"
#include "text.h"

namespace vurrelay {
namespace {

// libcurl writes into the error buffer without being told its length, so another size has to stop
// the build.
static_assert(CURL_ERROR_SIZE == 256, "HttpClient::error_ has libcurl's size");

// A proxy host is a name or an address, never a URL or text with credentials.
bool ValidProxyHost(const std::string& host) {
  if (host.empty()) return false;
  // A colon is let through because an IPv6 address comes without brackets; the constructor adds
  // them.
  for (const char c : host) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '[' ||
        c == ']' || c == '\\')
      return false;
  }
  return true;
}

std::string StatusText(VURRELAY_Status status) {
  wchar_t text[VURRELAY_STATUS_TEXT_MAX + 1];
  VURRELAY_GetStatusMessage(text, status);
  std::string narrow;
  // The text goes into a byte string, so each character outside ASCII becomes "?".
  for (size_t i = 0; text[i] != L'\0'; ++i)
    narrow += static_cast<char>(text[i] < 0x80 ? text[i] : L'?');
  return narrow;
}

// The host of an http:// or https:// URL as it is connected to (without
// brackets, an international name in punycode); "" when none.
std::string UrlHost(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::string();
  std::string host;
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, CURLU_PUNYCODE) == CURLUE_OK && part != nullptr) {
    host = part;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    // A zone id ("fe80::1%25eth0") is no part of a certificate's address.
    const size_t zone = host.find('%');
    if (zone != std::string::npos) host.erase(zone);
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

}  // namespace

// libcurl calls this for a new TLS context, before the handshake. Any result but CURLE_OK ends the
// connection attempt, so a certificate or host that could not be set is not passed over.
int HttpClient::SetUpTls(CURL*, void* sslContext, void* setup) {
  const auto* tls = static_cast<const TlsSetup*>(setup);
  if (!tls->certificates->AddTo(sslContext)) return CURLE_SSL_CERTPROBLEM;
  if (tls->checkHost && !HttpCertificates::RequireHost(sslContext, tls->host))
    return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

HttpClient::Global::Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
// Has to run after the last handle is cleaned up, since handles rely on the library's global
// state.
HttpClient::Global::~Global() { curl_global_cleanup(); }

void HttpClient::Cleanup::operator()(CURL* curl) const { curl_easy_cleanup(curl); }

HttpClient::HttpClient(const HttpSettings& settings)
    : m_settings(settings), m_certificates(settings.extraCertificates), m_curl(curl_easy_init()) {
  // A timeout of zero or less is replaced by the default of a fresh HttpSettings, so neither can
  // be switched off by a setting.
  if (m_settings.connectTimeout <= 0) m_settings.connectTimeout = HttpSettings().connectTimeout;
  if (m_settings.stallTimeout <= 0) m_settings.stallTimeout = HttpSettings().stallTimeout;
  if (!m_settings.extraCertificates.empty() && m_certificates.Count() == 0)
    Diagnose("the extra CA certificates hold no readable certificate; only the system's apply");
  CURL* curl = m_curl.get();
  if (curl == nullptr) return;
  const HttpProxy& proxy = m_settings.proxy;
  // An unusable proxy ends the setup instead of being ignored; otherwise requests would go out
  // directly, past the proxy that was asked for.
  if (!proxy.host.empty() && (!ValidProxyHost(proxy.host) || proxy.port == 0)) {
    Diagnose("proxy \"" + proxy.host + "\" port " + std::to_string(proxy.port) +
             " is no host and port");
    return;
  }
  if (!proxy.host.empty() && proxy.type != HttpProxy::kHttp && proxy.type != HttpProxy::kSocks5) {
    Diagnose("proxy type " + std::to_string(proxy.type) + " is neither 0 (HTTP) nor 1 (SOCKS5)");
    return;
  }

  bool ok = true;
  // Once one option fails ok stays false, though the later options are still set.
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_error));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, "vurrelay"));
  set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_settings.connectTimeout));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));

  // The two bits are independent: a level with only one of them turns the other check off.
  const bool verifyPeer = (m_settings.httpsLevel & kHttpsVerifyPeer) != 0;
  const bool verifyHost = (m_settings.httpsLevel & kHttpsVerifyHost) != 0;
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verifyPeer ? 1L : 0L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verifyHost ? 2L : 0L));
  // libcurl keeps the addresses of m_tls and m_error, and m_tls that of m_certificates, so the
  // client must not change its place in memory after this.
  m_tls.certificates = &m_certificates;
  // OpenSSL checks the host as part of verifying the chain, so this needs both bits. With the host
  // bit alone, libcurl's own comparison set above remains.
  m_tls.checkHost = verifyPeer && verifyHost;
  if (m_certificates.Count() > 0) {
    // A store kept from an earlier connection would miss them; CURLOPT_CAINFO
    // would replace the system's authorities instead of adding to them.
    set(curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  }
  // Either reason is enough: the host check needs the callback even when there are no extra
  // certificates.
  if (m_certificates.Count() > 0 || m_tls.checkHost) {
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &HttpClient::SetUpTls));
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &m_tls));
  }

  // An explicit (possibly empty) proxy and no-proxy list keep the
  // environment's http_proxy, all_proxy and no_proxy out.
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, ""));
  if (proxy.host.empty()) {
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  } else {
    const bool socks = proxy.type == HttpProxy::kSocks5;
    // "::1" becomes "[::1]"; without brackets libcurl could take the part after a colon for a
    // port.
    const std::string host =
        proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
    set(curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port)));
    set(curl_easy_setopt(curl, CURLOPT_PROXYTYPE,
                         static_cast<long>(socks ? CURLPROXY_SOCKS5_HOSTNAME : CURLPROXY_HTTP)));
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    if (!proxy.user.empty()) {
      // Apart, never in a URL text that might be shown.
      set(curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str()));
      set(curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str()));
      if (socks)
        set(curl_easy_setopt(curl, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC)));
      else
        set(curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
    }
  }
  // The early returns above never get here, so a client with a rejected proxy is not marked as
  // configured.
  m_configured = ok;
  if (!ok) Diagnose("the transport could not take its settings");
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::FetchToMemory(const std::string& url, size_t limit, std::string* body,
                                     const HttpProgress& progress) {
  HttpTransfer transfer(body, limit);
  HttpResult result = Perform(url, &transfer, 0, progress);
  // Replaces the general text Perform took from libcurl, which only knows that the transfer was
  // stopped.
  if (transfer.stop() == HttpTransfer::Stop::kTooLarge) {
    result.overLimit = true;
    result.error = "answer larger than " + std::to_string(limit) + " bytes";
  }
  if (result.status <= 0) {
    // A caller never gets part of an answer: any failure empties the body, including a
    // cancellation.
    body->clear();
    return Fail(url, result);
  }
  return result;
}

HttpResult HttpClient::FetchToFile(const std::string& url, int fd, uint64_t offset,
                                   const HttpProgress& progress) {
  HttpTransfer transfer(fd, offset);
  HttpResult result = Perform(url, &transfer, offset, progress);
  // The transfer knows which range was answered, so its detail is more exact than libcurl's text.
  if (transfer.stop() == HttpTransfer::Stop::kRangeMismatch) result.error = transfer.detail();
  // No clean-up happens here: the descriptor, and what to do with the bytes behind it, stay with
  // the caller.
  if (result.status <= 0) return Fail(url, result);
  return result;
}

HttpResult HttpClient::Perform(const std::string& url, HttpTransfer* transfer, uint64_t rangeFrom,
                               const HttpProgress& progress) {
  HttpResult result;
  CURL* curl = m_curl.get();
  if (curl == nullptr) {
    result.status = VURRELAY_STATUS_OUT_OF_MEMORY;
    result.error = "no transfer handle";
    return result;
  }
  if (!m_configured || !IsNetworkUrl(url)) {
    result.status = VURRELAY_STATUS_INVALID_ARGUMENT;
    result.error = m_configured ? "not an http:// or https:// URL" : "unusable transport settings";
    return result;
  }
  // libcurl does not write the buffer on every failure, so text of an earlier fetch could
  // otherwise be reported for this one.
  m_error[0] = '\0';
  // SetUpTls reads this during curl_easy_perform, so it has to be set for each URL before the
  // transfer starts.
  m_tls.host = UrlHost(url);
  // An offset of 1000 asks for "1000-", everything from byte 1000 on; 0 sends no range and asks
  // for the whole file.
  const std::string range = rangeFrom > 0 ? std::to_string(rangeFrom) + "-" : std::string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  transfer->Install(curl, progress, m_settings.bytesPerSecond, m_settings.connectTimeout,
                    m_settings.stallTimeout);

  HttpOutcome outcome;
  outcome.code = curl_easy_perform(curl);
  outcome.stop = transfer->stop();
  outcome.proxied = !m_settings.proxy.host.empty();
  outcome.verifyingPeer = (m_settings.httpsLevel & kHttpsVerifyPeer) != 0;
  // Some proxies (tinyproxy) refuse a request they forward, as against one
  // they tunnel, with 401 rather than 407.
  outcome.proxyAnswers = m_settings.proxy.type == HttpProxy::kHttp &&
                         !m_settings.proxy.host.empty() && !m_settings.proxy.user.empty() &&
                         StartsWithNoCase(url, "http://");
  outcome.rangeRequested = rangeFrom > 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.httpStatus);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &outcome.connectStatus);
  curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &outcome.proxyError);
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &outcome.verifyResult);
  // Finish can still fail after libcurl reports success, so the stop reason is read again before
  // the outcome is classified.
  if (outcome.code == CURLE_OK && !transfer->Finish()) outcome.stop = transfer->stop();

  result.status = ClassifyOutcome(outcome);
  // The final progress report can still cancel a complete transfer; a failed one keeps its own
  // status and makes no such report.
  if (result.status > 0 && !transfer->ReportEnd()) result.status = VURRELAY_STATUS_CANCELLED;
  result.httpStatus = outcome.httpStatus;
  curl_off_t retryAfter = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0)
    result.retryAfter = retryAfter;
  long connections = 0;
  // Counts the connections newly opened for this fetch; 0 means an existing one was reused.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connections);
  result.connections = connections;
  result.received = transfer->received();
  result.size = transfer->position();
  result.total = transfer->total();
  result.restarted = transfer->restarted();
  switch (transfer->stop()) {
    case HttpTransfer::Stop::kCancelled:
      result.error = "cancelled";
      break;
    case HttpTransfer::Stop::kStalled:
      result.error = "nothing received for " + std::to_string(m_settings.stallTimeout) + " s";
      break;
    case HttpTransfer::Stop::kWriteFailed:
      result.error = "the file could not be written";
      break;
    case HttpTransfer::Stop::kErrorBody:
      break;  // the HTTP status tells it
    default:
      // Also reached for kTooLarge and kRangeMismatch, whose text the fetch methods then replace.
      result.error = m_error[0] != '\0' ? m_error : curl_easy_strerror(outcome.code);
      if (outcome.code == CURLE_OK) result.error.clear();
      break;
  }
  result.error = Scrub(result.error);
  // Nothing of this fetch's request stays with the handle.
  curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
  return result;
}

// Returns the result unchanged, so a caller can report and return in one step. The assembled line
// is scrubbed as a whole, which also covers a password appearing in the URL.
HttpResult HttpClient::Fail(const std::string& url, HttpResult result) const {
  std::string line = RedactUrl(url) + ": " + StatusText(result.status);
  if (result.httpStatus != 0) line += "; HTTP " + std::to_string(result.httpStatus);
  if (!result.error.empty()) line += "; " + result.error;
  Diagnose(Scrub(line));
  return result;
}

std::string HttpClient::Scrub(std::string text) const {
  const std::string& secret = m_settings.proxy.password;
  // An empty string is found at every position, so without this return the loop would insert stars
  // throughout the text.
  if (secret.empty()) return text;
  // The search resumes behind the three stars just written. With the password "*", starting again
  // at the same place would find those stars and never end.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace vurrelay
