// soak_driver: runs one plugin program for a given time the way a busy
// converter would, against a CMS receiver that keeps switching between
// faults, and then judges the run:
//
//  - four callers hand in events (Notify, one to three at a time) and hand
//    in again every event that came back without a result;
//  - one caller changes the settings (Config) every few seconds: budget,
//    time-out, connection type, secondary receiver, heartbeats;
//  - one caller stops and starts the plugin;
//  - one caller asks KeepAlive, GetState and GetConStateInfo all the time;
//  - the primary receiver acknowledges, refuses (NAK, DUH), stays silent,
//    closes, answers after the time-out, answers only the alarms at once and
//    the heartbeats late or never, or is down, a few seconds each; the
//    secondary receiver acknowledges.
//
// At the end the receiver acknowledges again and every event still without
// a result is handed in until it has one. The run passes when no reply broke
// the rules of event_book.h, no event was reported forwarded that the CMS
// never acknowledged, every event has a result, the plugin ended with exit
// status 0, and its threads, descriptors and memory came back to their level
// after the first minute. The figures go to standard error as one JSON line
// (and to --report); the plugin's notices go to standard output.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/flags.h"
#include "integration/fault_cms.h"
#include "rpc/client.h"
#include "sim/converter_sim.h"
#include "sim/dc09_receiver.h"
#include "sim/manitou_receiver.h"
#include "sim/surgard_receiver.h"
#include "soak/event_book.h"
#include "soak/faulty_cms.h"
#include "soak/process_figures.h"
#include "types/json.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What each plugin program needs: its protocol's receiver, code table and
// settings.
struct Kind {
  std::string name;
  std::string protocol;  // "protocol" of the CMS configuration
  std::string codeTable;
  ReceiverFactory receiver;
  nlohmann::json settings;  // the protocol's own keys
};

template <typename P>
ReceiverFactory Factory(faults::IdReader ids, P protocol = {}) {
  return [ids, protocol](const sim::ReceiverOptions& o) -> std::unique_ptr<faults::Cms> {
    auto cms = std::make_unique<faults::ReceiverCms<P>>(o, ids, protocol);
    std::string error;
    if (!cms->Start(&error)) {
      std::fprintf(stderr, "soak_driver: receiver on port %d: %s\n", o.port, error.c_str());
      return nullptr;
    }
    return cms;
  };
}

std::optional<Kind> KindNamed(const std::string& name) {
  const std::string table = R"({"1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"CODE","dscCode":"BA","enable":1}})";
  auto withCode = [&](const std::string& code) {
    std::string t = table;
    t.replace(t.find("CODE"), 4, code);
    return t;
  };
  if (name == "pomerin") {
    return Kind{name, "SIA DC-09", withCode("E130"), Factory<sim::Dc09Protocol>(faults::Dc09Id),
                {{"idToken", "ContactID"}, {"encryptionType", "None"}, {"encryptionKey", ""},
                 {"reciverNum", "0"}, {"reciverNumEnable", false}, {"lineNum", "0"}}};
  }
  if (name == "manitou") {
    sim::ManitouProtocol p;
    p.keepMedia = false;
    return Kind{name, "Manitou", withCode("1130"), Factory<sim::ManitouProtocol>(faults::ManitouId, p),
                {{"lineNum", "1"}}};
  }
  if (name == "tavisk") {
    return Kind{name, "Sur-Gard", withCode("1130"), Factory<sim::SurgardProtocol>(faults::SurgardId),
                {{"compatibility", "MLR2"}, {"reciverNum", "01"}, {"lineNum", "1"}, {"serialPort", ""},
                 {"serialBaudRate", 9600}, {"serialDataBits", 8}, {"serialStopBits", 1},
                 {"serialParity", "None"}, {"recvComHeartbeatAck", false}}};
  }
  return std::nullopt;
}

// A uniform pick in [lo, hi] from a generator shared under a lock.
class Dice {
 public:
  explicit Dice(uint64_t seed) : rng_(seed) {}
  int64_t Between(int64_t lo, int64_t hi) {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
};

class Soak {
 public:
  Soak(Kind kind, sim::PluginProcess& process, rilko::Client& client, uint64_t seed)
      : kind_(std::move(kind)), process_(process), client_(client), dice_(seed),
        primary_(kind_.receiver), secondary_(kind_.receiver) {}

