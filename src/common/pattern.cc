#include "common/pattern.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/applog.h"

namespace common {
namespace {

// The forms use a handful of fixed patterns; keep them compiled. The cap only
// guards against a caller that feeds ever new patterns.
constexpr size_t kMaxCached = 256;

std::shared_ptr<const RE2> Compiled(const std::string& expression) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<const RE2>>();
  {
    std::lock_guard lock(mu);
    auto it = cache->find(expression);
    if (it != cache->end()) return it->second;
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expression, options);
  std::lock_guard lock(mu);
  if (cache->size() >= kMaxCached) cache->clear();
  cache->emplace(expression, re);
  return re;
}

}  // namespace

bool MatchesRule(std::string_view value, std::string_view pattern) {
  std::string expression;
  expression.reserve(pattern.size());
  for (char c : pattern) {
    if (c != '/') expression += c;
  }
  auto re = Compiled(expression);
  return re->ok() && RE2::PartialMatch(value, *re);
}

bool IsMatchRule(std::string_view value, std::string_view pattern) {
  if (MatchesRule(value, pattern)) return true;
  applog::Error("not match data:{}, rule: {}", value, pattern);
  return false;
}

}  // namespace common
