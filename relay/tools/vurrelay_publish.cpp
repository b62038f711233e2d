// vurrelay-publish SOURCE_DIR KEY.pem: prepares a source folder for signed
// distribution. Fills in the size and SHA-256 of every component line of
// SOURCE_DIR/catalog.txt from the package files, raises its "serial" by one
// ("serial 1" when it has none), keeps every other line as it is, and signs the
// result with the Ed25519 private key into SOURCE_DIR/catalog.txt.sig.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalog.h"
#include "descriptors.h"
#include "sha256.h"
#include "signature.h"
#include "source_files.h"

namespace {

using vurrelay::UniqueFd;

// Returns false so that a caller can report and leave in one statement.
bool Fail(const std::string& message) {
  fprintf(stderr, "vurrelay-publish: %s\n", message.c_str());
  return false;
}

// Counting '\r' as blank lets lines with CRLF endings yield clean words.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// For "  component 3 4" this gives "component". A blank line gives "", as begin and end both stop
// at the line's size.
std::string FirstWord(const std::string& line) {
  size_t begin = 0;
  while (begin < line.size() && IsBlank(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return line.substr(begin, end - begin);
}

// Size and SHA-256 of the package, opened inside the source as the relay does.
bool Measure(int folder, vurrelay::CatalogComponent* component) {
  UniqueFd file;
  if (vurrelay::OpenSourceFile(folder, component->package, &file) <= 0)
    return Fail("cannot open the package " + component->package +
                " (missing, outside the source or no regular file)");
  vurrelay::Sha256 hash;
  // Counted from the bytes read, so size and digest describe the same content.
  uint64_t size = 0;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = read(file.Get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is tried again; it is not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot read the package " + component->package);
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  component->sha256 = hash.HexDigest();
  // An empty digest counts as a failure, so the component is not marked as listed.
  if (component->sha256.empty()) return Fail("cannot hash the package " + component->package);
  component->listed = true;
  component->size = size;
  return true;
}

// The catalogue with every component line listed and the serial raised.
bool Rewrite(int folder, const std::string& text, std::string* out) {
  vurrelay::Catalog catalog;
  vurrelay::CatalogStamp stamp;
  std::string error;
  if (!vurrelay::ParseCatalog(text, &catalog, &stamp, &error))
    return Fail("catalog.txt is malformed: " + error);
  // Adding one to UINT64_MAX would wrap to 0, a serial lower than the one already published.
  if (stamp.hasSerial && stamp.serial == UINT64_MAX) return Fail("the serial cannot be raised");
  // Holds pointers into catalog, which must not be resized while they are in use. The order is
  // that of the parsed products and their components, and the copy loop below relies on it
  // matching the order of component lines in the text.
  std::vector<vurrelay::CatalogComponent*> components;
  for (vurrelay::CatalogProduct& product : catalog)
    for (vurrelay::CatalogComponent& component : product.components) {
      if (!Measure(folder, &component)) return false;
      components.push_back(&component);
    }
  // No serial gives "serial 1"; an existing "serial 1" gives "serial 2".
  const std::string serialLine = "serial " + std::to_string(stamp.hasSerial ? stamp.serial + 1 : 1);
  size_t next = 0;
  bool serialWritten = false;
  size_t start = 0;
  out->clear();
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's size. start then becomes size + 1, which
    // ends the loop, and the line gains a newline in the output.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string word = FirstWord(line);
    // With no serial in the text, the new line goes before the first line that is neither blank
    // nor a comment. "# note", then a product line, becomes "# note", "serial 1", product line.
    if (!serialWritten && !stamp.hasSerial && !word.empty() && word[0] != '#') {
      *out += serialLine + "\n";
      serialWritten = true;
    }
    // Each component line takes the next measured component, so text and parsed catalogue must
    // advance together.
    if (word == "component") {
      *out += vurrelay::FormatComponent(*components[next++]) + "\n";
    } else if (word == "serial") {
      *out += serialLine + "\n";
      serialWritten = true;
    } else {
      *out += line + "\n";
    }
  }
  // Reached when the text has only comments and blank lines.
  if (!serialWritten) *out += serialLine + "\n";
  return true;
}

// O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer. At most 64 KiB
// is asked for, and a ReadAll result of zero or less is reported as a failure.
bool ReadKey(const char* path, std::string* pem) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail(std::string("cannot open the key ") + path + ": " + strerror(errno));
  if (vurrelay::ReadAll(fd.Get(), 64 * 1024, pem) <= 0)
    return Fail(std::string("cannot read the key ") + path);
  return true;
}

// Measuring, rewriting and signing all happen in memory before the first write, so a malformed
// catalogue, an absent package or an unusable key leaves the folder as it was. The signature
// covers the rewritten text, not the text that was read.
bool Publish(const char* source, const char* keyPath) {
  UniqueFd folder;
  if (vurrelay::OpenSourceFolder(source, &folder) <= 0)
    return Fail(std::string("no source folder ") + source);
  std::string key;
  if (!ReadKey(keyPath, &key)) return false;
  std::string text;
  UniqueFd file;
  if (vurrelay::OpenSourceFile(folder.Get(), vurrelay::kCatalogFile, &file) <= 0 ||
      vurrelay::ReadAll(file.Get(), SIZE_MAX, &text) <= 0)
    return Fail(std::string("cannot read ") + source + "/catalog.txt");
  std::string published, signature;
  if (!Rewrite(folder.Get(), text, &published)) return false;
  if (!vurrelay::SignData(key, published, &signature))
    return Fail(std::string(keyPath) + " holds no Ed25519 private key");
  if (!vurrelay::ReplaceFileAt(folder.Get(), vurrelay::kCatalogFile, published))
    return Fail(std::string("cannot write ") + source + "/catalog.txt");
  if (!vurrelay::ReplaceFileAt(folder.Get(), vurrelay::kSignatureFile, signature))
    return Fail(std::string("cannot write ") + source + "/" + vurrelay::kSignatureFile);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2, a failed publication with 1.
  if (argc != 3) {
    fprintf(stderr, "usage: vurrelay-publish SOURCE_DIR KEY.pem\n");
    return 2;
  }
  return Publish(argv[1], argv[2]) ? 0 : 1;
}
