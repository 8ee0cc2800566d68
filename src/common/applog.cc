#include "common/applog.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/local_time.h"
#include "common/log_text.h"

namespace applog {

namespace detail {
std::atomic<unsigned> g_sinkCategories{0};
std::atomic<int> g_captures{0};
}  // namespace detail

namespace {

constexpr unsigned Bit(Category category) { return 1u << static_cast<unsigned>(category); }

constexpr int kKeptFiles = 7;
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%l] %v";

// How long a slow record may wait before it is written to its file.
constexpr std::chrono::seconds kSlowFlushDelay{1};

// Flushes the slow file kSlowFlushDelay after the first record that found it
// flushed, on a thread of its own that sleeps until then (and while nothing
// is written, without waking at all). The records of a busy second thus cost
// one write of the file instead of one each.
class SlowFlusher {
 public:
  // Starts the thread; `flush` runs on it.
  void Start(std::function<void()> flush) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    flush_ = std::move(flush);
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  // A record went into the buffer: flush it soon.
  void Written() {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
  }
  // Ends the thread (the caller flushes what is left).
  void Stop() {
    std::thread ending;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      ending = std::move(thread_);
    }
    cv_.notify_one();
    if (ending.joinable()) ending.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || pending_.load(std::memory_order_acquire); });
      if (stopping_) return;
      cv_.wait_for(lock, kSlowFlushDelay, [this] { return stopping_; });
      if (stopping_) return;
      pending_.store(false, std::memory_order_release);
      lock.unlock();
      flush_();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> pending_{false};
  bool stopping_ = false;        // guarded by mu_
  std::function<void()> flush_;  // set before the thread starts
  std::thread thread_;           // guarded by mu_
};

SlowFlusher& Flusher() {
  static SlowFlusher* flusher = new SlowFlusher();  // never destroyed, as Global()
  return *flusher;
}

std::mutex& CaptureMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::vector<Capture*>& Captures() {
  static std::vector<Capture*>* list = new std::vector<Capture*>();
  return *list;
}

// Writes what kPattern writes ("<local date and time>.<milliseconds> [<level>]
// <text>" and the line end) without interpreting the pattern for every
// record: the date and time text is made once per second (LocalTimeOf).
// Years outside 1000 to 9999, which the two would write differently, go
// through the pattern.
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    Append(msg.time, msg.level, msg.payload, dest);
  }
  // The same without a message record, for a writer that has none.
  void Append(spdlog::log_clock::time_point time, spdlog::level::level_enum levelOf,
              spdlog::string_view_t payload, spdlog::memory_buf_t& dest) {
    const std::time_t seconds = spdlog::log_clock::to_time_t(time);
    const common::LocalTimeText when = common::LocalTimeOf(static_cast<int64_t>(seconds));
    if (when.size != 19 || when.chars[0] == '0') {
      pattern_.format(spdlog::details::log_msg(time, spdlog::source_loc{}, "", levelOf, payload), dest);
      return;
    }
    const auto sinceEpoch = time.time_since_epoch();
    const auto millis = static_cast<int>(
        (std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch) -
         std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch))
            .count());
    const char fraction[5] = {'.', static_cast<char>('0' + millis / 100),
                              static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10), ' '};
    const spdlog::string_view_t level = spdlog::level::to_string_view(levelOf);
    static constexpr std::string_view kEol = spdlog::details::os::default_eol;
    // One resize and plain copies: the buffer's append costs a call each.
    const size_t at = dest.size();
    dest.resize(at + when.size + sizeof fraction + 1 + level.size() + 2 + payload.size() + kEol.size());
    char* p = dest.data() + at;
    auto put = [&p](const char* from, size_t n) {
      std::memcpy(p, from, n);
      p += n;
    };
    put(when.chars.data(), when.size);
    put(fraction, sizeof fraction);
    *p++ = '[';
    put(level.data(), level.size());
    put("] ", 2);
    put(payload.data(), payload.size());
    put(kEol.data(), kEol.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>();
  }

 private:
  spdlog::pattern_formatter pattern_{kPattern};
};