  bool ReceiversOk() const { return primary_.Ok() && secondary_.Ok(); }

  // The settings of one Config; `stable` for the drain at the end.
  nlohmann::json Settings(bool stable) {
    nlohmann::json s = kind_.settings;
    const int64_t budgets[] = {-1, -1, 0, 1, 2, 3, 3};
    s.update({{"mode", 1}, {"transforwardMode", 0}, {"address", "127.0.0.1"}, {"port", primary_.Port()},
              {"secondaryAddress", "127.0.0.1"}, {"secondaryPort", secondary_.Port()}});
    s["connectionType"] = stable ? 0 : (dice_.Between(0, 3) == 0 ? 1 : 0);
    s["secondaryEnable"] = stable ? false : dice_.Between(0, 2) == 0;
    s["retransmissionTimes"] = stable ? 3 : budgets[dice_.Between(0, 6)];
    s["responseTimeout"] = stable ? 1 : dice_.Between(1, 2);
    s["heartbeatEnable"] = stable ? false : dice_.Between(0, 1) == 1;
    s["interval"] = dice_.Between(1, 5);
    return s;
  }

  bool Call(const std::string& method, const std::string& argument, std::string* reply = nullptr) {
    rilko::CallResult r = client_.Call("PluginObject." + method, argument);
    if (reply) *reply = r.reply;
    if (!r.error.empty()) {
      std::lock_guard lock(mu_);
      callErrors_.push_back(method + ": " + r.error);
      return false;
    }
    return true;
  }

  bool Configure(bool stable) {
    const nlohmann::json trans = {{"alarm", true},        {"fault", true},        {"operation", true},
                                  {"armingDisArming", true}, {"videoReview", false}, {"alarmForwardImmediately", false}};
    const nlohmann::json cms = {{"enable", true}, {"accountID", "1234"}, {"protocol", kind_.protocol},
                                {"pluginConfigValue", common::Base64Encode(Settings(stable).dump())}};
    return Call("Config", nlohmann::json{{"ConfigType", "transConfig"}, {"Value", trans.dump()}}.dump()) &&
           Call("Config", nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump());
  }

