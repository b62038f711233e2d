// The relay status a finished fetch stands for.
#pragma once

#include <curl/curl.h>

#include "http_transfer.h"
#include "vurrelay.h"

namespace vurrelay {

// What a fetch ended with, as libcurl and the transfer tell it.
struct HttpOutcome {
  CURLcode code = CURLE_OK;
  HttpTransfer::Stop stop = HttpTransfer::Stop::kNone;
  long httpStatus = 0;        // CURLINFO_RESPONSE_CODE
  long connectStatus = 0;     // CURLINFO_HTTP_CONNECTCODE (a proxy's answer to CONNECT)
  long proxyError = 0;        // CURLINFO_PROXY_ERROR (SOCKS)
  long verifyResult = 0;      // CURLINFO_SSL_VERIFYRESULT
  bool proxied = false;       // a proxy was configured
  bool verifyingPeer = true;  // the server's certificate chain is checked
  bool proxyAnswers = false;  // an HTTP proxy with credentials forwards the request
  bool rangeRequested = false;
};

// Success only for a complete 200 (or a 206 to a Range request). Certificate
// not trusted: UNTRUSTED_CERTIFICATE; not naming the host: HOST_MISMATCH;
// proxy unreachable, refusing CONNECT, 407 (or 401 to a request it forwards
// with credentials) or a SOCKS failure of its own: PROXY_FAILED; no connection to the source in
// time, refused or not resolved: CONNECT_FAILED; 429 and 503: SOURCE_BUSY; other statuses from 300
// (redirects are not followed) and 416: HTTP_ERROR; a cut or damaged
// transfer: TRANSFER_FAILED; the file not written: IO_ERROR.
VURRELAY_Status ClassifyOutcome(const HttpOutcome& outcome);

}  // namespace vurrelay