// Writes a message's text as it is: lines that are finished already.
class PassThrough final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PassThrough>();
  }
};

std::shared_ptr<spdlog::sinks::daily_file_sink_mt> MakeDailySink(const std::string& path) {
  return std::make_shared<spdlog::sinks::daily_file_sink_mt>(path, 0, 0, false,
                                                               static_cast<uint16_t>(kKeptFiles));
}

// The slow file. Each record becomes its finished line in a block in memory
// (what RecordFormatter writes); the block goes to the file's sink in one
// piece when the flusher or an error record asks for it, when it reaches
// kSpillBytes, and before a record of another day, so that the daily file a
// block lands in is its records' own. A record thus costs one copy into the
// block instead of a trip through the logger and the sink.
//
// Thread safety: every function may be called from any thread; lines go into
// the file in the order Add took them.
class SlowFile {
 public:
  explicit SlowFile(const std::string& path) : sink_(MakeDailySink(path)) {
    sink_->set_formatter(std::make_unique<PassThrough>());
  }

  void Add(std::string_view text) {
    const spdlog::log_clock::time_point now = spdlog::log_clock::now();
    const common::LocalTimeText when =
        common::LocalTimeOf(static_cast<int64_t>(spdlog::log_clock::to_time_t(now)));
    const std::string_view day(when.chars.data(), std::min<size_t>(when.size, kDayChars));
    std::lock_guard lock(mu_);
    if (block_.size() > 0 && day != std::string_view(day_.data(), dayChars_)) SpillLocked();
    if (block_.size() == 0) {
      first_ = now;
      dayChars_ = day.size();
      std::copy(day.begin(), day.end(), day_.begin());
    }
    formatter_.Append(now, spdlog::level::err, text, block_);
    if (block_.size() >= kSpillBytes) SpillLocked();
  }

  // Everything added so far into the file.
  void Flush() {
    std::lock_guard lock(mu_);
    SpillLocked();
    try {
      sink_->flush();
    } catch (...) {
      // A log write must never take the caller down.
    }
  }

 private:
  static constexpr const char* kName = "slow";
  static constexpr size_t kDayChars = 10;              // "YYYY-MM-DD"
  static constexpr size_t kSpillBytes = 64 * 1024;
  static constexpr size_t kKeptBlockRoom = 1 << 20;  // a larger block's room is given back

  void SpillLocked() {
    if (block_.size() == 0) return;
    const spdlog::details::log_msg lines(first_, spdlog::source_loc{}, kName, spdlog::level::err,
                                         spdlog::string_view_t(block_.data(), block_.size()));
    try {
      sink_->log(lines);
    } catch (...) {
      // A log write must never take the caller down; the lines are lost.
    }
    block_.clear();
    if (block_.capacity() > kKeptBlockRoom) block_ = spdlog::memory_buf_t();
  }

  std::mutex mu_;
  const std::shared_ptr<spdlog::sinks::daily_file_sink_mt> sink_;
  RecordFormatter formatter_;                 // guarded by mu_
  spdlog::memory_buf_t block_;                // guarded by mu_
  spdlog::log_clock::time_point first_;       // time of block_'s first line; guarded by mu_
  std::array<char, kDayChars> day_{};         // local day of block_'s lines; guarded by mu_
  size_t dayChars_ = 0;                       // guarded by mu_
};

struct Loggers {
  std::shared_mutex mu;
  std::shared_ptr<spdlog::logger> error;
  std::shared_ptr<SlowFile> slow;
  std::shared_ptr<spdlog::logger> console;
};

Loggers& Global() {
  static Loggers* loggers = new Loggers();  // never destroyed: used by detached threads
  return *loggers;
}

// The error file, written at level error as the files are kept at that
// level, and flushed after every record.
std::shared_ptr<spdlog::logger> MakeErrorLogger(const std::string& path) {
  auto logger = std::make_shared<spdlog::logger>("error", MakeDailySink(path));
  logger->set_formatter(std::make_unique<RecordFormatter>());
  logger->set_level(spdlog::level::err);
  logger->flush_on(spdlog::level::err);
  return logger;
}

