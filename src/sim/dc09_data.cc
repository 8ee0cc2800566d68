/*
 * Parses the data part of a DC-09 message, the "[...]" text after its token, into a Dc09Data
 * holding the account, the events, the extended blocks and an error text. ParseDc09Data checks the
 * opening bracket and removes a leading "#account|". It then gives the main block to the Contact
 * ID or SIA reader chosen by the token, and reads the "[X...]" blocks that follow. The readers
 * record what they can still make out even after they set an error. Text from the peer is cut to
 * kMaxShown characters wherever it is stored or shown. BlocksJson and ParseDc09Stamp are separate
 * helpers for the blocks and for the time stamp.
 */
#include "sim/dc09_data.h"

#include <fmt/format.h>

namespace sim {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Texts from the peer are shown cut to this length.
constexpr size_t kMaxShown = 64;

std::string Shown(std::string_view text) { return std::string(text.substr(0, kMaxShown)); }

// Always returns at least one part: "" gives {""}, and "a//b" gives {"a", "", "b"}, so callers can
// index the first part without checking.
std::vector<std::string_view> SplitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsAlnum(char c) { return IsDigit(c) || IsUpper(c) || IsLower(c); }
bool AllHex(std::string_view text) {
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// "Q EEE GG ZZZ": a qualifier (a letter or digit; the tables know E, R, P
// and 1, 3, 6), three digits of event code, two of area and three of zone,
// each hexadecimal as Contact ID digits are, one space between.
void ReadContactId(std::string_view body, Dc09Data* out) {
  // Example: "1130 01 015" gives qualifier "1", event code "130", area "01" and zone "015".
  const std::vector<std::string_view> words = SplitOn(body, ' ');
  if (words.size() == 3 && words[0].size() == 4 && words[1].size() == 2 && words[2].size() == 3 &&
      IsAlnum(words[0][0]) && AllHex(words[0].substr(1)) && AllHex(words[1]) && AllHex(words[2])) {
    out->events.push_back({CodeSystem::kContactId, std::string(words[0].substr(0, 1)),
                           std::string(words[0].substr(1)), std::string(words[1]), std::string(words[2])});
    return;
  }
  // Even malformed data yields one event, so the caller still has something to show; an empty body
  // gives an empty code.
  out->events.push_back({CodeSystem::kContactId, "", Shown(words[0]), "", ""});
  out->error = fmt::format("ADM-CID data \"{}\" is not of the form \"Q EEE GG ZZZ\"", Shown(body));
}

void ReadSia(std::string_view body, Dc09Data* out) {
  // The N or O prefix is only checked; reading goes on when it is missing.
  if (!body.empty() && (body[0] == 'N' || body[0] == 'O')) {
    body.remove_prefix(1);
  } else {
    out->error = "SIA-DCS data does not start with N or O";
  }
  std::string area;
  for (std::string_view field : SplitOn(body, '/')) {
    field = field.substr(0, field.find('^'));  // "^text^" is free text
    // Lowercase pairs are modifiers. Only "ri" is used: it sets the area for the codes that come
    // after it, so "ri01/BA005" gives code BA, area "01", zone text "005".
    if (field.size() >= 2 && IsLower(field[0]) && IsLower(field[1])) {
      if (field.substr(0, 2) == "ri") area = Shown(field.substr(2));
    } else if (field.size() >= 2 && IsUpper(field[0]) && IsUpper(field[1])) {
      // Hitting the cap replaces any earlier error text and drops the remaining fields.
      if (out->events.size() == kMaxDc09Events) {
        out->error = fmt::format("more than {} SIA codes; the rest is not read", kMaxDc09Events);
        return;
      }
      out->events.push_back({CodeSystem::kSia, "", std::string(field.substr(0, 2)), area,
                             Shown(field.substr(2))});
    } else if (!field.empty() && out->error.empty()) {
      out->error = fmt::format("SIA-DCS field \"{}\" is neither a code nor a modifier", Shown(field));
    }
  }
  if (out->events.empty()) {
    out->events.push_back({CodeSystem::kSia, "", "", area, ""});
    if (out->error.empty()) out->error = "SIA-DCS data without a two-letter code";
  }
}

// Where the extended block that starts `rest` ends: at the first "]" that
// ends the data or is followed by the next block ("[" and a capital letter).
// Names and addresses are sent as they are, so a block may hold "]" itself
// (an IPv6 address "http://[fe80::1]:8080/...").
size_t BlockEnd(std::string_view rest) {
  for (size_t end = rest.find(']'); end != std::string_view::npos; end = rest.find(']', end + 1)) {
    if (end + 1 == rest.size() || (end + 2 < rest.size() && rest[end + 1] == '[' && IsUpper(rest[end + 2]))) {
      return end;
    }
  }
  return std::string_view::npos;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so that February 29 falls at the end of a year. Each 400-year era has
  // 146097 days, and 719468 is the day count from 0000-03-01 to the Unix epoch. Example:
  // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be in 1..12, which ParseDc09Stamp ensures by checking the month before it calls
  // this.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Dc09Data ParseDc09Data(std::string_view token, std::string_view data) {
  Dc09Data out;
  const bool carriesEvent = token == "ADM-CID" || token == "SIA-DCS";
  if (data.empty() || data == "[]") {
    if (carriesEvent) out.error = fmt::format("{} data block without an event", token);
    return out;
  }
  if (data[0] != '[') {
    out.error = "the data does not start with \"[\"";
    return out;
  }
  // The main block ends at the first "]". BlockEnd's lookahead is used only for the extended
  // blocks.
  const size_t close = data.find(']');
  std::string_view main = data.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  if (!main.empty() && main[0] == '#') {
    const size_t bar = main.find('|');
    out.account = Shown(main.substr(1, bar == std::string_view::npos ? std::string_view::npos : bar - 1));
    main = bar == std::string_view::npos ? std::string_view() : main.substr(bar + 1);
  }
  // The events are read before checking for the closing bracket, so an unclosed block still yields
  // its events; its error text replaces theirs.
  if (token == "ADM-CID") ReadContactId(main, &out);
  if (token == "SIA-DCS") ReadSia(main, &out);
  if (close == std::string_view::npos) {
    out.error = "the data block is not closed with \"]\"";
    return out;
  }
  std::string_view rest = data.substr(close + 1);
  while (!rest.empty()) {
    const size_t end = BlockEnd(rest);
    // Each block needs "[", a capital letter and a closing "]"; its letter becomes the key and the
    // rest its text.
    if (rest[0] != '[' || rest.size() < 2 || !IsUpper(rest[1]) || end == std::string_view::npos) {
      if (out.error.empty()) out.error = fmt::format("unexpected text after the data block: \"{}\"", Shown(rest));
      return out;
    }
    if (out.blocks.size() == kMaxDc09Blocks) {
      if (out.error.empty()) out.error = fmt::format("more than {} extended blocks; the rest is not read", kMaxDc09Blocks);
      return out;
    }
    out.blocks.emplace_back(rest[1], std::string(rest.substr(2, end - 2)));
    rest.remove_prefix(end + 1);
  }
  return out;
}

nlohmann::ordered_json BlocksJson(const std::vector<std::pair<char, std::string>>& blocks) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [letter, text] : blocks) {
    const std::string key(1, letter);
    // A letter seen once maps to a string, and repeated letters turn it into an array in arrival
    // order.
    if (!j.contains(key)) {
      j[key] = text;
    } else {
      if (!j[key].is_array()) j[key] = nlohmann::ordered_json::array({j[key]});
      j[key].push_back(text);
    }
  }
  return j;
}

bool ParseDc09Stamp(std::string_view stamp, int64_t* unixSeconds) {
  static constexpr std::string_view kShape = "_00:00:00,00-00-0000";
  // The shape is "_HH:MM:SS,MM-DD-YYYY"; each '0' in kShape stands for any digit. Example:
  // "_00:00:01,01-01-1970" gives 1.
  if (stamp.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !IsDigit(stamp[i]) : stamp[i] != kShape[i]) return false;
  }
  auto number = [&](size_t at, size_t digits) {
    int v = 0;
    for (size_t i = 0; i < digits; ++i) v = v * 10 + (stamp[at + i] - '0');
    return v;
  };
  const int hour = number(1, 2), minute = number(4, 2), second = number(7, 2);
  const int month = number(10, 2), day = number(13, 2), year = number(16, 4);
  if (hour > 23 || minute > 59 || second > 59 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  *unixSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace sim
