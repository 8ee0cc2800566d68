/*
 * Keeps pending plugin events by key under MsgMutex. insertMsg replaces any event under the same
 * key, getMsg returns a copy or nullopt, deleteMsg erases, and clearInvaildMsg drops events by
 * age. Log records are written after the lock is released, and log_ picks their form.
 */
#include "plugin/pending_events.h"

#include <mutex>

#include "common/applog.h"

namespace plugin {

void PendingEvents::insertMsg(const std::string& key, const types::PluginEventData& event) {
  size_t before;
  size_t after;
  {
    std::unique_lock<std::shared_mutex> lock(MsgMutex);
    before = map_.size();
    map_.insert_or_assign(key, event);
    after = map_.size();
  }
  // Both sizes are taken under one lock. Replacing an existing key therefore logs the same size
  // twice, e.g. [3]->[3].
  if (log_.sizes == PendingLog::Sizes::kAfter) {
    applog::Slow("after insert, map len:{}", after);
  } else {
    applog::Slow("insert key:{}, map size[{}]->[{}]", key, before, after);
  }
}

std::optional<types::PluginEventData> PendingEvents::getMsg(const std::string& key) {
  {
    std::shared_lock<std::shared_mutex> lock(MsgMutex);
    auto it = map_.find(key);
    if (it != map_.end()) return it->second;
  }
  if (log_.logMiss) applog::Error("not in map,key:{}", key);
  return std::nullopt;
}

void PendingEvents::deleteMsg(const std::string& key) {
  size_t before;
  size_t after;
  {
    std::unique_lock<std::shared_mutex> lock(MsgMutex);
    before = map_.size();
    map_.erase(key);
    after = map_.size();
  }
  if (log_.sizes == PendingLog::Sizes::kAfter) {
    applog::Slow("after delete, map len:{}", after);
  } else {
    applog::Slow("delete key:{}, map size[{}]->[{}]", key, before, after);
  }
}

void PendingEvents::clearInvaildMsg() {
  // Read once before locking, so every entry is judged against the same instant.
  const int64_t now = clock_.NowUnix();
  {
    std::unique_lock<std::shared_mutex> lock(MsgMutex);
    for (auto it = map_.begin(); it != map_.end();) {
      // Strictly greater: with InitTime 100, an entry survives at now = 100 + kMaxAgeSeconds and
      // is cleared one second later.
      if (now - it->second.InitTime > kMaxAgeSeconds) {
        applog::Slow("clear msg:{}", it->first);
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  applog::Slow("clear msg map over");
}

size_t PendingEvents::size() {
  std::shared_lock<std::shared_mutex> lock(MsgMutex);
  return map_.size();
}

}  // namespace plugin
