/*
 * Maps the parsed flags to one of three modes and says whether that mode needs the passphrase
 * file. The defaults given in DefineFlags are what Options holds when a flag is absent.
 */
#include "tool/ketlin/options.h"

namespace ketlin {

Mode ChooseMode(const Options& options) {
  // keyPath is tested first: with keyPath, keyEncodePath and certPath all set, the mode is
  // kSignInterCert.
  if (!options.keyPath.empty() && !options.certPath.empty()) return Mode::kSignInterCert;
  // certPath alone, or either key path without certPath, falls through to kGenerateCert.
  if (!options.keyEncodePath.empty() && !options.certPath.empty()) return Mode::kSignServerCert;
  return Mode::kGenerateCert;
}

std::string_view ToText(Mode mode) {
  switch (mode) {
    case Mode::kGenerateCert:
      return "generateCert";
    case Mode::kSignInterCert:
      return "signInterCert";
    case Mode::kSignServerCert:
      return "signServerCert";
  }
  // Reached only for a value outside the enumerators, e.g. static_cast<Mode>(7).
  return "unknown";
}

bool NeedsPassphrase(const Options& options) {
  switch (ChooseMode(options)) {
    case Mode::kGenerateCert:
      // Profile 1 writes the root only; an invalid profile fails before this matters.
      return options.profile >= 2;
    case Mode::kSignInterCert:
    case Mode::kSignServerCert:
      return true;
  }
  // Likewise, a mode outside the enumerators asks for the passphrase.
  return true;
}

void DefineFlags(common::FlagSet& flags, Options* options) {
  // Default 3 matches Options; the range is not checked here.
  flags.Int("profile", &options->profile, 3, "Levels of certificates are generated. Range [1-3].");
  flags.String("keyPath", &options->keyPath, "", "Path of key.");
  flags.String("keyEncodePath", &options->keyEncodePath, "", "Path of encode key");
  flags.String("certPath", &options->certPath, "", "Path of certificate.");
  flags.String("dir", &options->dir, "./", "Directory to generate the certificate.");
  flags.String("passphraseFile", &options->passphraseFile, "",
               "File whose first line is the certificate passphrase (needed for profile 2 and 3 "
               "and for signing).");
}

}  // namespace ketlin
