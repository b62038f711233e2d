// The relay's configuration folder: "/etc/vurrelay", or the folder the
// environment variable VURRELAY_CONFIG_DIR names. It holds "keys/*.pem" (the
// trusted Ed25519 public keys), "ca.pem" (CA certificates trusted on top of
// the system's) and "relay.conf" ("key=value" lines, "#" comments).
//
// The folder is reached by its path, links included (the administrator or the
// caller names it); everything below it is opened from its descriptor without
// following a link. The folder, "keys/" and each file count only when the open
// descriptor shows them owned by root or the effective user and writable by
// neither group nor others (and, for files, a regular file); anything else is
// ignored with a diagnostic line, so its defaults apply.
#pragma once

#include <string>
#include <vector>

namespace vurrelay {

struct TrustedKey {
  std::string name;  // the file name in "keys/"
  std::string pem;
};

struct RelayConfig {
  std::vector<TrustedKey> keys;  // the trusted Ed25519 public keys
  std::string caCertificates;    // the bytes of "ca.pem", "" when none
  long connectTimeout = 15;      // seconds
  long stallTimeout = 30;        // seconds without a received byte
  long retries = 2;              // per source
};

// The folder VURRELAY_CONFIG_DIR names, else "/etc/vurrelay".
std::string ConfigFolder();

// Reads the configuration folder at path. A missing folder or file gives the
// defaults silently; an untrusted one, a key that is no Ed25519 public key, an
// unknown key or a bad value in relay.conf gives a diagnostic line and the
// default.
RelayConfig LoadConfig(const std::string& path);

// Parses relay.conf text into *config (diagnostic lines as above).
void ParseRelayConf(const std::string& text, RelayConfig* config);

}  // namespace vurrelay
