/*
 * Turns catalogue text into products with their components, writes them back as text, and compares
 * or prints entities. ParseCatalog cuts the text into lines and moves one cursor along each:
 * NextWord advances it, so every number parser takes up where the last one stopped and what
 * remains is the package or must be blank. ReadCatalog feeds the parser from a descriptor through
 * ReadAll. FormatCatalog emits each product directly before its components, because a component
 * line attaches to the last product read.
 */
#include "catalog.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"

namespace vurrelay {
namespace {

// A carriage return counts as blank, so lines ending in "\r\n" parse like those ending in "\n";
// the newline itself is cut off by ParseCatalog.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits off the next blank-separated word of line starting at *pos.
std::string NextWord(const std::string& line, size_t* pos) {
  while (*pos < line.size() && IsBlank(line[*pos])) ++*pos;
  // At the end of the line start equals line.size(), for which substr gives an empty word instead
  // of throwing. Callers thus see a missing field as "".
  const size_t start = *pos;
  while (*pos < line.size() && !IsBlank(line[*pos])) ++*pos;
  return line.substr(start, *pos - start);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// strtoll and strtoull skip leading white space and take a sign; a number word
// is digits only (with a sign for the signed fields), so "\v-1" is no version.
bool ParseSigned32(const std::string& word, int32_t* value) {
  // A line with too few numbers ends up here, through the empty word from NextWord.
  if (word.empty()) return false;
  if (!IsDigit(word[0]) &&
      !((word[0] == '-' || word[0] == '+') && word.size() > 1 && IsDigit(word[1])))
    return false;
  // strtoll reports overflow through errno but does not reset it, so an old error would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(word.c_str(), &end, 10);
  // The end check refuses "12x", and the range check refuses 2147483648, which fits a long long
  // but not an int32_t.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParseUnsigned64(const std::string& word, uint64_t* value) {
  // The sign has to be refused before the call: strtoull would accept "-1" and return
  // 18446744073709551615 without an error.
  if (word.empty() || !IsDigit(word[0])) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(word.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// Reads the ten numbers of an entity line.
bool ParseEntity(const std::string& line, size_t* pos, VURRELAY_EntityItem* e) {
  // The order of these pointers is the order of the numbers on the line, and must stay the same as
  // in EntityNumbers.
  int32_t* const fields[] = {&e->klass, &e->type, &e->language, &e->platform, &e->region, &e->oem};
  for (int32_t* field : fields)
    if (!ParseSigned32(NextWord(line, pos), field)) return false;
  uint64_t* const parts[] = {&e->version.major, &e->version.minor, &e->version.build,
                             &e->version.revision};
  for (uint64_t* part : parts)
    if (!ParseUnsigned64(NextWord(line, pos), part)) return false;
  return true;
}

// A package must lie inside the catalogue's directory: a ".." part would let a
// source's catalogue have any readable file of this machine copied into the
// repository.
// A NUL would end the name as a C path: "a.zip\0x" and "a.zip\0y" would be one
// file to the system but two packages to the repository's bookkeeping.
bool ValidPackageName(const std::string& package) {
  if (package.empty() || package[0] == '/') return false;
  if (package.find('\0') != std::string::npos) return false;
  const std::string base = BaseName(package);
  if (base.empty() || base == ".") return false;
  // Compares whole parts between slashes, so "a/../b" is refused at its second part while "a..b/c"
  // passes. Setting start past the end after the last part ends the loop.
  for (size_t start = 0; start <= package.size();) {
    size_t end = package.find('/', start);
    if (end == std::string::npos) end = package.size();
    if (package.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  // The text kept is [begin, end); for blank text the two meet and the result is empty.
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 64 hexadecimal digits, as lowercase.
bool ParseDigest(const std::string& word, std::string* digest) {
  if (word.size() != 64) return false;
  std::string lower = word;
  for (char& c : lower) {
    if (!IsHex(c)) return false;
    // One case for all digests lets them be compared as plain strings, however the catalogue wrote
    // them.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  *digest = lower;
  return true;
}

// Splits a component's rest of line into package, size and digest: the last
// two words are size and digest when they read as such and a word comes before
// them; otherwise the whole rest is the package.
void SplitPackage(const std::string& rest, CatalogComponent* component) {
  // Scans from the right because the package name may itself hold blanks. In "my pack.zip 120 <64
  // digits>" digestStart is 16, sizeEnd 15 and sizeStart 12, which leaves "my pack.zip" as the
  // package.
  const std::string text = Trimmed(rest);
  // Set before any check, so each early return below leaves the whole text as the package and
  // listed false.
  component->package = text;
  size_t end = text.size();
  size_t digestStart = end;
  while (digestStart > 0 && !IsBlank(text[digestStart - 1])) --digestStart;
  size_t sizeEnd = digestStart;
  while (sizeEnd > 0 && IsBlank(text[sizeEnd - 1])) --sizeEnd;
  size_t sizeStart = sizeEnd;
  while (sizeStart > 0 && !IsBlank(text[sizeStart - 1])) --sizeStart;
  // sizeStart is 0 when no word stands before the supposed size, so "120 <64 digits>" is a package
  // name as a whole.
  if (sizeStart == 0 || sizeEnd == sizeStart || digestStart == sizeEnd) return;
  uint64_t size = 0;
  std::string digest;
  if (!ParseUnsigned64(text.substr(sizeStart, sizeEnd - sizeStart), &size) ||
      !ParseDigest(text.substr(digestStart, end - digestStart), &digest))
    return;
  component->package = Trimmed(text.substr(0, sizeStart));
  component->listed = true;
  component->size = size;
  component->sha256 = digest;
}

}  // namespace

// The stamp is dropped but still parsed, so a bad "serial" or "expires" line fails here too.
bool ParseCatalog(const std::string& text, Catalog* catalog, std::string* error) {
  CatalogStamp stamp;
  return ParseCatalog(text, catalog, &stamp, error);
}

bool ParseCatalog(const std::string& text, Catalog* catalog, CatalogStamp* stamp,
                  std::string* error) {
  // Earlier content is discarded first. After a failure *catalog still holds the products read
  // before the bad line, so it must not be used unless the result is true.
  catalog->clear();
  *stamp = CatalogStamp();
  size_t lineStart = 0;
  for (int number = 1; lineStart < text.size(); ++number) {
    size_t lineEnd = text.find('\n', lineStart);
    // The last line needs no newline: lineStart then becomes text.size() + 1 and the loop ends.
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;

    size_t pos = 0;
    const std::string keyword = NextWord(line, &pos);
    // Skipped lines still count, as the loop header raises number, so errors name the line an
    // editor shows. A "#" starts a comment only at the first word; later it is ordinary text.
    if (keyword.empty() || keyword[0] == '#') continue;
    auto fail = [&](const char* reason) {
      *error = "line " + std::to_string(number) + ": " + reason;
      return false;
    };
    VURRELAY_EntityItem entity{};
    if (keyword == "product") {
      if (!ParseEntity(line, &pos, &entity)) return fail("bad product numbers");
      if (!Trimmed(line.substr(pos)).empty()) return fail("extra text after product");
      catalog->push_back(CatalogProduct{entity, {}});
    } else if (keyword == "component") {
      // Also guards the back() call below, which is undefined on an empty vector.
      if (catalog->empty()) return fail("component before any product");
      if (!ParseEntity(line, &pos, &entity)) return fail("bad component numbers");
      CatalogComponent component;
      component.entity = entity;
      SplitPackage(line.substr(pos), &component);
      if (!ValidPackageName(component.package)) return fail("bad package file");
      catalog->back().components.push_back(std::move(component));
    } else if (keyword == "serial") {
      if (stamp->hasSerial) return fail("second serial");
      // The left operand runs first and moves pos past the number, so the right one sees only what
      // follows it.
      if (!ParseUnsigned64(NextWord(line, &pos), &stamp->serial) ||
          !Trimmed(line.substr(pos)).empty())
        return fail("bad serial");
      stamp->hasSerial = true;
    } else if (keyword == "expires") {
      if (stamp->hasExpires) return fail("second expires");
      uint64_t expires = 0;
      // The upper bound keeps the cast to int64_t from giving a negative time, which would count
      // as long expired.
      if (!ParseUnsigned64(NextWord(line, &pos), &expires) || expires > INT64_MAX ||
          !Trimmed(line.substr(pos)).empty())
        return fail("bad expires");
      stamp->expires = static_cast<int64_t>(expires);
      stamp->hasExpires = true;
    } else {
      return fail("unknown keyword");
    }
  }
  return true;
}

// The flags are compared too, so a stamp with "serial 0" differs from one without a serial,
// although CheckCatalog ranks both as 0.
bool operator==(const CatalogStamp& a, const CatalogStamp& b) {
  return a.hasSerial == b.hasSerial && a.serial == b.serial && a.hasExpires == b.hasExpires &&
         a.expires == b.expires;
}

VURRELAY_Status ReadAll(int fd, size_t limit, std::string* text) {
  text->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any byte arrived; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return VURRELAY_STATUS_IO_ERROR;
    if (n == 0) break;
    // Checked before appending, so *text never grows past limit: with a limit of 10, ten bytes
    // pass and an eleventh fails.
    if (text->size() + static_cast<size_t>(n) > limit) return VURRELAY_STATUS_BAD_CATALOG;
    text->append(buffer, static_cast<size_t>(n));
  }
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status ReadCatalog(int fd, Catalog* catalog) {
  std::string text;
  const VURRELAY_Status status = ReadAll(fd, SIZE_MAX, &text);
  // Values of zero or below are failures here and in ReadTrustedFile; a status is not to be tested
  // as a boolean.
  if (status <= 0) return status;
  std::string error;
  return ParseCatalog(text, catalog, &error) ? VURRELAY_STATUS_SUCCESS
                                             : VURRELAY_STATUS_BAD_CATALOG;
}

namespace {

std::string EntityNumbers(const VURRELAY_EntityItem& e) {
  // Six numbers of up to 11 characters, four of up to 20 and nine blanks make 155, so nothing is
  // cut off.
  char buffer[256];
  snprintf(buffer, sizeof buffer,
           "%" PRId32 " %" PRId32 " %" PRId32 " %" PRId32 " %" PRId32 " %" PRId32 " %" PRIu64
           " %" PRIu64 " %" PRIu64 " %" PRIu64,
           e.klass, e.type, e.language, e.platform, e.region, e.oem, e.version.major,
           e.version.minor, e.version.build, e.version.revision);
  return buffer;
}

}  // namespace

std::string FormatComponent(const CatalogComponent& component) {
  std::string line = "component " + EntityNumbers(component.entity) + " " + component.package;
  // Size and digest go last, where SplitPackage looks for them.
  if (component.listed) line += " " + std::to_string(component.size) + " " + component.sha256;
  return line;
}

std::string FormatCatalog(const Catalog& catalog) { return FormatCatalog(catalog, CatalogStamp()); }

std::string FormatCatalog(const Catalog& catalog, const CatalogStamp& stamp) {
  // ParseCatalog skips this line as a comment, so it does not affect reading the text back.
  std::string text = "# Written by libvurrelay.\n";
  if (stamp.hasSerial) text += "serial " + std::to_string(stamp.serial) + "\n";
  if (stamp.hasExpires) text += "expires " + std::to_string(stamp.expires) + "\n";
  for (const CatalogProduct& product : catalog) {
    text += "product " + EntityNumbers(product.entity) + "\n";
    for (const CatalogComponent& component : product.components)
      text += FormatComponent(component) + "\n";
  }
  return text;
}

bool SameIdentity(const VURRELAY_EntityItem& a, const VURRELAY_EntityItem& b) {
  return a.klass == b.klass && a.type == b.type && a.language == b.language &&
         a.platform == b.platform && a.region == b.region && a.oem == b.oem;
}

bool RequestMatches(const VURRELAY_EntityItem& request, const VURRELAY_EntityItem& offered) {
  // The wildcard works one way: a request with language -1 accepts an offer with 7, but an offer
  // with -1 does not satisfy a request for 7.
  auto field = [](int32_t wanted, int32_t have) { return wanted == -1 || wanted == have; };
  return request.klass == offered.klass && request.type == offered.type &&
         field(request.language, offered.language) && field(request.platform, offered.platform) &&
         field(request.region, offered.region) && field(request.oem, offered.oem);
}

std::string IdentityText(const VURRELAY_EntityItem& e) {
  // At most six letters and six numbers of 11 characters, 72 in all.
  char buffer[128];
  snprintf(buffer, sizeof buffer,
           "c%" PRId32 "t%" PRId32 "l%" PRId32 "p%" PRId32 "r%" PRId32 "o%" PRId32, e.klass, e.type,
           e.language, e.platform, e.region, e.oem);
  return buffer;
}

std::string VersionText(const VUR_Version& v) {
  // At most four numbers of 20 digits and three dots, 83 characters.
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%" PRIu64 ".%" PRIu64 ".%" PRIu64 ".%" PRIu64, v.major, v.minor,
           v.build, v.revision);
  return buffer;
}

}  // namespace vurrelay
