/*
 * Parses text in the /proc/net/tcp format. The table is cut into lines and each line into
 * blank-separated fields. A line is kept when its state field is 0A and its local port, read as
 * hex, equals the port asked for.
 */
#include "platform/listening_port.h"

namespace platform {

namespace {

// Splits on runs of blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "0100007F:07E8" -> 2024; -1 when malformed.
int PortOfLocalAddress(std::string_view field) {
  size_t colon = field.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= field.size()) return -1;
  std::string_view hex = field.substr(colon + 1);
  // More than four hex digits cannot be a 16-bit port. For "07E8" the steps give 7, then 7*16+14 =
  // 126, then 126*16+8 = 2024.
  if (hex.size() > 4) return -1;
  int port = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return -1;
    port = port * 16 + v;
  }
  return port;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<std::string> FindListeningLines(std::string_view table, int port) {
  std::vector<std::string> out;
  size_t pos = 0;
  // `<=` lets a last line without a newline through. An empty table yields one empty line, which
  // has too few fields.
  while (pos <= table.size()) {
    size_t nl = table.find('\n', pos);
    std::string_view line =
        table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = (nl == std::string_view::npos) ? table.size() + 1 : nl + 1;
    // Columns: sl local_address rem_address st ...
    std::vector<std::string_view> f = Fields(line);
    // A data row starts with its slot number ending in a colon, so the header row starting with
    // "sl" is skipped.
    if (f.size() < 4 || f[0].empty() || f[0].back() != ':') continue;
    if (f[3] != "0A") continue;
    if (PortOfLocalAddress(f[1]) != port) continue;
    out.push_back(Trim(line));
  }
  return out;
}

}  // namespace platform