void FlushSlowFile() {
  std::shared_lock lock(Global().mu);
  if (Global().slow) Global().slow->Flush();
}

}  // namespace

bool SetupPluginFiles(const std::string& dir) {
  try {
    std::filesystem::create_directories(dir);
    auto error = MakeErrorLogger(dir + "/error.log");
    auto slow = std::make_shared<SlowFile>(dir + "/slow.log");
    {
      std::unique_lock lock(Global().mu);
      Global().error = std::move(error);
      Global().slow = std::move(slow);
      detail::g_sinkCategories.fetch_or(Bit(Category::kError) | Bit(Category::kSlow));
    }
    Flusher().Start(FlushSlowFile);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SetupConsole() {
  auto logger = std::make_shared<spdlog::logger>(
      "console", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::info);
  std::unique_lock lock(Global().mu);
  Global().console = std::move(logger);
  detail::g_sinkCategories.fetch_or(Bit(Category::kError) | Bit(Category::kSlow) |
                                    Bit(Category::kInfo));
}

void Shutdown() {
  Flusher().Stop();
  std::unique_lock lock(Global().mu);
  if (Global().slow) Global().slow->Flush();
  Global().slow.reset();
  for (auto* l : {&Global().error, &Global().console}) {
    if (*l) (*l)->flush();
    l->reset();
  }
  detail::g_sinkCategories.store(0);
}

namespace detail {
void WriteFormatted(Category category, fmt::string_view format, fmt::format_args args) {
  fmt::basic_memory_buffer<char, 512> record;
  try {
    fmt::vformat_to(fmt::appender(record), format, args);
  } catch (...) {
    return;  // out of memory: a log write must never take the caller down
  }
  Write(category, std::string_view(record.data(), record.size()));
}
}  // namespace detail

void Write(Category category, std::string_view text) {
  if (detail::g_captures.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(CaptureMutex());
    for (Capture* c : Captures()) c->Add(category, text);
  }
  // One record is one line of a file, and outside text in it is made safe:
  // line breaks and other control bytes escaped, credentials of addresses
  // hidden. The escaped line of a thread goes into room it keeps, unless a
  // long line made that room large.
  constexpr size_t kKeptLineRoom = 4096;
  thread_local std::string line;
  if (line.capacity() > kKeptLineRoom) std::string().swap(line);
  text = common::SafeLogLine(text, &line);
  std::shared_lock lock(Global().mu);
  Loggers& g = Global();
  try {
    switch (category) {
      // The text goes in as it is: no format pass over it.
      case Category::kError:
        // What the slow file holds up to here reaches it with the error.
        if (g.slow) g.slow->Flush();
        if (g.error) g.error->log(spdlog::level::err, text);
        if (g.console) g.console->log(spdlog::level::err, text);
        break;
      case Category::kSlow:
        if (g.slow) {
          g.slow->Add(text);
          Flusher().Written();
        }
        if (g.console) g.console->log(spdlog::level::info, text);
        break;
      case Category::kInfo:
        if (g.console) g.console->log(spdlog::level::info, text);
        break;
    }
  } catch (...) {
    // A log write must never take the caller down.
  }
}

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

Capture::Capture() : state_(new State()) {
  std::lock_guard lock(CaptureMutex());
  Captures().push_back(this);
  detail::g_captures.fetch_add(1);
}

Capture::~Capture() {
  {
    std::lock_guard lock(CaptureMutex());
    auto& list = Captures();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    detail::g_captures.fetch_sub(1);
  }
  delete state_;
}

void Capture::Add(Category category, std::string_view text) {
  std::lock_guard lock(state_->mu);
  state_->records.push_back({category, std::string(text)});
}

std::vector<Capture::Record> Capture::Records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

bool Capture::Contains(std::string_view part) const { return Count(part) > 0; }

bool Capture::Contains(Category category, std::string_view part) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
    return r.category == category && r.text.find(part) != std::string::npos;
  });
}

int Capture::Count(std::string_view part) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(std::count_if(
      state_->records.begin(), state_->records.end(),
      [&](const Record& r) { return r.text.find(part) != std::string::npos; }));
}

void Capture::Clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace applog
