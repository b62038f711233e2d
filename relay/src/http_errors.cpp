#include "http_errors.h"

#include <openssl/x509_vfy.h>

namespace vurrelay {
namespace {

using Stop = HttpTransfer::Stop;

VURRELAY_Status FromStatus(const HttpOutcome& outcome) {
  const long status = outcome.httpStatus;
  if (status == 200 || (status == 206 && outcome.rangeRequested)) return VURRELAY_STATUS_SUCCESS;
  if (status == 407 || (status == 401 && outcome.proxyAnswers)) return VURRELAY_STATUS_PROXY_FAILED;
  if (status == 429 || status == 503) return VURRELAY_STATUS_SOURCE_BUSY;
  if (status >= 300) return VURRELAY_STATUS_HTTP_ERROR;
  // 1xx at the end, 204 and the like: no resource came.
  return VURRELAY_STATUS_TRANSFER_FAILED;
}

// A SOCKS5 proxy's own failures, as against its report that the source is out
// of reach.
VURRELAY_Status FromProxyError(long error) {
  switch (error) {
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_RESOLVE_HOST:
      return VURRELAY_STATUS_CONNECT_FAILED;
    default:
      return VURRELAY_STATUS_PROXY_FAILED;
  }
}

}  // namespace

VURRELAY_Status ClassifyOutcome(const HttpOutcome& outcome) {
  switch (outcome.stop) {
    case Stop::kCancelled:
      return VURRELAY_STATUS_CANCELLED;
    case Stop::kStalled:
      return VURRELAY_STATUS_STALLED;
    case Stop::kWriteFailed:
      return VURRELAY_STATUS_IO_ERROR;
    case Stop::kTooLarge:
      return VURRELAY_STATUS_TRANSFER_FAILED;
    case Stop::kNoMemory:
      return VURRELAY_STATUS_OUT_OF_MEMORY;
    case Stop::kRangeMismatch:
      return VURRELAY_STATUS_TRANSFER_FAILED;
    case Stop::kErrorBody:
      return FromStatus(outcome);
    case Stop::kNone:
      break;
  }
  if (outcome.code == CURLE_OK) return FromStatus(outcome);
  if (outcome.connectStatus >= 300) return VURRELAY_STATUS_PROXY_FAILED;
  switch (outcome.code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      // OpenSSL checks the name with the chain (HttpClient asks it to); with
      // the chain unchecked only libcurl's own check of the name is left.
      return !outcome.verifyingPeer || outcome.verifyResult == X509_V_ERR_HOSTNAME_MISMATCH
                 ? VURRELAY_STATUS_HOST_MISMATCH
                 : VURRELAY_STATUS_UNTRUSTED_CERTIFICATE;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return VURRELAY_STATUS_UNTRUSTED_CERTIFICATE;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return VURRELAY_STATUS_PROXY_FAILED;
    case CURLE_PROXY:
      return FromProxyError(outcome.proxyError);
    case CURLE_COULDNT_CONNECT:
      // With a proxy, the proxy is what was not reached.
      return outcome.proxied ? VURRELAY_STATUS_PROXY_FAILED : VURRELAY_STATUS_CONNECT_FAILED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect timeout is set
    case CURLE_SSL_CONNECT_ERROR:
      return VURRELAY_STATUS_CONNECT_FAILED;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return VURRELAY_STATUS_INVALID_ARGUMENT;
    case CURLE_OUT_OF_MEMORY:
      return VURRELAY_STATUS_OUT_OF_MEMORY;
    case CURLE_WRITE_ERROR:
      return VURRELAY_STATUS_IO_ERROR;
    default:
      // A cut (CURLE_PARTIAL_FILE), a reset, nothing answered.
      return VURRELAY_STATUS_TRANSFER_FAILED;
  }
}

}  // namespace vurrelay
