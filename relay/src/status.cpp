// The status texts.
#include <cwchar>

#include "vurrelay.h"

// Copies a fixed English text for status into the caller's buffer. The return value tells whether
// the buffer was usable, not whether status was known: an unknown code still gives success, with
// the text "unknown status". The buffer needs room for VURRELAY_STATUS_TEXT_MAX + 1 wide
// characters, as wcsncpy pads short texts with zeros up to that length and the terminator follows.
extern "C" VURRELAY_API VURRELAY_Status VURRELAY_GetStatusMessage(wchar_t* buffer,
                                                                  VURRELAY_Status status) {
  if (buffer == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  // Stands for any value without a case below, so a status added to the interface shows this text
  // until it gets a case here.
  const wchar_t* text = L"unknown status";
  switch (status) {
    case VURRELAY_STATUS_SUCCESS:
      text = L"success";
      break;
    case VURRELAY_STATUS_FAILED:
      text = L"failed";
      break;
    case VURRELAY_STATUS_INVALID_ARGUMENT:
      text = L"invalid argument";
      break;
    // Also the answer for a source folder that cannot be opened and for a package archive that is
    // not a regular file.
    case VURRELAY_STATUS_NOT_FOUND:
      text = L"not found";
      break;
    case VURRELAY_STATUS_IO_ERROR:
      text = L"I/O error";
      break;
    case VURRELAY_STATUS_OUT_OF_MEMORY:
      text = L"out of memory";
      break;
    case VURRELAY_STATUS_CANCELLED:
      text = L"cancelled";
      break;
    case VURRELAY_STATUS_NOT_A_REPOSITORY:
      text = L"not a repository";
      break;
    case VURRELAY_STATUS_BAD_CATALOG:
      text = L"malformed catalog.txt";
      break;
    // Unpacking gives this when the archive cannot be read through to its proper end, a failed
    // entry checksum included.
    case VURRELAY_STATUS_BAD_PACKAGE:
      text = L"damaged package";
      break;
    // Concerns names and types inside a package, whereas VURRELAY_STATUS_UNSAFE_SOURCE concerns
    // the source's own files. Unpacking also reports it when a symbolic link already stands where
    // an entry would go.
    case VURRELAY_STATUS_UNSAFE_ENTRY:
      text = L"package entry outside the destination";
      break;
    case VURRELAY_STATUS_LOCK_FAILED:
      text = L"repository lock unavailable";
      break;
    case VURRELAY_STATUS_REPOSITORY_BUSY:
      text = L"repository in use";
      break;
    case VURRELAY_STATUS_UNSAFE_SOURCE:
      text = L"source file leaves the source or is not a regular file";
      break;
    case VURRELAY_STATUS_UNSIGNED_CATALOG:
      text = L"catalog.txt lacks a valid signature by a trusted key";
      break;
    case VURRELAY_STATUS_OLD_CATALOG:
      text = L"older than the catalogue already held";
      break;
    case VURRELAY_STATUS_EXPIRED_CATALOG:
      text = L"catalogue expired";
      break;
    case VURRELAY_STATUS_PACKAGE_MISMATCH:
      text = L"package differs from its size or SHA-256 in catalog.txt";
      break;
    case VURRELAY_STATUS_PACKAGE_UNLISTED:
      text = L"package not listed with size and SHA-256 in catalog.txt";
      break;
    case VURRELAY_STATUS_UNTRUSTED_CERTIFICATE:
      text = L"server certificate not trusted";
      break;
    case VURRELAY_STATUS_HOST_MISMATCH:
      text = L"server certificate does not name the host";
      break;
    case VURRELAY_STATUS_CONNECT_FAILED:
      text = L"cannot connect to the source";
      break;
    case VURRELAY_STATUS_STALLED:
      text = L"source sent nothing for too long";
      break;
    case VURRELAY_STATUS_HTTP_ERROR:
      text = L"source answered with an HTTP error";
      break;
    case VURRELAY_STATUS_PROXY_FAILED:
      text = L"proxy refused the connection or the credentials";
      break;
    case VURRELAY_STATUS_SOURCE_BUSY:
      text = L"source busy (429 or 503), retry later";
      break;
    case VURRELAY_STATUS_TRANSFER_FAILED:
      text = L"transfer from the source failed";
      break;
    case VURRELAY_STATUS_BLACKLISTED:
      text = L"package holds a file of a blacklisted type";
      break;
    default:
      break;
  }
  // Every text is far shorter than the 64 characters callers reserve.
  wcsncpy(buffer, text, VURRELAY_STATUS_TEXT_MAX);
  // wcsncpy adds no terminator when the text fills the whole length, so it is set here in any
  // case.
  buffer[VURRELAY_STATUS_TEXT_MAX] = L'\0';
  return VURRELAY_STATUS_SUCCESS;
}
