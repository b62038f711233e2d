// "catalog.txt" of any text. A refusal names a real line of the input that is
// neither blank nor a comment, with one of the reader's reasons, and every line
// before it reads clean; an accepted catalogue has one entry per product and
// component line, only package names inside the catalogue's directory, and
// reads back equal from its formatted text, which formats again the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog.h"
#include "testing/fuzz_check.h"

namespace {

// Each is compared with the whole rest of the message after its line prefix, so rewording a reason
// in the reader or adding detail to it fails the check until this list follows.
const char* const kReasons[] = {"bad product numbers",
                                "extra text after product",
                                "component before any product",
                                "bad component numbers",
                                "bad package file",
                                "unknown keyword",
                                "bad serial",
                                "second serial",
                                "bad expires",
                                "second expires"};

// '\r' counts as blank so that CRLF text works: a line holding just "\r" has no first word, and
// "product\r" still gives "product".
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A final newline starts no extra line: "a\n" gives one line, "a\n\nb" three, empty text none.
// Line n of a refusal is element n - 1.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Empty for a blank line. '#' gets no special treatment, so a comment shows as a word that begins
// with it.
std::string FirstWord(const std::string& line) {
  size_t begin = 0;
  while (begin < line.size() && IsBlank(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return line.substr(begin, end - begin);
}

bool SameEntity(const VURRELAY_EntityItem& a, const VURRELAY_EntityItem& b) {
  return vurrelay::SameIdentity(a, b) && a.version.major == b.version.major &&
         a.version.minor == b.version.minor && a.version.build == b.version.build &&
         a.version.revision == b.version.revision;
}

// Order counts: products and components are compared by position. The size checks come first, as
// they keep the indexes into b in range.
bool Equal(const vurrelay::Catalog& a, const vurrelay::Catalog& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameEntity(a[i].entity, b[i].entity)) return false;
    if (a[i].components.size() != b[i].components.size()) return false;
    for (size_t j = 0; j < a[i].components.size(); ++j) {
      if (!SameEntity(a[i].components[j].entity, b[i].components[j].entity)) return false;
      const vurrelay::CatalogComponent& x = a[i].components[j];
      const vurrelay::CatalogComponent& y = b[i].components[j];
      if (x.package != y.package || x.listed != y.listed || x.size != y.size ||
          x.sha256 != y.sha256)
        return false;
    }
  }
  return true;
}

// Relative, no ".." part, a last part other than "" and ".", no NUL (a C path
// would end there and name another file).
bool InsideDirectory(const std::string& package) {
  if (package.empty() || package[0] == '/') return false;
  if (package.find('\0') != std::string::npos) return false;
  size_t start = 0;
  std::string part;
  // Parts are judged whole: "a/../b" is refused at its second part, while "a..b" passes. The break
  // comes after the ".." test so that the last part is tested too, and it leaves that part for the
  // return below: "a/" ends with "" and is refused.
  for (;;) {
    const size_t end = package.find('/', start);
    part = package.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return !part.empty() && part != ".";
}

bool LowerHex64(const std::string& digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = Lines(text);
  vurrelay::Catalog catalog;
  vurrelay::CatalogStamp stamp;
  // A refusal that leaves the message unset fails the prefix check below.
  std::string error = "unset";
  if (!vurrelay::ParseCatalog(text, &catalog, &stamp, &error)) {
    unsigned long number = 0;
    int used = 0;
    FUZZ_CHECK(sscanf(error.c_str(), "line %lu: %n", &number, &used) == 1 && used > 0);
    // Must precede the lookup in lines: number 0 would wrap around in number - 1.
    FUZZ_CHECK(number >= 1 && number <= lines.size());
    bool known = false;
    for (const char* r : kReasons) known = known || error.compare(used, std::string::npos, r) == 0;
    FUZZ_CHECK(known);
    const std::string word = FirstWord(lines[number - 1]);
    FUZZ_CHECK(!word.empty() && word[0] != '#');
    // Everything before the refused line reads clean.
    std::string before;
    for (unsigned long i = 0; i + 1 < number; ++i) before += lines[i] + "\n";
    vurrelay::Catalog prefix;
    std::string prefixError;
    FUZZ_CHECK(vurrelay::ParseCatalog(before, &prefix, &prefixError));
    return 0;
  }

  size_t productLines = 0, componentLines = 0, products = catalog.size(), components = 0;
  size_t serialLines = 0, expiresLines = 0;
  for (const std::string& line : lines) {
    const std::string word = FirstWord(line);
    // The comparison adds 0 or 1, and matches the whole word: "products" isn't counted.
    productLines += word == "product";
    componentLines += word == "component";
    serialLines += word == "serial";
    expiresLines += word == "expires";
  }
  for (const vurrelay::CatalogProduct& product : catalog) {
    components += product.components.size();
    for (const vurrelay::CatalogComponent& component : product.components) {
      FUZZ_CHECK(InsideDirectory(component.package));
      FUZZ_CHECK(component.listed ? LowerHex64(component.sha256) : component.sha256.empty());
      FUZZ_CHECK(component.listed || component.size == 0);
    }
  }
  // Equal counts mean that no repeated line was silently dropped or merged.
  FUZZ_CHECK(products == productLines && components == componentLines);
  // Also limits accepted text to one such line, since two would give 2 against 1.
  FUZZ_CHECK(serialLines == (stamp.hasSerial ? 1u : 0u));
  FUZZ_CHECK(expiresLines == (stamp.hasExpires ? 1u : 0u));
  FUZZ_CHECK(stamp.expires >= 0);

  // The plain reader takes the same text and sees the same entries.
  vurrelay::Catalog plain;
  std::string plainError;
  FUZZ_CHECK(vurrelay::ParseCatalog(text, &plain, &plainError) && Equal(catalog, plain));

  // Comments and spacing may differ from the input, so this is checked by reading it back, not
  // against text.
  const std::string formatted = vurrelay::FormatCatalog(catalog, stamp);
  vurrelay::Catalog again;
  vurrelay::CatalogStamp againStamp;
  std::string againError;
  // Tested by hand so that the reader's message is printed before the abort.
  if (!vurrelay::ParseCatalog(formatted, &again, &againStamp, &againError)) {
    fprintf(stderr, "formatted catalogue refused: %s\n", againError.c_str());
    abort();
  }
  FUZZ_CHECK(Equal(catalog, again));
  FUZZ_CHECK(stamp == againStamp);
  FUZZ_CHECK(vurrelay::FormatCatalog(again, againStamp) == formatted);
  // Without its stamp the catalogue formats and reads back as well.
  vurrelay::Catalog bare;
  std::string bareError;
  FUZZ_CHECK(vurrelay::ParseCatalog(vurrelay::FormatCatalog(catalog), &bare, &bareError) &&
             Equal(catalog, bare));
  return 0;
}
