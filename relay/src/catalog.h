// "catalog.txt": the list of products and components a source offers or a
// repository holds.
//
// Format: "#" starts a comment line, blank lines are skipped, every other line
// is one entity with fields separated by blanks (spaces or tabs):
//   product <klass> <type> <language> <platform> <region> <oem> <major> <minor> <build> <revision>
//   component <the same ten numbers> <package file> [<size> <sha256>]
//   serial <n>
//   expires <unix time>
// A component belongs to the product line above it. The package file is the
// rest of the line (it may hold blanks), relative to the catalogue's directory,
// except that when the rest holds at least three blank-separated words and the
// last two are a decimal number and 64 hexadecimal digits, those two are the
// package's size in bytes and its SHA-256, and the package file is what comes
// before them. "serial" (a non-negative integer) and "expires" (seconds since
// 1970, non-negative) may stand anywhere, each at most once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vurrelay.h"

namespace vurrelay {

struct CatalogComponent {
  VURRELAY_EntityItem entity;
  std::string package;  // relative to the catalogue's directory
  bool listed = false;  // size and sha256 are given
  uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits when listed
};

struct CatalogProduct {
  VURRELAY_EntityItem entity;
  std::vector<CatalogComponent> components;
};

using Catalog = std::vector<CatalogProduct>;

// The catalogue's "serial" and "expires" lines.
struct CatalogStamp {
  bool hasSerial = false;
  uint64_t serial = 0;
  bool hasExpires = false;
  int64_t expires = 0;
};

bool operator==(const CatalogStamp& a, const CatalogStamp& b);

// The catalogue's file name inside a source or repository directory.
constexpr const char kCatalogFile[] = "catalog.txt";

// Parses catalogue text. On a malformed line returns false and sets *error to
// "line N: reason"; a package name that is empty, absolute, has a ".." part,
// holds a NUL or whose last part is "." is malformed too, and so is a number
// that does not start with a digit (or, for the six signed ones, a sign and a
// digit).
bool ParseCatalog(const std::string& text, Catalog* catalog, std::string* error);
// As above, also returning the serial and expiry (a second "serial" or
// "expires" line is malformed).
bool ParseCatalog(const std::string& text, Catalog* catalog, CatalogStamp* stamp,
                  std::string* error);

// Reads all of the open file fd into *text, at most limit bytes.
// VURRELAY_STATUS_IO_ERROR when it cannot be read, VURRELAY_STATUS_BAD_CATALOG
// when it is longer.
VURRELAY_Status ReadAll(int fd, size_t limit, std::string* text);

// Reads the catalogue from the open file fd. Returns VURRELAY_STATUS_SUCCESS,
// VURRELAY_STATUS_IO_ERROR when it cannot be read, VURRELAY_STATUS_BAD_CATALOG
// when it is malformed.
VURRELAY_Status ReadCatalog(int fd, Catalog* catalog);

// The catalogue as text that ParseCatalog reads back unchanged.
std::string FormatCatalog(const Catalog& catalog);
std::string FormatCatalog(const Catalog& catalog, const CatalogStamp& stamp);

// One "component ..." line without its end of line.
std::string FormatComponent(const CatalogComponent& component);

// Same klass, type, language, platform, region and oem (the version is not
// compared).
bool SameIdentity(const VURRELAY_EntityItem& a, const VURRELAY_EntityItem& b);

// A request matches an offered entity: same klass and type, and same language,
// platform, region and oem unless the request has -1 there.
bool RequestMatches(const VURRELAY_EntityItem& request, const VURRELAY_EntityItem& offered);

// "c%dt%dl%dp%dr%do%d": the identity of an entity as text.
std::string IdentityText(const VURRELAY_EntityItem& entity);

// "major.minor.build.revision".
std::string VersionText(const VUR_Version& version);

}  // namespace vurrelay