  // One Notify of up to `n` events; false when there was nothing to hand in.
  bool NotifySome(int n) {
    std::vector<int> ids = book_.Take(n);
    if (ids.empty()) return false;
    std::vector<std::optional<types::InterEventData>> in;
    for (int id : ids) {
      types::InterEventData e;
      e.Key = "e" + std::to_string(id);
      e.DeviceId = "ABCD";
      e.EventName = "Burglary";
      e.Content = R"({"UTC":1,"RealUTC":1711029909,"Format":1,"MessageData":"1130)" + faults::AreaOf(id) +
                  faults::ZoneOf(id) + R"(","Description":"Burglary"})";
      in.emplace_back(std::move(e));
    }
    const int64_t before = epoch_.load();
    std::string reply;
    if (!Call("Notify", types::json::Encode(in), &reply)) {
      book_.GiveBack(ids);
      return true;
    }
    const int64_t after = epoch_.load();
    std::vector<std::optional<types::InterEventData>> out;
    std::string error;
    if (!types::json::Decode(reply, &out, &error)) out.clear();
    // An odd epoch: a Stop has begun and no Start has finished since.
    book_.Record(ids, out, before != after || before % 2 == 1);
    return true;
  }

  void Run(seconds duration, const std::string& faultList) {
    std::vector<Fault> faults;
    for (size_t at = 0; at <= faultList.size();) {
      size_t comma = faultList.find(',', at);
      if (comma == std::string::npos) comma = faultList.size();
      Fault f;
      if (ParseFault(faultList.substr(at, comma - at), &f)) faults.push_back(f);
      at = comma + 1;
    }
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    // Figures, every second.
    threads.emplace_back([&] {
      while (!done_) {
        if (auto f = ReadProcessFigures(process_.pid())) {
          std::lock_guard lock(mu_);
          samples_.push_back({std::chrono::duration_cast<seconds>(Clock::now() - start).count(), *f});
        }
        Sleep(milliseconds(1000));
      }
    });
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (Clock::now() < end) {
          if (!NotifySome(int(dice_.Between(1, 3)))) Sleep(milliseconds(200));
          Sleep(milliseconds(dice_.Between(50, 250)));
        }
      });
    }
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        (void)Configure(false);
        Sleep(milliseconds(dice_.Between(1000, 4000)));
      }
    });
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        Sleep(milliseconds(dice_.Between(4000, 12000)));
        ++epoch_;
        (void)Call("Stop", "");
        ++stops_;
        Sleep(milliseconds(dice_.Between(200, 1000)));
        (void)Call("Start", "");
        ++epoch_;
      }
    });
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        if (faults.empty()) break;
        const Fault f = faults[size_t(dice_.Between(0, int64_t(faults.size()) - 1))];
        if (primary_.Set(f)) ++faultSwitches_;
        Sleep(milliseconds(dice_.Between(2000, 6000)));
      }
      (void)primary_.Set(Fault::kAck);
    });
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        (void)Call("KeepAlive", "");
        const int64_t ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
        maxKeepAliveMs_ = std::max(maxKeepAliveMs_.load(), ms);
        (void)Call("GetState", "");
        (void)Call("GetConStateInfo", "");
        Sleep(milliseconds(100));
      }
    });
    // All but the sampler end at `end` (a caller in a Notify first waits for its reply).
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    (void)primary_.Set(Fault::kAck);

    // The drain: a good receiver, a finite budget, every waiting event again.
    (void)Configure(true);
    const auto drainEnd = Clock::now() + seconds(120);
    while (book_.Counts().waiting > 0 && Clock::now() < drainEnd) {
      if (!NotifySome(3)) Sleep(milliseconds(100));
    }
    // Quiet: the plugin works with nothing to do.
    Sleep(seconds(5));
    if (auto f = ReadProcessFigures(process_.pid())) end_ = *f;
    done_ = true;
    threads[0].join();
    primary_.Stop();
    secondary_.Stop();
  }

  // Every error log the plugin wrote, one after the other.
  std::string PluginErrorLog(const std::string& workdir) const {
    std::string all;
    const std::filesystem::path dir = std::filesystem::path(workdir) / "log" / "pluginlogs" / kind_.name;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().rfind("error_", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // The figures and findings; `exitStatus` is the plugin's, `workdir` its
  // working directory (its logs are below it).
  nlohmann::ordered_json Judge(int exitStatus, int64_t minutes, const std::string& workdir) {
    nlohmann::ordered_json out;
    const EventBook::Figures counts = book_.Counts();
    std::map<int, faults::AckLedger::Entry> ledger = primary_.Ledger();
    for (auto& [id, e] : secondary_.Ledger()) {
      ledger[id].messages += e.messages;
      ledger[id].acks += e.acks;
    }
    int64_t falseAcks = 0, ackedNotForwarded = 0, messages = 0, acks = 0;
    std::vector<int> falseIds;
    for (int id : book_.Forwarded()) {
      if (ledger[id].acks == 0) {
        ++falseAcks;
        if (falseIds.size() < 20) falseIds.push_back(id);
      }
    }
    for (int id : book_.NotForwarded()) ackedNotForwarded += ledger[id].acks > 0;
    for (auto& [id, e] : ledger) {
      messages += e.messages;
      acks += e.acks;
    }
    // The level after the first minute (or halfway through a shorter run):
    // the highest of ten samples from there on.
    const int64_t from = std::min<int64_t>(60, minutes * 30);
    ProcessFigures base{};
    for (auto& s : samples_) {
      if (s.second < from || s.second >= from + 10) continue;
      base.threads = std::max(base.threads, s.figures.threads);
      base.fds = std::max(base.fds, s.figures.fds);
      base.rssKb = std::max(base.rssKb, s.figures.rssKb);
    }
    ProcessFigures peak{};
    for (auto& s : samples_) {
      peak.threads = std::max(peak.threads, s.figures.threads);
      peak.fds = std::max(peak.fds, s.figures.fds);
      peak.rssKb = std::max(peak.rssKb, s.figures.rssKb);
    }
    std::vector<std::string> findings = book_.Violations();
    // Without a Stop, a delivery ends without a result only when the link was
    // stopped under it ("SendRecvAckWithTimout BUSINESS STOP"), and the plugin
    // then logs "msg sendLoop fail, Key:<key>," for the event.
    const std::string errorLog = PluginErrorLog(workdir);
    int64_t pendingAfterLinkStop = 0;
    for (int id : book_.PendingWhileWorking()) {
      if (errorLog.find("msg sendLoop fail, Key:e" + std::to_string(id) + ",") != std::string::npos &&
          errorLog.find("SendRecvAckWithTimout BUSINESS STOP") != std::string::npos) {
        ++pendingAfterLinkStop;
      } else {
        findings.push_back("event " + std::to_string(id) + " without a result while the plugin worked throughout");
      }
    }
    if (falseAcks > 0) {
      std::string ids;
      for (int id : falseIds) ids += " " + std::to_string(id);
      findings.push_back(std::to_string(falseAcks) + " events reported forwarded that the CMS never acknowledged:" + ids);
    }
    if (counts.waiting > 0) findings.push_back(std::to_string(counts.waiting) + " events still without a result after the drain");
    if (exitStatus != 0) findings.push_back("the plugin ended with exit status " + std::to_string(exitStatus));
    // Tolerances: a thread and a descriptor or two for a heartbeat task or a
    // connection that happened to be open at either sample; memory a quarter
    // above the level (allocator caches), at least 16 MiB.
    if (base.threads == 0) findings.push_back("no figures after the first minute");
    if (end_.threads > base.threads + 2) findings.push_back("threads grew");
    if (end_.fds > base.fds + 2) findings.push_back("descriptors grew");
    if (end_.rssKb > std::max(base.rssKb + base.rssKb / 4, base.rssKb + 16 * 1024)) findings.push_back("memory grew");
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < callErrors_.size() && i < 10; ++i) findings.push_back("call failed: " + callErrors_[i]);
    }

    out["plugin"] = kind_.name;
    out["minutes"] = minutes;
    out["events"] = counts.events;
    out["notified"] = counts.notified;
    out["forwarded"] = counts.forwarded;
    out["not_forwarded_307"] = counts.notForwarded;
    out["without_result"] = counts.waiting;
    out["cms_alarm_messages"] = messages;
    out["cms_acks"] = acks;
    out["false_acks"] = falseAcks;
    out["acked_but_307"] = ackedNotForwarded;
    out["pending_after_link_stop"] = pendingAfterLinkStop;
    out["stops"] = stops_.load();
    out["fault_switches"] = faultSwitches_.load();
    out["max_keepalive_ms"] = maxKeepAliveMs_.load();
    auto figures = [](const ProcessFigures& f) {
      return nlohmann::ordered_json{{"threads", f.threads}, {"fds", f.fds}, {"rss_kb", f.rssKb}};
    };
    // The highest figures of each minute, to tell a step from a trend.
    nlohmann::ordered_json byMinute = nlohmann::ordered_json::array();
    for (auto& s : samples_) {
      const size_t minute = size_t(s.second / 60);
      while (byMinute.size() <= minute) byMinute.push_back(figures(ProcessFigures{}));
      auto& m = byMinute[minute];
      m["threads"] = std::max(m["threads"].get<int64_t>(), s.figures.threads);
      m["fds"] = std::max(m["fds"].get<int64_t>(), s.figures.fds);
      m["rss_kb"] = std::max(m["rss_kb"].get<int64_t>(), s.figures.rssKb);
    }
    out["by_minute"] = byMinute;
    out["after_first_minute"] = figures(base);
    out["peak"] = figures(peak);
    out["end"] = figures(end_);
    out["exit_status"] = exitStatus;
    out["findings"] = findings;
    out["pass"] = findings.empty();
    return out;
  }

 private:
  void Sleep(milliseconds d) {
    const auto until = Clock::now() + d;
    while (!done_ && Clock::now() < until) std::this_thread::sleep_for(std::min(d, milliseconds(50)));
  }

  struct Sample {
    int64_t second;
    ProcessFigures figures;
  };

  const Kind kind_;
  sim::PluginProcess& process_;
  rilko::Client& client_;
  Dice dice_;
  FaultyCms primary_;
  FaultyCms secondary_;
  EventBook book_;
  std::atomic<bool> done_{false};
  // Even while the plugin works, odd from the start of a Stop to the end of
  // the next Start.
  std::atomic<int64_t> epoch_{0};
  std::atomic<int64_t> stops_{0};
  std::atomic<int64_t> faultSwitches_{0};
  std::atomic<int64_t> maxKeepAliveMs_{0};
  ProcessFigures end_{};
  std::mutex mu_;
  std::vector<Sample> samples_;          // guarded by mu_
  std::vector<std::string> callErrors_;  // guarded by mu_
};

int Main(int argc, char** argv) {
  std::string plugin, kindName, workdir, report, faultList;
  int64_t minutes = 10, seed = 1;
  common::FlagSet flags("soak_driver");
  flags.String("plugin", &plugin, "", "plugin program (required)");
  flags.String("kind", &kindName, "", "pomerin, manitou or tavisk (required)");
  flags.Int("minutes", &minutes, 10, "how long the calls go on");
  flags.String("workdir", &workdir, "", "working directory of the plugin (required)");
  flags.String("report", &report, "", "also write the figures to this file");
  flags.String("faults", &faultList, "ack,ack,nak,duh,silent,close,late,down,hb_late,hb_never",
               "the primary receiver's behaviours to switch between (repeat one to weigh it)");
  flags.Int("seed", &seed, 1, "seed of the random choices");
  flags.Parse(argc, argv);
  std::optional<Kind> kind = KindNamed(kindName);
  if (plugin.empty() || !kind || workdir.empty() || minutes < 1) {
    std::fprintf(stderr, "soak_driver: -plugin, -kind (pomerin, manitou, tavisk), -workdir and -minutes >= 1 are required\n");
    return 2;
  }
  // DUH is a DC-09 answer; elsewhere it would be the same as silence.
  if (kindName != "pomerin") {
    for (size_t at; (at = faultList.find("duh,")) != std::string::npos;) faultList.erase(at, 4);
  }
  std::filesystem::create_directories(workdir);

  sim::PluginProcess process;
  std::string error;
  if (!process.Start(plugin, {"-rilko:proto=unix"}, workdir, &error) || !process.WaitReady(30000, &error)) {
    std::fprintf(stderr, "soak_driver: %s\n", error.c_str());
    return 1;
  }
  const std::string address = (std::filesystem::path(workdir) / process.addr()).string();
  std::unique_ptr<rilko::Client> client = rilko::Client::Connect(process.proto(), address, process.token(), &error);
  if (!client) {
    std::fprintf(stderr, "soak_driver: cannot connect: %s\n", error.c_str());
    return 1;
  }
  Soak soak(*kind, process, *client, uint64_t(seed));
  if (!soak.ReceiversOk()) return 1;
  if (!soak.Call("SetEventCodeInfo", kind->codeTable) || !soak.Configure(false) || !soak.Call("Start", "")) {
    std::fprintf(stderr, "soak_driver: the plugin refused its set-up\n");
    return 1;
  }
  soak.Run(std::chrono::minutes(minutes), faultList);
  (void)soak.Call("Stop", "");
  if (!client->Send("RilkoRpc.Exit", 0)) std::fprintf(stderr, "soak_driver: cannot send RilkoRpc.Exit\n");
  const int status = process.Reap(60000);
  client.reset();

  const nlohmann::ordered_json out = soak.Judge(status, minutes, workdir);
  const std::string line = out.dump() + "\n";
  std::fputs(line.c_str(), stderr);
  if (!report.empty()) std::ofstream(report) << line;
  return out["pass"].get<bool>() ? 0 : 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) { return soak::Main(argc, argv); }
